#include "pipeline/parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "base/core/format.h"
#include "base/core/mutex.h"
#include "base/core/scope_exit.h"
#include "base/core/task.h"
#include "base/core/thread_annotations.h"
#include "base/log/log.h"
#include "pipeline/frame_loop.h"
#include "recording/png.h"
#include "recording/segments.h"

namespace pipeline {

int64_t SegmentFrames(std::optional<int64_t> segment_frames,
                      std::optional<int64_t> keyframe_interval) {
  if (segment_frames && *segment_frames > 0) return *segment_frames;
  if (keyframe_interval && *keyframe_interval > 0) return *keyframe_interval;
  return kDefaultSegmentFrames;
}

namespace {

// What one tab costs at its own full pace, by the video's pixels: the
// browser's video encoder is serial per tab and bounds its pace, and the
// CPU of a frame (the page's fetch, decode and encode, the browser's own,
// network and GPU processes, this program) is what the machine pays for it.
// Their product is the cores one tab keeps busy at its full pace. Measured
// on this machine (15 cores, Chromium 156, testsrc2 PNGs, one tab,
// --frame-rate=25 at rt8's output size; the CPU from /proc for the program
// and every browser process):
//
//   video       frames/s   CPU ms a frame   cores busy
//   640x480     171        21.7             3.7   (steady pace, load 50-85)
//   1280x720    100        33               3.3   (pace at a lower load,
//                                                  CPU at load 50-85)
//   1920x1080   74         69               5.1   (the page alone, at a
//                                                  lower load)
struct TabCost {
  uint64_t pixels;
  double cores;  // busy while the tab records at its full pace
};
constexpr TabCost kTabCosts[] = {
    {640 * 480, 3.7},
    {1280 * 720, 3.3},
    {1920 * 1080, 5.1},
};

// The cores one tab keeps busy at `pixels`: the table's row at or above
// it (the first for smaller videos, the last for larger ones, whose pace
// falls as their CPU grows).
double TabCores(uint64_t pixels) {
  for (const TabCost& c : kTabCosts) {
    if (pixels <= c.pixels) return c.cores;
  }
  return kTabCosts[std::size(kTabCosts) - 1].cores;
}

// But a tab is not at its full pace all the time: it waits for its next
// image, for its encoder's last output at a segment's end, for its
// acknowledgements. So the cores are busiest with more tabs than cores /
// busy. Measured on the same machine, quiet (load 5 to 15), 1200 frames at
// rt8's output size, frames/s of two interleaved rounds:
//
//   tabs        4         6         8         10        12
//   1920x1080   198-207   219-229   233-257   238-239   231-235
//   1280x720              371-376   377-388   337-372   333-371
//
// Both peak at 8, about one tab for every two cores: 1.1 to 1.2 times the
// 4 and 6 tabs that cores / busy gave. Videos above 1920x1080 were not
// measured again, and their tabs' memory grows with the pixels (8 tabs of
// 1920x1080 peak at 3.3 GB), so they keep cores / busy.
constexpr int64_t kCoresPerTab = 2;
constexpr uint64_t kMeasuredPixels = 1920 * 1080;

}  // namespace

int64_t AutoJobs(int64_t cores, uint64_t width, uint64_t height) {
  const uint64_t pixels = width * height;
  const double busy = TabCores(pixels);
  // One more than cores / busy: on a machine of few cores, that tab takes
  // up the others' waits.
  auto tabs = static_cast<int64_t>(std::ceil(static_cast<double>(cores) / busy)) + 1;
  if (pixels <= kMeasuredPixels) tabs = std::max(tabs, (cores + kCoresPerTab - 1) / kCoresPerTab);
  return std::clamp<int64_t>(tabs, 1, kMaxAutoJobs);
}

namespace {

// Segments not yet joined, for each tab, when the tabs keep their encoder.
constexpr int64_t kTabsSegmentsAhead = 2;

// A segment's chunks are held whole until its turn: the queue never makes
// its recording wait.
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

struct Segment {
  Segment(int64_t i, int64_t first, size_t frames_capacity)
      : index(i),
        first_frame(first),
        frames(base::MakeChannel<recording::FrameRecord>(frames_capacity)) {}

