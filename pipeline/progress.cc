/*
 * Shows on a terminal or in a log how far a run has got, and sums it up at the end. Start launches
 * a task that wakes at the in-place interval and calls Tick; Tick reads the shared counters and
 * hands one line of text to the writer once the style's own interval has passed. Stop ends that
 * task, waits for it, then writes the last line. One mutex covers the ticks, the final line and
 * the log writes that pass through LogShare, so their output never mixes. The state is shared by
 * pointer with the task and the LogShare function, so it outlives this object if they do.
 */
#include "pipeline/progress.h"

#include <cstdio>
#include <optional>

#include "base/core/channel.h"
#include "base/core/mutex.h"
#include "base/core/task.h"

namespace pipeline {

namespace {

// Moves to the line's start and, after the text, clears what a longer
// earlier text left to its right.
constexpr std::string_view kLineStart = "\r";
constexpr std::string_view kClearToEnd = "\x1b[K";

// Decimal units, not powers of 1024: 999 gives "999 B", 1500 gives "1.5 kB".
std::string Bytes(int64_t n) {
  char buf[32];
  if (n < 1000) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else if (n < 1'000'000) {
    std::snprintf(buf, sizeof buf, "%.1f kB", n / 1e3);
  } else if (n < 1'000'000'000) {
    std::snprintf(buf, sizeof buf, "%.1f MB", n / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", n / 1e9);
  }
  return buf;
}

}  // namespace

ProgressStyle ChooseProgressStyle(ProgressMode mode, bool stderr_terminal) {
  switch (mode) {
    case ProgressMode::kOff:
      return ProgressStyle::kOff;
    case ProgressMode::kOn:
      return stderr_terminal ? ProgressStyle::kInPlace : ProgressStyle::kLines;
    // Auto shows progress only on a terminal, so redirected stderr gets none; kOn there falls back
    // to whole lines.
    case ProgressMode::kAuto:
      break;
  }
  return stderr_terminal ? ProgressStyle::kInPlace : ProgressStyle::kOff;
}

std::string ProgressText(int64_t frames_read, int64_t frames_written, int64_t bytes_out,
                         std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Averaged over the whole run, not since the last report: 50 frames in 2 s give 25.0. No elapsed
  // time gives 0 rather than a division by zero.
  const double rate = seconds > 0 ? frames_written / seconds : 0;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: %lld frames read, %lld written, %.1f frames/s, %s out",
                std::string(kProgramName).c_str(), static_cast<long long>(frames_read),
                static_cast<long long>(frames_written), rate, Bytes(bytes_out).c_str());
  return buf;
}

std::string SummaryText(int64_t frames_written, int64_t video_ns, int64_t bytes_out,
                        std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? frames_written / seconds : 0;
  char duration[64] = "";
  // A negative video_ns leaves the duration out; 2'000'000'000 adds ", 2.000 s of video".
  if (video_ns >= 0) std::snprintf(duration, sizeof duration, ", %.3f s of video", video_ns / 1e9);
  char buf[200];
  std::snprintf(buf, sizeof buf, "%s: %lld frames%s, %s, %.1f frames/s",
                std::string(kProgramName).c_str(), static_cast<long long>(frames_written), duration,
                Bytes(bytes_out).c_str(), rate);
  return buf;
}

struct Progress::State {
  State(ProgressStyle s, Writer w, Now n, std::shared_ptr<ProgressCounters> c)
      : style(s), write(std::move(w)), now(std::move(n)), counters(std::move(c)) {}

  std::chrono::nanoseconds Interval() const {
    return style == ProgressStyle::kLines ? std::chrono::nanoseconds(kLinesInterval)
                                          : std::chrono::nanoseconds(kInPlaceInterval);
  }

  std::string Text(base::Clock::time_point t) const REQUIRES(mu) {
    return ProgressText(counters->frames_read.load(), counters->frames_written.load(),
                        counters->bytes_out.load(), t - start);
  }

  // A frame rate, once set, decides the length: 50 frames at 25/1 are 50 * 1 * 1e9 / 25 =
  // 2'000'000'000 ns. With a numerator of 0 the counters' own video time is used. The product is
  // taken in floating point, as it could overflow 64 bits.
  int64_t VideoNs() const REQUIRES(mu) {
    const int64_t frames = counters->frames_written.load();
    if (rate_num > 0) {
      return static_cast<int64_t>(static_cast<long double>(frames) * rate_den * 1e9L / rate_num);
    }
    return counters->video_ns.load();
  }

