/*
 * Turns flag texts into booleans and 64-bit integers, reporting failure through two shared errors.
 * Signed parsing strips the sign, hands the rest to the unsigned parser and then applies the
 * signed limits to the magnitude. Each parser writes its output even on failure: false or 0 for
 * malformed text, the nearest limit for a number out of range.
 */
#include "base/flag/parse.h"

#include <limits>

namespace base::flag {

// Allocated on first use and never deleted, so the reference is valid during static initialisation
// and stays so during shutdown.
const Error& ErrSyntax() {
  static const auto* const err = new Error("parse error: invalid syntax");
  return *err;
}

const Error& ErrRange() {
  static const auto* const err = new Error("value out of range");
  return *err;
}

Error ParseBool(std::string_view text, bool* out) {
  *out = false;
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    *out = true;
    return Error();
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return Error();
  }
  return ErrSyntax();
}

namespace {

char Lower(char c) { return static_cast<char>(c | 0x20); }

bool IsDigitOf(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
}

// Whether every "_" in `text` (sign and prefix included) stands between two
// digits, or between the base prefix and a digit.
bool UnderscoresOK(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  // Holds the kind of the last character seen; an underscore is allowed only directly after kDigit
  // and must be followed by a digit.
  enum { kStart, kDigit, kUnderscore, kOther } saw = kStart;
  bool hex = false;
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' &&
      (Lower(text[1]) == 'b' || Lower(text[1]) == 'o' || Lower(text[1]) == 'x')) {
    i = 2;
    saw = kDigit;  // the prefix may be followed by an underscore
    hex = Lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    if (IsDigitOf(text[i], hex)) {
      saw = kDigit;
    } else if (text[i] == '_') {
      if (saw != kDigit) return false;
      saw = kUnderscore;
    } else {
      if (saw == kUnderscore) return false;
      saw = kOther;
    }
  }
  return saw != kUnderscore;
}

}  // namespace

Error ParseUint(std::string_view text, uint64_t* out) {
  *out = 0;
  if (text.empty()) return ErrSyntax();
  const std::string_view whole = text;
  uint64_t base = 10;
  if (text[0] == '0') {
    // A prefix counts only with something after it. "0x" alone is therefore read as octal, where
    // "x" is no digit, and fails.
    const char p = text.size() >= 3 ? Lower(text[1]) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // For base 10 this is 1844674407370955162. Below it n * base cannot wrap, so the second test can
  // safely compare the product with kMax - d.
  const uint64_t cutoff = kMax / base + 1;  // the first n for which n*base overflows
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : text) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a') + 10;
    } else {
      return ErrSyntax();
    }
    if (d >= base) return ErrSyntax();
    // Returns at the first digit that overflows, so whatever follows that digit is not examined.
    if (n >= cutoff || n * base > kMax - d) {
      *out = kMax;
      return ErrRange();
    }
    n = n * base + d;
  }
  // The loop skips underscores wherever they stand; their placement is checked here on the whole
  // text, because the prefix has been cut from the other view.
  if (underscores && !UnderscoresOK(whole)) return ErrSyntax();
  *out = n;
  return Error();
}

Error ParseInt(std::string_view text, int64_t* out) {
  *out = 0;
  if (text.empty()) return ErrSyntax();
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  uint64_t magnitude;
  Error err = ParseUint(text, &magnitude);
  // A range error goes on with the magnitude at UINT64_MAX, which exceeds both limits below, so
  // the sign picks the limit to store.
  if (err && !err.Is(ErrRange())) return err;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  if (!negative && magnitude >= kLimit) {
    *out = std::numeric_limits<int64_t>::max();
    return ErrRange();
  }
  // Strictly greater, unlike the positive case: a magnitude of exactly 2^63 is the valid minimum.
  if (negative && magnitude > kLimit) {
    *out = std::numeric_limits<int64_t>::min();
    return ErrRange();
  }
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return Error();
}

}  // namespace base::flag