  const int64_t index;
  const int64_t first_frame;  // in the whole input
  // Its images, all of them queued at once: the dispatcher never waits for
  // a tab, and goes on to the next segment.
  base::Chan<recording::FrameRecord> frames;
  // Its WebM stream, filled by its collector and closed at the recording's
  // end, after `complete` was set.
  base::Chan<std::string> chunks = base::MakeChannel<std::string>(kUnbounded);
  std::atomic<bool> complete{false};
  base::Signal joined;  // the joiner is done with it
};

}  // namespace

struct ParallelRecording::State {
  State(const base::Context& parent, ParallelOptions opts)
      // A child of the caller's context that lives as long as the run, so
      // that the first failure can stop every tab at once.
      : ctx(base::Context::WithCancel(parent)), options(opts) {}

  const base::Context ctx;
  const ParallelOptions options;
  std::shared_ptr<browser::Browser> browser;
  base::Chan<recording::FrameRecord> frames;
  std::shared_ptr<SegmentSink> sink;
  // The segments in input order, for the joiner. At most `jobs` are in
  // flight, so the dispatcher never waits for room.
  base::Chan<std::shared_ptr<Segment>> order;

  base::Signal failed;
  base::TaskCounter tasks;  // the collectors and the joiner
  base::Signal ended;

  mutable base::Mutex mu;
  bool input_done GUARDED_BY(mu) = false;  // the dispatcher saw the end of input
  ParallelStats stats GUARDED_BY(mu);
  recording::PageSkips skips GUARDED_BY(mu);
  int64_t waiting GUARDED_BY(mu) = 0;
  int64_t held_bytes GUARDED_BY(mu) = 0;

  // The first failure ends the run; `message` is logged unless empty (the
  // recording logged it already). Later failures, which the first one
  // often causes, say nothing; nor does one after the caller's context has
  // ended (an interrupted run's failures are the interrupt's doing).
  void Fail(const std::string& message) EXCLUDES(mu) {
    {
      base::MutexLock lock(mu);
      if (failed.closed()) return;
      if (!message.empty() && !ctx.Err()) base::log::Errorf("parallel recording: %s", message);
      failed.Close();
    }
    ctx.Cancel();
  }

  // The sink's failure. A failed write to the output says nothing, as any
  // failed write; the stream going bad is logged.
  void FailJoin(const Segment& segment, const base::Error& err) EXCLUDES(mu) {
    Fail(err.Is(recording::webm::OutputFailed())
             ? std::string()
             : base::Format("joining segment %d: %v", segment.index, err));
  }

  void Held(int64_t bytes) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    held_bytes += bytes;
    stats.peak_held_bytes = std::max(stats.peak_held_bytes, held_bytes);
  }
  void Waiting(int64_t n) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    waiting += n;
    stats.peak_waiting = std::max(stats.peak_waiting, waiting);
  }

  void AddSkips(const recording::PageSkips& page, int64_t first_frame) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    skips.count += page.count;
    for (int64_t i : page.first) skips.first.push_back(first_frame + i);
    // The segments end in any order: keep the input's first few.
    std::sort(skips.first.begin(), skips.first.end());
    if (skips.first.size() > kSkippedShown) skips.first.resize(kSkippedShown);
  }

  // The run's tasks, each taking the lock for what it shares.
  void Run() EXCLUDES(mu);
  void Dispatch() EXCLUDES(mu);
  void DispatchToTabs(recording::FrameRecord first, const recording::RecordingOptions& tab_options,
                      int64_t jobs) EXCLUDES(mu);
  void Tab(const recording::RecordingOptions& tab_options,
           const base::Chan<std::shared_ptr<Segment>>& ready) EXCLUDES(mu);
  void Collect(const std::shared_ptr<Segment>& segment, recording::Recording rec) EXCLUDES(mu);
  void SegmentEnded(const std::shared_ptr<Segment>& segment, recording::RecordingOutcome outcome)
      EXCLUDES(mu);
  void Join() EXCLUDES(mu);
};

