// The flag value parsers: a number that parses prints back to a text that
// parses to the same number; a failure is one of the two shared errors with
// the documented value left behind; plain decimal agrees with
// std::from_chars. The built-in value kinds round-trip through String.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "base/flag/parse.h"
#include "fuzz/fuzz_target.h"

namespace {

// Accepts one optional sign and then digits without a leading zero, so "0", "-0" and "+15" pass
// while "", "+", "007" and "0x10" do not.
bool PlainDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  return s.find_first_not_of("0123456789") == std::string_view::npos;
}

void CheckInt(std::string_view text) {
  // Starts away from 0, so a syntax error that leaves the variable untouched fails the check
  // below.
  int64_t v = 12345;
  const base::Error err = base::flag::ParseInt(text, &v);
  if (err) {
    FUZZ_CHECK(err.Is(base::flag::ErrSyntax()) || err.Is(base::flag::ErrRange()),
               "ParseInt: " + err.message());
    if (err.Is(base::flag::ErrSyntax())) FUZZ_CHECK(v == 0, "ParseInt syntax error left a value");
    if (err.Is(base::flag::ErrRange())) {
      FUZZ_CHECK(v == INT64_MAX || v == INT64_MIN, "ParseInt range error not at a limit");
    }
  } else {
    int64_t back = 0;
    FUZZ_CHECK(!base::flag::ParseInt(std::to_string(v), &back) && back == v, "ParseInt round trip");
  }
  if (PlainDecimal(text)) {
    // std::from_chars reads a minus sign but refuses a plus, so only the plus is cut. PlainDecimal
    // has ruled out an empty text, which makes text[0] valid.
    std::string_view digits = text[0] == '+' ? text.substr(1) : text;
    int64_t want = 0;
    // The text is known to be all digits after its sign, so the only possible error is a value out
    // of range: 9223372036854775808 gives one, -9223372036854775808 still fits.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
    if (ec == std::errc()) {
      FUZZ_CHECK(!err && v == want, "ParseInt disagrees with from_chars on " + std::string(text));
    } else {
      FUZZ_CHECK(err.Is(base::flag::ErrRange()), "ParseInt took an out-of-range decimal");
    }
  }

  uint64_t u = 7;
  const base::Error uerr = base::flag::ParseUint(text, &u);
  if (uerr) {
    FUZZ_CHECK(uerr.Is(base::flag::ErrSyntax()) || uerr.Is(base::flag::ErrRange()),
               "ParseUint: " + uerr.message());
    if (uerr.Is(base::flag::ErrRange()))
      FUZZ_CHECK(u == UINT64_MAX, "ParseUint range error not at the limit");
  } else {
    FUZZ_CHECK(!text.starts_with('-') && !text.starts_with('+'), "ParseUint took a sign");
    // Larger values have no int64_t counterpart, so the two parsers are compared only up to
    // INT64_MAX.
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      int64_t s = 0;
      FUZZ_CHECK(!base::flag::ParseInt(text, &s) && static_cast<uint64_t>(s) == u,
                 "ParseInt and ParseUint disagree on " + std::string(text));
    }
  }
}

void CheckValues(std::string_view text) {
  // Both targets start as true, so a refused text passes only if the parser itself wrote false.
  bool b = true;
  base::flag::BoolValue bv(&b);
  const base::Error berr = bv.Set(text);
  bool pb = true;
  const base::Error perr = base::flag::ParseBool(text, &pb);
  FUZZ_CHECK(berr.ok() == perr.ok() && b == pb, "BoolValue and ParseBool disagree");
  if (berr) FUZZ_CHECK(!b, "a refused bool left true");
  if (!berr) {
    // Starts as the opposite of b, so the round trip cannot pass unless Set really writes the
    // value.
    bool again = !b;
    base::flag::BoolValue bv2(&again);
    FUZZ_CHECK(!bv2.Set(bv.String()) && again == b, "bool String round trip");
  }

  int64_t i = 0;
  base::flag::IntValue iv(&i);
  // A refused text is skipped here, since CheckInt has already checked how ParseInt fails.
  if (!iv.Set(text)) {
    int64_t again = 0;
    base::flag::IntValue iv2(&again);
    FUZZ_CHECK(!iv2.Set(iv.String()) && again == i, "int String round trip");
  }

  std::string s;
  base::flag::StringValue sv(&s);
  FUZZ_CHECK(!sv.Set(text) && s == text && sv.String() == text, "string value changed its text");

  std::vector<std::string> list;
  base::flag::StringListValue lv(&list);
  FUZZ_CHECK(!lv.Set(text), "a string list refused a text");
  FUZZ_CHECK(lv.String() == text, "string list String does not give back its text");
  // Empty pieces count too: "a,,b" has two commas and must give three pieces, and an empty text
  // must give one.
  size_t commas = 0;
  for (char c : text) commas += c == ',';
  FUZZ_CHECK(list.size() == commas + 1, "string list piece count");
}

}  // namespace

QEL_FUZZ_TARGET(flag_value) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckInt(text);
  CheckValues(text);
  return 0;
}
