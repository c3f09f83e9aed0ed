/*
 * Checks the PNG header readers against images assembled in memory. Header builds the 24 bytes
 * that GetPNGDimensions needs, and PNG extends them with the rest of IHDR and a list of small
 * chunks for the transparency walk. Checksums are filler text, which works because the readers
 * skip them.
 */
#include "recording/png.h"

#include <gtest/gtest.h>

#include <string>

namespace recording {
namespace {

// Sides holding zero bytes must be passed with an explicit length, as a plain literal would end at
// the first one.
std::string Header(std::string_view width, std::string_view height,
                   std::string_view type = "IHDR") {
  std::string h(kPNGSignature);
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
  for (const auto& c : cases) {
    auto dims = GetPNGDimensions(c.data);
    ASSERT_TRUE(dims.ok()) << dims.error().message();
    EXPECT_EQ(dims->width, c.width);
    EXPECT_EQ(dims->height, c.height);
  }
}

TEST(GetPNGDimensions, ErrorsInOrder) {
  // Exactly 24 bytes, the least that is accepted, so cutting it to 23 tests the boundary.
  const std::string good = Header({"\0\0\0\x10", 4}, {"\0\0\0\x10", 4});
  std::string bad_magic = good;
  bad_magic[0] = 'x';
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

// A PNG of colour type `colour_type` whose chunks after IHDR are `chunks`
// (type names only, each with 2 bytes of data).
std::string PNG(char colour_type, std::initializer_list<std::string_view> chunks) {
  // 24 bytes, 5 more of IHDR data and a 4-byte checksum make 33, where the first listed chunk
  // starts; each chunk then takes 4 + 4 + 2 + 4 = 14.
  std::string png = Header({"\0\0\0\x10", 4}, {"\0\0\0\x10", 4});
  png.append({'\x08', colour_type, '\0', '\0', '\0'}).append("crc!");
  for (std::string_view type : chunks) png.append("\0\0\0\x02", 4).append(type).append("xxcrc!");
  return png;
}

// In the case cut before the image data, the walk goes from 8 to 33 to 47, the end of the data,
// without meeting IDAT, so the answer is yes.
TEST(PNGCanHoldAlpha, FromColourTypeAndTransparencyChunk) {
  struct Case {
    const char* name;
    std::string data;
    bool alpha;
  } cases[] = {
      {"RGB", PNG(2, {"IDAT", "IEND"}), false},
      {"grey", PNG(0, {"gAMA", "IDAT"}), false},
      {"RGBA", PNG(6, {"IDAT"}), true},
      {"grey and alpha", PNG(4, {"IDAT"}), true},
      {"palette with tRNS", PNG(3, {"PLTE", "tRNS", "IDAT"}), true},
      {"tRNS after the image data is not looked at", PNG(2, {"IDAT", "tRNS"}), false},
      {"cut before the image data", PNG(2, {"PLTE"}), true},
      {"too short to tell", Header({"\0\0\0\x10", 4}, {"\0\0\0\x10", 4}), true},
      {"not PNG", "\xff\xd8\xff\xe0 a JPEG, long enough to have a colour type", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PNGCanHoldAlpha(c.data), c.alpha) << c.name;
}

}  // namespace
}  // namespace recording
