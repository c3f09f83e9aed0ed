// The frame loop: takes each image the splitter cut, checks its header and
// its size, and hands it on to the recording as a frame record.
//
// An image whose header does not read is dropped; one larger than the
// recorder can encode is dropped with a WARNING that names its size and the
// limit. Either way the loop goes on with the next, and notes where the
// image began in the input, for the end-of-run summary.
//
// What the recording will change about the images is said once each, as a
// WARNING naming the first image it concerns: an image of another size than
// the first (scaled to the first's), one that can hold transparency after an
// opaque first image (drawn onto the opaque canvas, so its transparency is
// lost), and an image cut short (no end chunk). Bytes that belong to no
// image (before the first, or after an image's end chunk) are counted and
// said in one WARNING once the input has ended.
#ifndef QEL_PIPELINE_FRAME_LOOP_H_
#define QEL_PIPELINE_FRAME_LOOP_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/channel.h"
#include "base/core/waitable.h"
#include "pipeline/splitter.h"
#include "recording/frame.h"

namespace pipeline {

// How many skipped images the summary places in the input.
inline constexpr size_t kSkippedShown = 3;

struct FrameLoopTally {
  uint64_t images = 0;   // taken from the image queue
  uint64_t skipped = 0;  // dropped here
  // Input offsets of the first kSkippedShown images dropped here.
  std::vector<uint64_t> skipped_at;
  // Input offset of every frame record sent, in order.
  std::vector<uint64_t> sent_at;
  // Input offset of the first image that ends before its end chunk.
  std::optional<uint64_t> truncated_at;
  // Bytes of the input in no image: before the first signature, and after
  // an image's end chunk up to the next signature or the end of input.
  uint64_t stray_bytes = 0;
  uint64_t stray_at = 0;  // input offset of the first of them
};

// Where an image's PNG data ends: just after its end chunk (IEND, with its
// checksum). Bytes beyond it belong to no image. nullopt when the data holds
// no end chunk: the image was cut short.
std::optional<size_t> PNGEnd(std::string_view image);

// Takes images until the input ends, or until the recording has ended early
// (nothing would take the frames any more). `input` gives where the first
// image began. `frames_read`, when given, counts the frame records as they
// go, for the progress line. Once `output_failed` (when given) is ready,
// nothing will be written any more: the loop ends without taking the rest
// of the input (the caller closes it, so that its producer sees a broken
// pipe, as a filter's producer expects).
void RunFrameLoop(base::Channel<std::string>& images, const InputTally& input,
                  base::Channel<recording::FrameRecord>& records,
                  const base::Waitable& recording_ended, FrameLoopTally& tally,
                  std::atomic<int64_t>* frames_read = nullptr,
                  const base::Waitable* output_failed = nullptr);

}  // namespace pipeline

#endif  // QEL_PIPELINE_FRAME_LOOP_H_
