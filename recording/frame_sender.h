// The addFrame calls of the feeding loop: a few sender tasks keep up to
// kCallsInFlight calls under way, whose requests go out in frame order, and
// whose results are looked at in that order. The first failure is kept, for
// the caller to say once; it ends the feeding.
#ifndef QEL_RECORDING_FRAME_SENDER_H_
#define QEL_RECORDING_FRAME_SENDER_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/task.h"
#include "browser/session.h"
#include "recording/frame.h"
#include "recording/handover/handover.h"

namespace recording {

// addFrame calls kept in flight. One call at a time leaves the page and the
// socket idle while each reply travels back; a few in flight let the browser
// read the next image while it hands the last one to the page.
inline constexpr size_t kCallsInFlight = 3;
// The bound of the page calls of the feeding loop that carry no image (the
// script's set-up), under the caller's context; an addFrame call's bound is
// its handover's (Handover::CallTimeout).
inline constexpr std::chrono::seconds kCallTimeout = handover::kBaseCallTimeout;

class FrameSender {
 public:
  // Starts the sender tasks, which call addFrame on `controller` in the page,
  // each image handed over by `handover`.
  FrameSender(const base::Context& ctx, std::shared_ptr<browser::Session> page,
              std::string controller, std::shared_ptr<handover::Handover> handover);
  // Finishes first, when nobody has.
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // Starts the call for `frame` and returns once its request has its
  // number, so the next frame's request goes out after it. Call only while
  // fewer than kCallsInFlight calls are out (see Collect).
  void Send(FrameRecord frame);

  // Looks at the calls in order until at most `keep` are left, waiting for
  // the oldest while more are out; finished ones are taken as they come.
  // The first failure is kept (error()), and later calls are not looked at
  // for another one. A failure once the caller's context has ended (the run
  // was interrupted, the browser is going away, or the page crashed) is not
  // kept.
  void Collect(size_t keep);

  // True once a call failed, or after GiveUp.
  bool failed() const { return failed_; }
  // The first failure worth saying ("failed to send frame: <it>"); none
  // when the failures were cut short by the caller's context.
  const base::Error& error() const { return error_; }
  // The calls still out are cut short by the caller (its context ended, or
  // it failed on its own): their failures are not kept.
  void GiveUp() { failed_ = true; }

  // Waits for the calls still out and for the sender tasks.
  void Finish();

 private:
  struct Call;
  static base::Error SendFrame(const base::Context& ctx, browser::Session& page,
                               const std::string& controller, Call& call);

  const base::Context ctx_;
  std::shared_ptr<handover::Handover> handover_;
  // Calls started and not yet looked at, oldest first; the sender tasks
  // take them from `to_send_` in that order.
  std::deque<std::shared_ptr<Call>> in_flight_;
  base::Chan<std::shared_ptr<Call>> to_send_;
  std::shared_ptr<base::TaskCounter> senders_ = std::make_shared<base::TaskCounter>();
  bool failed_ = false;
  base::Error error_;
  bool finished_ = false;
};

}  // namespace recording

#endif  // QEL_RECORDING_FRAME_SENDER_H_
