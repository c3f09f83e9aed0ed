// The recorder task: feeds the frames to the recorder script in the page,
// stops the recording at the end of input and cleans up.
//
// Flow control: the page acknowledges each frame once it has reached the
// recording (or was skipped as undecodable), with a binding message of empty
// data that the chunk pump turns into an item on its ack queue. The feeding
// loop never has more than kFramesAhead frames sent and not acknowledged, so
// the page holds a bounded number of images however fast they come; the wait for an
// acknowledgement ends with the caller's context, when the pump ends (the
// page went away), or as a logged failure after kAckTimeout without one
// while the writer keeps up (acknowledgements queue behind the chunks, so a
// slow reader of standard output only slows the page down).
#ifndef QEL_RECORDING_RECORDER_H_
#define QEL_RECORDING_RECORDER_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "browser/session.h"
#include "recording/encode.h"
#include "recording/pump.h"

namespace recording {

// Enough to cover the page's whole pipeline (calls in flight, images waiting
// and decoding, frames drawn and not yet written, and the time until the
// recorder's output is counted): with fewer the page waits for images.
// Sixteen large images are still only tens of megabytes in the page.
inline constexpr size_t kFramesAhead = 16;
// The longest the loop waits for the page to acknowledge a frame: far above
// the time one frame takes, even a large one on a busy machine.
inline constexpr std::chrono::seconds kAckTimeout{30};
// The bound of each page call of the feeding loop (the script's set-up and
// every addFrame), under the caller's context.
inline constexpr std::chrono::seconds kCallTimeout{30};
inline constexpr std::chrono::seconds kStopTimeout{5};
inline constexpr std::chrono::seconds kFinalChunksTimeout{5};
inline constexpr std::chrono::seconds kReleaseTimeout{5};
inline constexpr std::chrono::seconds kCloseTabTimeout{5};

// "image/png" for more than 8 bytes that start with the PNG signature,
// "image/jpeg" for anything else.
std::string_view FrameMediaType(std::string_view data);
// "data:<media type>;base64,<data in base64>", appended to `out`.
void AppendDataURL(std::string& out, std::string_view data);

// The body of the recorder task. Sets `status` and ends it as its last act.
void RunWebMRecorder(base::Context ctx, std::shared_ptr<browser::Session> browser,
                     std::string target_id, std::shared_ptr<browser::Session> page,
                     std::string binding_name, std::shared_ptr<BindingStream> stream,
                     base::Chan<FrameRecord> frames, base::Chan<std::string> chunks,
                     std::shared_ptr<RecorderStatus> status);

}  // namespace recording

#endif  // QEL_RECORDING_RECORDER_H_
