// One image on its way from the frame loop to the recording, and the
// largest the browser's recorder takes.
#ifndef QEL_RECORDING_FRAME_H_
#define QEL_RECORDING_FRAME_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/core/error.h"

namespace recording {

// The image as cut from the input, with its size from the PNG header.
struct FrameRecord {
  std::string data;
  double device_width = 0;
  double device_height = 0;
  // A tab that records segments (segments.h): on a segment's first image,
  // the video's index of that frame. A record with segment_end set carries
  // no image: it ends the segment.
  std::optional<int64_t> segment_first = std::nullopt;
  bool segment_end = false;
};

// The largest frame the browser's VP9 recorder encodes, measured in
// Chromium 156 with one image of each size: 16384 pixels a side
// (16384x64 and 64x16384 encode, 16385x64 and 64x16385 fail with
// "EncodingError: Encoding failed."), and an area near 44 million pixels
// (16384x2688, 10000x4410 and 6576x6576 encode; 16384x2689, 10000x4420 and
// 6700x6700 fail with "EncodingError: Encoder initialization failed.").
// The area bound is the largest measured at full width, so every size that
// passes was seen to encode.
inline constexpr uint64_t kMaxFrameSide = 16384;
inline constexpr uint64_t kMaxFramePixels = 16384 * 2688;

// Fails for a size the recorder cannot encode: "<width>x<height> is larger
// than the recorder can encode (at most 16384 pixels a side and 44040192 in
// all)".
base::Error CheckFrameSize(uint64_t width, uint64_t height);

}  // namespace recording

#endif  // QEL_RECORDING_FRAME_H_
