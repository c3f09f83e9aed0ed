// Flow control between the feeding loop and the page: the page acknowledges
// each frame (binding_message.h) once it has reached the recording (or was
// skipped), and the loop never has more than kFramesAhead frames sent and not
// acknowledged, so the page holds a bounded number of images however fast
// they come.
//
// The wait for room ends with the caller's context, when the chunk pump ends
// (the page went away: nothing more comes back), or as a logged failure
// after kAckTimeout (longer for a large frame) without an acknowledgement while the writer keeps up
// (acknowledgements queue behind the chunks, so a slow reader of standard
// output only slows the page down).
#ifndef QEL_RECORDING_ACK_WINDOW_H_
#define QEL_RECORDING_ACK_WINDOW_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "recording/binding_message.h"

namespace recording {

// Enough to cover the page's whole pipeline (calls in flight, images waiting
// and decoding, frames drawn and not yet written, and the time until the
// recorder's output is counted): with fewer the page waits for images.
// Sixteen large images are still only tens of megabytes in the page.
inline constexpr size_t kFramesAhead = 16;
// The longest the loop waits for the page to acknowledge a frame: far above
// the time one frame takes on a busy machine, and two seconds more for every
// whole million pixels of the oldest frame in flight (drawn at the canvas's
// size).
inline constexpr std::chrono::seconds kAckTimeout{30};
inline constexpr std::chrono::seconds kAckTimeoutPerMegapixel{2};

// What a frame still ahead of the page will cost it: its image's size, to
// fetch, and its pixels, to decode and encode.
struct FrameLoad {
  size_t bytes = 0;
  int64_t pixels = 0;
};

class AckWindow {
 public:
  // `acks` is the chunk pump's acknowledgement queue, `chunks` its chunk
  // queue (full while the writer is behind).
  AckWindow(base::Chan<FrameAck> acks, base::Chan<std::string> chunks)
      : acks_(std::move(acks)), chunks_(std::move(chunks)) {}

  enum class Wait {
    kRoom,      // fewer than kFramesAhead frames are unacknowledged
    kCanceled,  // the caller's context ended
    kFailed,    // no acknowledgement in kAckTimeout; logged
    kPageGone,  // the chunk pump has ended
  };
  Wait WaitForRoom(const base::Context& ctx);

  // One more frame sent.
  void Sent(FrameLoad load = {}) { unacknowledged_.push_back(load); }

  // The frames sent and not yet acknowledged, oldest first, once the
  // acknowledgements that have come are taken (without waiting).
  const std::deque<FrameLoad>& Unacknowledged();

 private:
  // Takes the acknowledgements that have come; false once the pump has ended.
  bool TakeAcks();

  base::Chan<FrameAck> acks_;
  base::Chan<std::string> chunks_;
  std::deque<FrameLoad> unacknowledged_;  // the page acknowledges in frame order
};

}  // namespace recording

#endif  // QEL_RECORDING_ACK_WINDOW_H_
