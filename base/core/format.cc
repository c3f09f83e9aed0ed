/*
 * Turns a format string and a list of typed arguments into text. FormatTo copies literal
 * stretches, parses each verb with its flags and width, and hands the next argument to
 * FormatArgAccess, which reads the value according to its kind. Mistakes in the format do not stop
 * the work: they are written into the output as "%!" marks. Padding is applied afterwards to the
 * text just appended.
 */
#include "base/core/format.h"

#include <charconv>

#include "base/core/duration.h"
#include "base/core/utf8.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// These names appear in the marks for ill-fitting and surplus arguments, not in normal output. The
// final return covers a value outside the enumeration.
const char* KindName(FormatArg::Kind k) {
  switch (k) {
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kDouble:
      return "float64";
    case FormatArg::Kind::kText:
      return "string";
    case FormatArg::Kind::kDuration:
      return "duration";
    case FormatArg::Kind::kStringer:
      return "value";
    case FormatArg::Kind::kPointer:
      return "pointer";
  }
  return "?";
}

}  // namespace

// Decodes one character at a time and chooses an escape by its code point, while printable
// characters are copied as their original bytes.
void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    uint32_t r;
    const size_t n = DecodeUtf8(text, &r);
    // A length of 0 means the bytes are not valid UTF-8. Only one byte is escaped and dropped, so
    // decoding resumes at the next one and the loop still moves on. Byte 0xFF gives the two digits
    // "ff".
    if (n == 0) {
      const auto b = static_cast<unsigned char>(text[0]);
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      text.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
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
      case '\v':
        out.append("\\v");
        break;
      default:
        // Every code point in this branch is at most 0xFEFF, so four hex digits are enough: 0x01
        // is written as 0001. Line and paragraph separators and the byte order mark are escaped
        // because they would be invisible in the output.
        if (r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
          out.append("\\u");
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
        } else {
          out.append(text.substr(0, n));
        }
    }
    text.remove_prefix(n);
  }
  out.push_back('"');
}

// FormatArg names this struct as a friend, which lets it read the private union. The kind decides
// which union member may be read, so each case must match what the constructor for that kind
// stored.
struct FormatArgAccess {
  static void AppendDefault(std::string& out, const FormatArg& a) {
    // Large enough for any number written here: a 64-bit integer needs at most 20 characters in
    // decimal and a shortest-form double at most 24. That is why the results of to_chars are used
    // without an error check.
    char buf[32];
    switch (a.kind_) {
      case FormatArg::Kind::kBool:
        out.append(a.u_.b ? "true" : "false");
        return;
      case FormatArg::Kind::kInt:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, a.u_.i).ptr);
        return;
      case FormatArg::Kind::kUint:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, a.u_.u).ptr);
        return;
      case FormatArg::Kind::kDouble:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, a.u_.d).ptr);
        return;
      case FormatArg::Kind::kText:
        out.append(a.u_.s.data, a.u_.s.size);
        return;
      case FormatArg::Kind::kDuration:
        AppendDuration(out, std::chrono::nanoseconds(a.u_.i));
        return;
      case FormatArg::Kind::kStringer:
        // The argument's type is erased; the stored function casts the pointer back and appends
        // the object's String().
        a.u_.obj.append(out, a.u_.obj.p);
        return;
      case FormatArg::Kind::kPointer: {
        auto v = reinterpret_cast<uintptr_t>(a.u_.p);
        out.append("0x");
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v, 16).ptr);
        return;
      }
    }
  }

  // Adds no "0x" prefix. Negative integers keep their sign, so -255 gives "-ff", and a text gives
  // two digits per byte, so "ab" gives "6162".
  static bool AppendHex(std::string& out, const FormatArg& a) {
    char buf[32];
    switch (a.kind_) {
      case FormatArg::Kind::kInt:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, a.u_.i, 16).ptr);
        return true;
      case FormatArg::Kind::kUint:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, a.u_.u, 16).ptr);
        return true;
      case FormatArg::Kind::kText:
        for (size_t i = 0; i < a.u_.s.size; ++i) {
          const auto b = static_cast<unsigned char>(a.u_.s.data[i]);
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        }
        return true;
      default:
        return false;
    }
  }

  // Appends one verb's text for `a`; false when the verb does not fit.
  static bool AppendVerb(std::string& out, char verb, const FormatArg& a) {
    // Each refusal must return before anything is appended, because the caller writes the mismatch
    // mark straight after the text already in the output.
    switch (verb) {
      case 'v':
        AppendDefault(out, a);
        return true;
      case 's':
        if (a.kind_ != FormatArg::Kind::kText && a.kind_ != FormatArg::Kind::kStringer &&
            a.kind_ != FormatArg::Kind::kDuration)
          return false;
        AppendDefault(out, a);
        return true;
      case 'd':
        // A duration is stored as an integer but has its own kind, so it is refused here rather
        // than printed as a bare nanosecond count.
        if (a.kind_ != FormatArg::Kind::kInt && a.kind_ != FormatArg::Kind::kUint) return false;
        AppendDefault(out, a);
        return true;
      case 'q': {
        if (a.kind_ != FormatArg::Kind::kText && a.kind_ != FormatArg::Kind::kStringer)
          return false;
        // The plain text is built apart first, since AppendQuoted needs the complete text to
        // escape.
        std::string text;
        AppendDefault(text, a);
        AppendQuoted(out, text);
        return true;
      }
      case 'x':
        return AppendHex(out, a);
      default:
        return false;
    }
  }

  static void AppendBad(std::string& out, char verb, const FormatArg& a) {
    out.append("%!").push_back(verb);
    out.append("(").append(KindName(a.kind_)).append("=");
    AppendDefault(out, a);
    out.append(")");
  }
};

// Arguments are taken strictly in order; "%%" takes none. The breaks for an unfinished verb leave
// the loop but not the function, so surplus arguments are still reported after it.
void FormatTo(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    // Optional flags and width: "-" left-aligns, a leading "0" pads with zeros.
    bool left = false, zero = false;
    // Zeros count as a flag only before the first other digit. In "%04d" this loop takes the 0 and
    // leaves width 4; in "%10d" it stops at once, so the 0 belongs to the width.
    for (; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i) {
      (format[i] == '-' ? left : zero) = true;
    }
    size_t width = 0;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      width = width * 10 + static_cast<size_t>(format[i] - '0');
    }
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& arg = args[next++];
    // Marks where this argument's text begins, so its length can be measured and padding inserted
    // in front of it. The length is in bytes, not characters.
    const size_t start = out.size();
    if (!FormatArgAccess::AppendVerb(out, verb, arg)) {
      FormatArgAccess::AppendBad(out, verb, arg);
      // The mismatch mark is not padded, whatever width was given.
      continue;
    }
    const size_t len = out.size() - start;
    // Longer text is not cut. With "%04d", 7 gets three zeros and becomes "0007", while -7 gets
    // two after its sign and becomes "-007". Left alignment pads with blanks even when a zero flag
    // was given.
    if (len < width) {
      const size_t pad = width - len;
      if (left) {
        out.append(pad, ' ');
      } else {
        // Zeros go after a sign, blanks before everything.
        const size_t at = (zero && out[start] == '-') ? start + 1 : start;
        out.insert(at, pad, zero ? '0' : ' ');
      }
    }
  }
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(KindName(args[k].kind())).append("=");
      FormatArgAccess::AppendDefault(out, args[k]);
    }
    out.append(")");
  }
}

}  // namespace base
