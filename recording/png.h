// The PNG facts the program needs: the signature that separates images on
// standard input (and marks a frame's data as PNG), the pixel size from an
// image's header, and whether the image can hold transparency.
#ifndef QEL_RECORDING_PNG_H_
#define QEL_RECORDING_PNG_H_

#include <cstdint>
#include <string_view>

#include "base/core/error.h"

namespace recording {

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

// Whether a PNG image can hold transparency: an alpha channel in its colour
// type, or a transparency chunk (tRNS) before the image data. A header too
// short or too damaged to tell says yes (transparency is kept); data that
// is not PNG says no.
bool PNGCanHoldAlpha(std::string_view data);

}  // namespace recording

#endif  // QEL_RECORDING_PNG_H_
