// The PNG facts the pipeline needs: the signature that separates images on
// standard input, and the pixel size from an image's header.
#ifndef QEL_PIPELINE_PNG_H_
#define QEL_PIPELINE_PNG_H_

#include <cstdint>
#include <string_view>

#include "base/core/error.h"

namespace pipeline {

// The 8 bytes every PNG file starts with.
inline constexpr std::string_view kPNGSignature{"\x89PNG\r\n\x1a\n", 8};

struct PNGDimensions {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Reads width and height from the first 24 bytes (signature, then the first
// chunk, which must be IHDR). Errors, checked in this order: "png data too
// short", "invalid png magic", "first chunk is not IHDR". Nothing else is
// checked: not the chunk length, not the checksum, not whether a side is 0.
base::Result<PNGDimensions> GetPNGDimensions(std::string_view data);

}  // namespace pipeline

#endif  // QEL_PIPELINE_PNG_H_
