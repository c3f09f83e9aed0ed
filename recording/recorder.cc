#include "recording/recorder.h"

#include <atomic>
#include <deque>
#include <utility>

#include "base/core/scope_exit.h"
#include "base/core/task.h"
#include "base/log/log.h"
#include "base/core/base64.h"
#include "recording/recorder_script.h"

namespace recording {
namespace {

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

// A Waitable that is always ready: receiving "or now" takes only what is
// already there.
const base::Signal& Now() {
  static const base::Signal* now = [] {
    auto* s = new base::Signal;
    s->Close();
    return s;
  }();
  return *now;
}

// Why the feeding loop ended.
enum class FeedEnd { kInputDone, kCanceled, kFailed, kPageGone };

// addFrame calls kept in flight. One call at a time leaves the page and the
// socket idle while each reply travels back; a few in flight let the browser
// read the next image while it hands the last one to the page.
constexpr size_t kCallsInFlight = 3;

// One addFrame call, made by a sender task.
struct FrameCall {
  FrameRecord frame;
  base::Signal numbered;  // its request has its number: the next may start
  base::Signal done;
  base::Error err;  // set before `done` closes
};

struct Feeder {
  Feeder(const base::Context& c, browser::Session& p, const std::string& b,
         const base::Chan<FrameRecord>& f, const base::Chan<FrameAck>& a,
         const base::Chan<std::string>& ch)
      : ctx(c), page(p), binding_name(b), frames(f), acks(a), chunks(ch) {}

  const base::Context& ctx;
  browser::Session& page;
  const std::string& binding_name;
  const base::Chan<FrameRecord>& frames;
  const base::Chan<FrameAck>& acks;
  const base::Chan<std::string>& chunks;  // full while the writer is behind

  std::string controller;  // empty until the recorder script is set up
  size_t unacknowledged = 0;

  // Calls started and not yet looked at, oldest first; the sender tasks
  // take them from `to_send` in that order.
  std::deque<std::shared_ptr<FrameCall>> in_flight;
  base::Chan<std::shared_ptr<FrameCall>> to_send;
  std::shared_ptr<base::TaskCounter> senders = std::make_shared<base::TaskCounter>();
  bool failed = false;

  // Waits until fewer than kFramesAhead frames are unacknowledged. Gives
  // kInputDone when there is room.
  FeedEnd WaitForRoom() {
    FrameAck ack;
    for (;;) {
      base::ReceiveStatus got;
      while ((got = acks->ReceiveOr(&ack, &Now())) == base::ReceiveStatus::kItem) {
        if (unacknowledged > 0) unacknowledged--;
      }
      // Once the pump has ended nothing more comes back from the page.
      if (got == base::ReceiveStatus::kClosed) return FeedEnd::kPageGone;
      if (unacknowledged < kFramesAhead) return FeedEnd::kInputDone;
      if (ctx.Err()) return FeedEnd::kCanceled;
      if (!base::WaitAnyUntil({acks.get(), &ctx.Done()}, base::Clock::now() + kAckTimeout)) {
        // Acknowledgements queue behind the chunks: while the writer is
        // behind (a slow reader of standard output) the page is not late.
        if (chunks->size() >= chunks->capacity()) continue;
        // A page that lives but no longer records would hold the loop for ever.
        base::log::Warningf("webm recorder: failed to send frame: %v",
                            base::Error::Format("no frame acknowledged by the page in %v",
                                                std::chrono::nanoseconds(kAckTimeout)));
        return FeedEnd::kFailed;
      }
    }
  }

  static base::Error SendFrame(const base::Context& ctx, browser::Session& page,
                               const std::string& controller, FrameCall& call) {
    browser::cdp::CallFunctionOnArgs args;
    args.function_declaration = std::string(kAddFrameDeclaration);
    args.object_id = controller;
    browser::cdp::CallArgument arg;
    // The data URL is written straight into the request: a large image is
    // encoded once and never copied on its way.
    arg.write_value = [&call](std::string& out) {
      call.numbered.Close();
      const std::string& data = call.frame.data;
      out.reserve(out.size() + base::Base64EncodedSize(data.size()) + 32);
      out.push_back('"');
      AppendDataURL(out, data);
      out.push_back('"');
    };
    args.arguments.push_back(std::move(arg));
    // addFrame returns as soon as the page has queued the image: a browser
    // that does not answer in kCallTimeout has stopped, and must not hold
    // the run for ever.
    const base::Context call_ctx = base::Context::WithTimeout(ctx, kCallTimeout);
    base::ScopeExit release([&] { call_ctx.Cancel(); });
    return page.Client().Runtime().CallFunctionOn(call_ctx, args).error();
  }

