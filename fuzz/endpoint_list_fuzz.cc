// The list of browsers in QEL_BROWSER_WS_URL: a list that parses gives
// non-empty words without spaces that joined by single spaces give the
// value back, each one a URL the WebSocket client parses, none twice; a
// value without a space is never a list.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "browser/websocket_url.h"
#include "fuzz/fuzz_target.h"
#include "pipeline/endpoints.h"

QEL_FUZZ_TARGET(endpoint_list) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const bool several = pipeline::NamesSeveralBrowsers(value);
  FUZZ_CHECK(several == (value.find(' ') != std::string_view::npos), "NamesSeveralBrowsers");
  base::Result<std::vector<std::string>> list = pipeline::ParseEndpointList(value);
  if (!list.ok()) {
    FUZZ_CHECK(list.error().message().rfind("QEL_BROWSER_WS_URL: endpoint ", 0) == 0,
               "an error that does not name its endpoint: " + list.error().message());
    return 0;
  }
  std::string joined;
  std::set<std::string> seen;
  for (const std::string& word : *list) {
    FUZZ_CHECK(!word.empty() && word.find(' ') == std::string::npos, "a word with a space");
    FUZZ_CHECK(browser::ParseWebSocketUrl(word).ok(), "a word that does not parse: " + word);
    FUZZ_CHECK(seen.insert(word).second, "a word twice: " + word);
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  FUZZ_CHECK(joined == value, "the words do not give the value back");
  return 0;
}
