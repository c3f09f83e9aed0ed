#include "pipeline/entry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/format.h"
#include "base/core/mutex.h"
#include "base/core/scope_exit.h"
#include "base/core/task.h"
#include "base/core/thread_annotations.h"
#include "base/log/log.h"
#include "browser/browser.h"
#include "browser/launcher.h"
#include "pipeline/endpoints.h"
#include "pipeline/frame_loop.h"
#include "pipeline/parallel.h"
#include "pipeline/progress.h"
#include "pipeline/splitter.h"
#include "pipeline/spread.h"
#include "pipeline/summary.h"
#include "pipeline/writer.h"
#include "recording/recording.h"

namespace pipeline {

namespace {

inline constexpr size_t kFrameRecordQueueCapacity = 10;
// How long the program's own browser may take to answer its first call: a
// browser that dies on the way shows at once, as its pipe's end of file.
inline constexpr std::chrono::seconds kBrowserStartTimeout{20};
// The browser closes its pipe a moment before it can be reaped.
inline constexpr std::chrono::milliseconds kExitReapWait{500};
// How long an attached browser of several may take to open its link.
inline constexpr std::chrono::seconds kConnectTimeout{10};

sigset_t Interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The private browser, shared by the run and the interrupt watcher;
// whichever ends first kills it, reaps it and removes its profile. An
// interrupt cancels the run's context first: a start under way then cleans
// up after itself, and the recording takes the browser's going away as the
// end of an interrupted run, not as failures to report.
class PrivateBrowser {
 public:
  // Starts the browser and gives our ends of its protocol pipes; on
  // failure, `failure` says what kind it was. The lock is held throughout,
  // so that an interrupt waits for the start to return.
  base::Result<browser::LaunchedBrowser> Launch(browser::LaunchFailure* failure) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto launched = browser::LaunchPrivateBrowser(run_, {}, failure);
    if (!launched.ok()) return launched.error();
    process_ = std::move(launched->process);
    return std::move(*launched);
  }

  // How the browser ended, when it has ("private Vireon exited with status
  // 1 at start: ..."); waits `wait` at most for it to be reaped, since it
  // closes its pipe a moment before it exits.
  std::optional<std::string> DescribeExit(std::chrono::milliseconds wait) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (!process_) return std::nullopt;
    return process_->DescribeExit("at start", wait);
  }

  // The end of the run.
  void End() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (!process_) return;
    (void)process_->Kill();
    (void)process_->Cleanup();
    process_.reset();
  }

  // An interrupt, at any point of the run.
  void Interrupt() EXCLUDES(mu_) {
    interrupted_ = true;
    run_.Cancel();
    End();
  }

  bool Interrupted() const { return interrupted_; }

  // The context of the whole run, from the browser's start on.
  const base::Context& run() const { return run_; }

 private:
  std::atomic<bool> interrupted_{false};
  const base::Context run_ = base::Context::WithCancel();
  base::Mutex mu_;
  std::unique_ptr<browser::BrowserProcess> process_ GUARDED_BY(mu_);
};

