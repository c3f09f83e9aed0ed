#include "recording/recording.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/core/format.h"
#include "base/core/mutex.h"
#include "base/core/scope_exit.h"
#include "base/core/task.h"
#include "base/log/log.h"
#include "recording/ack_window.h"
#include "recording/feeder.h"
#include "recording/pump.h"
#include "recording/recorder_script.h"

namespace recording {

namespace {

// A Waitable that never becomes ready: the place of a watched stream that
// has ended.
const base::Signal& Never() {
  static const base::Signal* never = new base::Signal;
  return *never;
}

// Watches the recording's page for its end by the browser: its renderer
// crashed ("Inspector.targetCrashed" on the page, "Target.targetCrashed" for
// its target on the browser's link, which a browser that reports targets
// sends), or its session was detached ("Target.detachedFromTarget"). The
// browser answers no call on a crashed page: without the watch, every call
// of the recording would wait out its own deadline, the feeding loop's
// 30 s first.
class PageWatch {
 public:
  // Subscribes at once, so that nothing that happens from here on is
  // missed. A subscription that fails (the link has gone) is left out: the
  // recording's calls then fail on their own.
  PageWatch(browser::Browser& browser, browser::Session& page, std::string target_id)
      : target_id_(std::move(target_id)), session_id_(page.session_id()) {
    auto subscribe = [&](const std::shared_ptr<browser::Conn>& conn, std::string_view session,
                         std::string_view event) {
      base::Result<std::shared_ptr<browser::Subscription>> sub =
          conn->SubscribeIn(ctx_, session, event);
      subs_.push_back(sub.ok() ? *sub : nullptr);
    };
    subscribe(page.conn(), page.session_id(), "Inspector.targetCrashed");
    subscribe(browser.session()->conn(), "", "Target.targetCrashed");
    subscribe(browser.session()->conn(), "", "Target.detachedFromTarget");
  }
  ~PageWatch() {
    halt_.Close();
    if (started_) task_done_.Wait();
    ctx_.Cancel();
  }
  PageWatch(const PageWatch&) = delete;
  PageWatch& operator=(const PageWatch&) = delete;

  // Starts the watching task; `on_end` runs on it, once, when the page ends.
  void Start(std::function<void()> on_end) {
    base::StartTask([this, on_end = std::move(on_end)] {
      base::ScopeExit done([&] { task_done_.Close(); });
      const base::Waitable* watched[kEvents];
      for (size_t i = 0; i < kEvents; i++) {
        watched[i] = subs_[i] ? static_cast<const base::Waitable*>(subs_[i].get()) : &Never();
      }
      for (;;) {
        const size_t ready = base::WaitAny({&halt_, watched[0], watched[1], watched[2]});
        if (ready == 0) return;
        const size_t i = ready - 1;
        base::Result<boost::json::value> event = subs_[i]->Receive();
        if (!event.ok()) {
          watched[i] = &Never();
          continue;
        }
        if (Matches(i, *event)) {
          ended_ = true;
          on_end();
          return;
        }
      }
    });
    started_ = true;
  }

  // Ends the watching task and looks at the events that came before: true
  // when the page has ended. Call once the recording's own calls are over,
  // so that a page gone at that point is seen however its calls ended.
  bool Settle() {
    halt_.Close();
    if (started_) task_done_.Wait();
    for (size_t i = 0; i < kEvents && !ended_; i++) {
      if (!subs_[i]) continue;
      while (!ended_ && subs_[i]->Ready()) {
        base::Result<boost::json::value> event = subs_[i]->Receive();
        if (!event.ok()) break;
        ended_ = Matches(i, *event);
      }
    }
    return ended_;
  }

 private:
  static constexpr size_t kEvents = 3;  // in the order subscribed

  bool Matches(size_t which, const boost::json::value& params) const {
    if (which == 0) return true;  // the page's own session
    const boost::json::object* obj = params.if_object();
    if (!obj) return false;
    auto member_is = [obj](std::string_view name, std::string_view want) {
      const boost::json::value* v = obj->if_contains(name);
      return !want.empty() && v && v->is_string() && v->get_string() == want;
    };
    return member_is("targetId", target_id_) || (which == 2 && member_is("sessionId", session_id_));
  }

