/*
 * Turns encoder options into the text of the page script: the frame rate is checked first, then
 * each option is written into the shared template as text, the quantizer by way of its index.
 */
#include "recording/encoder_script.h"

#include "recording/page_templates.h"

namespace recording {

namespace {

// The page's numbers are doubles: integers up to 2^53 stay exact.
constexpr uint64_t kMaxExact = uint64_t{1} << 53;

}  // namespace

int64_t QuantizerIndex(int64_t quantizer) {
  if (quantizer <= 0) return 0;
  if (quantizer >= kMaxQuantizer) return kMaxQuantizerIndex;
  // 62 needs its own case, since the rule below would give 248.
  if (quantizer == kMaxQuantizer - 1) return 249;
  return quantizer * 4;
}

void InitEncoderScript() { (void)PageScriptTemplate(PageTemplate::kEncoder); }

base::Result<std::string> RenderEncoderScript(std::string_view binding_name,
                                              const EncoderOptions& options, int64_t canvas_width,
                                              int64_t canvas_height) {
  const webm::FrameRate r = options.frame_rate;
  // 2^53 itself passes; 2^53 + 1 would round to its neighbour as a double.
  if (r.num == 0 || r.den == 0 || r.num > kMaxExact || r.den > kMaxExact) {
    return base::Error::Format("a frame rate of %d/%d", r.num, r.den);
  }
  // An unset bit rate goes in as 0, but an unset quantizer as -1, because index 0 is a real
  // choice, the finest. A canvas of 160 by 0 becomes 0 by 0.
  return PageScriptTemplate(PageTemplate::kEncoder)
      .Execute({
          {"BindingName", std::string(binding_name)},
          {"FrameRateNum", std::to_string(r.num)},
          {"FrameRateDen", std::to_string(r.den)},
          {"Codec", options.codec == Codec::kAV1 ? "av1" : "vp9"},
          {"BitsPerSecond", std::to_string(options.bits_per_second.value_or(0))},
          {"KeyFrameInterval",
           std::to_string(options.key_frame_interval.value_or(kDefaultKeyFrameInterval))},
          {"Quantizer",
           std::to_string(options.quantizer ? QuantizerIndex(*options.quantizer) : -1)},
          {"CanvasWidth", std::to_string(canvas_width > 0 && canvas_height > 0 ? canvas_width : 0)},
          {"CanvasHeight",
           std::to_string(canvas_width > 0 && canvas_height > 0 ? canvas_height : 0)},
      });
}

}  // namespace recording
