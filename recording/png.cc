/*
 * Reads PNG facts straight from fixed header offsets and a walk over the chunks, without
 * decompressing or verifying anything.
 */
#include "recording/png.h"

namespace recording {

namespace {

// Needs at least 4 bytes; callers check the size first. 00 00 07 80 gives 1920.
uint32_t BigEndian32(std::string_view b) {
  return uint32_t{static_cast<unsigned char>(b[0])} << 24 |
         uint32_t{static_cast<unsigned char>(b[1])} << 16 |
         uint32_t{static_cast<unsigned char>(b[2])} << 8 |
         uint32_t{static_cast<unsigned char>(b[3])};
}

}  // namespace

base::Result<PNGDimensions> GetPNGDimensions(std::string_view data) {
  if (data.size() < 24) return base::Error("png data too short");
  if (data.substr(0, 8) != kPNGSignature) return base::Error("invalid png magic");
  if (data.substr(12, 4) != "IHDR") return base::Error("first chunk is not IHDR");
  return PNGDimensions{BigEndian32(data.substr(16, 4)), BigEndian32(data.substr(20, 4))};
}

bool PNGCanHoldAlpha(std::string_view data) {
  if (!data.starts_with(kPNGSignature)) return false;
  // Signature 8, then IHDR's length 4, type 4, data 13 and checksum 4.
  if (data.size() < 33) return true;
  const unsigned char colour_type = static_cast<unsigned char>(data[25]);
  if (colour_type == 4 || colour_type == 6) return true;  // grey or RGB, with alpha
  // Each chunk: length (4), type (4), data (length), checksum (4).
  for (size_t pos = kPNGSignature.size(); pos + 8 <= data.size();) {
    const std::string_view type = data.substr(pos + 4, 4);
    if (type == "tRNS") return true;
    if (type == "IDAT" || type == "IEND") return false;
    // Added in 64 bits: in 32 bits a damaged length of 0xfffffff4 plus 12 would wrap to 0 and the
    // loop would never advance.
    pos += 12 + uint64_t{BigEndian32(data.substr(pos, 4))};
  }
  return true;  // cut before the image data: keep transparency
}

}  // namespace recording
