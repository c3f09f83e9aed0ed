/*
 * Checks known encodings in both directions, including bytes outside ASCII and a zero byte, and
 * the refusal of malformed text.
 */
#include "base/core/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Test, RoundTripsAndPads) {
  struct Case {
    std::string plain, encoded;
  };
  const Case cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that encoding appends and keeps what was there.
    std::string out = "x";
    AppendBase64(out, c.plain);
    EXPECT_EQ(out, "x" + c.encoded);
    auto back = DecodeBase64(c.encoded);
    ASSERT_TRUE(back.ok()) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(Base64Test, RejectsMalformed) {
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm 9"}) {
    EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace base
