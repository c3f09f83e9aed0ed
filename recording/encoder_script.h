// The encoder script: the page script, kept as the text template
// "encoderScript", that encodes each image with the browser's video encoder
// (WebCodecs) on the video's own clock and sends the encoded frames back
// through the binding (binding_message.h), to be muxed by the chunk pump.
// It evaluates to the same controller object as the recorder script
// (addFrame, stop), and is chosen instead of it by ChoosePageEncoder
// (page_script.h) when the frame server's page records with encoder options
// and its first image is opaque: the encoder keeps no transparency (measured
// in Chromium 156: it does not support alpha 'keep').
#ifndef QEL_RECORDING_ENCODER_SCRIPT_H_
#define QEL_RECORDING_ENCODER_SCRIPT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "recording/webm/chunk_muxer.h"
#include "recording/webm/remuxer.h"

namespace recording {

// The video codec, on either encoder.
using Codec = webm::Codec;

// The highest quantizer of both codecs' own scales (VP9's and AV1's 0-63,
// as libvpx, libaom and ffmpeg take it).
inline constexpr int64_t kMaxQuantizer = 63;

// The highest per-frame quantizer the page's encoder takes: Chromium (156)
// reads VP9's and AV1's as the bitstream's quantizer index, 0 to 255.
inline constexpr int64_t kMaxQuantizerIndex = 255;

// The quantizer index for a quantizer on the codecs' own 0-63 scale, by
// libvpx's and libaom's own table: 4 per step up to 61 (244), then 249 and
// 255. So 0 is the finest index and 63 the coarsest, and Q codes as
// libvpx's minimum and maximum quantizer Q would. Outside 0-63: clamped.
int64_t QuantizerIndex(int64_t quantizer);

// The key-frame interval of the page's encoder when none is asked for:
// ffmpeg's libvpx default, so that a seek never decodes more than that.
inline constexpr int64_t kDefaultKeyFrameInterval = 128;

// What the page's video encoder is asked for.
struct EncoderOptions {
  webm::FrameRate frame_rate;  // frame i is stamped i/R; required
  Codec codec = Codec::kVP9;
  std::optional<int64_t> bits_per_second;  // constant bit rate; the encoder's default when unset
  // A key frame on the first frame and every Nth; kDefaultKeyFrameInterval
  // when unset.
  std::optional<int64_t> key_frame_interval;
  // Constant quality instead of a bit rate: the quantizer of every frame,
  // 0 (best) to kMaxQuantizer (smallest), on the codecs' own scale; the page
  // gets its QuantizerIndex.
  std::optional<int64_t> quantizer;
};

// Parses the template; idempotent and safe from any thread.
void InitEncoderScript();

// The script text; the video takes the size `canvas_width` by
// `canvas_height` when both are above 0, else the first image's. Errors: a
// frame rate with a 0, or one whose terms do not stay exact in the page's
// numbers (above 2^53).
base::Result<std::string> RenderEncoderScript(std::string_view binding_name,
                                              const EncoderOptions& options,
                                              int64_t canvas_width = 0, int64_t canvas_height = 0);

}  // namespace recording

#endif  // QEL_RECORDING_ENCODER_SCRIPT_H_
