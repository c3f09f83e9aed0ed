// The in-browser recording: a hidden tab whose page encodes the frames it is
// given into WebM/VP9 and sends the chunks back.
//
//   base::Result<recording::Recording> rec =
//       recording::EncodeWebM(ctx, browser, browser_ws_url, frames);
//   while (auto chunk = rec->chunks->Receive()) Write(*chunk);
//   rec->status->WaitFor(std::chrono::seconds(15));  // the hidden tab is closed
//   return rec->status->Complete() ? 0 : 1;
#ifndef QEL_RECORDING_ENCODE_H_
#define QEL_RECORDING_ENCODE_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/error.h"
#include "browser/session.h"

namespace recording {

// One image on its way to the recording, with its size from the PNG header.
struct FrameRecord {
  std::string data;
  double device_width = 0;
  double device_height = 0;
};

// The page binding through which the recording comes back.
inline constexpr std::string_view kBindingName = "sendWebMChunk";
// The chunk queue holds one chunk: the page waits for a slow reader.
inline constexpr size_t kChunkQueueCapacity = 1;

// How the recorder task ended.
enum class RecordingOutcome {
  kComplete,    // every frame sent, and the page's final message came back
  kFailed,      // a failure was logged: script set-up, a frame, stop, or no final message
  kIncomplete,  // the page went away, sent something unreadable, or the context ended
};

// The recorder task's end, as the entry point sees it.
class RecorderStatus {
 public:
  // Closed as the recorder task's very last act, after its clean-up has
  // closed the hidden tab and the page connection.
  const base::Signal& Ended() const { return ended_; }
  // False when the end did not come within `timeout`.
  bool WaitFor(std::chrono::nanoseconds timeout) const { return ended_.WaitFor(timeout); }

  // Meaningful once Ended() is closed (kIncomplete before).
  RecordingOutcome outcome() const;
  bool Complete() const { return outcome() == RecordingOutcome::kComplete; }

  // For the recorder task: the worst outcome wins; End closes Ended().
  void Note(RecordingOutcome outcome);
  void End();

 private:
  mutable std::mutex mu_;
  RecordingOutcome outcome_ = RecordingOutcome::kComplete;
  bool ended_flag_ = false;
  base::Signal ended_;
};

struct Recording {
  // WebM chunks in order; closed by the chunk pump at the recording's end.
  base::Chan<std::string> chunks;
  std::shared_ptr<const RecorderStatus> status;
};

// Opens a hidden tab on the browser of `browser` (whose endpoint is
// `browser_ws_url`), connects to its page, adds the binding and starts the
// recorder task on `frames`. Returns without waiting for any frame. All set-up
// calls run under `ctx`, which the recorder task keeps using for the frames.
//
// Errors, each after closing what was opened: "create hidden tab: ...",
// "connect ZDP to hidden tab: ...", "enable Runtime on hidden tab: ...",
// "add runtime binding: ...", "subscribe to BindingCalled: ...". A browser
// that refuses to activate the tab is only logged, as a WARNING.
base::Result<Recording> EncodeWebM(const base::Context& ctx,
                                   std::shared_ptr<browser::Session> browser,
                                   std::string_view browser_ws_url, base::Chan<FrameRecord> frames);

}  // namespace recording

#endif  // QEL_RECORDING_ENCODE_H_