  void Report(const std::string& text) REQUIRES(mu) {
    if (style == ProgressStyle::kInPlace) {
      write(std::string(kLineStart) + text + std::string(kClearToEnd));
    } else {
      write(text + "\n");
    }
    shown = true;
  }

  void Tick() {
    base::MutexLock lock(mu);
    if (style == ProgressStyle::kOff || !started || stopped) return;
    const base::Clock::time_point t = now();
    if (t - last < Interval()) return;
    // Counted from now, not from when the report was due, so a late wake-up isn't followed by a
    // burst of reports.
    last = t;
    Report(Text(t));
  }

  const ProgressStyle style;
  const Writer write;
  const Now now;
  const std::shared_ptr<ProgressCounters> counters;

  base::Mutex mu;  // Tick against Stop; the writer is called under it
  bool started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  bool shown GUARDED_BY(mu) = false;  // something is on the line
  uint64_t rate_num GUARDED_BY(mu) = 0, rate_den GUARDED_BY(mu) = 1;
  base::Clock::time_point start GUARDED_BY(mu), last GUARDED_BY(mu);

  base::Signal stop;    // asks the ticking task to end
  base::Signal ticked;  // closed as the ticking task ends
};

Progress::Progress(ProgressStyle style, Writer write, Now now)
    : counters_(std::make_shared<ProgressCounters>()),
      state_(std::make_shared<State>(style, std::move(write), std::move(now), counters_)) {}

Progress::~Progress() { Stop(); }

void Progress::Start() {
  {
    base::MutexLock lock(state_->mu);
    if (state_->started) return;
    state_->started = true;
    // With last set to the start, the first report comes a full interval later.
    state_->start = state_->last = state_->now();
  }
  if (state_->style == ProgressStyle::kOff) {
    // No task runs in this style, so the signal is closed here; otherwise Stop would wait forever.
    state_->ticked.Close();
    return;
  }
  base::StartTask([state = state_] {
    // The task wakes at the shorter interval either way; Tick keeps to the
    // style's own by the clock.
    while (!state->stop.WaitFor(kInPlaceInterval)) state->Tick();
    state->ticked.Close();
  });
}

void Progress::Stop() {
  {
    base::MutexLock lock(state_->mu);
    if (!state_->started || state_->stopped) return;
  }
  state_->stop.Close();
  // Waits without the lock: the task's Tick takes it, and holding it here would deadlock.
  state_->ticked.Wait();
  base::MutexLock lock(state_->mu);
  state_->stopped = true;
  // The summary stays once there was something to show.
  if (state_->style == ProgressStyle::kInPlace &&
      (state_->shown || state_->counters->frames_written.load() > 0)) {
    const base::Clock::time_point t = state_->now();
    state_->write(std::string(kLineStart) +
                  SummaryText(state_->counters->frames_written.load(), state_->VideoNs(),
                              state_->counters->bytes_out.load(), t - state_->start) +
                  std::string(kClearToEnd) + "\n");
  } else if (state_->style == ProgressStyle::kLines) {
    state_->Report(state_->Text(state_->now()));
  }
}

void Progress::Tick() { state_->Tick(); }

void Progress::SetFrameRate(uint64_t num, uint64_t den) {
  base::MutexLock lock(state_->mu);
  state_->rate_num = num;
  // A zero denominator counts as 1, so the rate's numerator alone then decides.
  state_->rate_den = den == 0 ? 1 : den;
}

// Clears the progress line, lets the caller write its log text, then draws the line again, all
// under the lock so no tick comes between. The text must end with a newline, or the redrawn line
// overwrites it. The callback must not call back into this object, whose methods take the same
// lock.
std::function<void(const std::function<void()>& write)> Progress::LogShare() const {
  return [state = state_](const std::function<void()>& write) {
    base::MutexLock lock(state->mu);
    const bool on_show = state->style == ProgressStyle::kInPlace && state->shown && !state->stopped;
    if (on_show) state->write(std::string(kLineStart) + std::string(kClearToEnd));
    write();
    if (on_show) state->Report(state->Text(state->now()));
  };
}

Progress::Writer StderrWriter() {
  return [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    // In-place text has no newline, so it is flushed explicitly to appear at once.
    std::fflush(stderr);
  };
}

}  // namespace pipeline
