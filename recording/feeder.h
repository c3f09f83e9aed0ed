// The feeding loop: takes the frames in order, sets the recorder script up
// on the first (page_script.h), and hands each to the page, keeping to the acknowledgement
// window (ack_window.h) and the calls in flight (frame_sender.h).
#ifndef QEL_RECORDING_FEEDER_H_
#define QEL_RECORDING_FEEDER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "browser/session.h"
#include "recording/ack_window.h"
#include "recording/frame.h"
#include "recording/handover/handover.h"
#include "recording/page_script.h"

namespace recording {

// Why the feeding loop ended.
enum class FeedEnd {
  kInputDone,  // the frame queue closed and every call went well
  kCanceled,   // the caller's context ended
  kFailed,     // a failure: the script's set-up, a frame, no acknowledgement
  kPageGone,   // nothing more comes back from the page
};

struct FeedResult {
  FeedEnd end = FeedEnd::kInputDone;
  // What failed, for the caller to say once it knows the page still lives
  // (a crashed page's calls fail too, and the crash says it all): the
  // script's set-up ("failed to init JS recorder: <it>", an ERROR), or a
  // frame's call ("failed to send frame: <it>", a WARNING). A failure of
  // the acknowledgement window is logged by the window itself.
  base::Error init_error;
  base::Error send_error;
  // The recorder script's controller object; empty when it was never set up.
  std::string controller;
};

// What the loop needs beyond the frames.
struct FeedSettings {
  // The page's media recorder's options object (RecorderOptionsObject).
  std::string recorder_options = "{}";
  // How each image reaches the page; data URLs when null.
  std::shared_ptr<handover::Handover> handover;
  // The canvas's size; 0 by 0 takes the first image that the page decodes.
  int64_t canvas_width = 0;
  int64_t canvas_height = 0;
  Codec codec = Codec::kVP9;  // the media recorder's
  // The page's video encoder's options, where it can take over
  // (ChoosePageEncoder).
  std::optional<EncoderOptions> encoder;
  // Whether the first image can hold transparency, when the caller decided
  // it (the tabs of a parallel recording follow the run's first image);
  // else the first image's own header says.
  std::optional<bool> alpha;
  // The page is the frame server's (PageScriptParams::served).
  bool served = false;
};

// Runs the loop until the frame queue is closed and empty, the context
// ends, a failure, or `page_done` (the chunk pump has ended: the page went
// away, or gave up because its recorder failed). Every call it made has
// ended when it returns.
FeedResult FeedFrames(const base::Context& ctx, const std::shared_ptr<browser::Session>& page,
                      std::string_view binding_name, const base::Chan<FrameRecord>& frames,
                      AckWindow& window, const base::Waitable& page_done,
                      const FeedSettings& settings = {});

}  // namespace recording

#endif  // QEL_RECORDING_FEEDER_H_
