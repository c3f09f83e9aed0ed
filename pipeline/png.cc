/*
 * Takes an image's pixel size from fixed offsets in its PNG header, after checking the length, the
 * signature and the first chunk's type in that order.
 */
#include "pipeline/png.h"

namespace pipeline {

namespace {

uint32_t BigEndian32(std::string_view b) {
  // Goes through unsigned char because plain char may be signed. The bytes 00 00 07 80 give 7 *
  // 256 + 128 = 1920.
  return uint32_t{static_cast<unsigned char>(b[0])} << 24 |
         uint32_t{static_cast<unsigned char>(b[1])} << 16 |
         uint32_t{static_cast<unsigned char>(b[2])} << 8 |
         uint32_t{static_cast<unsigned char>(b[3])};
}

}  // namespace

base::Result<PNGDimensions> GetPNGDimensions(std::string_view data) {
  // 8 signature, 4 length, 4 type and 4 + 4 size bytes make 24, so the fixed offsets below stay in
  // range.
  if (data.size() < 24) return base::Error("png data too short");
  if (data.substr(0, 8) != kPNGSignature) return base::Error("invalid png magic");
  if (data.substr(12, 4) != "IHDR") return base::Error("first chunk is not IHDR");
  return PNGDimensions{BigEndian32(data.substr(16, 4)), BigEndian32(data.substr(20, 4))};
}

}  // namespace pipeline
