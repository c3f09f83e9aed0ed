#include "recording/webm/ebml.h"

#include <gtest/gtest.h>

namespace recording::webm {
namespace {

TEST(ElementHeaderTest, ParsesEveryForm) {
  struct Case {
    std::string bytes;
    ParseStatus status;
    uint32_t id = 0;
    uint64_t size = 0;
    bool unknown = false;
    size_t header_size = 0;
  };
  const Case cases[] = {
      {"\xec\x83", ParseStatus::kComplete, 0xEC, 3, false, 2},
      {std::string("\x1a\x45\xdf\xa3\x40\x02", 6), ParseStatus::kComplete, kIdEbml, 2, false, 6},
      {std::string("\xa3\x01\x00\x00\x00\x00\x00\x01\x00", 9), ParseStatus::kComplete, 0xA3, 256,
       false, 9},
      {"\x1f\x43\xb6\x75" + UnknownSize(), ParseStatus::kComplete, kIdCluster, 0, true, 12},
      {"\xa3\xff", ParseStatus::kComplete, 0xA3, 0, true, 2},  // 1-byte unknown size
      {"", ParseStatus::kNeedMore},
      {"\x1a\x45\xdf", ParseStatus::kNeedMore},
      {"\xa3\x40", ParseStatus::kNeedMore},
      {std::string("\x00\x81", 2), ParseStatus::kInvalid},  // ID longer than 4 bytes
      {std::string("\x08\x81", 2), ParseStatus::kInvalid},  // 5-byte ID
      {std::string("\xa3\x00", 2), ParseStatus::kInvalid},  // size longer than 8 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    ElementHeader h;
    ASSERT_EQ(ParseElementHeader(c.bytes, &h), c.status);
    if (c.status != ParseStatus::kComplete) continue;
    EXPECT_EQ(h.id, c.id);
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.unknown_size, c.unknown);
    EXPECT_EQ(h.header_size, c.header_size);
  }
}

TEST(ElementHeaderTest, EncodedSizesReadBack) {
  for (uint64_t size : {uint64_t{0}, uint64_t{126}, uint64_t{127}, uint64_t{16382}, uint64_t{16383},
                        uint64_t{1} << 40}) {
    ElementHeader h;
    const std::string bytes = EncodeId(kIdSimpleBlock) + EncodeSize(size);
    ASSERT_EQ(ParseElementHeader(bytes, &h), ParseStatus::kComplete) << size;
    EXPECT_EQ(h.size, size);
    EXPECT_FALSE(h.unknown_size) << size;  // 127 needs 2 bytes: 0xFF is unknown
    EXPECT_EQ(h.header_size, bytes.size());
  }
}

}  // namespace
}  // namespace recording::webm
