// The JSON wire form of the remote-debugging protocol.
//
// Outgoing: compact JSON (no white space between tokens) in which '<', '>'
// and '&' are written as \u003c, \u003e, \u0026 and U+2028, U+2029 as
// \u2028, \u2029, so that a request can carry script text safely; invalid
// UTF-8 becomes U+FFFD. Incoming: one continuous stream of JSON values in
// which message boundaries carry no meaning.
#ifndef QEL_BROWSER_JSON_WIRE_H_
#define QEL_BROWSER_JSON_WIRE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "base/core/error.h"

namespace browser {

// Appends `s` as a JSON string literal in the wire form.
void AppendJSONString(std::string& out, std::string_view s);

// Appends ready-made JSON text in the wire form: white space between tokens
// dropped, the escapes above applied inside strings, everything else kept.
// Gives an error, and leaves `out` as it was, when `json` is not exactly one
// valid JSON value.
base::Error AppendRawJSON(std::string& out, std::string_view json);

// As AppendRawJSON, for text that `write` appends to `out` itself; the text
// is rewritten in place only when it needs it, so a large value written in
// wire form already is never copied.
base::Error AppendRawJSON(std::string& out, const std::function<void(std::string&)>& write);

// Cuts an incoming byte stream into JSON values; a value may span several
// feeds and a feed may hold several values, with or without white space.
class JSONStreamSplitter {
 public:
  using ValueSink = std::function<void(boost::json::value)>;

  JSONStreamSplitter();

  // Parses `bytes`, handing each completed value to `sink` in order. After
  // an error the stream is unusable.
  base::Error Feed(std::string_view bytes, const ValueSink& sink);

 private:
  boost::json::stream_parser parser_;
};

// Parses one message that arrived whole (a pipe record): exactly one JSON
// value, white space around it allowed. Gives the JSON reader's message for
// text that is not JSON or not UTF-8, or that holds less or more than one
// value, prefixed with "record: ".
base::Result<boost::json::value> ParseWholeMessage(std::string_view text);

// The member `name` of `obj` compared without regard to ASCII letter case;
// when several match, the last one counts, as a decoder assigning members
// in order would leave it. nullptr when none matches.
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view name);

// Decoding helpers for reply and event records. A missing member or JSON
// null leaves the target as it was; a member of another JSON type gives
// "cannot decode <what> into <field> of type <type>".
base::Error DecodeString(const boost::json::object& obj, std::string_view name, std::string* out);
base::Error DecodeString(const boost::json::object& obj, std::string_view name,
                         std::optional<std::string>* out);
base::Error DecodeBool(const boost::json::object& obj, std::string_view name, bool* out);
base::Error DecodeInt64(const boost::json::object& obj, std::string_view name, int64_t* out);
base::Error DecodeUint64(const boost::json::object& obj, std::string_view name, uint64_t* out);

// The object a record decodes from: nullptr for JSON null (nothing to
// decode), an error for any other non-object, "unexpected end of JSON
// input" for a missing value.
base::Result<const boost::json::object*> DecodeObject(const boost::json::value* v,
                                                      std::string_view record);

// "string", "number", "object", ... as a decoder names the kind of a value.
std::string_view JSONKindName(const boost::json::value& v);

}  // namespace browser

#endif  // QEL_BROWSER_JSON_WIRE_H_
