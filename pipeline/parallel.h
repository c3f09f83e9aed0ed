// Parallel recording: the input is cut into segments of consecutive frames,
// recorded several at once in hidden tabs of one browser, and the segments'
// streams are joined in input order into one output. Two ways, chosen at the
// first image:
//
//  - On the page's video encoder (recording::KeepsEncoderAcrossSegments):
//    `jobs` tabs open at once, each a recording::SegmentedRecording that
//    keeps its encoder for the whole run; a free tab takes the next segment,
//    which begins with a key frame of that encoder.
//
//      frames -> dispatcher -> segment k's frames -> the next free tab
//             -> segment k's chunks, held until its turn
//             -> joiner, segment after segment -> SegmentSink (the re-muxer)
//
//    At most 2 x jobs segments are in flight (started and not yet joined),
//    so that a tab takes its next segment while its last one still encodes;
//    the images held are those of the segments being handed to the tabs and
//    of one waiting for a tab, at most (jobs + 2) x segment_frames.
//  - On the media recorder: each segment in a tab of its own (a
//    recording::Recording: its own page connection, binding and recorder),
//    opened before its turn; at most `jobs` segments in flight (and one more
//    tab opened ahead, without frames), their images at most jobs x
//    segment_frames.
//
// A segment that finishes before its turn waits in memory (its WebM bytes, a
// few hundred kilobytes).
//
// The first failure (a tab that cannot be opened, a recording that ends
// incomplete, the sink's error) is logged once, unless the recording logged
// it already; it ends the run: every other tab is stopped and closed, nothing
// more is joined, and the run is incomplete.
#ifndef QEL_PIPELINE_PARALLEL_H_
#define QEL_PIPELINE_PARALLEL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/error.h"
#include "browser/browser.h"
#include "pipeline/writer.h"
#include "recording/frame.h"
#include "recording/recording.h"
#include "recording/webm/remuxer.h"

namespace pipeline {

// Frames per segment when neither --segment-frames nor --keyframe-interval
// says. Long enough for the rate control: a fresh recorder's frames are of
// their steady size after its first 15 (1280x720, the browser's default bit
// rate: 6 KB a frame over the first 15 with the key frame, 4 to 5 KB after).
// Long enough that the cost of a segment (its key frame, its recorder's
// start) stays small, short enough that the tabs share a short input: 300
// frames with --jobs=4 on 15 cores, two runs each, in frames/s:
//
//   S          30        60        75        100
//   1280x720   129-155   122-154   149-178   172-179
//   1920x1080  96-98     87-100    118-122   108-114
//
// The images of the segments in flight are held: at most jobs x 75 of them,
// 750 MB for 4 tabs of 2.5 MB noisy full-HD PNGs (the program's own peak
// was 650 to 770 MB on that set).
inline constexpr int64_t kDefaultSegmentFrames = 75;

// The frames per segment: --segment-frames when given, else the key-frame
// interval when given (each segment's start is a key frame anyway), else
// kDefaultSegmentFrames.
int64_t SegmentFrames(std::optional<int64_t> segment_frames,
                      std::optional<int64_t> keyframe_interval);

// The tabs for --jobs=auto on a machine of `cores` cores, for a video of
// `width` by `height`: enough tabs to keep every core busy at the pace that
// one tab keeps at that size (the table beside the code), and one more,
// which takes up the time a tab spends between two segments; up to
// 1920x1080 at least one tab for every two cores, where the machine was
// measured busiest. From 1 to kMaxAutoJobs.
int64_t AutoJobs(int64_t cores, uint64_t width, uint64_t height);
inline constexpr int64_t kMaxAutoJobs = 16;

struct ParallelOptions {
  int64_t jobs = 2;  // tabs, at least 1
  // --jobs=auto: `jobs` is chosen at the first image, by AutoJobs on
  // `cores` and the image's size; `on_jobs`, when set, is told the count.
  bool auto_jobs = false;
  int64_t cores = 1;
  std::function<void(int64_t jobs, uint64_t width, uint64_t height)> on_jobs;
  int64_t segment_frames = kDefaultSegmentFrames;
  // Every segment's recording's (its frames_done counts for the whole run).
  recording::RecordingOptions recording;
};

// Where the joined recording goes: the segments' WebM streams in input
// order, chunk by chunk, with NextSegment between one segment's last chunk
// and the next one's first. Called from one task at a time.
class SegmentSink {
 public:
  virtual ~SegmentSink() = default;
  virtual base::Error Write(std::string_view chunk) = 0;
  virtual base::Error NextSegment() = 0;
};

// The re-muxer as the sink: the segments' streams become one video on `fd`
// with the time stamps of `rate` (frame i at i/rate across the joins).
class RemuxerSink final : public SegmentSink {
 public:
  // `bytes_out`, when given, follows the bytes written to `fd`; `state`,
  // when given, learns of a failed write as it happens.
  static base::Result<std::shared_ptr<RemuxerSink>> Create(
      int fd, recording::webm::Output output, recording::webm::FrameRate rate,
      std::shared_ptr<std::atomic<int64_t>> bytes_out = nullptr,
      std::shared_ptr<OutputState> state = nullptr);

