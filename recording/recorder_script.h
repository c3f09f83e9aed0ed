// The recorder script: the page script, kept as the text template
// "recorderScript", that records a canvas as WebM/VP9 inside the hidden tab
// and evaluates to the controller object with `addFrame` and `stop`.
//
// What the page promises (see recorder_script.js for how):
//  - every image given to addFrame that the page can decode becomes exactly
//    one video frame, in call order; an image it cannot decode is skipped;
//  - the recording comes back through the binding as binding messages
//    {"data": <base64 WebM>, "done": <bool>}, with data about once a
//    second and a last message with done true after stop, which also
//    carries "lost": the frames drawn that never reached the recording
//    (the browser's canvas capture can drop one when two captures come
//    close; the page prevents it by watching its captures, where the
//    browser lets it read its own track);
//  - a message with empty data and done false acknowledges one addFrame
//    call: its image reached the recording, was skipped, or was given up
//    on after seconds without any output from the recorder. Every call
//    gets one, so the caller can keep the number of images held by the
//    page small by waiting for them.
#ifndef QEL_RECORDING_RECORDER_SCRIPT_H_
#define QEL_RECORDING_RECORDER_SCRIPT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/error.h"
#include "browser/session.h"

namespace recording {

inline constexpr int64_t kChunkIntervalMs = 1000;

// The function declarations with which the controller is called.
inline constexpr std::string_view kAddFrameDeclaration =
    "function(dataURL) { this.addFrame(dataURL); }";
inline constexpr std::string_view kStopDeclaration = "function() { this.stop(); }";

// The template's parameters, named as its placeholders are.
struct recorderScriptParams {
  std::string BindingName;
  int64_t ChunkInterval = kChunkIntervalMs;
  int64_t Width = 0;
  int64_t Height = 0;
};

// Parses the template; idempotent and safe from any thread. The program
// calls it at start-up; a parse failure ends the process there, since the
// text is fixed at build time.
void InitRecorderScript();

// The script text for `params`. Calls InitRecorderScript when nobody has.
base::Result<std::string> RenderRecorderScript(const recorderScriptParams& params);

// Renders the script for the binding and canvas size, evaluates it in the
// page and gives the controller object's ID. Errors: "render recorder
// script: ...", "evaluate recorder script: ...", "recorder script exception:
// <description or unknown>", "recorder script did not return controller
// object".
base::Result<std::string> InitRecorderJS(const base::Context& ctx, browser::Session& page,
                                         std::string_view binding_name, int64_t width,
                                         int64_t height);

}  // namespace recording

#endif  // QEL_RECORDING_RECORDER_SCRIPT_H_
