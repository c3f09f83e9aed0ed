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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/format.h"
#include "base/core/scope_exit.h"
#include "base/core/task.h"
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
  base::Result<browser::LaunchedBrowser> Launch(browser::LaunchFailure* failure) {
    std::lock_guard lock(mu_);
    auto launched = browser::LaunchPrivateBrowser(run_, {}, failure);
    if (!launched.ok()) return launched.error();
    process_ = std::move(launched->process);
    return std::move(*launched);
  }

  // How the browser ended, when it has ("private Vireon exited with status
  // 1 at start: ..."); waits `wait` at most for it to be reaped, since it
  // closes its pipe a moment before it exits.
  std::optional<std::string> DescribeExit(std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    if (!process_) return std::nullopt;
    return process_->DescribeExit("at start", wait);
  }

  // The end of the run.
  void End() {
    std::lock_guard lock(mu_);
    if (!process_) return;
    (void)process_->Kill();
    (void)process_->Cleanup();
    process_.reset();
  }

  // An interrupt, at any point of the run.
  void Interrupt() {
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
  std::mutex mu_;
  std::unique_ptr<browser::BrowserProcess> process_;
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

// The recordings' options from the command line; the frames the pages
// have finished with raise the progress's count.
recording::RecordingOptions RecordingOptionsFor(const Options& options,
                                                const std::shared_ptr<ProgressCounters>& counters) {
  recording::RecordingOptions recording_options;
  recording_options.recorder.bits_per_second = options.bitrate;
  recording_options.recorder.key_frame_interval = options.keyframe_interval;
  recording_options.frames_done =
      std::shared_ptr<std::atomic<int64_t>>(counters, &counters->frames_written);
  // With a frame rate the page encodes on the video's own clock, with the
  // browser's video encoder, which only the frame server's page has (and
  // not for a transparent first image, whose alpha the media recorder keeps).
  static_assert(kSmallestQuality == recording::kMaxQuantizer);
  recording_options.codec = options.codec;
  if (options.frame_rate) {
    recording::EncoderOptions encoder;
    encoder.frame_rate = *options.frame_rate;
    encoder.codec = options.codec;
    encoder.bits_per_second = options.bitrate;
    encoder.key_frame_interval = options.keyframe_interval;
    encoder.quantizer = options.quality;
    recording_options.encoder = encoder;
  }
  return recording_options;
}

// An attached browser's page has no origin of ours, and so no encoder with
// a quantizer to set.
void SayNoConstantQuality() {
  base::log::Warningf(
      "constant quality needs the program's own browser: the attached browser records at its "
      "media recorder's own rate");
}

// How long an attached browser of several may take to open its link.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// The run over several attached browsers (QEL_BROWSER_WS_URL's
// `endpoints`): --jobs tabs on each, segments to whichever is free, the
// frames as data URLs. A browser that cannot be reached at the start is
// left out, with a WARNING; with none reached the run fails.
int RecordOnSeveralBrowsers(const Options& options, const std::vector<std::string>& endpoints,
                            base::Channel<std::string>& images, const InputTally& input,
                            const PrivateBrowser& owner,
                            const std::shared_ptr<OutputState>& output_state) {
  const base::Context& ctx = owner.run();
  std::vector<SpreadBrowser> browsers;
  base::ScopeExit close_connections([&] {
    for (const SpreadBrowser& b : browsers) (void)b.browser->Close();
  });
  for (const std::string& url : endpoints) {
    const base::Context connect_ctx = base::Context::WithTimeout(ctx, kConnectTimeout);
    auto conn = browser::Browser::Connect(connect_ctx, url);
    connect_ctx.Cancel();
    if (!conn.ok()) {
      if (!ctx.Err()) base::log::Warningf("browser %s not reached: %v", url, conn.error());
      continue;
    }
    browsers.push_back({url, *conn});
  }
  if (browsers.empty()) {
    SayStartUpFailed(owner, base::Error("no browser of QEL_BROWSER_WS_URL was reached"),
                     "QEL_BROWSER_WS_URL must name running browsers' debugging endpoints");
    return 1;
  }

  Progress progress(ChooseProgressStyle(options.progress, ::isatty(STDERR_FILENO) == 1),
                    StderrWriter());
  progress.SetFrameRate(options.frame_rate->num, options.frame_rate->den);
  // A log line makes room on a terminal's progress line.
  base::log::StderrSink()->SetShare(progress.LogShare());
  base::ScopeExit unshare([] { base::log::StderrSink()->SetShare(nullptr); });
  SpreadOptions spread;
  spread.recording = RecordingOptionsFor(options, progress.shared_counters());
  if (options.quality) SayNoConstantQuality();
  spread.tabs_per_browser = options.jobs == kJobsAuto ? kAutoTabsPerBrowser : options.jobs;
  if (options.jobs == kJobsAuto &&
      ChooseProgressStyle(options.progress, ::isatty(STDERR_FILENO) == 1) != ProgressStyle::kOff) {
    std::fputs(base::Format("qel-encoder: --jobs=auto: %d tabs on each of %d browsers\n",
                            spread.tabs_per_browser, browsers.size())
                   .c_str(),
               stderr);
  }
  spread.segment_frames = SegmentFrames(options.segment_frames, options.keyframe_interval);
  auto start = [&](const base::Chan<recording::FrameRecord>& records,
                   std::shared_ptr<SegmentSink> sink) {
    return SpreadRecording::Start(ctx, browsers, records, spread, std::move(sink));
  };
  return RecordInParallel(images, input, *options.frame_rate, options.live, progress, owner,
                          output_state, start)
             ? 0
             : 1;
}

}  // namespace

