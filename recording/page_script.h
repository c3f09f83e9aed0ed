// The page's encoding script: which of the two page scripts records a
// recording (the media recorder's, recorder_script.h, or the video
// encoder's, encoder_script.h), and its installation in the page.
//
// The choice, in one place (ChoosePageEncoder):
//  - the video encoder (WebCodecs) exists only on a page of a secure origin,
//    which only the frame server's page is: an attached browser's page
//    (about:blank, data URLs) always has the media recorder;
//  - the video encoder keeps no transparency, so a first image that can hold
//    it keeps the media recorder (VP9, colour and alpha);
//  - neither of the browser's encoders keeps alpha in AV1: a transparent
//    first image with AV1 goes in opaque, with a warning (once in the
//    process).
#ifndef QEL_RECORDING_PAGE_SCRIPT_H_
#define QEL_RECORDING_PAGE_SCRIPT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/core/context.h"
#include "base/core/error.h"
#include "browser/session.h"
#include "recording/encoder_script.h"
#include "recording/recorder_script.h"

namespace recording {

// Which script encodes in the page.
enum class PageEncoder {
  kMediaRecorder,  // the recorder script: MediaRecorder on a canvas's stream
  kVideoEncoder,   // the encoder script: VideoEncoder on the video's own clock
};

struct PageEncoderChoice {
  PageEncoder encoder = PageEncoder::kMediaRecorder;
  // Whether the canvas keeps the first image's transparency (only ever with
  // the media recorder).
  bool alpha = false;
  // A transparent first image with AV1, taken as opaque: warned once in the
  // process, "AV1 cannot keep transparency: the video is encoded opaque".
  bool alpha_dropped = false;
  // Constant quality was asked of a page that has the video encoder, but a
  // transparent first image keeps the media recorder, which has no
  // quantizer: warned, "constant quality needs an opaque first image: ...".
  // (For an attached browser's pages the caller warns once for the run.)
  bool quality_dropped = false;
};

// The choice for a page that is the frame server's (`served`) or not,
// whose first image can hold transparency when `alpha`, recorded with the
// media recorder's `codec` or, where it can, the video encoder with
// `encoder` (unset: the media recorder always).
PageEncoderChoice ChoosePageEncoder(bool served, bool alpha, Codec codec,
                                    const std::optional<EncoderOptions>& encoder);

// What the page's script is set up with.
struct PageScriptParams {
  std::string binding_name;
  // The page is the frame server's: the video encoder is there, and an
  // opaque media recorder's stream is marked as having no alpha
  // (RecorderScriptParams::mark_opaque); an attached browser's is left as
  // the browser wrote it.
  bool served = false;
  bool alpha = true;          // whether the first image can hold transparency
  Codec codec = Codec::kVP9;  // the media recorder's
  std::optional<EncoderOptions> encoder;
  // The media recorder's own options object (RecorderOptionsObject).
  std::string recorder_options = "{}";
  // The canvas's size, when both are above 0; else the first image's.
  int64_t canvas_width = 0;
  int64_t canvas_height = 0;
};

// Chooses the page's encoder (ChoosePageEncoder) and gives its warnings,
// renders that script, evaluates it in the page and gives the controller
// object's ID. Errors: "render recorder script: ...", "evaluate recorder
// script: ...", "recorder script exception: <description or unknown>",
// "recorder script did not return controller object".
base::Result<std::string> InstallPageScript(const base::Context& ctx, browser::Session& page,
                                            const PageScriptParams& params);

}  // namespace recording

#endif  // QEL_RECORDING_PAGE_SCRIPT_H_
