/*
 * Runs Trim over a table of inputs, including empty text, all white space and inner white space
 * that must stay.
 */
#include "base/core/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TrimTest, DropsWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  // The NUL case passes its length, 3, since a plain literal would end at the first NUL.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"x", "x"},
      {"  9222\n", "9222"},
      {"\t/devtools/browser/x \r\n", "/devtools/browser/x"},
      {"a b\tc", "a b\tc"},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},  // NUL is not space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.in), c.want) << '"' << c.in << '"';
  }
}

}  // namespace
}  // namespace base
