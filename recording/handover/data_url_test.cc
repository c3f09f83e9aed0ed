/*
 * Checks the media type at the edges of the signature test, then one whole data URL.
 */
#include "recording/handover/data_url.h"

#include <string>

#include <gtest/gtest.h>

namespace recording {
namespace {

TEST(DataURLTest, MediaTypeFollowsTheSignature) {
  const std::string sig = "\x89PNG\r\n\x1a\n";
  EXPECT_EQ(FrameMediaType(sig + "x"), "image/png");
  EXPECT_EQ(FrameMediaType(sig), "image/jpeg");  // more than 8 bytes needed
  EXPECT_EQ(FrameMediaType("\xff\xd8\xff\xe0rest"), "image/jpeg");
  EXPECT_EQ(FrameMediaType(""), "image/jpeg");

  std::string url;
  AppendDataURL(url, sig + "x");
  // The 9 bytes fill three base64 groups, 12 characters, so no padding follows.
  EXPECT_EQ(url, "data:image/png;base64,iVBORw0KGgp4");
}

}  // namespace
}  // namespace recording
