#include "recording/feeder.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/core/scope_exit.h"
#include "recording/frame_sender.h"
#include "recording/page_script.h"
#include "recording/png.h"

namespace recording {
namespace {

FeedEnd FeedEndOf(AckWindow::Wait wait) {
  switch (wait) {
    case AckWindow::Wait::kCanceled:
      return FeedEnd::kCanceled;
    case AckWindow::Wait::kFailed:
      return FeedEnd::kFailed;
    case AckWindow::Wait::kPageGone:
    // Listed to complete the switch: the loop below asks for an end only when the wait was not
    // kRoom.
    case AckWindow::Wait::kRoom:
      break;
  }
  return FeedEnd::kPageGone;
}

}  // namespace

FeedResult FeedFrames(const base::Context& ctx, const std::shared_ptr<browser::Session>& page,
                      std::string_view binding_name, const base::Chan<FrameRecord>& frames,
                      AckWindow& window, const base::Waitable& page_done,
                      const FeedSettings& settings) {
  FeedResult result;
  std::shared_ptr<handover::Handover> handover = settings.handover;
  if (!handover) handover = std::make_shared<handover::DataURLHandover>();
  std::optional<FrameSender> sender;
  int64_t canvas_pixels = settings.canvas_width * settings.canvas_height;
  // Ends the loop: waits for the calls still out. When the loop ended with
  // the caller's context, the calls cut short by it were no failures of
  // their own; after a failure, no later one is kept.
  auto finish = [&](FeedEnd end) {
    if (sender) {
      if (end == FeedEnd::kCanceled || end == FeedEnd::kFailed) sender->GiveUp();
      const bool failed_before = sender->failed();
      sender->Finish();
      if (end == FeedEnd::kInputDone && (failed_before || sender->failed())) end = FeedEnd::kFailed;
      result.send_error = sender->error();
    }
    result.end = end;
    return result;
  };

  for (;;) {
    if (sender) {
      sender->Collect(kCallsInFlight - 1);
      if (sender->failed()) return finish(ctx.Err() ? FeedEnd::kCanceled : FeedEnd::kFailed);
    }
    // No frame is waited for once nothing comes back from the page.
    if (base::WaitAny({frames.get(), &ctx.Done(), &page_done}) == 2) {
      return finish(FeedEnd::kPageGone);
    }
    FrameRecord frame;
    if (frames->ReceiveOr(&frame, &ctx.Done()) != base::ReceiveStatus::kItem) {
      return finish(ctx.Err() ? FeedEnd::kCanceled : FeedEnd::kInputDone);
    }
    if (!sender) {
      const base::Context call_ctx = base::Context::WithTimeout(ctx, kCallTimeout);
      base::ScopeExit release([&] { call_ctx.Cancel(); });
      PageScriptParams params;
      params.binding_name = std::string(binding_name);
      params.served = settings.served;
      params.alpha = settings.alpha.value_or(PNGCanHoldAlpha(frame.data));
      params.codec = settings.codec;
      params.encoder = settings.encoder;
      params.recorder_options = settings.recorder_options;
      params.canvas_width = settings.canvas_width;
      params.canvas_height = settings.canvas_height;
      base::Result<std::string> id = InstallPageScript(call_ctx, *page, params);
      if (!id.ok()) {
        if (ctx.Err()) return finish(FeedEnd::kCanceled);  // cut short: no failure of its own
        result.init_error = id.error();
        return finish(FeedEnd::kFailed);
      }
      result.controller = std::move(*id);
      sender.emplace(ctx, page, result.controller, handover);
    }
    // A segment's end carries no image, and no acknowledgement comes for it.
    if (frame.segment_end) {
      sender->Send(std::move(frame));
      continue;
    }
    if (AckWindow::Wait wait = window.WaitForRoom(ctx); wait != AckWindow::Wait::kRoom) {
      return finish(FeedEndOf(wait));
    }
    // Every image is drawn at the canvas's size, the first image's unless
    // the caller fixed it.
    const int64_t pixels =
        static_cast<int64_t>(frame.device_width) * static_cast<int64_t>(frame.device_height);
    if (canvas_pixels == 0) canvas_pixels = pixels;
    const FrameLoad load{frame.data.size(), std::max(pixels, canvas_pixels)};
    sender->Send(std::move(frame));
    window.Sent(load);
  }
}

}  // namespace recording