  // The sender tasks, started once the controller exists. Each makes one
  // call at a time, in the order the loop hands them out.
  void StartSenders() {
    to_send = base::MakeChannel<std::shared_ptr<FrameCall>>(kCallsInFlight);
    for (size_t i = 0; i < kCallsInFlight; i++) {
      senders->Add();
      // The loop waits for the senders before it leaves; still, each owns
      // what it uses, down to the counter it lowers last.
      base::StartTask(
          [senders = senders, to_send = to_send, ctx = ctx, &page = page, controller = controller] {
            std::shared_ptr<FrameCall> call;
            while (to_send->ReceiveOr(&call, nullptr) == base::ReceiveStatus::kItem) {
              base::Error err = SendFrame(ctx, page, controller, *call);
              call->frame = FrameRecord();  // frees the image before the next
              call->err = std::move(err);
              call->numbered.Close();  // a call that failed before its request
              call->done.Close();
              call.reset();
            }
            senders->Done();
          });
    }
  }

  // Starts the call for `frame` and returns once its request has its
  // number, so the next frame's request goes out after it.
  void Send(FrameRecord frame) {
    auto call = std::make_shared<FrameCall>();
    call->frame = std::move(frame);
    in_flight.push_back(call);
    to_send->Send(call);  // never waits: fewer than kCallsInFlight are out
    call->numbered.Wait();
    unacknowledged++;
  }

  // Looks at the calls in order until at most `keep` are left, waiting for
  // the oldest while more are out; finished ones are taken as they come.
  // The first failure is logged, and later calls are not looked at for
  // another one.
  void Collect(size_t keep) {
    while (!in_flight.empty() && (in_flight.size() > keep || in_flight.front()->done.closed())) {
      std::shared_ptr<FrameCall> call = std::move(in_flight.front());
      in_flight.pop_front();
      call->done.Wait();
      if (call->err && !failed) {
        failed = true;
        base::log::Warningf("webm recorder: failed to send frame: %v", call->err);
      }
    }
  }

  // Ends the loop: waits for the calls still out and for the senders. When
  // the loop ended with the caller's context, the calls cut short by it
  // were no failures of their own; after a logged failure, nothing more is
  // logged.
  FeedEnd Finish(FeedEnd end) {
    if (end == FeedEnd::kCanceled || end == FeedEnd::kFailed) failed = true;
    Collect(0);
    if (to_send) {
      to_send->Close();
      senders->Wait();
    }
    if (end == FeedEnd::kInputDone && failed) return FeedEnd::kFailed;
    return end;
  }

