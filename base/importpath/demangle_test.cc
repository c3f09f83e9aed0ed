#include "base/importpath/demangle.h"

#include <string>

#include <gtest/gtest.h>

namespace base::importpath {
namespace {

struct Case {
  std::string in, want;
};

TEST(V3Demangle, Cases) {
  const Case cases[] = {
      {"zorvex3_1base_1log", "zorvex3/base/log"},
      {"_x41", "A"},
      {"a_0b_1c_2_3_4_5_6_7_8_9_a_b_c__", "a.b/c*,{}[]()\" ;_"},
      {"caf_u00e9", "caf\xC3\xA9"},
      {"_U0001f600", "\xF0\x9F\x98\x80"},
      {"_x-1", "\xEF\xBF\xBD"},        // a code that is no character
      {"_Ud800dc00", "_Ud800dc00"},    // does not fit a signed 32-bit number
      {"_U0000d800", "\xEF\xBF\xBD"},  // a surrogate
      {"plain", "plain"},
      {"trailing_", "trailing_"},
      {"a_qb", "a_qb"},  // a letter outside the table
      {"a_zb", "a_zb"},  // "z" escapes belong to the other scheme
      {"short_x4", "short_x4"},
      {"bad_xZZ", "bad_xZZ"},
  };
  for (const Case& c : cases) EXPECT_EQ(V3Demangle(c.in), c.want) << c.in;
}

TEST(V2Demangle, Cases) {
  const Case cases[] = {
      {"zorvex3..z2fbase..z2flog", "zorvex3/base/log"},
      {"a..u00e9", "a\xC3\xA9"},
      {"a..U0001f600", "a\xF0\x9F\x98\x80"},
      {"a..b", "a..b"},              // not an escape: copied byte by byte
      {"a..z2", "a..z2"},            // the digits run past the end
      {"a..x41", "a..x41"},          // "x" escapes belong to the other scheme
      {"a..ufffd.b", "a..ufffd.b"},  // gives U+FFFD: the whole input stays
      {"a..zZZ", "a..zZZ"},          // does not read: U+FFFD as well
      {"caf\xE9", "caf\xC3\xA9"},    // bytes outside escapes read as Latin-1
  };
  for (const Case& c : cases) EXPECT_EQ(V2Demangle(c.in), c.want) << c.in;
}

TEST(DemanglePackagePath, ChoosesTheScheme) {
  const Case cases[] = {
      {"zorvex3_1a_1b.F", "zorvex3/a/b.F"},
      {"zorvex3..z2fa.F", "zorvex3/a.F"},
      {"github_com_x.F", "github/com/x.F"},
      {"zorvex3_a", "zorvex3/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(DemanglePackagePath(c.in), c.want) << c.in;
  EXPECT_EQ(V1Demangle("a_b__c"), "a/b//c");
}

TEST(HasMangledPackagePath, Cases) {
  EXPECT_TRUE(HasMangledPackagePath("zorvex3_1x"));
  EXPECT_TRUE(HasMangledPackagePath("zorvex3..z2fx"));
  EXPECT_TRUE(HasMangledPackagePath("zorvex3_x"));
  EXPECT_FALSE(HasMangledPackagePath("zorvex3..x"));
  EXPECT_FALSE(HasMangledPackagePath("zorvex3"));
  EXPECT_FALSE(HasMangledPackagePath("a/zorvex3_1x"));
}

TEST(HexDigitsToRune, Cases) {
  EXPECT_EQ(HexDigitsToRune("41"), U'A');
  EXPECT_EQ(HexDigitsToRune("00e9"), U'\u00e9');
  EXPECT_EQ(HexDigitsToRune("0001F600"), U'\U0001F600');
  EXPECT_EQ(HexDigitsToRune("zz"), U'\uFFFD');
  EXPECT_EQ(HexDigitsToRune("80000000"), U'\uFFFD');  // beyond 32 signed bits
  EXPECT_EQ(HexDigitsToRune(""), U'\uFFFD');
}

}  // namespace
}  // namespace base::importpath
