// A hidden tab that records segment after segment with one encoder: the
// tabs of a parallel recording keep their page's video encoder for the whole
// run, and each segment starts with a key frame of that encoder instead of a
// fresh tab and encoder. Each segment's frames are stamped with their own
// place in the video (the encoder's clock jumps forward past the segments of
// the other tabs), and each comes back as a WebM stream of its own, as a
// fresh recording's would, to be joined with the others.
//
//   base::Result<SegmentedRecording> tab = SegmentedRecording::Start(ctx, browser, options);
//   tab->Record(first_frame, frames, on_chunk, on_end);  // for each segment, in turn
//   tab->Finish();                                        // no more segments
//   tab->WaitFor(recording::kEndTimeout);                 // the tab is closed
//
// Only the page's video encoder records this way (options.encoder, with a
// frame server, and an opaque run: options.alpha false); the media recorder
// takes a fresh tab for each segment (recording.h).
#ifndef QEL_RECORDING_SEGMENTS_H_
#define QEL_RECORDING_SEGMENTS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/error.h"
#include "browser/browser.h"
#include "recording/frame.h"
#include "recording/recording.h"

namespace recording {

// Whether a recording with `options`, whose first image can hold
// transparency when `alpha`, records on the page's video encoder, and so
// can keep it across segments.
bool KeepsEncoderAcrossSegments(const RecordingOptions& options, bool alpha);

class SegmentedRecording {
 public:
  // A segment's WebM stream, piece by piece (never empty), called from the
  // tab's own task; the reader must not make it wait long.
  using OnChunk = std::function<void(std::string chunk)>;
  // The segment's end, once for every segment given to Record: kComplete
  // when its stream came back whole; else the recording's outcome
  // (kFailed: the failure was logged).
  using OnEnd = std::function<void(RecordingOutcome outcome)>;

  // Opens the tab and starts its recording (Recording::Start, whose errors
  // it gives). Returns without waiting for any frame.
  static base::Result<SegmentedRecording> Start(const base::Context& ctx,
                                                std::shared_ptr<browser::Browser> browser,
                                                RecordingOptions options);

  // Hands the page the next segment, whose first frame is frame
  // `first_frame` of the video: its frames until `frames` is closed. Returns
  // once they are all handed on (the segment may still be encoding: the next
  // one can follow at once), or when the recording has ended; false then.
  // Its stream comes to `on_chunk` after the previous segment's, and
  // `on_end` follows it.
  bool Record(int64_t first_frame, const base::Chan<FrameRecord>& frames, OnChunk on_chunk,
              OnEnd on_end);

  // No more segments: the recording stops and the tab closes.
  void Finish();

  // Closed once the tab is closed and every segment's on_end was called.
  const base::Signal& Ended() const;
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // What the page skipped in all its segments, the indices the video's
  // (those given as first_frame, counted on). Meaningful once Ended().
  PageSkips page_skips() const;

 private:
  struct State;
  explicit SegmentedRecording(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace recording

#endif  // QEL_RECORDING_SEGMENTS_H_
