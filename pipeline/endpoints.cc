/*
 * Splits an environment value into browser URLs in one pass and stops at the first bad word.
 * RunEntryPoint comes here through SeveralBrowsers, which calls ParseEndpointList only once
 * NamesSeveralBrowsers has found a space. Words are parsed to be checked and compared, but
 * returned as they were written.
 */
#include "pipeline/endpoints.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include "base/core/format.h"
#include "browser/websocket_url.h"

namespace pipeline {

bool NamesSeveralBrowsers(std::string_view value) {
  return value.find(' ') != std::string_view::npos;
}

base::Result<std::vector<std::string>> ParseEndpointList(std::string_view value) {
  std::vector<std::string> out;
  std::set<std::tuple<bool, std::string, std::string, std::string>> seen;
  size_t start = 0;
  // The loop ends only after a word with no space behind it. After a trailing space `start` equals
  // the value's size, so substr gives an empty word, which is refused.
  for (int n = 1;; n++) {
    const size_t space = value.find(' ', start);
    const std::string_view word = value.substr(
        start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (word.empty()) {
      return base::Error::Format(
          "QEL_BROWSER_WS_URL: endpoint %d is empty (endpoints are separated by one space, with "
          "none at either end)",
          n);
    }
    base::Result<browser::WebSocketUrl> url = browser::ParseWebSocketUrl(word);
    if (!url.ok()) {
      return base::Error::Format("QEL_BROWSER_WS_URL: endpoint %d %q: %s", n, word,
                                 url.error().message());
    }
    std::string host = url->host;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!seen.emplace(url->tls, host, url->port, url->target).second) {
      return base::Error::Format("QEL_BROWSER_WS_URL: endpoint %d %q is given twice", n, word);
    }
    out.emplace_back(word);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

}  // namespace pipeline