// Waits for one of the held signals, ends the private browser, then lets
// the signal end the process as it would have.
void WatchInterrupts(std::shared_ptr<PrivateBrowser> browser) {
  const sigset_t set = Interrupts();
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return;
  browser->Interrupt();
  signal(sig, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

// Prints the one line by which a start-up failure tells the user what went
// wrong: "qel-encoder: <the failing step's error>", and what to set where
// that helps. An interrupted run prints nothing: its failure is the
// interrupt's doing.
void SayStartUpFailed(const PrivateBrowser& browser, const base::Error& err,
                      std::string_view hint = "") {
  if (browser.Interrupted()) return;
  std::string line = "qel-encoder: " + err.message();
  if (!hint.empty()) line.append("; ").append(hint);
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

// What to set when the private browser did not start, by the launcher's
// account of why.
std::string_view LaunchHint(browser::LaunchFailure failure) {
  if (failure == browser::LaunchFailure::kTempDir) {
    return "TMPDIR must name a writable directory (the browser's profile goes there)";
  }
  return "set VIREON_PATH to the browser's executable";
}

// Once the output has failed, nothing more of the input is wanted: standard
// input is closed at once, so that its producer sees a broken pipe, as a
// filter's producer expects. Watches until `done`.
void CloseInputOnceOutputFails(const std::shared_ptr<OutputState>& state,
                               const std::shared_ptr<base::Signal>& done) {
  base::StartTask([state, done] {
    if (base::WaitAny({&state->write_failed(), done.get()}) == 0) {
      (void)CloseInput(STDIN_FILENO);
    }
  });
}

// The recording in segments over several hidden tabs, joined by the
// re-muxer on standard output at `rate`: `start(records, sink)` starts the
// run (a ParallelRecording or a SpreadRecording). Gives whether it is
// complete.
template <typename StartRun>
bool RecordInParallel(base::Channel<std::string>& images, const InputTally& input,
                      recording::webm::FrameRate rate, bool live, Progress& progress,
                      const PrivateBrowser& owner, const std::shared_ptr<OutputState>& output_state,
                      StartRun start) {
  const OutputForm form = ChooseOutputForm(STDOUT_FILENO, {rate, live});
  const std::shared_ptr<ProgressCounters> counters = progress.shared_counters();
  auto sink = RemuxerSink::Create(
      STDOUT_FILENO,
      form == OutputForm::kSeekable ? recording::webm::Output::kSeekable
                                    : recording::webm::Output::kLive,
      rate, std::shared_ptr<std::atomic<int64_t>>(counters, &counters->bytes_out), output_state);
  if (!sink.ok()) {
    SayStartUpFailed(owner, sink.error().Wrap("standard output"));
    return false;
  }
  auto records = base::MakeChannel<recording::FrameRecord>(kFrameRecordQueueCapacity);
  auto run = start(records, std::shared_ptr<SegmentSink>(*sink));
  progress.Start();
  // A failed write stops every tab (the run's first failure does), and the
  // input is closed at once.
  auto loop_done = std::make_shared<base::Signal>();
  base::ScopeExit end_watch([&] { loop_done->Close(); });
  CloseInputOnceOutputFails(output_state, loop_done);
  FrameLoopTally tally;
  RunFrameLoop(images, input, *records, run.Ended(), tally, &counters->frames_read,
               &output_state->write_failed());
  records->Close();
  run.Ended().Wait();  // every tab's end is bounded
  const base::Error finished = (*sink)->Finish();
  progress.Stop();
  if (!owner.Interrupted()) {
    const std::string summary =
        SkipSummary(input, tally, run.page_skips()) + WriteFailureLine(*output_state);
    std::fputs(summary.c_str(), stderr);
  }
  return run.Complete() && finished.ok() && !NoFrameFromInput(input, tally, run.page_skips());
}

// The page's video encoder's settings from the command line: with a frame
// rate the page may encode on the video's own clock, with the browser's
// video encoder (recording::ChoosePageEncoder says where it does). None
// without a frame rate.
std::optional<recording::EncoderOptions> EncoderOptionsFor(const Options& options) {
  if (!options.frame_rate) return std::nullopt;
  static_assert(kSmallestQuality == recording::kMaxQuantizer);
  recording::EncoderOptions encoder;
  encoder.frame_rate = *options.frame_rate;
  encoder.codec = options.codec;
  encoder.bits_per_second = options.bitrate;
  encoder.key_frame_interval = options.keyframe_interval;
  encoder.quantizer = options.quality;
  return encoder;
}

// The recordings' options from the command line; the frames the pages
// have finished with raise the progress's count.
recording::RecordingOptions RecordingOptionsFor(const Options& options,
                                                const std::shared_ptr<ProgressCounters>& counters) {
  recording::RecordingOptions recording_options;
  recording_options.recorder.bits_per_second = options.bitrate;
  recording_options.recorder.key_frame_interval = options.keyframe_interval;
  recording_options.frames_done =
      std::shared_ptr<std::atomic<int64_t>>(counters, &counters->frames_written);
  recording_options.codec = options.codec;
  recording_options.encoder = EncoderOptionsFor(options);
  return recording_options;
}

// An attached browser's page has no origin of ours, and so no encoder with
// a quantizer to set.
void SayNoConstantQuality() {
  base::log::Warningf(
      "constant quality needs the program's own browser: the attached browser records at its "
      "media recorder's own rate");
}

ProgressStyle ProgressStyleFor(const Options& options) {
  return ChooseProgressStyle(options.progress, ::isatty(STDERR_FILENO) == 1);
}

// --jobs other than 1 on one browser: segments over several tabs; with
// auto, as many as the cores hold at the first image's size.
ParallelOptions TabsOptionsFor(const Options& options,
                               const recording::RecordingOptions& recording_options) {
  ParallelOptions parallel;
  parallel.jobs = options.jobs;
  if (options.jobs == kJobsAuto) {
    parallel.auto_jobs = true;
    parallel.cores = std::max<int64_t>(std::thread::hardware_concurrency(), 1);
    // Said where the progress is shown, on a line of its own (over the
    // terminal's progress line, which the next report draws again).
    const ProgressStyle style = ProgressStyleFor(options);
    if (style != ProgressStyle::kOff) {
      parallel.on_jobs = [style, cores = parallel.cores](int64_t n, uint64_t width,
                                                         uint64_t height) {
        const std::string line = base::Format(
            "%sqel-encoder: --jobs=auto: %d tabs (%d cores, %dx%d)\n",
            style == ProgressStyle::kInPlace ? "\r\x1b[K" : "", n, cores, width, height);
        std::fputs(line.c_str(), stderr);
      };
    }
  }
  parallel.segment_frames = SegmentFrames(options.segment_frames, options.keyframe_interval);
  parallel.recording = recording_options;
  return parallel;
}

// The browsers of QEL_BROWSER_WS_URL when it lists several (none when it
// names one or is not set). A list with a fault is an error, and so is
// one without --frame-rate.
base::Result<std::vector<std::string>> SeveralBrowsers(const char* env_url,
                                                       const Options& options) {
  if (!env_url || !NamesSeveralBrowsers(env_url)) return std::vector<std::string>();
  base::Result<std::vector<std::string>> list = ParseEndpointList(env_url);
  if (!list.ok()) return list.error();
  if (!options.frame_rate) {
    return base::Error(
        "several browsers in QEL_BROWSER_WS_URL need --frame-rate: capture-clock time stamps "
        "cannot be joined");
  }
  return list;
}

// A reader that goes away, or a file-size limit (ulimit -f), must surface
// as a failed write (EPIPE, EFBIG), not kill us.
void IgnoreFailedWriteSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// One run of the filter: its parts, in the order they start, and its steps.
// A step that gives false has said why the run cannot go on. The
// destructor is the run's end.
class Run {
 public:
  // Starts the interrupt watcher.
  explicit Run(const Options& options);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The input is read from the start, while the browser starts: the first
  // image is then at hand once the tab is ready for it.
  void StartInput();

  // The program's own browser, driven over its pipes, once it answers.
  bool LaunchOwnBrowser();
  // One attached browser, over its WebSocket endpoint.
  bool AttachBrowser(const char* url);
  // Several attached browsers (QEL_BROWSER_WS_URL's `endpoints`): one that
  // cannot be reached is left out, with a WARNING; with none reached the
  // run fails.
  bool ReachBrowsers(const std::vector<std::string>& endpoints);

  // The progress (shown once the recording starts) and the recordings'
  // options from the command line.
  void PrepareRecording(bool attached);
  // The loopback server from which the program's own browser fetches the
  // images; its tabs open at the server's page.
  bool StartFrameServer();

  // The recording, each of them giving whether it is complete: in one tab;
  // in segments over several tabs of the one browser; over several
  // browsers, --jobs tabs on each, segments to whichever tab is free.
  bool RecordInOneTab();
  bool RecordInTabs();
  bool RecordOnSeveralBrowsers();

 private:
  // What the run's end says on standard error after one tab's recording.
  void SaySummary(const recording::Recording& rec, const FrameLoopTally& tally);

  const Options& options_;
  // Shared with the interrupt watcher.
  const std::shared_ptr<PrivateBrowser> private_browser_ = std::make_shared<PrivateBrowser>();
  // The context of the whole run.
  const base::Context& ctx_ = private_browser_->run();
  const std::shared_ptr<InputTally> input_ = std::make_shared<InputTally>();
  // Once a write has failed, the splitter reads no more.
  const std::shared_ptr<OutputState> output_state_ = std::make_shared<OutputState>();
  base::Chan<std::string> images_;
  // Once a browser was launched, or one is attached, the run's end cancels
  // the run's context.
  bool linked_ = false;
  std::vector<SpreadBrowser> browsers_;  // the links, one for each browser reached
  std::optional<Progress> progress_;
  recording::RecordingOptions recording_options_;  // with the frame server, if any
  // The one tab's recording's own context: once a write to standard output
  // has failed, the frames queued for the page are not worth encoding, and
  // cancelling it stops the feed at once (the page is still stopped and its
  // tab closed).
  std::optional<base::Context> feed_;
};

Run::Run(const Options& options) : options_(options) {
  base::StartTask([private_browser = private_browser_] { WatchInterrupts(private_browser); });
}

// The run's end undoes its start in reverse, for the parts that started,
// and here only:
//   1. the one tab's feed is cancelled: its page stops, its tab closes;
//   2. the frame server stops, once no page fetches from it;
//   3. log lines stop making room for the progress line, and the progress
//      ends;
//   4. the links to the browsers close;
//   5. the run's context is cancelled;
//   6. last, the private browser is killed, reaped and its profile removed,
//      once nothing of the run talks to it.
// Once interrupted, the run fails, but the process must end by the signal
// (which the watcher raises once the browser is gone), not by our status.
Run::~Run() {
  if (feed_) feed_->Cancel();
  if (recording_options_.server) recording_options_.server->Stop();
  if (progress_) {
    base::log::StderrSink()->SetShare(nullptr);
    progress_.reset();
  }
  for (const SpreadBrowser& b : browsers_) (void)b.browser->Close();
  if (linked_) {
    ctx_.Cancel();
    private_browser_->End();
  }
  if (private_browser_->Interrupted()) {
    for (;;) pause();
  }
}

void Run::StartInput() {
  images_ = SplitPNGFrames(
      std::make_unique<FdReader>(STDIN_FILENO), input_,
      std::shared_ptr<const base::Waitable>(output_state_, &output_state_->write_failed()));
}

bool Run::LaunchOwnBrowser() {
  browser::LaunchFailure failure = browser::LaunchFailure::kNone;
  auto launched = private_browser_->Launch(&failure);
  if (!launched.ok()) {
    SayStartUpFailed(*private_browser_, launched.error(), LaunchHint(failure));
    return false;
  }
  linked_ = true;
  auto conn = browser::Browser::OverPipe(ctx_, launched->from_browser.Release(),
                                         launched->to_browser.Release());
  if (!conn.ok()) {
    SayStartUpFailed(*private_browser_, conn.error());
    return false;
  }
  browsers_.push_back({"", *conn});
  const base::Context ready_ctx = base::Context::WithTimeout(ctx_, kBrowserStartTimeout);
  base::Error err = (*conn)->AwaitReady(ready_ctx);
  ready_ctx.Cancel();
  if (!err) return true;
  if (std::optional<std::string> exit = private_browser_->DescribeExit(kExitReapWait)) {
    err = base::Error(*exit);
  } else if (!ctx_.Err() && ready_ctx.Err()) {
    err = base::Error("timeout waiting for private Vireon to start");
  }
  SayStartUpFailed(*private_browser_, err, LaunchHint(browser::LaunchFailure::kBrowser));
  return false;
}

bool Run::AttachBrowser(const char* url) {
  linked_ = true;
  auto conn = browser::Browser::Connect(ctx_, url);
  if (!conn.ok()) {
    SayStartUpFailed(*private_browser_, conn.error(),
                     "QEL_BROWSER_WS_URL must name a running browser's debugging endpoint");
    return false;
  }
  browsers_.push_back({url, *conn});
  return true;
}

bool Run::ReachBrowsers(const std::vector<std::string>& endpoints) {
  for (const std::string& url : endpoints) {
    const base::Context connect_ctx = base::Context::WithTimeout(ctx_, kConnectTimeout);
    auto conn = browser::Browser::Connect(connect_ctx, url);
    connect_ctx.Cancel();
    if (!conn.ok()) {
      if (!ctx_.Err()) base::log::Warningf("browser %s not reached: %v", url, conn.error());
      continue;
    }
    browsers_.push_back({url, *conn});
  }
  if (browsers_.empty()) {
    SayStartUpFailed(*private_browser_, base::Error("no browser of QEL_BROWSER_WS_URL was reached"),
                     "QEL_BROWSER_WS_URL must name running browsers' debugging endpoints");
    return false;
  }
  return true;
}

void Run::PrepareRecording(bool attached) {
  progress_.emplace(ProgressStyleFor(options_), StderrWriter());
  if (options_.frame_rate) {
    progress_->SetFrameRate(options_.frame_rate->num, options_.frame_rate->den);
  }
  // A log line makes room on a terminal's progress line.
  base::log::StderrSink()->SetShare(progress_->LogShare());
  recording_options_ = RecordingOptionsFor(options_, progress_->shared_counters());
  if (attached && options_.quality) SayNoConstantQuality();
}

bool Run::StartFrameServer() {
  auto server = recording::handover::FrameServer::Start();
  if (!server.ok()) {
    SayStartUpFailed(*private_browser_, server.error());
    return false;
  }
  recording_options_.server = std::move(*server);
  return true;
}

bool Run::RecordInOneTab() {
  auto records = base::MakeChannel<recording::FrameRecord>(kFrameRecordQueueCapacity);
  const base::Context& feed = feed_.emplace(base::Context::WithCancel(ctx_));
  auto rec =
      recording::Recording::Start(feed, browsers_.front().browser, records, recording_options_);
  if (!rec.ok()) {
    SayStartUpFailed(*private_browser_, rec.error());
    return false;
  }
  const std::shared_ptr<ProgressCounters> counters = progress_->shared_counters();
  progress_->Start();

  auto writer_done = std::make_shared<base::Signal>();
  OutputOptions output;
  output.live = options_.live;
  output.frame_rate = options_.frame_rate;
  base::StartTask([chunks = rec->chunks(), writer_done, output_state = output_state_,
                   private_browser = private_browser_, counters, output] {
    RunWriter(*chunks, STDOUT_FILENO, output, private_browser->run(), *output_state, *writer_done,
              &counters->bytes_out, &counters->video_ns);
  });
  base::StartTask([output_state = output_state_, writer_done, feed] {
    if (base::WaitAny({&output_state->write_failed(), writer_done.get()}) == 0) feed.Cancel();
  });
  CloseInputOnceOutputFails(output_state_, writer_done);

  FrameLoopTally tally;
  RunFrameLoop(*images_, *input_, *records, rec->Ended(), tally, &counters->frames_read,
               &output_state_->write_failed());
  records->Close();
  writer_done->Wait();

  // The writer is done once the chunk pump has ended; let the recorder task
  // finish closing the hidden tab before the browser connection goes.
  const bool recorder_ended = rec->WaitFor(recording::kEndTimeout);
  // Cleared (or its last line written) before the run's end says anything.
  progress_->Stop();
  if (!private_browser_->Interrupted()) SaySummary(*rec, tally);
  const bool complete = recorder_ended && rec->Complete() && output_state_->complete();
  // Input that gave no frame at all is a failure too: its maker would
  // otherwise take the empty output for a video.
  return complete && !NoFrameFromInput(*input_, tally, rec->page_skips());
}

void Run::SaySummary(const recording::Recording& rec, const FrameLoopTally& tally) {
  const std::string summary =
      SkipSummary(*input_, tally, rec.page_skips()) + WriteFailureLine(*output_state_);
  std::fputs(summary.c_str(), stderr);
  const uint64_t frames = tally.images - tally.skipped - rec.page_skips().count;
  const std::string over =
      BitRateWarning({options_.bitrate, options_.frame_rate, rec.encoded_size(),
                      static_cast<uint64_t>(progress_->counters().bytes_out), frames});
  if (!over.empty()) base::log::Warningf("%s", over);
}

bool Run::RecordInTabs() {
  const ParallelOptions parallel = TabsOptionsFor(options_, recording_options_);
  auto start = [&](const base::Chan<recording::FrameRecord>& records,
                   std::shared_ptr<SegmentSink> sink) {
    return ParallelRecording::Start(ctx_, browsers_.front().browser, records, parallel,
                                    std::move(sink));
  };
  return RecordInParallel(*images_, *input_, *options_.frame_rate, options_.live, *progress_,
                          *private_browser_, output_state_, start);
}

bool Run::RecordOnSeveralBrowsers() {
  SpreadOptions spread;
  spread.recording = recording_options_;
  spread.tabs_per_browser = options_.jobs == kJobsAuto ? kAutoTabsPerBrowser : options_.jobs;
  if (options_.jobs == kJobsAuto && ProgressStyleFor(options_) != ProgressStyle::kOff) {
    std::fputs(base::Format("qel-encoder: --jobs=auto: %d tabs on each of %d browsers\n",
                            spread.tabs_per_browser, browsers_.size())
                   .c_str(),
               stderr);
  }
  spread.segment_frames = SegmentFrames(options_.segment_frames, options_.keyframe_interval);
  auto start = [&](const base::Chan<recording::FrameRecord>& records,
                   std::shared_ptr<SegmentSink> sink) {
    return SpreadRecording::Start(ctx_, browsers_, records, spread, std::move(sink));
  };
  return RecordInParallel(*images_, *input_, *options_.frame_rate, options_.live, *progress_,
                          *private_browser_, output_state_, start);
}

}  // namespace

void HoldInterrupts() {
  const sigset_t set = Interrupts();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunEntryPoint(const Options& options) {
  IgnoreFailedWriteSignals();
  // Several browsers are checked before anything starts: a list with a
  // fault reaches none of them.
  const char* env_url = std::getenv("QEL_BROWSER_WS_URL");
  base::Result<std::vector<std::string>> several = SeveralBrowsers(env_url, options);
  if (!several.ok()) {
    std::fputs(("qel-encoder: " + several.error().message() + "\n").c_str(), stderr);
    return 2;
  }

  Run run(options);
  run.StartInput();
  if (!several->empty()) {
    if (!run.ReachBrowsers(*several)) return 1;
    run.PrepareRecording(/*attached=*/true);
    return run.RecordOnSeveralBrowsers() ? 0 : 1;
  }
  const bool attached = env_url && *env_url;
  if (!(attached ? run.AttachBrowser(env_url) : run.LaunchOwnBrowser())) return 1;
  run.PrepareRecording(attached);
  // An attached browser may run elsewhere, and gets the images as data URLs.
  if (!attached && !run.StartFrameServer()) return 1;
  // --jobs other than 1 needs --frame-rate.
  if (options.jobs != 1 && options.frame_rate) return run.RecordInTabs() ? 0 : 1;
  return run.RecordInOneTab() ? 0 : 1;
}

}  // namespace pipeline
