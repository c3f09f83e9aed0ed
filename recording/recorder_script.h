// The recorder script: the page script, kept as the text template
// "recorderScript", that records a canvas as WebM/VP9 inside the hidden tab
// and evaluates to the controller object with `addFrame` and `stop`.
//
// What the page promises (see recorder_script.js for how):
//  - every image given to addFrame that the page can decode becomes exactly
//    one video frame, in call order; an image it cannot decode is skipped;
//  - the recording, and one acknowledgement per addFrame call, come back
//    through the binding as binding messages (binding_message.h);
//  - the canvas keeps transparency only when told the first image can hold
//    it: an opaque canvas is encoded once per frame, a transparent one
//    twice (colour and alpha).
#ifndef QEL_RECORDING_RECORDER_SCRIPT_H_
#define QEL_RECORDING_RECORDER_SCRIPT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "recording/encoder_script.h"

namespace recording {

inline constexpr int64_t kChunkIntervalMs = 1000;

// The function declarations with which the controller is called.
// addFrame's argument is the image's address: a data URL, or one the page
// fetches (the frame server's).
inline constexpr std::string_view kAddFrameDeclaration =
    "function(dataURL) { this.addFrame(dataURL); }";
inline constexpr std::string_view kStopDeclaration = "function() { this.stop(); }";
// A tab that records segments (segments.h): a segment's first image, with
// the video's index of its frame, and a segment's end (whose argument, the
// segment's first index, the page does not need).
inline constexpr std::string_view kAddSegmentFrameDeclaration =
    "function(url, first) { this.addFrame(url, first); }";
inline constexpr std::string_view kEndSegmentDeclaration = "function(first) { this.endSegment(); }";

// The template's parameters (its placeholders are BindingName,
// ChunkInterval, Alpha, MarkOpaque, RecorderOptions, MimeType, CanvasWidth
// and CanvasHeight). Without a canvas size, the canvas takes its size from the
// first image that the page decodes.
struct RecorderScriptParams {
  std::string binding_name;
  int64_t chunk_interval = kChunkIntervalMs;
  bool alpha = true;  // whether the first image can hold transparency
  // With an opaque canvas, the recording's track says it has no alpha: the
  // browser's muxer marks every VP9 recording as having it (AlphaMode 1,
  // measured in Chromium 156), and the page sets that AlphaMode to 0 in the
  // stream, so that even the stream written unchanged says what it holds.
  bool mark_opaque = false;
  // The media recorder's own options, a JSON object (RecorderOptionsObject).
  std::string recorder_options = "{}";
  Codec codec = Codec::kVP9;  // the media recorder's
  // The canvas's size, when both are above 0 (a segment of a parallel
  // recording takes the run's first size); every image is scaled to it.
  int64_t canvas_width = 0;
  int64_t canvas_height = 0;
};

// What the page's media recorder is asked for beyond its defaults.
struct RecorderOptions {
  std::optional<int64_t> bits_per_second;     // the video bit rate
  std::optional<int64_t> key_frame_interval;  // a key frame at least every N frames
};

// The options object for the page's media recorder: videoBitsPerSecond and
// videoKeyFrameIntervalCount, each only when set; "{}" when none is.
std::string RecorderOptionsObject(const RecorderOptions& options);

// Parses the template; idempotent and safe from any thread. The program
// calls it at start-up; a parse failure ends the process there, since the
// text is fixed at build time.
void InitRecorderScript();

// The script text for `params`. Calls InitRecorderScript when nobody has.
base::Result<std::string> RenderRecorderScript(const RecorderScriptParams& params);

}  // namespace recording

#endif  // QEL_RECORDING_RECORDER_SCRIPT_H_
