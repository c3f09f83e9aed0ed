#include "pipeline/spread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <utility>

#include "base/core/format.h"
#include "base/core/mutex.h"
#include "base/core/scope_exit.h"
#include "base/core/task.h"
#include "base/core/thread_annotations.h"
#include "base/log/log.h"
#include "pipeline/frame_loop.h"
#include "recording/png.h"

namespace pipeline {

namespace {

using Clock = std::chrono::steady_clock;

// Images copied ahead to a recording.
constexpr size_t kFeedAhead = 4;

// How often the watch looks at the recordings' progress.
constexpr std::chrono::milliseconds kWatchEvery{50};

struct Segment;

// One recording of a segment on one tab.
struct Attempt {
  Attempt(size_t b, base::Context c) : browser(b), ctx(std::move(c)) {}

  const size_t browser;
  const base::Context ctx;  // a child of its browser's
  std::shared_ptr<std::atomic<int64_t>> done = std::make_shared<std::atomic<int64_t>>(0);
  Clock::time_point started = Clock::now();
  int64_t seen_done = 0;  // under the run's lock, for the watch
  // Set under the run's lock: it no longer counts for its segment (its
  // browser was lost, or another copy completed first).
  bool dropped = false;
};

// Its `attempts`, `doubled` and `done` are under the run's lock. `images`
// are set before the segment is held and only read after; `chunks` and
// `skips` are set, under the lock, with `done`, and read once it is set.
struct Segment {
  int64_t index = 0;
  int64_t first_frame = 0;
  std::vector<recording::FrameRecord> images;
  std::vector<std::shared_ptr<Attempt>> attempts;  // running, not dropped
  bool doubled = false;                            // given to a second tab as a straggler
  bool done = false;
  std::vector<std::string> chunks;  // the kept stream, once done
  recording::PageSkips skips;
};

}  // namespace

struct SpreadRecording::State {
  State(const base::Context& parent, std::vector<SpreadBrowser> spread_over, SpreadOptions opts)
      : ctx(base::Context::WithCancel(parent)),
        options(std::move(opts)),
        segment_options(options.recording),
        browsers(std::move(spread_over)),
        lost_flags(browsers.size(), false),
        quiet(browsers.size(), Quiet{Clock::now(), false}) {
    for (size_t b = 0; b < browsers.size(); b++) {
      browser_ctx.push_back(base::Context::WithCancel(ctx));
    }
  }

  const base::Context ctx;
  const SpreadOptions options;
  // The recordings' options: the run's, with the first image's size.
  recording::RecordingOptions segment_options GUARDED_BY(mu);
  std::vector<SpreadBrowser> browsers;
  std::vector<base::Context> browser_ctx;
  base::Chan<recording::FrameRecord> frames;
  std::shared_ptr<SegmentSink> sink;
  const Clock::time_point start = Clock::now();

  // The run's lock: for what follows, and for the fields of Segment and
  // Attempt said to be under it (the analysis cannot name it from there).
  base::Mutex mu;
  std::condition_variable cv;
  std::map<int64_t, std::shared_ptr<Segment>> held GUARDED_BY(mu);  // cut, not yet joined
  // Waiting for a tab, first in input order.
  std::set<int64_t> queue GUARDED_BY(mu);
  std::vector<bool> lost_flags GUARDED_BY(mu);
  // Since when each browser has finished no frame while it had segments,
  // for the watch: a call never answered stalls its page.
  struct Quiet {
    Clock::time_point since;
    bool stopped_silent = false;  // its last recording was stopped for another's
  };
  std::vector<Quiet> quiet GUARDED_BY(mu);
  std::vector<LostBrowser> lost_list GUARDED_BY(mu);
  // Of the complete recordings.
  std::vector<std::chrono::nanoseconds> durations GUARDED_BY(mu);
  int64_t cut GUARDED_BY(mu) = 0;  // segments cut so far
  bool input_done GUARDED_BY(mu) = false;
  bool failed GUARDED_BY(mu) = false;
  bool finished GUARDED_BY(mu) = false;  // the joiner is done: the tabs leave
  SpreadStats stats GUARDED_BY(mu);
  recording::PageSkips skips GUARDED_BY(mu);
  base::Signal stop;  // closed on failure, for the waits on channels
  base::TaskCounter tasks;
  base::Signal ended;

  int64_t AllTabs() const {
    return std::max<int64_t>(options.tabs_per_browser, 1) * static_cast<int64_t>(browsers.size());
  }

  void FailLocked(const std::string& message) REQUIRES(mu) {
    if (failed) return;
    failed = true;
    if (!message.empty() && !ctx.Err()) base::log::Errorf("parallel recording: %s", message);
    stop.Close();
    ctx.Cancel();
    cv.notify_all();
  }

