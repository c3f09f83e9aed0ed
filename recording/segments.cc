#include "recording/segments.h"

#include <deque>
#include <utility>

#include "base/core/mutex.h"
#include "base/core/task.h"
#include "recording/page_script.h"
#include "recording/pump.h"

namespace recording {

namespace {

// Frames waiting for the tab's feeding loop: it takes them as the page's
// acknowledgements allow, and a segment's frames wait in their own queue.
constexpr size_t kTabFrameQueueCapacity = 2;

}  // namespace

bool KeepsEncoderAcrossSegments(const RecordingOptions& options, bool alpha) {
  return ChoosePageEncoder(options.server != nullptr, alpha, options.codec, options.encoder)
             .encoder == PageEncoder::kVideoEncoder;
}

struct SegmentedRecording::State {
  State(Recording r, base::Chan<FrameRecord> f) : rec(std::move(r)), frames(std::move(f)) {}

  struct Entry {
    OnChunk on_chunk;
    OnEnd on_end;
  };

  Recording rec;
  const base::Chan<FrameRecord> frames;  // the recording's

  base::Mutex mu;
  // Given to Record, not yet ended; the oldest first.
  std::deque<Entry> segments GUARDED_BY(mu);
  bool routed GUARDED_BY(mu) = false;  // the recording's stream has ended
  RecordingOutcome outcome GUARDED_BY(mu) = RecordingOutcome::kIncomplete;  // once routed
  base::Signal ended;

  // Hands each piece of the recording's stream to its segment, and ends
  // the segments at their marks; once the stream ends, every segment left
  // ends with the recording's outcome. The segments' callbacks run without
  // the lock.
  void Route() EXCLUDES(mu) {
    std::string chunk;
    while (rec.chunks()->ReceiveOr(&chunk, nullptr) == base::ReceiveStatus::kItem) {
      Entry front;
      {
        base::MutexLock lock(mu);
        if (segments.empty()) continue;  // the page ended no segment it was given
        front = segments.front();
        if (chunk == kSegmentEndChunk) segments.pop_front();
      }
      if (chunk == kSegmentEndChunk) {
        front.on_end(RecordingOutcome::kComplete);
      } else {
        front.on_chunk(std::move(chunk));
      }
    }
    // The stream ends before the recording's outcome is final.
    RecordingOutcome o = RecordingOutcome::kIncomplete;
    if (rec.WaitFor(kEndTimeout) && rec.outcome() == RecordingOutcome::kFailed) {
      o = RecordingOutcome::kFailed;
    }
    std::deque<Entry> left;
    {
      base::MutexLock lock(mu);
      routed = true;
      outcome = o;
      left.swap(segments);
    }
    for (Entry& e : left) e.on_end(o);
    ended.Close();
  }
};

base::Result<SegmentedRecording> SegmentedRecording::Start(
    const base::Context& ctx, std::shared_ptr<browser::Browser> browser, RecordingOptions options) {
  auto frames = base::MakeChannel<FrameRecord>(kTabFrameQueueCapacity);
  base::Result<Recording> rec = Recording::Start(ctx, std::move(browser), frames, options);
  if (!rec.ok()) return rec.error();
  auto state = std::make_shared<State>(std::move(*rec), frames);
  base::StartTask([state] { state->Route(); });
  return SegmentedRecording(std::move(state));
}

bool SegmentedRecording::Record(int64_t first_frame, const base::Chan<FrameRecord>& frames,
                                OnChunk on_chunk, OnEnd on_end) {
  State& s = *state_;
  {
    base::MutexLock lock(s.mu);
    if (s.routed) {
      const RecordingOutcome o = s.outcome;
      lock.Unlock();
      on_end(o);
      return false;
    }
    s.segments.push_back({std::move(on_chunk), std::move(on_end)});
  }
  const base::Signal& gone = s.rec.Ended();
  FrameRecord frame;
  bool first = true;
  while (frames->ReceiveOr(&frame, &gone) == base::ReceiveStatus::kItem) {
    if (first) frame.segment_first = first_frame;
    first = false;
    if (s.frames->SendOr(std::move(frame), &gone) != base::SendStatus::kSent) return false;
  }
  if (gone.closed()) return false;
  FrameRecord end;
  end.segment_first = first_frame;
  end.segment_end = true;
  return s.frames->SendOr(std::move(end), &gone) == base::SendStatus::kSent;
}

void SegmentedRecording::Finish() { state_->frames->Close(); }

const base::Signal& SegmentedRecording::Ended() const { return state_->ended; }

bool SegmentedRecording::WaitFor(std::chrono::nanoseconds timeout) const {
  return state_->ended.WaitFor(timeout);
}

PageSkips SegmentedRecording::page_skips() const { return state_->rec.page_skips(); }

}  // namespace recording
