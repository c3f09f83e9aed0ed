#include "recording/ack_window.h"

#include "base/core/channel.h"
#include "base/log/log.h"

namespace recording {
namespace {

// A Waitable that is always ready: receiving "or now" takes only what is
// already there.
const base::Signal& Now() {
  static const base::Signal* now = [] {
    auto* s = new base::Signal;
    s->Close();
    return s;
  }();
  return *now;
}

}  // namespace

bool AckWindow::TakeAcks() {
  FrameAck ack;
  base::ReceiveStatus got;
  while ((got = acks_->ReceiveOr(&ack, &Now())) == base::ReceiveStatus::kItem) {
    if (!unacknowledged_.empty()) unacknowledged_.pop_front();
  }
  return got != base::ReceiveStatus::kClosed;
}

const std::deque<FrameLoad>& AckWindow::Unacknowledged() {
  (void)TakeAcks();
  return unacknowledged_;
}

AckWindow::Wait AckWindow::WaitForRoom(const base::Context& ctx) {
  for (;;) {
    // Once the pump has ended nothing more comes back from the page.
    if (!TakeAcks()) return Wait::kPageGone;
    if (unacknowledged_.size() < kFramesAhead) return Wait::kRoom;
    if (ctx.Err()) return Wait::kCanceled;
    // The oldest frame is the one to come next: a large one takes the page
    // longer (the page itself waits for it as long, see recorder_script.js).
    const std::chrono::nanoseconds timeout =
        kAckTimeout + kAckTimeoutPerMegapixel * (unacknowledged_.front().pixels / 1'000'000);
    if (!base::WaitAnyUntil({acks_.get(), &ctx.Done()}, base::Clock::now() + timeout)) {
      // Acknowledgements queue behind the chunks: while the writer is
      // behind (a slow reader of standard output) the page is not late.
      if (chunks_->size() >= chunks_->capacity()) continue;
      // A page that lives but no longer records would hold the loop for ever.
      base::log::Warningf("webm recorder: failed to send frame: %v",
                          base::Error::Format("no frame acknowledged by the page in %v", timeout));
      return Wait::kFailed;
    }
  }
}

}  // namespace recording