  // Browser `b` is lost: its recordings stop counting, their segments go
  // back to the queue unless another tab has them, and its link closes.
  void LoseLocked(size_t b, const std::string& cause) REQUIRES(mu) {
    if (lost_flags[b] || failed || ctx.Err()) return;
    lost_flags[b] = true;
    LostBrowser lost;
    lost.name = browsers[b].name;
    lost.at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    lost.cause = cause;
    for (auto& [index, segment] : held) {
      if (segment->done) continue;
      auto& attempts = segment->attempts;
      const size_t before = attempts.size();
      for (auto& a : attempts) {
        if (a->browser == b) a->dropped = true;
      }
      attempts.erase(std::remove_if(attempts.begin(), attempts.end(),
                                    [](const auto& a) { return a->dropped; }),
                     attempts.end());
      if (attempts.size() < before && attempts.empty()) {
        queue.insert(index);
        lost.dealt_again++;
      }
    }
    lost_list.push_back(std::move(lost));
    browser_ctx[b].Cancel();
    // Calls still waiting on it end at once.
    base::StartTask([browser = browsers[b].browser] { (void)browser->Close(); });
    if (std::find(lost_flags.begin(), lost_flags.end(), false) == lost_flags.end()) {
      FailLocked(base::Format("every browser was lost; the last, %s: %s", browsers[b].name, cause));
    }
    cv.notify_all();
  }

  void Heard(size_t b) REQUIRES(mu) {
    quiet[b].since = Clock::now();
    quiet[b].stopped_silent = false;
  }

  // The median time of the complete recordings, or zero before there are
  // enough of them.
  std::chrono::nanoseconds MedianLocked() REQUIRES(mu) {
    if (static_cast<int64_t>(durations.size()) <
        std::max<int64_t>(options.straggler_min_segments, 1)) {
      return std::chrono::nanoseconds(0);
    }
    std::vector<std::chrono::nanoseconds> sorted = durations;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(sorted.size() / 2),
                     sorted.end());
    return sorted[sorted.size() / 2];
  }

  // The next segment for a free tab: the queue's first, else a
  // straggler running on another tab; null when there is none yet.
  std::shared_ptr<Segment> TakeLocked() REQUIRES(mu) {
    if (!queue.empty()) {
      auto segment = held.at(*queue.begin());
      queue.erase(queue.begin());
      return segment;
    }
    const std::chrono::nanoseconds median = MedianLocked();
    if (median.count() == 0) return nullptr;
    const auto now = Clock::now();
    for (auto& [index, segment] : held) {
      if (segment->done || segment->doubled || segment->attempts.size() != 1) continue;
      const Attempt& running = *segment->attempts.front();
      if (now - running.started > median * options.straggler_factor) {
        segment->doubled = true;
        stats.stragglers++;
        return segment;
      }
    }
    return nullptr;
  }

  // The run's tasks, each taking the lock for what it shares.
  void Run() EXCLUDES(mu);
  void Cut() EXCLUDES(mu);
  void Tab(size_t b) EXCLUDES(mu);
  void Record(const std::shared_ptr<Attempt>& attempt, const std::shared_ptr<Segment>& segment,
              recording::RecordingOptions rec_options) EXCLUDES(mu);
  void Watch() EXCLUDES(mu);
  void Join() EXCLUDES(mu);
};

void SpreadRecording::State::Run() {
  for (size_t b = 0; b < browsers.size(); b++) {
    for (int64_t t = 0; t < std::max<int64_t>(options.tabs_per_browser, 1); t++) {
      tasks.Add();
      base::StartTask([this, b] {
        Tab(b);
        tasks.Done();
      });
    }
  }
  tasks.Add(2);
  base::StartTask([this] {
    Join();
    tasks.Done();
  });
  base::StartTask([this] {
    Watch();
    tasks.Done();
  });
  Cut();
  tasks.Wait();
  std::vector<LostBrowser> lost_browsers;
  {
    base::MutexLock lock(mu);
    lost_browsers = lost_list;
  }
  for (const LostBrowser& lost : lost_browsers) {
    base::log::Warningf(
        "browser %s lost %v into the run (%s): %d segments dealt again to the other browsers",
        lost.name, std::chrono::nanoseconds(lost.at), lost.cause, lost.dealt_again);
  }
  ctx.Cancel();
}

