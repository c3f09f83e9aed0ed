/*
 * Decodes mangled package paths under three schemes, choosing among them by how the name begins.
 * The two escape schemes share the hexadecimal reader, the table of digit counts and the UTF-8
 * writer, but each excludes the escape letter that belongs to the other. Both build a separate
 * output and return the original name when they give up, so a caller does not get a half-decoded
 * path.
 */
#include "base/importpath/demangle.h"

#include <array>
#include <cstdint>
#include <optional>

namespace base::importpath {

namespace {

// The underscore-escape scheme's table: the letter after "_" and the
// character it stands for.
constexpr std::array<std::pair<char, char>, 14> kEscapes = {{
    {'_', '_'},
    {'0', '.'},
    {'1', '/'},
    {'2', '*'},
    {'3', ','},
    {'4', '{'},
    {'5', '}'},
    {'6', '['},
    {'7', ']'},
    {'8', '('},
    {'9', ')'},
    {'a', '"'},
    {'b', ' '},
    {'c', ';'},
}};

std::optional<char> Unescape(char letter) {
  for (const auto& [l, c] : kEscapes) {
    if (l == letter) return c;
  }
  return std::nullopt;
}

// Gives -1 for a character that is no hexadecimal digit, which ParseHex32 turns into a failure.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an optionally signed hexadecimal number that fits in 32 bits.
std::optional<int32_t> ParseHex32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    const int d = HexValue(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
    // Checking inside the loop keeps a long run of digits from overflowing v. The bound lets 2^31
    // itself through because "-80000000" is a valid minimum; the range test below refuses it
    // without the minus sign.
    if (v > (int64_t{1} << 31)) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

constexpr char32_t kReplacement = 0xFFFD;

void AppendUTF8(std::string& out, char32_t r) {
  // A negative code converted to char32_t becomes a huge value and is caught here as well: -1
  // turns into 0xFFFFFFFF and is written as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // For example, U+00E9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// How many hexadecimal digits follow an escape letter; 0 for none.
size_t DigitsAfter(char letter) {
  switch (letter) {
    case 'x':
    case 'z':
      return 2;
    case 'u':
      return 4;
    case 'U':
      return 8;
    default:
      return 0;
  }
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Failure and a genuine code of FFFD give the same result, so a caller that must tell them apart
// has to use ParseHex32.
char32_t HexDigitsToRune(std::string_view digits) {
  const std::optional<int32_t> v = ParseHex32(digits);
  if (!v) return kReplacement;
  return static_cast<char32_t>(*v);
}

bool HasMangledPackagePath(std::string_view name) {
  return StartsWith(name, "zorvex3_1") || StartsWith(name, "zorvex3..z2f") ||
         StartsWith(name, "zorvex3_");
}

std::string DemanglePackagePath(std::string_view name) {
  // Must come before the fallback, which would turn "zorvex3_1a" into "zorvex3/1a" instead of
  // "zorvex3/a".
  if (StartsWith(name, "zorvex3_1")) return V3Demangle(name);
  if (StartsWith(name, "zorvex3..z2f")) return V2Demangle(name);
  return V1Demangle(name);
}

std::string V1Demangle(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '/';
  }
  return out;
}

std::string V2Demangle(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    if (i + 2 < name.size() && name[i] == '.' && name[i + 1] == '.') {
      const size_t n = name[i + 2] == 'x' ? 0 : DigitsAfter(name[i + 2]);
      // The digits must all be present. In "a..z2" the escape would need six characters and the
      // name has five, so its dots are copied as they are.
      if (n > 0 && i + 3 + n <= name.size()) {
        const char32_t r = HexDigitsToRune(name.substr(i + 3, n));
        if (r == kReplacement) return std::string(name);
        AppendUTF8(out, r);
        // Two dots, the letter and n digits: "..z2f" moves on by five and yields "/".
        i += 3 + n;
        continue;
      }
    }
    // Outside escapes a byte stands for the character of the same code.
    AppendUTF8(out, static_cast<unsigned char>(name[i]));
    // Moves on by one byte only, so an escape may begin at the second of three dots: "a...z2f"
    // becomes "a./".
    ++i;
  }
  return out;
}

std::string V3Demangle(std::string_view name) {
  if (name.find('_') == std::string_view::npos) return std::string(name);
  std::string out;
  out.reserve(name.size() < 32 ? 32 : name.size());
  for (size_t i = 0; i < name.size();) {
    if (name[i] != '_') {
      out.push_back(name[i++]);
      continue;
    }
    // An underscore with nothing after it makes the whole name undecodable, and what has been
    // decoded so far is dropped.
    if (i + 1 == name.size()) return std::string(name);
    const char letter = name[i + 1];
    // The table is tried before the numeric escapes; the two cannot clash, since x, u and U are
    // not in it.
    if (const std::optional<char> c = Unescape(letter)) {
      out.push_back(*c);
      i += 2;
      continue;
    }
    const size_t n = letter == 'z' ? 0 : DigitsAfter(letter);
    if (n == 0 || i + 2 + n > name.size()) return std::string(name);
    // Reading the number directly keeps an unreadable escape, which returns the name unchanged,
    // apart from a readable code that is no character, which becomes U+FFFD in the output.
    const std::optional<int32_t> v = ParseHex32(name.substr(i + 2, n));
    if (!v) return std::string(name);
    AppendUTF8(out, static_cast<char32_t>(*v));
    i += 2 + n;
  }
  return out;
}

}  // namespace base::importpath