  FeedEnd Run() {
    for (;;) {
      Collect(kCallsInFlight - 1);
      if (failed) return Finish(FeedEnd::kFailed);
      FrameRecord frame;
      if (frames->ReceiveOr(&frame, &ctx.Done()) != base::ReceiveStatus::kItem) {
        return Finish(ctx.Err() ? FeedEnd::kCanceled : FeedEnd::kInputDone);
      }
      if (controller.empty()) {
        const base::Context call_ctx = base::Context::WithTimeout(ctx, kCallTimeout);
        base::ScopeExit release([&] { call_ctx.Cancel(); });
        base::Result<std::string> id =
            InitRecorderJS(call_ctx, page, binding_name, static_cast<int64_t>(frame.device_width),
                           static_cast<int64_t>(frame.device_height));
        if (!id.ok()) {
          base::log::Errorf("webm recorder: failed to init JS recorder: %v", id.error());
          return Finish(FeedEnd::kFailed);
        }
        controller = std::move(*id);
        StartSenders();
      }
      if (FeedEnd end = WaitForRoom(); end != FeedEnd::kInputDone) return Finish(end);
      Send(std::move(frame));
    }
  }
};

// Asks the page to stop, waits a bounded time for the final message and
// releases the controller. Gives false when a failure was logged.
bool StopRecording(browser::Session& page, const std::string& controller,
                   const base::Signal& pump_finished) {
  bool ok = true;
  base::Context stop_ctx = base::Context::WithTimeout(kStopTimeout);
  base::ScopeExit release_stop_ctx([&] { stop_ctx.Cancel(); });

  browser::cdp::CallFunctionOnArgs stop;
  stop.function_declaration = std::string(kStopDeclaration);
  stop.object_id = controller;
  if (base::Error err = page.Client().Runtime().CallFunctionOn(stop_ctx, stop).error()) {
    base::log::Warningf("webm recorder: failed to call stop(): %v", err);
    ok = false;
  }
  if (!pump_finished.WaitFor(kFinalChunksTimeout)) {
    base::log::Warningf("webm recorder: timeout waiting for final chunks");
    ok = false;
  }
  // Bounded, or a browser that never answers would hold the stop signal,
  // and with it the chunk queue and the end of the program, for ever.
  base::Context release_ctx = base::Context::WithTimeout(kReleaseTimeout);
  (void)page.Client().Runtime().ReleaseObject(release_ctx, {controller});
  release_ctx.Cancel();
  return ok;
}

}  // namespace

std::string_view FrameMediaType(std::string_view data) {
  if (data.size() > kPNGSignature.size() && data.substr(0, kPNGSignature.size()) == kPNGSignature) {
    return "image/png";
  }
  return "image/jpeg";
}

void AppendDataURL(std::string& out, std::string_view data) {
  out += "data:";
  out += FrameMediaType(data);
  out += ";base64,";
  base::AppendBase64(out, data);
}

void RunWebMRecorder(base::Context ctx, std::shared_ptr<browser::Session> browser,
                     std::string target_id, std::shared_ptr<browser::Session> page,
                     std::string binding_name, std::shared_ptr<BindingStream> stream,
                     base::Chan<FrameRecord> frames, base::Chan<std::string> chunks,
                     std::shared_ptr<RecorderStatus> status) {
  // The status ends last, so whoever waits for it finds the tab closed.
  base::ScopeExit end_status([&] { status->End(); });

  auto stop = std::make_shared<base::Signal>();
  auto counter = std::make_shared<base::TaskCounter>();
  base::ScopeExit cleanup([&] {
    stop->Close();
    counter->Wait();  // no pump task outlives the page connection
    base::Context close_ctx = base::Context::WithTimeout(kCloseTabTimeout);
    (void)browser->Client().Target().CloseTarget(close_ctx, {target_id});
    if (page) (void)page->Close();
    close_ctx.Cancel();
  });

  auto payloads = base::MakeChannel<std::string>(1);
  PumpOutputs out{chunks, std::make_shared<base::Signal>(),
                  base::MakeChannel<FrameAck>(kFramesAhead),
                  std::make_shared<std::atomic<bool>>(false)};
  StartBindingWatcher(counter, payloads, std::move(stream), binding_name, stop);
  StartChunkPump(counter, out, payloads, stop);

  Feeder feeder(ctx, *page, binding_name, frames, out.acks, chunks);
  FeedEnd end = feeder.Run();
  switch (end) {
    case FeedEnd::kInputDone:
      break;
    case FeedEnd::kFailed:
      status->Note(RecordingOutcome::kFailed);
      break;
    case FeedEnd::kCanceled:
    case FeedEnd::kPageGone:
      status->Note(RecordingOutcome::kIncomplete);
      break;
  }
  if (feeder.controller.empty()) return;  // nothing was recorded: nothing to stop

  if (!StopRecording(*page, feeder.controller, *out.finished)) {
    status->Note(RecordingOutcome::kFailed);
  }
  if (!out.ended_on_done->load()) status->Note(RecordingOutcome::kIncomplete);
  // The page counts the frames its recorder wrote; one that never came out
  // leaves the recording short, however well everything else went.
  if (int64_t lost = out.lost->load(); lost > 0) {
    base::log::Warningf("webm recorder: frames missing from the recording: %d", lost);
    status->Note(RecordingOutcome::kIncomplete);
  }
}

}  // namespace recording