void SpreadRecording::State::Cut() {
  const int64_t length = std::max<int64_t>(options.segment_frames, 1);
  int64_t next_frame = 0;
  for (;;) {
    auto segment = std::make_shared<Segment>();
    segment->first_frame = next_frame;
    recording::FrameRecord frame;
    while (static_cast<int64_t>(segment->images.size()) < length &&
           frames->ReceiveOr(&frame, &stop) == base::ReceiveStatus::kItem) {
      segment->images.push_back(std::move(frame));
      frame = {};
    }
    if (segment->images.empty()) break;
    next_frame += static_cast<int64_t>(segment->images.size());
    base::MutexLock lock(mu);
    cv.wait(lock.native(), [&]() REQUIRES(mu) {
      return failed || static_cast<int64_t>(held.size()) < 2 * AllTabs();
    });
    if (failed) return;
    if (cut == 0) {
      // Every segment's canvas takes the run's first size, as one tab
      // scales every image to the first one's: the streams then join.
      const recording::FrameRecord& image = segment->images.front();
      segment_options.canvas_width = static_cast<int64_t>(image.device_width);
      segment_options.canvas_height = static_cast<int64_t>(image.device_height);
      segment_options.alpha = recording::PNGCanHoldAlpha(image.data);
    }
    segment->index = cut++;
    held.emplace(segment->index, segment);
    queue.insert(segment->index);
    stats.segments++;
    stats.peak_held = std::max<int64_t>(stats.peak_held, static_cast<int64_t>(held.size()));
    cv.notify_all();
    if (static_cast<int64_t>(segment->images.size()) < length) break;
  }
  base::MutexLock lock(mu);
  if (!failed) input_done = true;
  cv.notify_all();
}

void SpreadRecording::State::Tab(size_t b) {
  for (;;) {
    std::shared_ptr<Segment> segment;
    std::shared_ptr<Attempt> attempt;
    recording::RecordingOptions rec_options;
    {
      base::MutexLock lock(mu);
      for (;;) {
        if (failed || finished || lost_flags[b]) return;
        segment = TakeLocked();
        if (segment) break;
        cv.wait_for(lock.native(), kWatchEvery);
      }
      // Registered under the same lock as it was taken: a loss of the
      // browser from here on gives the segment back to the queue.
      attempt = std::make_shared<Attempt>(b, base::Context::WithCancel(browser_ctx[b]));
      // A browser that was idle starts its silence with this segment.
      bool running = false;
      for (auto& [index, s] : held) {
        for (auto& a : s->attempts) running = running || a->browser == b;
      }
      if (!running && !quiet[b].stopped_silent) quiet[b].since = Clock::now();
      segment->attempts.push_back(attempt);
      rec_options = segment_options;
      stats.recordings++;
    }
    Record(attempt, segment, rec_options);
  }
}

void SpreadRecording::State::Record(const std::shared_ptr<Attempt>& attempt,
                                    const std::shared_ptr<Segment>& segment,
                                    recording::RecordingOptions rec_options) {
  const size_t b = attempt->browser;
  // The segment's images are copied to the recording a few at a time: the
  // segment keeps them all until its stream is complete, and a recording
  // holds only those it has not yet handed on.
  auto frames = base::MakeChannel<recording::FrameRecord>(kFeedAhead);
  auto over = std::make_shared<base::Signal>();
  base::ScopeExit end_feed([&] { over->Close(); });
  tasks.Add();
  base::StartTask([this, frames, segment, over] {
    for (const recording::FrameRecord& image : segment->images) {
      if (frames->SendOr(recording::FrameRecord(image), over.get()) != base::SendStatus::kSent) {
        break;
      }
    }
    frames->Close();
    tasks.Done();
  });
  rec_options.frames_done = attempt->done;
  base::Result<recording::Recording> rec =
      recording::Recording::Start(attempt->ctx, browsers[b].browser, frames, rec_options);
  if (!rec.ok()) {
    base::MutexLock lock(mu);
    if (!attempt->dropped) LoseLocked(b, base::Format("a tab did not open: %v", rec.error()));
    attempt->ctx.Cancel();
    return;
  }
  std::vector<std::string> chunks;
  std::string chunk;
  while (rec->chunks()->ReceiveOr(&chunk, nullptr) == base::ReceiveStatus::kItem) {
    chunks.push_back(std::move(chunk));
  }
  const bool ended = rec->WaitFor(recording::kEndTimeout);
  const recording::RecordingOutcome outcome =
      ended ? rec->outcome() : recording::RecordingOutcome::kIncomplete;
  base::MutexLock lock(mu);
  attempt->ctx.Cancel();
  if (attempt->dropped || segment->done) return;  // lost, or the other copy won
  auto& attempts = segment->attempts;
  attempts.erase(std::remove(attempts.begin(), attempts.end(), attempt), attempts.end());
  if (outcome != recording::RecordingOutcome::kComplete) {
    // The caller's end (an interrupt) ends the run; it loses no browser.
    if (ctx.Err()) return FailLocked("");
    LoseLocked(b, base::Format("segment %d (frames from %d) ended incomplete", segment->index,
                               segment->first_frame));
    if (!lost_flags[b]) return;
    // Its own attempt was taken off before the loss was dealt with.
    if (attempts.empty() && !failed) {
      queue.insert(segment->index);
      lost_list.back().dealt_again++;
    }
    cv.notify_all();
    return;
  }
  segment->done = true;
  segment->chunks = std::move(chunks);
  segment->skips = rec->page_skips();
  const std::chrono::nanoseconds took = Clock::now() - attempt->started;
  Heard(b);
  for (auto& other : attempts) {
    other->dropped = true;
    other->ctx.Cancel();  // the slower copy stops
    // Its browser's silence goes on: its next segment does not make it new.
    quiet[other->browser].stopped_silent = true;
  }
  attempts.clear();
  durations.push_back(took);
  if (options.recording.frames_done) {
    options.recording.frames_done->fetch_add(static_cast<int64_t>(segment->images.size()));
  }
  cv.notify_all();
}

