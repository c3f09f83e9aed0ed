// The frame loop: takes each image the splitter cut, checks its header and
// its size, and hands it on to the recording as a frame record.
//
// An image whose header does not read is dropped; one larger than the
// recorder can encode is dropped with a WARNING that names its size and the
// limit. Either way the loop goes on with the next, and notes where the
// image began in the input, for the end-of-run summary.
#ifndef QEL_PIPELINE_FRAME_LOOP_H_
#define QEL_PIPELINE_FRAME_LOOP_H_

#include <atomic>
#include <cstdint>
#include <string>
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
};

// Takes images until the input ends, or until the recording has ended early
// (nothing would take the frames any more). `input` gives where the first
// image began. `frames_read`, when given, counts the frame records as they
// go, for the progress line. Once `output_failed` (when given) is ready as
// well, nothing will be written any more: the rest of the input is read to
// its end and dropped, as a filter's producer expects, and not counted.
void RunFrameLoop(base::Channel<std::string>& images, const InputTally& input,
                  base::Channel<recording::FrameRecord>& records,
                  const base::Waitable& recording_ended, FrameLoopTally& tally,
                  std::atomic<int64_t>* frames_read = nullptr,
                  const base::Waitable* output_failed = nullptr);

}  // namespace pipeline

#endif  // QEL_PIPELINE_FRAME_LOOP_H_