  const base::Context ctx_ = base::Context::WithCancel();
  const std::string target_id_;
  const std::string session_id_;
  std::vector<std::shared_ptr<browser::Subscription>> subs_;
  base::Signal halt_;
  base::Signal task_done_;
  bool started_ = false;
  std::atomic<bool> ended_{false};
};

}  // namespace

struct Recording::State {
  explicit State(const base::Context& c) : ctx(c) {}

  const base::Context ctx;
  std::shared_ptr<browser::Browser> browser;
  std::string target_id;
  std::shared_ptr<browser::Session> page;
  std::shared_ptr<browser::cdp::BindingCalledStream> stream;
  std::unique_ptr<PageWatch> watch;
  base::Chan<FrameRecord> frames;
  RecordingOptions options;
  std::shared_ptr<handover::Handover> handover;
  base::Chan<std::string> chunks = base::MakeChannel<std::string>(kChunkQueueCapacity);

  mutable base::Mutex mu;
  RecordingOutcome outcome GUARDED_BY(mu) = RecordingOutcome::kComplete;
  PageSkips page_skips GUARDED_BY(mu);
  std::optional<EncodedSize> encoded_size GUARDED_BY(mu);
  base::Signal ended;  // closed once the outcome is final

  // The worst outcome wins: kFailed outranks kIncomplete, which outranks
  // kComplete.
  void Note(RecordingOutcome o) EXCLUDES(mu) {
    auto rank = [](RecordingOutcome r) {
      return r == RecordingOutcome::kFailed ? 2 : r == RecordingOutcome::kIncomplete ? 1 : 0;
    };
    base::MutexLock lock(mu);
    if (rank(o) > rank(outcome)) outcome = o;
  }
};

namespace {

// The final wait's share of each frame in flight on the program's own
// browser (FinalChunksTimeout).
constexpr std::chrono::milliseconds kFinalChunksPerFrame{1000};
constexpr std::chrono::milliseconds kFinalChunksPerMegabyte{100};
constexpr std::chrono::milliseconds kFinalChunksPerMegapixel{2000};

// What went wrong in the stop sequence, said only once the page is known
// not to have crashed (a crash cuts the sequence short, and says so itself).
struct StopFailures {
  base::Error stop;
  bool timed_out = false;
};

// Asks the page to stop, waits at most `final_wait` for the final message
// and releases the controller. Each call is under a context of its own from
// `page_ctx`, which a crash of the page cancels; `crashed` ends the wait.
StopFailures StopRecording(const base::Context& page_ctx, browser::Session& page,
                           const std::string& controller, const base::Signal& pump_finished,
                           const base::Signal& crashed, std::chrono::nanoseconds final_wait) {
  StopFailures failures;
  base::Context stop_ctx = base::Context::WithTimeout(page_ctx, kStopTimeout);
  base::ScopeExit release_stop_ctx([&] { stop_ctx.Cancel(); });

  browser::cdp::CallFunctionOnArgs stop;
  stop.function_declaration = std::string(kStopDeclaration);
  stop.object_id = controller;
  failures.stop = page.Client().Runtime().CallFunctionOn(stop_ctx, stop).error();
  if (!base::WaitAnyUntil({&pump_finished, &crashed}, base::Clock::now() + final_wait)) {
    failures.timed_out = true;
  }
  if (crashed.closed()) return failures;  // nothing to release in a page gone
  // Bounded, or a browser that never answers would hold the stop signal,
  // and with it the chunk queue and the end of the program, for ever.
  base::Context release_ctx = base::Context::WithTimeout(page_ctx, kReleaseTimeout);
  (void)page.Client().Runtime().ReleaseObject(release_ctx, {controller});
  release_ctx.Cancel();
  return failures;
}

// The page's garbage is mostly the images: their data URLs, about twice an
// image's size a frame, or their fetched bodies. Left to itself the page
// collects late and its process grows over a few thousand frames (640x480,
// 3000 frames: from 308 to 583 MB with data URLs, from 206 to 265 MB with
// fetched images). A full collection every few seconds holds it near where
// it starts (239 to 280 MB, and 191 to 199 MB), on either road.
constexpr std::chrono::seconds kCollectGarbageEvery{3};

// Raises `counter` by 1 and collects the page's garbage every
// kCollectGarbageEvery until `stop`, each call cut short by `page_ctx`. A collection that fails is
// no failure of the recording: the page only grows larger.
void StartGarbageCollector(std::shared_ptr<base::TaskCounter> counter,
                           std::shared_ptr<browser::Session> page, const base::Context& page_ctx,
                           std::shared_ptr<base::Signal> stop) {
  counter->Add(1);
  base::StartTask([counter, page, page_ctx, stop] {
    base::ScopeExit lower([&] { counter->Done(); });
    while (!stop->WaitFor(kCollectGarbageEvery)) {
      base::Context ctx = base::Context::WithTimeout(page_ctx, kCollectGarbageEvery);
      (void)page->Client().HeapProfiler().CollectGarbage(ctx);
      ctx.Cancel();
    }
  });
}

// Waits until the tab shows `url` fully loaded: the navigation replaces the
// page's execution context, so the recorder script must come after it.
// Polled, since the page's load events are not subscribed to.
base::Error WaitForPage(const base::Context& ctx, browser::Session& page, std::string_view url) {
  browser::cdp::EvaluateArgs args;
  args.expression = base::Format(
      "if (document.readyState !== 'complete' || location.href !== %q) throw 'loading'; 0", url);
  const base::Context wait_ctx = base::Context::WithTimeout(ctx, kPageLoadTimeout);
  base::ScopeExit release([&] { wait_ctx.Cancel(); });
  for (;;) {
    base::Result<browser::cdp::EvaluateReply> reply =
        page.Client().Runtime().Evaluate(wait_ctx, args);
    if (!reply.ok()) return reply.error();
    if (!reply->exception_details) return {};
    if (base::WaitAnyUntil({&wait_ctx.Done()},
                           base::Clock::now() + std::chrono::milliseconds(20))) {
      return base::Error::Format("not loaded in %v", std::chrono::nanoseconds(kPageLoadTimeout));
    }
  }
}

}  // namespace

base::Result<Recording> Recording::Start(const base::Context& ctx,
                                         std::shared_ptr<browser::Browser> browser,
                                         base::Chan<FrameRecord> frames, RecordingOptions options) {
  if (base::Error err = ctx.Err()) return err.Wrap("create hidden tab");
  // Under a context that the caller's cancellation does not cut short: a
  // create abandoned half way may still open the tab, and a tab whose id
  // never came back could not be closed. The caller's own deadline holds.
  base::Clock::time_point deadline = base::Clock::now() + kOpenTabTimeout;
  if (ctx.Deadline()) deadline = std::min(deadline, *ctx.Deadline());
  base::Context open_ctx = base::Context::WithDeadline(deadline);
  std::shared_ptr<handover::Handover> handover;
  if (options.server) {
    handover = std::make_shared<handover::ServedHandover>(options.server);
  } else {
    handover = std::make_shared<handover::DataURLHandover>();
  }
  base::Result<browser::CreateTargetReply> target =
      browser->CreateHiddenTarget(open_ctx, handover->PageURL());
  open_ctx.Cancel();
  if (!target.ok()) return target.error().Wrap("create hidden tab");
  const std::string target_id = target->target_id;

  std::shared_ptr<browser::Session> page;
  auto undo = [&](const base::Error& err, std::string_view phrase) -> base::Error {
    if (page) (void)page->Close();
    // Under a context of its own: a set-up cut short by the caller's must
    // still close the tab it opened.
    base::Context close_ctx = base::Context::WithTimeout(kCloseTabTimeout);
    (void)browser->Client().Target().CloseTarget(close_ctx, {target_id});
    close_ctx.Cancel();
    return err.Wrap(phrase);
  };
  // The caller gave up while the tab was being opened.
  if (base::Error err = ctx.Err()) return undo(err, "create hidden tab");

  // Refused, not cut short by the caller's context.
  if (base::Error err = browser->Client().Target().ActivateTarget(ctx, {target_id});
      err && !ctx.Err()) {
    base::log::Warningf("webm encoder: failed to activate target: %v", err);
  }

  base::Result<std::shared_ptr<browser::Session>> opened = browser->OpenPage(ctx, target_id);
  if (!opened.ok()) return undo(opened.error(), "connect ZDP to hidden tab");
  page = std::move(*opened);

  if (base::Error err = page->Client().Runtime().Enable(ctx)) {
    return undo(err, "enable Runtime on hidden tab");
  }
  if (base::Error err = page->Client().Runtime().AddBinding(ctx, {std::string(kBindingName)})) {
    return undo(err, "add runtime binding");
  }
  auto subscribed = page->Client().Runtime().BindingCalled(ctx);
  if (!subscribed.ok()) return undo(subscribed.error(), "subscribe to BindingCalled");
  auto watch = std::make_unique<PageWatch>(*browser, *page, target_id);
  if (options.server) {
    if (base::Error err = WaitForPage(ctx, *page, handover->PageURL())) {
      return undo(err, "load the frame server's page");
    }
  }

  auto state = std::make_shared<State>(ctx);
  state->browser = std::move(browser);
  state->target_id = target_id;
  state->page = std::move(page);
  state->stream = std::move(*subscribed);
  state->watch = std::move(watch);
  state->frames = std::move(frames);
  state->options = std::move(options);
  state->handover = std::move(handover);
  base::StartTask([state] { Run(*state); });
  return Recording(std::move(state));
}

void Recording::Run(State& state) {
  // The recording ends last, so whoever waits for it finds the tab closed.
  base::ScopeExit end([&] { state.ended.Close(); });

  auto stop = std::make_shared<base::Signal>();
  auto counter = std::make_shared<base::TaskCounter>();
  // The page's own calls after the feeding (the stop sequence, the garbage
  // collections): cut short when the page crashes, and at the clean-up.
  const base::Context page_ctx = base::Context::WithCancel();
  base::ScopeExit cleanup([&] {
    stop->Close();
    page_ctx.Cancel();
    counter->Wait();  // no pump task outlives the page connection
    (void)state.watch->Settle();
    base::Context close_ctx = base::Context::WithTimeout(kCloseTabTimeout);
    (void)state.browser->Client().Target().CloseTarget(close_ctx, {state.target_id});
    if (state.page) (void)state.page->Close();
    close_ctx.Cancel();
  });

  // A crashed page ends the recording at once: the feeding loop's calls and
  // the stop sequence are cut short, and the chunk pump ends on what came
  // before the crash.
  const base::Context feed_ctx = base::Context::WithCancel(state.ctx);
  base::ScopeExit release_feed_ctx([&] { feed_ctx.Cancel(); });
  auto crashed = std::make_shared<base::Signal>();
  state.watch->Start([crashed, feed_ctx, page_ctx] {
    crashed->Close();
    feed_ctx.Cancel();
    page_ctx.Cancel();
  });

  auto payloads = base::MakeChannel<std::string>(1);
  PumpOutputs out{state.chunks, std::make_shared<base::Signal>(),
                  base::MakeChannel<FrameAck>(kFramesAhead),
                  std::make_shared<std::atomic<bool>>(false)};
  out.frames_done = state.options.frames_done;
  out.on_ack = [handover = state.handover] { handover->Acknowledged(); };
  StartBindingWatcher(counter, payloads, state.stream, std::string(kBindingName), stop, crashed);
  StartChunkPump(counter, out, payloads, stop);
  StartGarbageCollector(counter, state.page, page_ctx, stop);

  AckWindow window(out.acks, state.chunks);
  FeedSettings settings;
  settings.recorder_options = RecorderOptionsObject(state.options.recorder);
  settings.handover = state.handover;
  settings.canvas_width = state.options.canvas_width;
  settings.canvas_height = state.options.canvas_height;
  settings.codec = state.options.codec;
  settings.alpha = state.options.alpha;
  settings.encoder = state.options.encoder;
  settings.served = state.options.server != nullptr;
  const FeedResult fed =
      FeedFrames(feed_ctx, state.page, kBindingName, state.frames, window, *out.finished, settings);

  StopFailures stop_failures;
  if (!fed.controller.empty() && !crashed->closed()) {
    const std::chrono::nanoseconds final_wait =
        FinalChunksTimeout(window.Unacknowledged(), state.options.server != nullptr);
    stop_failures =
        StopRecording(page_ctx, *state.page, fed.controller, *out.finished, *crashed, final_wait);
  }
  if (state.watch->Settle()) {
    // What came before the crash is still handed on, and the pump then ends
    // on its own.
    (void)out.finished->WaitFor(kFinalChunksTimeout);
    // The encoder's frames are counted as they are muxed: a crash may come
    // between a frame and its acknowledgement.
    const int64_t muxed = out.muxed->load();
    base::log::Errorf("webm recorder: the page crashed after %d frames",
                      muxed > 0 ? muxed : out.acknowledged->load());
    state.Note(RecordingOutcome::kFailed);
    return;
  }
  if (fed.init_error) {
    base::log::Errorf("webm recorder: failed to init JS recorder: %v", fed.init_error);
  }
  if (fed.send_error)
    base::log::Warningf("webm recorder: failed to send frame: %v", fed.send_error);
  switch (fed.end) {
    case FeedEnd::kInputDone:
      break;
    case FeedEnd::kFailed:
      state.Note(RecordingOutcome::kFailed);
      break;
    case FeedEnd::kCanceled:
    case FeedEnd::kPageGone:
      state.Note(RecordingOutcome::kIncomplete);
      break;
  }
  if (fed.controller.empty()) return;  // nothing was recorded: nothing to stop

  // Failures once the caller's context has ended are no news: the run was
  // interrupted, and the browser is going away.
  if (stop_failures.stop) {
    if (!state.ctx.Err()) {
      base::log::Warningf("webm recorder: failed to call stop(): %v", stop_failures.stop);
    }
    state.Note(RecordingOutcome::kFailed);
  }
  if (stop_failures.timed_out) {
    if (!state.ctx.Err()) base::log::Warningf("webm recorder: timeout waiting for final chunks");
    state.Note(RecordingOutcome::kFailed);
  }
  if (out.finished->closed() && *out.config) {
    base::MutexLock lock(state.mu);
    state.encoded_size = EncodedSize{static_cast<int64_t>((*out.config)->width),
                                     static_cast<int64_t>((*out.config)->height)};
  }
  if (!out.ended_on_done->load()) {
    state.Note(RecordingOutcome::kIncomplete);
  } else {
    {
      base::MutexLock lock(state.mu);
      state.page_skips = {out.last->skipped, out.last->skipped_at};
    }
    if (!out.last->error.empty()) {
      // The page gave up at once; the recording cannot be completed.
      base::log::Errorf("webm recorder: the page's recorder failed: %s", out.last->error);
      state.Note(RecordingOutcome::kFailed);
    }
  }
  // The page counts the frames its recorder wrote; one that never came out
  // leaves the recording short, however well everything else went.
  if (int64_t lost = out.lost->load(); lost > 0) {
    base::log::Warningf("webm recorder: frames missing from the recording: %d%s", lost,
                        out.ended_on_done->load() ? UnfetchedFrames(*out.last) : "");
    state.Note(RecordingOutcome::kIncomplete);
  }
}

std::chrono::nanoseconds FinalChunksTimeout(const std::deque<FrameLoad>& in_flight, bool grows) {
  std::chrono::nanoseconds wait = kFinalChunksTimeout;
  if (!grows) return wait;
  for (const FrameLoad& frame : in_flight) {
    const double megabytes = static_cast<double>(frame.bytes) / 1e6;
    const double megapixels = static_cast<double>(frame.pixels) / 1e6;
    wait += kFinalChunksPerFrame +
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                kFinalChunksPerMegabyte * megabytes + kFinalChunksPerMegapixel * megapixels);
  }
  return wait;
}

const base::Chan<std::string>& Recording::chunks() const { return state_->chunks; }

const base::Signal& Recording::Ended() const { return state_->ended; }

bool Recording::WaitFor(std::chrono::nanoseconds timeout) const {
  return state_->ended.WaitFor(timeout);
}

PageSkips Recording::page_skips() const {
  base::MutexLock lock(state_->mu);
  return state_->page_skips;
}

std::optional<EncodedSize> Recording::encoded_size() const {
  base::MutexLock lock(state_->mu);
  return state_->encoded_size;
}

RecordingOutcome Recording::outcome() const {
  if (!state_->ended.closed()) return RecordingOutcome::kIncomplete;
  base::MutexLock lock(state_->mu);
  return state_->outcome;
}

}  // namespace recording