void ParallelRecording::State::Run() {
  tasks.Add();
  base::StartTask([this] {
    Join();
    tasks.Done();
  });
  Dispatch();
  order->Close();
  tasks.Wait();
  ParallelStats last;
  {
    base::MutexLock lock(mu);
    last = stats;
  }
  base::log::V(1).Infof(
      "parallel recording: %d segments, %d joined; at most %d waiting for their turn, %d bytes "
      "held",
      last.segments, last.joined, last.peak_waiting, last.peak_held_bytes);
  ctx.Cancel();  // releases it from the caller's
}

void ParallelRecording::State::Dispatch() {
  int64_t jobs = std::max<int64_t>(options.jobs, 1);
  const int64_t length = std::max<int64_t>(options.segment_frames, 1);
  std::deque<std::shared_ptr<Segment>> in_flight;
  int64_t next_frame = 0;
  recording::RecordingOptions segment_options = options.recording;
  for (int64_t k = 0;; ++k) {
    recording::FrameRecord frame;
    if (frames->ReceiveOr(&frame, &failed) != base::ReceiveStatus::kItem) break;
    // Every segment's canvas takes the run's first size, as one tab scales
    // every image to the first one's: the segments' streams then join. The
    // size is the first image's header's, which a PNG that decodes has.
    if (k == 0) {
      segment_options.canvas_width = static_cast<int64_t>(frame.device_width);
      segment_options.canvas_height = static_cast<int64_t>(frame.device_height);
      if (options.auto_jobs) {
        const auto width = static_cast<uint64_t>(frame.device_width);
        const auto height = static_cast<uint64_t>(frame.device_height);
        jobs = AutoJobs(options.cores, width, height);
        if (options.on_jobs) options.on_jobs(jobs, width, height);
      }
      // The page's encoder keeps across segments: each tab records segment
      // after segment. The run's first image decides for every tab, as it
      // decides for one.
      const bool alpha = recording::PNGCanHoldAlpha(frame.data);
      if (recording::KeepsEncoderAcrossSegments(segment_options, alpha)) {
        segment_options.alpha = alpha;
        return DispatchToTabs(std::move(frame), segment_options, jobs);
      }
    }

    // The segment's tab is opened before its turn comes, while the others
    // record: opening one takes a tenth to a half of a second on a busy
    // machine, which the tabs would otherwise spend idle at every segment.
    auto segment = std::make_shared<Segment>(k, next_frame, static_cast<size_t>(length));
    base::Result<recording::Recording> rec =
        recording::Recording::Start(ctx, browser, segment->frames, segment_options);
    if (!rec.ok()) {
      Fail(base::Format("segment %d: %v", k, rec.error()));
      return;
    }
    {
      base::MutexLock lock(mu);
      stats.segments++;
    }
    tasks.Add();
    base::StartTask([this, segment, rec = std::move(*rec)]() mutable {
      Collect(segment, std::move(rec));
      tasks.Done();
    });
    // However the dispatcher leaves, the segment's recording ends.
    base::ScopeExit close_frames([&] { segment->frames->Close(); });

    while (static_cast<int64_t>(in_flight.size()) >= jobs) {
      if (base::WaitAny({&failed, &in_flight.front()->joined}) == 0) return;
      in_flight.pop_front();
    }
    in_flight.push_back(segment);
    order->Send(segment);
    segment->frames->Send(std::move(frame));
    next_frame++;
    for (int64_t n = 1; n < length; n++) {
      if (frames->ReceiveOr(&frame, &failed) != base::ReceiveStatus::kItem) break;
      segment->frames->Send(std::move(frame));  // never waits: there is room for all
      next_frame++;
    }
    if (failed.closed()) return;
  }
  base::MutexLock lock(mu);
  input_done = !failed.closed();
}