void SpreadRecording::State::Watch() {
  base::MutexLock lock(mu);
  while (!finished && !failed) {
    cv.wait_for(lock.native(), kWatchEvery);
    if (ctx.Err()) {
      FailLocked("");
      break;
    }
    const auto now = Clock::now();
    std::vector<size_t> busy(browsers.size(), 0);
    for (auto& [index, segment] : held) {
      for (auto& a : segment->attempts) {
        const int64_t done = a->done->load();
        busy[a->browser]++;
        if (done != a->seen_done) {
          a->seen_done = done;
          Heard(a->browser);
        }
      }
    }
    for (size_t b = 0; b < browsers.size(); b++) {
      if (busy[b] > 0 && now - quiet[b].since > options.stall_timeout) {
        LoseLocked(b, base::Format("no frame finished in %v",
                                   std::chrono::nanoseconds(options.stall_timeout)));
      }
    }
  }
}

void SpreadRecording::State::Join() {
  for (int64_t k = 0;; k++) {
    std::shared_ptr<Segment> segment;
    {
      base::MutexLock lock(mu);
      cv.wait(lock.native(), [&]() REQUIRES(mu) {
        if (failed) return true;
        auto it = held.find(k);
        if (it != held.end() && it->second->done) return true;
        return input_done && k >= cut;
      });
      if (failed || k >= cut) break;
      segment = held.at(k);
    }
    base::Error err;
    if (k > 0) err = sink->NextSegment();
    for (const std::string& chunk : segment->chunks) {
      if (err) break;
      err = sink->Write(chunk);
    }
    base::MutexLock lock(mu);
    if (err) {
      FailLocked(err.Is(recording::webm::OutputFailed())
                     ? std::string()
                     : base::Format("joining segment %d: %v", k, err));
      break;
    }
    skips.count += segment->skips.count;
    for (int64_t i : segment->skips.first) {
      if (skips.first.size() < kSkippedShown) skips.first.push_back(segment->first_frame + i);
    }
    stats.joined++;
    held.erase(k);  // its images and stream go
    cv.notify_all();
  }
  base::MutexLock lock(mu);
  finished = true;
  cv.notify_all();
}

SpreadRecording SpreadRecording::Start(const base::Context& ctx,
                                       std::vector<SpreadBrowser> browsers,
                                       base::Chan<recording::FrameRecord> frames,
                                       SpreadOptions options, std::shared_ptr<SegmentSink> sink) {
  auto state = std::make_shared<State>(ctx, std::move(browsers), std::move(options));
  state->frames = std::move(frames);
  state->sink = std::move(sink);
  base::StartTask([state] {
    state->Run();
    state->ended.Close();
  });
  return SpreadRecording(std::move(state));
}

const base::Signal& SpreadRecording::Ended() const { return state_->ended; }

bool SpreadRecording::WaitFor(std::chrono::nanoseconds timeout) const {
  return state_->ended.WaitFor(timeout);
}

bool SpreadRecording::Complete() const {
  base::MutexLock lock(state_->mu);
  return state_->ended.closed() && state_->input_done && !state_->failed &&
         state_->stats.joined == state_->stats.segments;
}

SpreadStats SpreadRecording::stats() const {
  base::MutexLock lock(state_->mu);
  return state_->stats;
}

std::vector<LostBrowser> SpreadRecording::lost() const {
  base::MutexLock lock(state_->mu);
  return state_->lost_list;
}

recording::PageSkips SpreadRecording::page_skips() const {
  base::MutexLock lock(state_->mu);
  return state_->skips;
}

}  // namespace pipeline
