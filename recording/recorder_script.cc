#include "recording/recorder_script.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/core/format.h"
#include "base/log/log.h"
#include "recording/template.h"

namespace recording {

// The script text, generated at build time from recorder_script.js.
extern const std::string_view kRecorderScriptText;

namespace {

const Template* recorder_template = nullptr;

}  // namespace

void InitRecorderScript() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::Result<Template> t = Template::Parse("recorderScript", kRecorderScriptText);
    if (!t.ok()) {
      // The text is part of the program: this can only be a build fault.
      std::fputs(t.error().message().c_str(), stderr);
      std::fputc('\n', stderr);
      std::abort();
    }
    recorder_template = new Template(std::move(*t));
  });
}

base::Result<std::string> RenderRecorderScript(const RecorderScriptParams& params) {
  InitRecorderScript();
  return recorder_template->Execute({
      {"BindingName", params.binding_name},
      {"ChunkInterval", std::to_string(params.chunk_interval)},
      {"Alpha", params.alpha ? "true" : "false"},
      {"MarkOpaque", params.mark_opaque && !params.alpha ? "true" : "false"},
      {"RecorderOptions", params.recorder_options},
      {"MimeType", params.codec == Codec::kAV1 ? "video/webm;codecs=av1" : "video/webm;codecs=vp9"},
      {"CanvasWidth", std::to_string(params.canvas_width)},
      {"CanvasHeight", std::to_string(params.canvas_height)},
  });
}

std::string RecorderOptionsObject(const RecorderOptions& options) {
  std::string out = "{";
  auto add = [&out](std::string_view name, int64_t value) {
    if (out.size() > 1) out += ",";
    out += base::Format("%q:%d", name, value);
  };
  if (options.bits_per_second) add("videoBitsPerSecond", *options.bits_per_second);
  // Chromium's count is of the frames between two key frames: a count of
  // N - 1 puts a key frame at every Nth (measured: 10 gives key frames 11
  // apart, 0 makes every frame a key frame).
  if (options.key_frame_interval) {
    add("videoKeyFrameIntervalCount", *options.key_frame_interval - 1);
  }
  return out + "}";
}

base::Result<std::string> InitRecorderJS(const base::Context& ctx, browser::Session& page,
                                         const RecorderScriptParams& asked) {
  RecorderScriptParams params = asked;
  if (params.alpha && params.codec == Codec::kAV1) {
    // Chromium's media recorder writes no alpha in AV1 (measured in 156),
    // and its video encoder keeps none either: the input goes in opaque.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      base::log::Warningf("AV1 cannot keep transparency: the video is encoded opaque");
    }
    params.alpha = false;
  }
  if (params.encoder && params.encoder->quantizer && params.alpha) {
    // Transparency keeps the media recorder, which has no quantizer to set.
    base::log::Warningf(
        "constant quality needs an opaque first image: the transparent input is recorded at the "
        "media recorder's own rate");
  }
  base::Result<std::string> script =
      params.encoder && !params.alpha
          ? RenderEncoderScript(params.binding_name, *params.encoder, params.canvas_width,
                                params.canvas_height)
          : RenderRecorderScript(params);
  if (!script.ok()) return script.error().Wrap("render recorder script");

  browser::cdp::EvaluateArgs args;
  args.expression = std::move(*script);
  args.return_by_value = false;
  base::Result<browser::cdp::EvaluateReply> reply = page.Client().Runtime().Evaluate(ctx, args);
  if (!reply.ok()) return reply.error().Wrap("evaluate recorder script");

  if (reply->exception_details) {
    const auto& exception = reply->exception_details->exception;
    std::string description = "unknown";
    if (exception && exception->description) description = *exception->description;
    return base::Error::Format("recorder script exception: %s", description);
  }
  if (reply->result.object_id) return *reply->result.object_id;
  return base::Error("recorder script did not return controller object");
}

}  // namespace recording
