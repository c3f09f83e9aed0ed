/*
 * Opens a hidden tab, connects to its page, prepares the binding and starts a background task that
 * does the recording, then returns the chunk channel and the shared status. A set-up step that
 * fails, other than activating the tab, closes what earlier steps opened. The task reports through
 * the status, which the caller reads from its own thread.
 */
#include "recording/encode.h"

#include <utility>

#include "base/core/task.h"
#include "base/log/log.h"
#include "recording/pump.h"
#include "recording/recorder.h"

namespace recording {

// outcome_ starts as kComplete, so without the flag an early reader would take a running recording
// for a finished one.
RecordingOutcome RecorderStatus::outcome() const {
  std::lock_guard lock(mu_);
  return ended_flag_ ? outcome_ : RecordingOutcome::kIncomplete;
}

void RecorderStatus::Note(RecordingOutcome outcome) {
  std::lock_guard lock(mu_);
  // kFailed outranks kIncomplete, which outranks kComplete.
  auto rank = [](RecordingOutcome o) {
    return o == RecordingOutcome::kFailed ? 2 : o == RecordingOutcome::kIncomplete ? 1 : 0;
  };
  // Strictly greater, so kIncomplete followed by kFailed ends as kFailed, and a later kIncomplete
  // changes nothing.
  if (rank(outcome) > rank(outcome_)) outcome_ = outcome;
}

void RecorderStatus::End() {
  {
    std::lock_guard lock(mu_);
    ended_flag_ = true;
  }
  // Closed after the flag is set, so a woken waiter sees the final outcome, and outside the lock,
  // so it need not wait for mu_.
  ended_.Close();
}

base::Result<Recording> EncodeWebM(const base::Context& ctx,
                                   std::shared_ptr<browser::Session> browser,
                                   std::string_view browser_ws_url,
                                   base::Chan<FrameRecord> frames) {
  base::Result<browser::CreateTargetReply> target = browser->CreateHiddenTarget(ctx, "about:blank");
  if (!target.ok()) return target.error().Wrap("create hidden tab");
  const std::string target_id = target->target_id;

  if (base::Error err = browser->Client().Target().ActivateTarget(ctx, {target_id})) {
    base::log::Warningf("webm encoder: failed to activate target: %v", err);
  }

  std::shared_ptr<browser::Session> page;
  // Captures page by reference: it is still null if connecting fails, and is closed before the tab
  // once it has been assigned.
  auto undo = [&](const base::Error& err, std::string_view phrase) -> base::Error {
    if (page) (void)page->Close();
    (void)browser->Client().Target().CloseTarget(ctx, {target_id});
    return err.Wrap(phrase);
  };

  base::Result<std::shared_ptr<browser::Session>> opened =
      browser::OpenPageSession(ctx, browser_ws_url, target_id);
  if (!opened.ok()) return undo(opened.error(), "connect ZDP to hidden tab");
  page = std::move(*opened);

  if (base::Error err = page->Client().Runtime().Enable(ctx)) {
    return undo(err, "enable Runtime on hidden tab");
  }
  if (base::Error err = page->Client().Runtime().AddBinding(ctx, {std::string(kBindingName)})) {
    return undo(err, "add runtime binding");
  }
  auto subscribed = page->Client().Runtime().BindingCalled(ctx);
  if (!subscribed.ok()) return undo(subscribed.error(), "subscribe to BindingCalled");
  std::shared_ptr<BindingStream> stream = WrapBindingStream(std::move(*subscribed));

  auto chunks = base::MakeChannel<std::string>(kChunkQueueCapacity);
  auto status = std::make_shared<RecorderStatus>();
  // Captured by value, since the task outlives this call; the shared pointers keep both sessions,
  // the stream and the status alive.
  base::StartTask([ctx, browser, target_id, page, stream, frames, chunks, status] {
    RunWebMRecorder(ctx, browser, target_id, page, std::string(kBindingName), stream, frames,
                    chunks, status);
  });
  return Recording{chunks, status};
}

}  // namespace recording
