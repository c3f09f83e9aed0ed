/*
 * Writes JSON text for outgoing requests and reads incoming text back into values. On the way out,
 * strings are escaped, while ready-made JSON is appended to the caller's buffer, checked there and
 * rewritten only if needed; when the check fails, the buffer is cut back to its earlier length. On
 * the way in, a splitter keeps its parser state between calls and hands each finished value to a
 * sink, or a whole message is parsed at once. The decode functions then look up members of a
 * parsed object. For them a missing or null member is no error and leaves the output untouched,
 * while a value of the wrong kind is an error.
 */
#include "browser/json_wire.h"

#include <array>
#include <cstring>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include "base/core/utf8.h"

namespace browser {
namespace {

namespace json = boost::json;

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that go into a string literal unchanged.
constexpr std::array<bool, 128> MakePlainTable() {
  std::array<bool, 128> t{};
  // 0x7F is included, since JSON demands escapes only below 0x20. The word-wise test in AllPlain
  // has to agree with this table.
  for (int c = 0x20; c < 0x80; c++) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 128> kPlain = MakePlainTable();

void AppendUnicodeEscape(std::string& out, uint32_t code) {
  char esc[6] = {'\\',
                 'u',
                 kHex[(code >> 12) & 0xF],
                 kHex[(code >> 8) & 0xF],
                 kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out.append(esc, sizeof esc);
}

// Bytes after which ready-made JSON may need rewriting: white space between
// tokens, the HTML-sensitive characters, and the lead byte of U+2028/U+2029.
constexpr std::array<bool, 256> MakeRawTriggerTable() {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = true;
  t['<'] = t['>'] = t['&'] = true;
  // Other characters share this lead byte, the euro sign (E2 82 AC) for one. Such a false hit
  // costs only an extra copy.
  t[0xE2] = true;
  return t;
}
constexpr std::array<bool, 256> kRawTrigger = MakeRawTriggerTable();

// Doesn't track string literals, so a space inside a string also counts. It may say yes
// needlessly, but for valid JSON a no means the text is already in wire form.
bool NeedsRewrite(std::string_view json) {
  for (unsigned char c : json) {
    if (kRawTrigger[c]) return true;
  }
  return false;
}

// Rewrites valid JSON text into the wire form.
void AppendCompacted(std::string& out, std::string_view json) {
  bool in_string = false;
  for (size_t i = 0; i < json.size(); i++) {
    const char c = json[i];
    if (!in_string) {
      // White space is dropped only between tokens: {"a": "b c"} becomes {"a":"b c"}.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':  // an escape stays as it was
        out.push_back(c);
        // Copying both bytes keeps an escaped quote from ending the string. The next byte is read
        // without a bounds check, which relies on the text having been validated: a valid string
        // never ends in a lone backslash.
        out.push_back(json[++i]);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '<':
      case '>':
      case '&':
        AppendUnicodeEscape(out, static_cast<unsigned char>(c));
        break;
      default:
        // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; masking the last bit matches both.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < json.size() &&
            static_cast<unsigned char>(json[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(json[i + 2]) & 0xFE) == 0xA8) {
          // For a last byte of 0xA9 this gives 0x2000 | 0x29, that is 0x2029.
          AppendUnicodeEscape(out, 0x2000 | (static_cast<unsigned char>(json[i + 2]) - 0x80));
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
}

// A parser handler that keeps nothing: validation without copying a large
// value into a DOM.
struct NullHandler {
  // The parser reads these limits from its handler; the largest size_t in effect lifts them.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);
  using ec = json::error_code;
  // Returning true tells the parser to go on, so only a syntax error or the depth limit stops it.
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(size_t, ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(size_t, ec&) { return true; }
  bool on_string_part(std::string_view, size_t, ec&) { return true; }
  bool on_string(std::string_view, size_t, ec&) { return true; }
  bool on_key_part(std::string_view, size_t, ec&) { return true; }
  bool on_key(std::string_view, size_t, ec&) { return true; }
  bool on_number_part(std::string_view, ec&) { return true; }
  bool on_int64(int64_t, std::string_view, ec&) { return true; }
  bool on_uint64(uint64_t, std::string_view, ec&) { return true; }
  bool on_double(double, std::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(std::string_view, ec&) { return true; }
  bool on_comment(std::string_view, ec&) { return true; }
};

// Shared by the splitter and ParseWholeMessage, so incoming text has the same nesting limit either
// way. Boost's default of 32 is much lower.
json::parse_options StreamOptions() {
  json::parse_options opt;
  opt.max_depth = 1000;
  return opt;
}

json::parse_options ValidationOptions() {
  json::parse_options opt;
  opt.max_depth = 10000;
  return opt;
}

base::Error Validate(std::string_view text) {
  json::basic_parser<NullHandler> p(ValidationOptions());
  json::error_code ec;
  // The false says that no more input follows, so truncated text such as {"a": is an error and not
  // a request for more.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete value. For {}{} it consumes two of four bytes, and the
  // rest must be refused here.
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return base::Error(ec.message());
  return base::Error();
}

// True when no byte of `s` needs an escape in a string literal of the wire
// form: none below 0x20 or above 0x7F, no '"', '\\', '<', '>' or '&'.
// Eight bytes at a time, as a data URL of megabytes passes here whole.
bool AllPlain(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  // Nonzero when some byte of x is below n (n <= 0x80) or has its high bit.
  const auto below = [](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  // XOR turns bytes equal to c into zero, and below(…, 1) then finds a zero byte. A borrow can
  // spill into higher bytes, but it starts only at a real hit, so the word as a whole is judged
  // correctly.
  const auto has = [&](uint64_t x, char c) { return below(x ^ (kOnes * uint8_t(c)), 1); };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    // memcpy allows any alignment. Byte order doesn't matter, because each byte gets the same
    // tests.
    std::memcpy(&x, s.data() + i, 8);
    // A false result is not an error: it only sends the text through the full parse in FinishRaw.
    if ((x & kHighs) | below(x, 0x20) | has(x, '"') | has(x, '\\') | has(x, '<') | has(x, '>') |
        has(x, '&')) {
      return false;
    }
  }
  for (; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || !kPlain[c]) return false;
  }
  return true;
}

// Checks just the bytes from start onwards, which the caller has already appended. On failure they
// are removed, so the buffer is as it was before the append.
base::Error FinishRaw(std::string& out, size_t start) {
  std::string_view appended = std::string_view(out).substr(start);
  // A string literal with nothing to escape in it (a data URL) is valid and
  // in wire form already: one quick pass instead of parsing it.
  if (appended.size() >= 2 && appended.front() == '"' && appended.back() == '"' &&
      AllPlain(appended.substr(1, appended.size() - 2))) {
    return base::Error();
  }
  if (base::Error err = Validate(appended)) {
    out.resize(start);
    return err;
  }
  if (NeedsRewrite(appended)) {
    // The view points into out, which is about to be cut back and written over, so the text has to
    // be copied first.
    std::string text(appended);
    out.resize(start);
    AppendCompacted(out, text);
  }
  return base::Error();
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  size_t i = 0;
  const auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlain[c]) {
        i++;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          AppendUnicodeEscape(out, c);
      }
      run = ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t len = base::DecodeUtf8(s.substr(i), &code);
    // A length of zero marks bytes that don't decode. One byte is replaced and decoding resumes at
    // the next, so the loop always advances.
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      run = ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      flush();
      AppendUnicodeEscape(out, code);
      run = i += len;
    } else {
      // Other multi-byte characters stay in the run and go out as plain UTF-8.
      i += len;
    }
  }
  flush();
  out.push_back('"');
}

base::Error AppendRawJSON(std::string& out, std::string_view json) {
  const size_t start = out.size();
  out.append(json);
  return FinishRaw(out, start);
}

// The writer gets the real buffer, which spares a copy of a large value, but it may only append:
// changes before start go unchecked. A writer that appends nothing yields an error, as empty text
// is not valid JSON.
base::Error AppendRawJSON(std::string& out, const std::function<void(std::string&)>& write) {
  const size_t start = out.size();
  write(out);
  return FinishRaw(out, start);
}

JSONStreamSplitter::JSONStreamSplitter() : parser_(json::storage_ptr(), StreamOptions()) {}

// Values need not line up with calls: {"id":1}{"id" delivers one value and keeps the rest for the
// next call. Values ahead of a syntax error have already reached the sink when the error is
// returned.
base::Error JSONStreamSplitter::Feed(std::string_view bytes, const ValueSink& sink) {
  try {
    while (!bytes.empty()) {
      json::error_code ec;
      const size_t n = parser_.write_some(bytes.data(), bytes.size(), ec);
      if (ec) return base::Error(ec.message());
      bytes.remove_prefix(n);
      if (parser_.done()) {
        json::value v = parser_.release();
        // Resetting before the sink runs leaves the parser ready for the next value even if the
        // sink throws.
        parser_.reset();
        sink(std::move(v));
      } else if (n == 0) {
        break;  // the parser wants more input than there is
      }
    }
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
  return base::Error();
}

// Unlike Feed, this wants exactly one complete value: truncated text and anything but white space
// after the value are errors.
base::Result<json::value> ParseWholeMessage(std::string_view text) {
  try {
    json::error_code ec;
    json::value v = json::parse(text, ec, json::storage_ptr(), StreamOptions());
    if (ec) return base::Error(ec.message()).Wrap("record");
    return v;
  } catch (const std::exception& e) {
    return base::Error(e.what()).Wrap("record");
  }
}

// Ignores case for ASCII letters only. The loop doesn't stop at a match, so the last one wins: in
// {"id":1,"ID":2} a search for "id" finds 2. The pointer is into obj and is valid only while obj
// is unchanged.
const json::value* FindMember(const json::object& obj, std::string_view name) {
  const json::value* found = nullptr;
  for (const auto& kv : obj) {
    const std::string_view key = kv.key();
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; i++) {
      char a = key[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) found = &kv.value();
  }
  return found;
}

std::string_view JSONKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

namespace {

// Gives, for example, "cannot decode string into field id of type int64".
base::Error WrongType(const json::value& v, std::string_view name, std::string_view type) {
  return base::Error::Format("cannot decode %s into field %s of type %s", JSONKindName(v), name,
                             type);
}

}  // namespace

base::Error DecodeString(const json::object& obj, std::string_view name, std::string* out) {
  const json::value* v = FindMember(obj, name);
  // The caller's earlier value survives, so defaults can be set beforehand.
  if (v == nullptr || v->is_null()) return base::Error();
  if (!v->is_string()) return WrongType(*v, name, "string");
  *out = std::string(v->get_string());
  return base::Error();
}

// Lets the caller tell a missing member from an empty string: "" sets the optional, while a
// missing or null member leaves it as it was.
base::Error DecodeString(const json::object& obj, std::string_view name,
                         std::optional<std::string>* out) {
  const json::value* v = FindMember(obj, name);
  if (v == nullptr || v->is_null()) return base::Error();
  if (!v->is_string()) return WrongType(*v, name, "string");
  *out = std::string(v->get_string());
  return base::Error();
}

base::Error DecodeBool(const json::object& obj, std::string_view name, bool* out) {
  const json::value* v = FindMember(obj, name);
  if (v == nullptr || v->is_null()) return base::Error();
  // Nothing is converted: 1 and "true" are errors.
  if (!v->is_bool()) return WrongType(*v, name, "bool");
  *out = v->get_bool();
  return base::Error();
}

base::Error DecodeInt64(const json::object& obj, std::string_view name, int64_t* out) {
  const json::value* v = FindMember(obj, name);
  if (v == nullptr || v->is_null()) return base::Error();
  // The parser stores an integer as uint64 only when it is too large for int64, but a value built
  // in code may hold a small one, hence the range check. Doubles are refused even when whole, such
  // as 1.0.
  if (v->is_int64()) {
    *out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) {
    *out = static_cast<int64_t>(v->get_uint64());
  } else {
    return WrongType(*v, name, "int64");
  }
  return base::Error();
}

base::Error DecodeUint64(const json::object& obj, std::string_view name, uint64_t* out) {
  const json::value* v = FindMember(obj, name);
  if (v == nullptr || v->is_null()) return base::Error();
  // Ordinary positive integers arrive as int64, so the second branch is the usual one. Its sign
  // test makes -1 an error instead of letting it wrap to 18446744073709551615.
  if (v->is_uint64()) {
    *out = v->get_uint64();
  } else if (v->is_int64() && v->get_int64() >= 0) {
    *out = static_cast<uint64_t>(v->get_int64());
  } else {
    return WrongType(*v, name, "uint64");
  }
  return base::Error();
}

// A missing value is an error, but a JSON null is a success that carries a null pointer, so
// callers must test the pointer before using it. Otherwise it points into v and lives no longer
// than v does.
base::Result<const json::object*> DecodeObject(const json::value* v, std::string_view record) {
  if (v == nullptr) return base::Error("unexpected end of JSON input");
  if (v->is_null()) return static_cast<const json::object*>(nullptr);
  if (!v->is_object()) {
    return base::Error::Format("cannot decode %s into %s", JSONKindName(*v), record);
  }
  return &v->get_object();
}

}  // namespace browser
