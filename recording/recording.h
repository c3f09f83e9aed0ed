// The in-browser recording, as one object: a hidden tab whose page encodes
// the frames it is given into WebM/VP9 and sends the chunks back.
//
//   frames -> feeding loop (feeder.h) -> page (page_script.h)
//          -> binding watcher and chunk pump (pump.h) -> chunks
//
//   base::Result<recording::Recording> rec =
//       recording::Recording::Start(ctx, browser, frames);
//   while (auto chunk = rec->chunks()->Receive()) Write(*chunk);
//   rec->WaitFor(std::chrono::seconds(20));  // the hidden tab is closed
//   return rec->Complete() ? 0 : 1;
//
// Start prepares the tab and starts the recorder task, which runs the
// feeding loop, stops the recording at the end of input and cleans up; its
// very last act ends the recording (Ended), after which the outcome holds.
#ifndef QEL_RECORDING_RECORDING_H_
#define QEL_RECORDING_RECORDING_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/error.h"
#include "browser/browser.h"
#include "browser/session.h"
#include "recording/ack_window.h"
#include "recording/frame.h"
#include "recording/handover/frame_server.h"
#include "recording/recorder_script.h"

namespace recording {

// The page binding through which the recording comes back.
inline constexpr std::string_view kBindingName = "sendWebMChunk";
// The chunk queue holds one chunk: the page waits for a slow reader.
inline constexpr size_t kChunkQueueCapacity = 1;

// The bound on opening the recording's tab.
inline constexpr std::chrono::seconds kOpenTabTimeout{10};
// The bounds of the stop sequence and the clean-up, each under a context
// of its own (the caller's may have ended).
inline constexpr std::chrono::seconds kStopTimeout{5};
inline constexpr std::chrono::seconds kFinalChunksTimeout{5};
inline constexpr std::chrono::seconds kReleaseTimeout{5};
inline constexpr std::chrono::seconds kCloseTabTimeout{5};
// The longest a recording takes to end once its chunk queue has closed (the
// page's last message came, or nothing more will): the sum of the bounds
// above.
inline constexpr std::chrono::seconds kEndTimeout =
    kStopTimeout + kFinalChunksTimeout + kReleaseTimeout + kCloseTabTimeout;

// The wait for the final chunks once the page has been asked to stop. Every
// frame still in flight then is the page's work inside that wait: a lone
// image of 37 Mpx is fetched, decoded and encoded there, which takes the
// page several seconds on a busy machine. On the program's own browser
// (`grows`) the wait is kFinalChunksTimeout and a share for each frame in
// flight, by its bytes and its pixels (as an addFrame call's deadline grows
// with its image); an attached browser's stays kFinalChunksTimeout.
std::chrono::nanoseconds FinalChunksTimeout(const std::deque<FrameLoad>& in_flight, bool grows);

// How the recording ended.
enum class RecordingOutcome {
  kComplete,    // every frame sent, and the page's final message came back
  kFailed,      // a failure was logged: script set-up, a frame, stop, or no final message
  kIncomplete,  // the page went away, sent something unreadable, or the context ended
};

// The images the page skipped because it could not decode or draw them.
struct PageSkips {
  int64_t count = 0;
  std::vector<int64_t> first;  // frame indices (from 0, in frame order) of the first few
};

// A video's frame size, in pixels.
struct EncodedSize {
  int64_t width = 0;
  int64_t height = 0;
};

// What the caller asks of the recording beyond the frames.
struct RecordingOptions {
  RecorderOptions recorder;   // the page's media recorder: bit rate, key frames
  Codec codec = Codec::kVP9;  // the media recorder's
  // The browser's video encoder instead of the media recorder, on the
  // video's own clock, for a run whose first image is opaque. It needs a
  // page of a secure origin, which only the frame server gives: without a
  // server (below) it is not used.
  std::optional<EncoderOptions> encoder;
  // Raised once for each frame the page has finished with (in the
  // recording, or skipped), as its acknowledgement arrives; may be null.
  std::shared_ptr<std::atomic<int64_t>> frames_done;
  // The program's own frame server, for the program's own browser: the tab
  // opens at its page and fetches every image from it. Null for a browser
  // that may run elsewhere (attached): about:blank, and data URLs.
  std::shared_ptr<handover::FrameServer> server;
  // The canvas's size when above 0 by 0 (parallel recording: the run's
  // first size); else the first image's that the page decodes.
  int64_t canvas_width = 0;
  int64_t canvas_height = 0;
  // Whether the first image can hold transparency, when the caller decided
  // it; else the recording's own first image says (see FeedSettings).
  std::optional<bool> alpha;
};

// The bound of the wait for the frame server's page to load in the tab.
inline constexpr std::chrono::seconds kPageLoadTimeout{10};

class Recording {
 public:
  // Opens a hidden tab on `browser`, opens its page on the browser's link
  // (whichever it is), adds the binding and starts the
  // recorder task on `frames`. Returns without waiting for any frame. All
  // set-up calls run under `ctx`, which the recorder task keeps using for
  // the frames.
  //
  // Errors, each after closing what was opened: "create hidden tab: ...",
  // "connect ZDP to hidden tab: ...", "enable Runtime on hidden tab: ...",
  // "add runtime binding: ...", "subscribe to BindingCalled: ...", and with
  // a frame server "load the frame server's page: ...". A browser
  // that refuses to activate the tab is only logged, as a WARNING.
  static base::Result<Recording> Start(const base::Context& ctx,
                                       std::shared_ptr<browser::Browser> browser,
                                       base::Chan<FrameRecord> frames,
                                       RecordingOptions options = {});

  // WebM chunks in order; closed by the chunk pump at the recording's end.
  const base::Chan<std::string>& chunks() const;

  // Closed as the recorder task's very last act, after its clean-up has
  // closed the hidden tab and the page connection.
  const base::Signal& Ended() const;
  // False when the end did not come within `timeout`.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Meaningful once Ended() is closed (kIncomplete before).
  RecordingOutcome outcome() const;
  bool Complete() const { return outcome() == RecordingOutcome::kComplete; }

  // What the page's last message said it skipped; empty until then.
  PageSkips page_skips() const;

  // The video's frame size when the page's video encoder made it, on the
  // video's own clock (where a bit rate is met over the video's time);
  // unset for the media recorder, and until the recording has ended.
  std::optional<EncodedSize> encoded_size() const;

 private:
  struct State;
  explicit Recording(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void Run(State& state);

  // Shared with the recorder task, which holds it until its end.
  std::shared_ptr<State> state_;
};

}  // namespace recording

#endif  // QEL_RECORDING_RECORDING_H_
