/*
 * Checks that Base64 encoding and decoding undo each other and that malformed text is refused,
 * then how an image's leading bytes choose the media type in its data URL.
 */
#include "recording/base64.h"

#include <gtest/gtest.h>

#include "recording/data_url.h"

namespace recording {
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
    // The leading x shows that AppendBase64 adds to the string and keeps what it held.
    std::string out = "x";
    AppendBase64(out, c.plain);
    EXPECT_EQ(out, "x" + c.encoded);
    auto back = DecodeBase64(c.encoded);
    ASSERT_TRUE(back.ok()) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(Base64Test, RejectsMalformed) {
  // In turn: one padding character short, three of them, a character outside the alphabet, data
  // after padding, a space inside.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm 9"}) {
    EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
  }
}

TEST(DataURLTest, MediaTypeFollowsTheSignature) {
  const std::string sig = "\x89PNG\r\n\x1a\n";
  EXPECT_EQ(FrameMediaType(sig + "x"), "image/png");
  EXPECT_EQ(FrameMediaType(sig), "image/jpeg");  // more than 8 bytes needed
  EXPECT_EQ(FrameMediaType("\xff\xd8\xff\xe0rest"), "image/jpeg");
  EXPECT_EQ(FrameMediaType(""), "image/jpeg");

  std::string url;
  AppendDataURL(url, sig + "x");
  EXPECT_EQ(url, "data:image/png;base64,iVBORw0KGgp4");
}

}  // namespace
}  // namespace recording
