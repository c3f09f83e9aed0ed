// The incoming JSON value stream, cut into feeds of any sizes, must give the
// same values (and fail at the same point) as the whole stream fed at once.
// The same text also goes through the outgoing wire form: whatever
// AppendRawJSON accepts comes out as the same value, compact, with no raw
// '<', '>' or '&'; AppendJSONString always gives one valid JSON string.
//
// Input: 4 bytes seed the feed sizes; the rest is the stream.
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "browser/json_wire.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/input.h"
#include "fuzz/json_compare.h"

namespace json = boost::json;

namespace {

struct Fed {
  std::vector<json::value> values;
  bool failed = false;
};

Fed FeedAll(std::string_view stream, fuzz::Sequence* seq) {
  browser::JSONStreamSplitter splitter;
  Fed fed;
  auto sink = [&](json::value v) { fed.values.push_back(std::move(v)); };
  while (!stream.empty()) {
    const size_t n = seq ? std::min<size_t>(stream.size(), 1 + seq->Next() % 17) : stream.size();
    if (splitter.Feed(stream.substr(0, n), sink)) {
      fed.failed = true;
      break;
    }
    stream.remove_prefix(n);
  }
  return fed;
}

// No white space outside strings, and no raw '<', '>' or '&' anywhere.
void CheckCompactAndEscaped(std::string_view wire, const char* who) {
  bool in_string = false;
  for (size_t i = 0; i < wire.size(); ++i) {
    const char c = wire[i];
    FUZZ_CHECK(c != '<' && c != '>' && c != '&', std::string(who) + " left a raw <, > or &");
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else {
      FUZZ_CHECK(c != ' ' && c != '\t' && c != '\n' && c != '\r',
                 std::string(who) + " left white space between tokens");
      if (c == '"') in_string = true;
    }
  }
}

void CheckWireForm(std::string_view text) {
  std::string out = "x";
  if (browser::AppendRawJSON(out, text)) {
    FUZZ_CHECK(out == "x", "a failed AppendRawJSON changed its output");
  } else {
    const std::string_view wire = std::string_view(out).substr(1);
    json::error_code ec;
    const json::value got = json::parse(wire, ec);
    FUZZ_CHECK(!ec, "AppendRawJSON wrote invalid JSON: " + ec.message());
    CheckCompactAndEscaped(wire, "AppendRawJSON");
    json::error_code ec2;
    const json::value want = json::parse(text, ec2);
    if (!ec2) FUZZ_CHECK(fuzz::SameJSON(got, want), "AppendRawJSON changed the value");
  }

  std::string s;
  browser::AppendJSONString(s, text);
  json::error_code ec;
  const json::value v = json::parse(s, ec);
  FUZZ_CHECK(!ec && v.is_string(), "AppendJSONString wrote no valid JSON string: " + s);
  CheckCompactAndEscaped(s, "AppendJSONString");
  if (fuzz::ValidUTF8(text)) {
    FUZZ_CHECK(v.as_string() == text, "AppendJSONString changed valid UTF-8 text");
  }
}

}  // namespace

QEL_FUZZ_TARGET(json_stream) {
  fuzz::Input in(data, size);
  fuzz::Sequence seq(in.U32());
  const std::string_view stream = in.Rest();

  const Fed whole = FeedAll(stream, nullptr);
  const Fed cut = FeedAll(stream, &seq);
  FUZZ_CHECK(whole.failed == cut.failed, "cutting the feeds changed whether the stream failed");
  FUZZ_CHECK(whole.values.size() == cut.values.size(),
             "cutting the feeds changed the number of values: " +
                 std::to_string(whole.values.size()) + " vs " + std::to_string(cut.values.size()));
  for (size_t i = 0; i < whole.values.size(); ++i) {
    FUZZ_CHECK(fuzz::SameJSON(whole.values[i], cut.values[i]),
               "value " + std::to_string(i) + " differs: " + json::serialize(whole.values[i]) +
                   " vs " + json::serialize(cut.values[i]));
  }

  if (stream.size() <= 4096) CheckWireForm(stream);
  return 0;
}
