#include "base/core/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DecodeUtf8Test, ValidSequencesAndEveryKindOfInvalidOne) {
  struct Case {
    std::string in;
    size_t want_len;  // 0: invalid
    uint32_t want_code;
  };
  const Case cases[] = {
      {"A", 1, 'A'},
      {std::string("\0", 1), 1, 0},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},
      {"\xc3\xa9tc", 2, 0xe9},  // only the first sequence
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"", 0, 0},
      {"\x80", 0, 0},              // a continuation byte first
      {"\xc0\x80", 0, 0},          // overlong NUL
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong three bytes
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four bytes
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xed\xbf\xbf", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xe2\x80", 0, 0},      // cut short
      {"\xf0\x90\x80", 0, 0},  // cut short
      {"\xc3(", 0, 0},         // no continuation
      {"\xe2\x28\xa1", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    uint32_t code = 0xdeadbeef;
    EXPECT_EQ(DecodeUtf8(c.in, &code), c.want_len);
    if (c.want_len > 0) {
      EXPECT_EQ(code, c.want_code);
    }
  }
}

}  // namespace
}  // namespace base