void ParallelRecording::State::DispatchToTabs(recording::FrameRecord first,
                                              const recording::RecordingOptions& tab_options,
                                              int64_t jobs) {
  const int64_t length = std::max<int64_t>(options.segment_frames, 1);
  // Segments wait here for the next free tab: at most one that no tab has
  // taken, so the images held are those of the segments being handed to
  // the tabs and one more.
  auto ready = base::MakeChannel<std::shared_ptr<Segment>>(1);
  // Every tab opens at once, side by side with the first: the first
  // segment goes to whichever is ready first.
  for (int64_t t = 0; t < jobs; t++) {
    tasks.Add();
    base::StartTask([this, tab_options, ready] {
      Tab(tab_options, ready);
      tasks.Done();
    });
  }
  base::ScopeExit close_ready([&] { ready->Close(); });

  std::deque<std::shared_ptr<Segment>> in_flight;
  int64_t next_frame = 0;
  std::optional<recording::FrameRecord> frame = std::move(first);
  for (int64_t k = 0;; ++k) {
    if (!frame) {
      frame.emplace();
      if (frames->ReceiveOr(&*frame, &failed) != base::ReceiveStatus::kItem) break;
    }
    // Segments not yet joined: a tab takes its next one while its last is
    // still encoding, so that its page never waits between two. Only their
    // WebM streams are held here (a few hundred kilobytes each).
    while (static_cast<int64_t>(in_flight.size()) >= kTabsSegmentsAhead * jobs) {
      if (base::WaitAny({&failed, &in_flight.front()->joined}) == 0) return;
      in_flight.pop_front();
    }
    auto segment = std::make_shared<Segment>(k, next_frame, static_cast<size_t>(length));
    base::ScopeExit close_frames([&] { segment->frames->Close(); });
    {
      base::MutexLock lock(mu);
      stats.segments++;
    }
    in_flight.push_back(segment);
    order->Send(segment);
    segment->frames->Send(std::move(*frame));
    frame.reset();
    next_frame++;
    if (ready->SendOr(segment, &failed) != base::SendStatus::kSent) return;
    for (int64_t n = 1; n < length; n++) {
      recording::FrameRecord more;
      if (frames->ReceiveOr(&more, &failed) != base::ReceiveStatus::kItem) break;
      segment->frames->Send(std::move(more));  // never waits: there is room for all
      next_frame++;
    }
    if (failed.closed()) return;
  }
  base::MutexLock lock(mu);
  input_done = !failed.closed();
}

void ParallelRecording::State::Tab(const recording::RecordingOptions& tab_options,
                                   const base::Chan<std::shared_ptr<Segment>>& ready) {
  base::Result<recording::SegmentedRecording> tab =
      recording::SegmentedRecording::Start(ctx, browser, tab_options);
  if (!tab.ok()) {
    Fail(base::Format("open a tab: %v", tab.error()));
    return;
  }
  std::shared_ptr<Segment> segment;
  while (ready->ReceiveOr(&segment, &failed) == base::ReceiveStatus::kItem) {
    auto on_chunk = [this, segment](std::string chunk) {
      if (failed.closed()) return;
      Held(static_cast<int64_t>(chunk.size()));
      segment->chunks->Send(std::move(chunk));
    };
    auto on_end = [this, segment](recording::RecordingOutcome outcome) {
      SegmentEnded(segment, outcome);
    };
    if (!tab->Record(segment->first_frame, segment->frames, on_chunk, on_end)) break;
  }
  tab->Finish();
  if (tab->WaitFor(recording::kEndTimeout + recording::kEndTimeout)) AddSkips(tab->page_skips(), 0);
}

void ParallelRecording::State::SegmentEnded(const std::shared_ptr<Segment>& segment,
                                            recording::RecordingOutcome outcome) {
  const bool complete = outcome == recording::RecordingOutcome::kComplete;
  if (!complete) {
    // A failure was logged by the recording itself; the other ways to end
    // short were not.
    Fail(outcome == recording::RecordingOutcome::kFailed
             ? std::string()
             : base::Format("segment %d (frames from %d): the recording is incomplete",
                            segment->index, segment->first_frame));
  } else {
    Waiting(1);
  }
  segment->complete = complete;
  segment->chunks->Close();
}

