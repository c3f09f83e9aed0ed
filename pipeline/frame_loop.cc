/*
 * Turns queued images into frame records: each image's header and size are checked, bad ones are
 * skipped and counted, and the rest are sent on with their input offsets tallied.
 */
#include "pipeline/frame_loop.h"

#include <utility>

#include "base/log/log.h"
#include "recording/png.h"

namespace pipeline {

void RunFrameLoop(base::Channel<std::string>& images, const InputTally& input,
                  base::Channel<recording::FrameRecord>& records,
                  const base::Waitable& recording_ended, FrameLoopTally& tally,
                  std::atomic<int64_t>* frames_read, const base::Waitable* output_failed) {
  std::string image;
  uint64_t offset = 0;
  // Both the receive and the send below also watch recording_ended, so neither a silent input nor
  // a full queue can hold the loop once recording is over.
  while (!recording_ended.Ready() &&
         images.ReceiveOr(&image, &recording_ended) == base::ReceiveStatus::kItem) {
    // Nothing is dropped after the first signature: the images follow each
    // other without a gap.
    if (tally.images++ == 0) offset = input.bytes_before_first.load();
    const uint64_t at = offset;
    // Advances before the checks, so skipped images count too, and before the move empties image:
    // from offset 8, a 100-byte image puts the next at 108.
    offset += image.size();
    auto skip = [&] {
      if (tally.skipped++ < kSkippedShown) tally.skipped_at.push_back(at);
    };

    auto dims = recording::GetPNGDimensions(image);
    if (!dims.ok()) {
      skip();
      continue;
    }
    if (base::Error err = recording::CheckFrameSize(dims->width, dims->height)) {
      base::log::Warningf("frame loop: skipped the image at byte %d of the input: %v", at, err);
      skip();
      continue;
    }
    recording::FrameRecord record{std::move(image), static_cast<double>(dims->width),
                                  static_cast<double>(dims->height)};
    // Noted before the send, so an image whose send is cut short still has its entry.
    tally.sent_at.push_back(at);
    if (frames_read != nullptr) frames_read->fetch_add(1);
    if (records.SendOr(std::move(record), &recording_ended) != base::SendStatus::kSent) break;
  }
  if (output_failed != nullptr && output_failed->Ready()) {
    while (images.Receive()) {
    }
  }
}

}  // namespace pipeline