void HoldInterrupts() {
  const sigset_t set = Interrupts();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunEntryPoint(const Options& options) {
  // A reader that goes away, or a file-size limit (ulimit -f), must surface
  // as a failed write (EPIPE, EFBIG), not kill us.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  // Several browsers are checked before anything starts: a list with a
  // fault reaches none of them.
  const char* env_url = std::getenv("QEL_BROWSER_WS_URL");
  std::vector<std::string> endpoints;
  if (env_url && NamesSeveralBrowsers(env_url)) {
    base::Result<std::vector<std::string>> list = ParseEndpointList(env_url);
    if (!list.ok()) {
      std::fputs(("qel-encoder: " + list.error().message() + "\n").c_str(), stderr);
      return 2;
    }
    if (!options.frame_rate) {
      std::fputs(
          "qel-encoder: several browsers in QEL_BROWSER_WS_URL need --frame-rate: capture-clock "
          "time stamps cannot be joined\n",
          stderr);
      return 2;
    }
    endpoints = std::move(*list);
  }

  auto private_browser = std::make_shared<PrivateBrowser>();
  // Once interrupted, the run fails, but the process must end by the signal
  // (which the watcher raises once the browser is gone), not by our status.
  base::ScopeExit leave_the_end_to_the_signal([&] {
    if (private_browser->Interrupted()) {
      for (;;) pause();
    }
  });
  base::StartTask([private_browser] { WatchInterrupts(private_browser); });

  // The input is read from the start, while the browser starts: the first
  // image is then at hand once the tab is ready for it.
  auto input = std::make_shared<InputTally>();
  // Once a write has failed, the splitter reads no more.
  auto output_state = std::make_shared<OutputState>();
  auto images = SplitPNGFrames(
      std::make_unique<FdReader>(STDIN_FILENO), input,
      std::shared_ptr<const base::Waitable>(output_state, &output_state->write_failed()));

  if (!endpoints.empty()) {
    return RecordOnSeveralBrowsers(options, endpoints, *images, *input, *private_browser,
                                   output_state);
  }
  const bool attached = env_url && *env_url;
  browser::LaunchedBrowser launched;
  if (!attached) {
    browser::LaunchFailure failure = browser::LaunchFailure::kNone;
    auto started = private_browser->Launch(&failure);
    if (!started.ok()) {
      SayStartUpFailed(*private_browser, started.error(), LaunchHint(failure));
      return 1;
    }
    launched = std::move(*started);
  }
  // The run's end undoes its start in reverse: the connection is closed, the
  // context cancelled, and last the private browser is killed, reaped and its
  // profile removed.
  base::ScopeExit kill_browser([&] { private_browser->End(); });

  const base::Context& ctx = private_browser->run();
  base::ScopeExit cancel_context([&] { ctx.Cancel(); });

  // The program's own browser is driven over its pipes, an attached one
  // over its WebSocket endpoint.
  auto browser_conn = attached ? browser::Browser::Connect(ctx, env_url)
                               : browser::Browser::OverPipe(ctx, launched.from_browser.Release(),
                                                            launched.to_browser.Release());
  if (!browser_conn.ok()) {
    SayStartUpFailed(
        *private_browser, browser_conn.error(),
        attached ? "QEL_BROWSER_WS_URL must name a running browser's debugging endpoint" : "");
    return 1;
  }
  base::ScopeExit close_connection([&] { (void)(*browser_conn)->Close(); });
  if (!attached) {
    const base::Context ready_ctx = base::Context::WithTimeout(ctx, kBrowserStartTimeout);
    base::Error err = (*browser_conn)->AwaitReady(ready_ctx);
    ready_ctx.Cancel();
    if (err) {
      if (std::optional<std::string> exit = private_browser->DescribeExit(kExitReapWait)) {
        err = base::Error(*exit);
      } else if (!ctx.Err() && ready_ctx.Err()) {
        err = base::Error("timeout waiting for private Vireon to start");
      }
      SayStartUpFailed(*private_browser, err, LaunchHint(browser::LaunchFailure::kBrowser));
      return 1;
    }
  }

  Progress progress(ChooseProgressStyle(options.progress, ::isatty(STDERR_FILENO) == 1),
                    StderrWriter());
  const std::shared_ptr<ProgressCounters> counters = progress.shared_counters();
  if (options.frame_rate) progress.SetFrameRate(options.frame_rate->num, options.frame_rate->den);
  // A log line makes room on a terminal's progress line.
  base::log::StderrSink()->SetShare(progress.LogShare());
  base::ScopeExit unshare([] { base::log::StderrSink()->SetShare(nullptr); });
  recording::RecordingOptions recording_options = RecordingOptionsFor(options, counters);
  if (attached && options.quality) SayNoConstantQuality();
  // The program's own browser fetches the images from a loopback server of
  // this run, and its tabs open at the server's page; an attached browser
  // may run elsewhere and gets data URLs. The server stops before the
  // browser is closed.
  if (!attached) {
    auto server = recording::handover::FrameServer::Start();
    if (!server.ok()) {
      SayStartUpFailed(*private_browser, server.error());
      return 1;
    }
    recording_options.server = std::move(*server);
  }
  base::ScopeExit stop_server([&] {
    if (recording_options.server) recording_options.server->Stop();
  });

  // --jobs other than 1 (which needs --frame-rate): segments over several
  // tabs; with auto, as many as the cores hold at the first image's size.
  const int64_t jobs = options.jobs;
  if (jobs != 1 && options.frame_rate) {
    ParallelOptions parallel;
    parallel.jobs = jobs;
    if (jobs == kJobsAuto) {
      parallel.auto_jobs = true;
      parallel.cores = std::max<int64_t>(std::thread::hardware_concurrency(), 1);
      // Said where the progress is shown, on a line of its own (over the
      // terminal's progress line, which the next report draws again).
      const ProgressStyle style =
          ChooseProgressStyle(options.progress, ::isatty(STDERR_FILENO) == 1);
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
    auto start = [&](const base::Chan<recording::FrameRecord>& records,
                     std::shared_ptr<SegmentSink> sink) {
      return ParallelRecording::Start(ctx, *browser_conn, records, parallel, std::move(sink));
    };
    return RecordInParallel(*images, *input, *options.frame_rate, options.live, progress,
                            *private_browser, output_state, start)
               ? 0
               : 1;
  }
  auto records = base::MakeChannel<recording::FrameRecord>(kFrameRecordQueueCapacity);

  // The recording's own context: once a write to standard output has
  // failed, the frames queued for the page are not worth encoding, and
  // cancelling it stops the feed at once (the page is still stopped and
  // its tab closed).
  const base::Context feed = base::Context::WithCancel(ctx);
  base::ScopeExit release_feed([&] { feed.Cancel(); });
  auto rec = recording::Recording::Start(feed, *browser_conn, records, recording_options);
  if (!rec.ok()) {
    SayStartUpFailed(*private_browser, rec.error());
    return 1;
  }
  progress.Start();

  auto writer_done = std::make_shared<base::Signal>();
  OutputOptions output;
  output.live = options.live;
  output.frame_rate = options.frame_rate;
  base::StartTask(
      [chunks = rec->chunks(), writer_done, output_state, private_browser, counters, output] {
        RunWriter(*chunks, STDOUT_FILENO, output, private_browser->run(), *output_state,
                  *writer_done, &counters->bytes_out, &counters->video_ns);
      });
  base::StartTask([output_state, writer_done, feed] {
    if (base::WaitAny({&output_state->write_failed(), writer_done.get()}) == 0) feed.Cancel();
  });
  CloseInputOnceOutputFails(output_state, writer_done);

  FrameLoopTally tally;
  RunFrameLoop(*images, *input, *records, rec->Ended(), tally, &counters->frames_read,
               &output_state->write_failed());
  records->Close();
  writer_done->Wait();

  // The writer is done once the chunk pump has ended; let the recorder task
  // finish closing the hidden tab before the browser connection goes.
  const bool recorder_ended = rec->WaitFor(recording::kEndTimeout);
  // Cleared (or its last line written) before the run's end says anything.
  progress.Stop();
  if (!private_browser->Interrupted()) {
    const std::string summary =
        SkipSummary(*input, tally, rec->page_skips()) + WriteFailureLine(*output_state);
    std::fputs(summary.c_str(), stderr);
    const uint64_t frames = tally.images - tally.skipped - rec->page_skips().count;
    const std::string over =
        BitRateWarning({options.bitrate, options.frame_rate, rec->encoded_size(),
                        static_cast<uint64_t>(counters->bytes_out), frames});
    if (!over.empty()) base::log::Warningf("%s", over);
  }
  const bool complete = recorder_ended && rec->Complete() && output_state->complete();
  // Input that gave no frame at all is a failure too: its maker would
  // otherwise take the empty output for a video.
  return complete && !NoFrameFromInput(*input, tally, rec->page_skips()) ? 0 : 1;
}

}  // namespace pipeline
