/*
 * Picks the script that encodes video in a page, renders it and starts it there. The choice is a
 * pure function of the parameters; installation then logs what the choice gave up, renders the
 * matching script, evaluates it and returns the ID of the object it yields. The first failing step
 * ends the installation, but the warnings have been given by then.
 */
#include "recording/page_script.h"

#include <atomic>
#include <utility>

#include "base/log/log.h"

namespace recording {

PageEncoderChoice ChoosePageEncoder(bool served, bool alpha, Codec codec,
                                    const std::optional<EncoderOptions>& encoder) {
  PageEncoderChoice choice;
  // Chromium's media recorder writes no alpha in AV1 (measured in 156), and
  // its video encoder keeps none either: the input goes in opaque.
  choice.alpha_dropped = alpha && codec == Codec::kAV1;
  choice.alpha = alpha && !choice.alpha_dropped;
  // Only the frame server's page is of a secure origin, where the encoder is.
  const bool can_encode = served && encoder.has_value();
  // Tests the alpha that is left, not the one asked for: transparent AV1 input on a served page
  // still gets the video encoder, while transparent VP9 input keeps the media recorder.
  if (can_encode && !choice.alpha) choice.encoder = PageEncoder::kVideoEncoder;
  // Transparency keeps the media recorder, which has no quantizer to set.
  choice.quality_dropped = can_encode && choice.alpha && encoder->quantizer.has_value();
  return choice;
}

namespace {

void GiveWarnings(const PageEncoderChoice& choice) {
  if (choice.alpha_dropped) {
    static std::atomic<bool> warned{false};
    // exchange returns the earlier value, so of several threads arriving together just one logs.
    if (!warned.exchange(true)) {
      base::log::Warningf("AV1 cannot keep transparency: the video is encoded opaque");
    }
  }
  if (choice.quality_dropped) {
    base::log::Warningf(
        "constant quality needs an opaque first image: the transparent input is recorded at the "
        "media recorder's own rate");
  }
}

base::Result<std::string> RenderPageScript(const PageEncoderChoice& choice,
                                           const PageScriptParams& params) {
  if (choice.encoder == PageEncoder::kVideoEncoder) {
    // The dereference relies on ChoosePageEncoder, which picks the video encoder only when
    // `encoder` is set.
    return RenderEncoderScript(params.binding_name, *params.encoder, params.canvas_width,
                               params.canvas_height);
  }
  RecorderScriptParams recorder;
  recorder.binding_name = params.binding_name;
  // Taken from the choice, as the request's own alpha may have been dropped for AV1.
  recorder.alpha = choice.alpha;
  recorder.mark_opaque = params.served;
  recorder.recorder_options = params.recorder_options;
  recorder.codec = params.codec;
  recorder.canvas_width = params.canvas_width;
  recorder.canvas_height = params.canvas_height;
  return RenderRecorderScript(recorder);
}

}  // namespace

base::Result<std::string> InstallPageScript(const base::Context& ctx, browser::Session& page,
                                            const PageScriptParams& params) {
  const PageEncoderChoice choice =
      ChoosePageEncoder(params.served, params.alpha, params.codec, params.encoder);
  GiveWarnings(choice);
  base::Result<std::string> script = RenderPageScript(choice, params);
  if (!script.ok()) return script.error().Wrap("render recorder script");

  browser::cdp::EvaluateArgs args;
  args.expression = std::move(*script);
  // The caller needs a handle to the live object; by value the reply would carry a copy and no
  // object ID.
  args.return_by_value = false;
  base::Result<browser::cdp::EvaluateReply> reply = page.Client().Runtime().Evaluate(ctx, args);
  if (!reply.ok()) return reply.error().Wrap("evaluate recorder script");

  // A script that throws still gives a successful reply, so this is checked apart from the call's
  // own error.
  if (reply->exception_details) {
    const auto& exception = reply->exception_details->exception;
    std::string description = "unknown";
    if (exception && exception->description) description = *exception->description;
    return base::Error::Format("recorder script exception: %s", description);
  }
  // Unset when the script's value is not an object, such as undefined.
  if (reply->result.object_id) return *reply->result.object_id;
  return base::Error("recorder script did not return controller object");
}

}  // namespace recording
