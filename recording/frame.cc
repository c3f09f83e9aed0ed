/*
 * Turns a frame size into an error when a side or the area is over the recorder's bounds.
 */
#include "recording/frame.h"

namespace recording {

base::Error CheckFrameSize(uint64_t width, uint64_t height) {
  // The sides are tested first: with both at most 16384 the product is at most 2^28, so it cannot
  // wrap.
  if (width <= kMaxFrameSide && height <= kMaxFrameSide && width * height <= kMaxFramePixels) {
    return base::Error();
  }
  return base::Error::Format(
      "%dx%d is larger than the recorder can encode (at most %d pixels a side and %d in all)",
      width, height, kMaxFrameSide, kMaxFramePixels);
}

}  // namespace recording
