#include "pipeline/frame_loop.h"

#include <utility>

#include "base/log/log.h"
#include "recording/png.h"

namespace pipeline {

namespace {

// The end chunk's type and checksum, which are always the same: an empty
// IEND chunk is the last 12 bytes of every whole PNG file, its length of 0
// before these.
constexpr std::string_view kEndChunkTail{"IEND\xae\x42\x60\x82", 8};

// What the loop has said about the images, so that each change is said once.
struct Notes {
  bool have_first = false;
  recording::PNGDimensions first;
  bool first_opaque = false;
  bool said_size = false, said_alpha = false;
};

// Says, once each, what the recording changes about `image` against the
// first image sent: its size, its transparency. `number` counts from 1.
void NoteChanges(Notes& notes, std::string_view image, const recording::PNGDimensions& dims,
                 uint64_t at, uint64_t number) {
  if (!notes.have_first) {
    notes.have_first = true;
    notes.first = dims;
    notes.first_opaque = !recording::PNGCanHoldAlpha(image);
    return;
  }
  if (!notes.said_size && (dims.width != notes.first.width || dims.height != notes.first.height)) {
    notes.said_size = true;
    base::log::Warningf(
        "frame loop: image %d (at input byte %d) is %dx%d, the video %dx%d (the first image's "
        "size): it is scaled to %dx%d, as is every later image of another size",
        number, at, dims.width, dims.height, notes.first.width, notes.first.height,
        notes.first.width, notes.first.height);
  }
  if (!notes.said_alpha && notes.first_opaque && recording::PNGCanHoldAlpha(image)) {
    notes.said_alpha = true;
    base::log::Warningf(
        "frame loop: image %d (at input byte %d) can hold transparency, but the first image is "
        "opaque and so is the video: its transparency is dropped (drawn onto black), as is every "
        "later image's",
        number, at);
  }
}

}  // namespace

std::optional<size_t> PNGEnd(std::string_view image) {
  // Almost every image ends with its end chunk: look there first.
  if (image.ends_with(kEndChunkTail)) return image.size();
  const size_t p = image.rfind(kEndChunkTail);
  if (p == std::string_view::npos) return std::nullopt;
  return p + kEndChunkTail.size();
}

void RunFrameLoop(base::Channel<std::string>& images, const InputTally& input,
                  base::Channel<recording::FrameRecord>& records,
                  const base::Waitable& recording_ended, FrameLoopTally& tally,
                  std::atomic<int64_t>* frames_read, const base::Waitable* output_failed) {
  std::string image;
  uint64_t offset = 0;
  Notes notes;
  auto stray = [&](uint64_t at, uint64_t n) {
    if (n == 0) return;
    if (tally.stray_bytes == 0) tally.stray_at = at;
    tally.stray_bytes += n;
  };
  auto stopped = [&] {
    return recording_ended.Ready() || (output_failed != nullptr && output_failed->Ready());
  };
  base::ReceiveStatus status = base::ReceiveStatus::kStopped;
  while (!stopped() &&
         (status = images.ReceiveOr(&image, &recording_ended)) == base::ReceiveStatus::kItem) {
    // Nothing is dropped after the first signature: the images follow each
    // other without a gap.
    if (tally.images++ == 0) {
      offset = input.bytes_before_first.load();
      stray(0, offset);
    }
    const uint64_t at = offset;
    const uint64_t number = tally.images;
    offset += image.size();
    auto skip = [&] {
      if (tally.skipped++ < kSkippedShown) tally.skipped_at.push_back(at);
    };

    auto dims = recording::GetPNGDimensions(image);
    if (!dims.ok()) {
      skip();
      continue;
    }
    const std::optional<size_t> end = PNGEnd(image);
    if (end) {
      stray(at + *end, image.size() - *end);
    } else if (!tally.truncated_at) {
      tally.truncated_at = at;
      base::log::Warningf(
          "frame loop: image %d (at input byte %d) is truncated: its %d bytes end before its "
          "end chunk (IEND)",
          number, at, image.size());
    }
    if (base::Error err = recording::CheckFrameSize(dims->width, dims->height)) {
      base::log::Warningf("frame loop: skipped the image at byte %d of the input: %v", at, err);
      skip();
      continue;
    }
    // A truncated image's header may say anything: it is not taken for the
    // first, nor compared with it.
    if (end) NoteChanges(notes, image, *dims, at, number);
    recording::FrameRecord record{std::move(image), static_cast<double>(dims->width),
                                  static_cast<double>(dims->height)};
    tally.sent_at.push_back(at);
    if (frames_read != nullptr) frames_read->fetch_add(1);
    if (records.SendOr(std::move(record), &recording_ended) != base::SendStatus::kSent) break;
  }
  if (status == base::ReceiveStatus::kClosed && tally.stray_bytes > 0) {
    base::log::Warningf(
        "frame loop: %d bytes of the input are not PNG images (outside any image's data), the "
        "first at input byte %d; they are ignored",
        tally.stray_bytes, tally.stray_at);
  }
}

}  // namespace pipeline