void ParallelRecording::State::Collect(const std::shared_ptr<Segment>& segment,
                                       recording::Recording rec) {
  // Every chunk is taken, even after a failure, so that the recording
  // never waits on its chunk queue while it stops.
  std::string chunk;
  while (rec.chunks()->ReceiveOr(&chunk, nullptr) == base::ReceiveStatus::kItem) {
    if (failed.closed()) continue;
    Held(static_cast<int64_t>(chunk.size()));
    segment->chunks->Send(std::move(chunk));
  }
  const bool ended = rec.WaitFor(recording::kEndTimeout);
  if (ended) AddSkips(rec.page_skips(), segment->first_frame);
  SegmentEnded(segment, !ended ? recording::RecordingOutcome::kIncomplete : rec.outcome());
}

void ParallelRecording::State::Join() {
  std::shared_ptr<Segment> segment;
  while (order->ReceiveOr(&segment, &failed) == base::ReceiveStatus::kItem) {
    if (segment->index > 0) {
      if (base::Error err = sink->NextSegment()) return FailJoin(*segment, err);
    }
    std::string chunk;
    while (segment->chunks->ReceiveOr(&chunk, &failed) == base::ReceiveStatus::kItem) {
      Held(-static_cast<int64_t>(chunk.size()));
      if (base::Error err = sink->Write(chunk)) return FailJoin(*segment, err);
    }
    if (failed.closed() || !segment->complete) return;
    Waiting(-1);
    {
      base::MutexLock lock(mu);
      stats.joined++;
    }
    segment->joined.Close();
  }
}

ParallelRecording ParallelRecording::Start(const base::Context& ctx,
                                           std::shared_ptr<browser::Browser> browser,
                                           base::Chan<recording::FrameRecord> frames,
                                           ParallelOptions options,
                                           std::shared_ptr<SegmentSink> sink) {
  auto state = std::make_shared<State>(ctx, options);
  state->browser = std::move(browser);
  state->frames = std::move(frames);
  state->sink = std::move(sink);
  state->order = base::MakeChannel<std::shared_ptr<Segment>>(
      static_cast<size_t>(kTabsSegmentsAhead *
                          (options.auto_jobs ? kMaxAutoJobs : std::max<int64_t>(options.jobs, 1))));
  base::StartTask([state] {
    state->Run();
    state->ended.Close();
  });
  return ParallelRecording(std::move(state));
}

const base::Signal& ParallelRecording::Ended() const { return state_->ended; }

bool ParallelRecording::WaitFor(std::chrono::nanoseconds timeout) const {
  return state_->ended.WaitFor(timeout);
}

bool ParallelRecording::Complete() const {
  base::MutexLock lock(state_->mu);
  return state_->ended.closed() && state_->input_done && !state_->failed.closed() &&
         state_->stats.joined == state_->stats.segments;
}

ParallelStats ParallelRecording::stats() const {
  base::MutexLock lock(state_->mu);
  return state_->stats;
}

recording::PageSkips ParallelRecording::page_skips() const {
  base::MutexLock lock(state_->mu);
  return state_->skips;
}

base::Result<std::shared_ptr<RemuxerSink>> RemuxerSink::Create(
    int fd, recording::webm::Output output, recording::webm::FrameRate rate,
    std::shared_ptr<std::atomic<int64_t>> bytes_out, std::shared_ptr<OutputState> state) {
  recording::webm::Options options;
  options.output = output;
  options.frame_rate = rate;
  base::Result<recording::webm::Remuxer> remuxer = recording::webm::Remuxer::Create(fd, options);
  if (!remuxer.ok()) return remuxer.error();
  return std::make_shared<RemuxerSink>(std::move(*remuxer), std::move(bytes_out), std::move(state));
}

}  // namespace pipeline