  // A stream the re-muxer cannot read is an error here: a joined recording
  // has no unchanged form to fall back on.
  base::Error Write(std::string_view chunk) override { return Noted(remuxer_.Write(chunk)); }
  base::Error NextSegment() override { return Noted(remuxer_.NextStream()); }
  // Ends the output: for a seekable one, its duration, cues and sizes.
  base::Error Finish() { return Noted(remuxer_.Finish()); }
  uint64_t frames() const { return remuxer_.frames(); }

  RemuxerSink(recording::webm::Remuxer remuxer, std::shared_ptr<std::atomic<int64_t>> bytes_out,
              std::shared_ptr<OutputState> state)
      : remuxer_(std::move(remuxer)), bytes_out_(std::move(bytes_out)), state_(std::move(state)) {}

 private:
  base::Error Noted(base::Error err) {
    if (bytes_out_) bytes_out_->store(static_cast<int64_t>(remuxer_.bytes_written()));
    if (state_ && err.Is(recording::webm::OutputFailed())) {
      state_->WriteFailed(remuxer_.output_error_number());
    }
    return err;
  }

  recording::webm::Remuxer remuxer_;
  std::shared_ptr<std::atomic<int64_t>> bytes_out_;
  std::shared_ptr<OutputState> state_;
};

// What a run measured.
struct ParallelStats {
  int64_t segments = 0;  // segments started
  int64_t joined = 0;    // segments joined
  // The most segments that had finished recording and were not yet joined
  // at one time (at most jobs), and the most WebM bytes held for the joiner.
  int64_t peak_waiting = 0;
  int64_t peak_held_bytes = 0;
};

class ParallelRecording {
 public:
  // Starts the run on `frames` (closed by its producer at the end of input)
  // and returns at once. The tabs are opened on `browser` as segments
  // begin; everything runs under `ctx`.
  static ParallelRecording Start(const base::Context& ctx,
                                 std::shared_ptr<browser::Browser> browser,
                                 base::Chan<recording::FrameRecord> frames, ParallelOptions options,
                                 std::shared_ptr<SegmentSink> sink);

  // Closed once the run takes no more frames and every tab it opened has
  // ended (or its clean-up's bound has passed).
  const base::Signal& Ended() const;
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Once Ended() is closed: every frame was recorded and joined.
  bool Complete() const;
  ParallelStats stats() const;
  // The images the pages skipped, numbered in the whole input's frame order.
  recording::PageSkips page_skips() const;

 private:
  struct State;
  explicit ParallelRecording(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pipeline

#endif  // QEL_PIPELINE_PARALLEL_H_
