/*
 * Checks the header reader against small headers built by hand: the sizes it returns, and which
 * error it gives for each kind of bad input.
 */
#include "pipeline/png.h"

#include <gtest/gtest.h>

#include <string>

namespace pipeline {
namespace {

// With 4-byte arguments this gives exactly 24 bytes, the shortest input the reader accepts.
std::string Header(std::string_view width, std::string_view height,
                   std::string_view type = "IHDR") {
  std::string h(kPNGSignature);
  // The explicit length 4 keeps the leading zero bytes; as a plain C string the literal would end
  // at the first one.
  h.append("\0\0\0\x0d", 4).append(type).append(width).append(height);
  return h;
}

TEST(GetPNGDimensions, ReadsBigEndianSides) {
  struct Case {
    std::string data;
    uint32_t width, height;
  } cases[] = {
      {Header({"\0\0\x07\x80", 4}, {"\0\0\x04\x38", 4}), 1920, 1080},
      {Header("\xff\xff\xff\xff", {"\0\0\0\x01", 4}), 4294967295u, 1},
      {Header({"\0\0\0\0", 4}, {"\0\0\0\0", 4}) + "rest is never read", 0, 0},
  };
  // The all-ones width would expose a wrong sign or shift in any of its bytes, and the zero sides
  // show that 0 is returned as a size, not an error.
  for (const auto& c : cases) {
    auto dims = GetPNGDimensions(c.data);
    ASSERT_TRUE(dims.ok()) << dims.error().message();
    EXPECT_EQ(dims->width, c.width);
    EXPECT_EQ(dims->height, c.height);
  }
}

TEST(GetPNGDimensions, ErrorsInOrder) {
  const std::string good = Header({"\0\0\0\x10", 4}, {"\0\0\0\x10", 4});
  std::string bad_magic = good;
  bad_magic[0] = 'x';
  // The 23-byte case is good in all but its last missing byte, so it pins the length limit itself.
  struct Case {
    std::string data;
    const char* error;
  } cases[] = {
      {good.substr(0, 23), "png data too short"},
      {"short and wrong", "png data too short"},  // length is checked before the signature
      {bad_magic, "invalid png magic"},
      {Header({"\0\0\0\x10", 4}, {"\0\0\0\x10", 4}, "IDAT"), "first chunk is not IHDR"},
  };
  for (const auto& c : cases) {
    auto dims = GetPNGDimensions(c.data);
    ASSERT_FALSE(dims.ok());
    EXPECT_EQ(dims.error().message(), c.error);
  }
}

}  // namespace
}  // namespace pipeline
