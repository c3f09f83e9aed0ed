/*
 * Compares formatter and duration output with exact expected texts, covering each verb, padding,
 * the marks left by mismatched arguments, and the extremes of the 64-bit range.
 */
#include "base/core/format.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/core/duration.h"
#include "base/core/error.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Format, Verbs) {
  // The lowest 64-bit integer is written as a subtraction because its magnitude does not fit a
  // signed literal. The quoting row mixes a control character, an invalid byte, an escaped
  // separator and a printable multi-byte character.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%v %v %v", 42, -7, true), "42 -7 true"},
      {Format("%d|%d", int64_t{-9223372036854775807 - 1}, uint64_t{18446744073709551615u}),
       "-9223372036854775808|18446744073709551615"},
      {Format("%s and %v", "text", std::string("more")), "text and more"},
      {Format("%q", "a\"b\\c\n\x01\xff\xe2\x80\xa8é"), R"("a\"b\\c\n\u0001\xff\u2028é")"},
      {Format("100%%"), "100%"},
      {Format("err: %v", Error("boom")), "err: boom"},
      {Format("%q", Error("x\ty")), R"("x\ty")"},
      {Format("%v", 1500us), "1.5ms"},
      {Format("%04d-%02d", 7, 3), "0007-03"},
      {Format("[%7d]", 17), "[     17]"},
      {Format("[%-4s]", "ab"), "[ab  ]"},
      {Format("%x", 255), "ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MismatchesAreVisibleNotFatal) {
  EXPECT_EQ(Format("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(Format("%v and %v", 1), "1 and %!v(MISSING)");
  // With no verb in the format, both arguments are surplus and listed by kind.
  EXPECT_EQ(Format("x", 1, "y"), "x%!(EXTRA int=1, string=y)");
  EXPECT_EQ(Format("50%"), "50%!(NOVERB)");
}

TEST(Duration, CompactText) {
  // The last row has no positive counterpart in 64 bits, so it depends on the magnitude being
  // taken in unsigned arithmetic.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1µs"},
      {1500us, "1.5ms"},
      {10s, "10s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {-1500us, "-1.5ms"},
      {15s, "15s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // The raw count identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace base
