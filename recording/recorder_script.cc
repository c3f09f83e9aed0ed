#include "recording/recorder_script.h"

#include "base/core/format.h"
#include "recording/page_templates.h"

namespace recording {

void InitRecorderScript() { (void)PageScriptTemplate(PageTemplate::kRecorder); }

base::Result<std::string> RenderRecorderScript(const RecorderScriptParams& params) {
  return PageScriptTemplate(PageTemplate::kRecorder)
      .Execute({
          {"BindingName", params.binding_name},
          {"ChunkInterval", std::to_string(params.chunk_interval)},
          {"Alpha", params.alpha ? "true" : "false"},
          {"MarkOpaque", params.mark_opaque && !params.alpha ? "true" : "false"},
          {"RecorderOptions", params.recorder_options},
          {"MimeType",
           params.codec == Codec::kAV1 ? "video/webm;codecs=av1" : "video/webm;codecs=vp9"},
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

}  // namespace recording
