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

AckWindow::Wait AckWindow::WaitForRoom(const base::Context& ctx) {
  FrameAck ack;
  for (;;) {
    base::ReceiveStatus got;
    while ((got = acks_->ReceiveOr(&ack, &Now())) == base::ReceiveStatus::kItem) {
      if (unacknowledged_ > 0) unacknowledged_--;
    }
    // Once the pump has ended nothing more comes back from the page.
    if (got == base::ReceiveStatus::kClosed) return Wait::kPageGone;
    if (unacknowledged_ < kFramesAhead) return Wait::kRoom;
    if (ctx.Err()) return Wait::kCanceled;
    if (!base::WaitAnyUntil({acks_.get(), &ctx.Done()}, base::Clock::now() + kAckTimeout)) {
      // Acknowledgements queue behind the chunks: while the writer is
      // behind (a slow reader of standard output) the page is not late.
      if (chunks_->size() >= chunks_->capacity()) continue;
      // A page that lives but no longer records would hold the loop for ever.
      base::log::Warningf("webm recorder: failed to send frame: %v",
                          base::Error::Format("no frame acknowledged by the page in %v",
                                              std::chrono::nanoseconds(kAckTimeout)));
      return Wait::kFailed;
    }
  }
}

}  // namespace recording
