// Progress on standard error: frames read, frames written, frames/s and
// bytes out.
//
// The pipeline bumps the counters as it goes; a ticking task of the meter's
// own reads them and reports. On a terminal the report is one line rewritten
// in place, at most 10 times a second, and cleared at the end; elsewhere
// (with --progress) it is a plain line once a second, and a last one at the
// end. On a terminal the line makes room for each log line (LogShare), and
// at the end it gives way to one summary line that stays: frames, the
// video's duration, its size and frames/s. Progress is not logging, and it
// never goes to standard output.
//
//   Progress progress(ChooseProgressStyle(mode, isatty(2)), StderrWriter());
//   progress.Start();
//   ... progress.counters().frames_read++ ...
//   progress.Stop();
#ifndef QEL_PIPELINE_PROGRESS_H_
#define QEL_PIPELINE_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/waitable.h"
#include "pipeline/options.h"

namespace pipeline {

// Bumped by the pipeline's tasks, read by the meter.
struct ProgressCounters {
  std::atomic<int64_t> frames_read{0};     // images taken from the input
  std::atomic<int64_t> frames_written{0};  // frames in the recording
  std::atomic<int64_t> bytes_out{0};       // bytes written to standard output
  // The video's duration so far from its own time stamps; -1 while unknown
  // (with a frame rate it is frames/R, see Progress::SetFrameRate).
  std::atomic<int64_t> video_ns{-1};
};

enum class ProgressStyle {
  kOff,
  kInPlace,  // one line, rewritten; for a terminal
  kLines,    // plain lines
};

// kAuto shows the line on a terminal only; kOn also shows lines elsewhere;
// kOff never shows anything.
ProgressStyle ChooseProgressStyle(ProgressMode mode, bool stderr_terminal);

// The report's text, without line end: "12 frames read, 10 written,
// 24.8 frames/s, 1.5 MB out".
std::string ProgressText(int64_t frames_read, int64_t frames_written, int64_t bytes_out,
                         std::chrono::nanoseconds elapsed);

// The summary a terminal keeps at the end, without line end: "qel-encoder:
// 300 frames, 10.000 s of video, 1.5 MB, 120.3 frames/s"; the duration is
// left out when `video_ns` is negative (unknown).
std::string SummaryText(int64_t frames_written, int64_t video_ns, int64_t bytes_out,
                        std::chrono::nanoseconds elapsed);

class Progress {
 public:
  using Writer = std::function<void(std::string_view text)>;
  using Now = std::function<base::Clock::time_point()>;

  static constexpr std::chrono::milliseconds kInPlaceInterval{100};
  static constexpr std::chrono::seconds kLinesInterval{1};

  // `write` gets every piece of output, from the ticking task while it
  // runs and from Stop; `now` is the clock (tests pass their own).
  Progress(ProgressStyle style, Writer write, Now now = base::Clock::now);
  // Stops, as Stop does.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Shared with the pipeline's tasks; lives as long as any holder.
  ProgressCounters& counters() { return *counters_; }
  std::shared_ptr<ProgressCounters> shared_counters() const { return counters_; }

  // Frame i of the video is stamped i/(num/den): the video's duration is
  // then frames/R. Before Start.
  void SetFrameRate(uint64_t num, uint64_t den);

  // Starts the clock, and the ticking task unless the style is kOff.
  void Start();
  // Ends the ticking task, then replaces the line with the summary line
  // (kInPlace, once something was shown) or writes the last line (kLines).
  // Idempotent.
  void Stop();

  // For the standard-error log sink's share: runs `write` (a log line)
  // with the progress line cleared before it and drawn again after it,
  // while the line is on show. Lives as long as any holder.
  std::function<void(const std::function<void()>& write)> LogShare() const;

  // One report, if one is due by the clock: what the ticking task calls.
  void Tick();

 private:
  struct State;
  std::shared_ptr<ProgressCounters> counters_;
  std::shared_ptr<State> state_;
};

// A writer to standard error.
Progress::Writer StderrWriter();

}  // namespace pipeline

#endif  // QEL_PIPELINE_PROGRESS_H_
