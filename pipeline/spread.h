// A parallel recording spread over several attached browsers: the input is
// cut into segments, as for one browser (parallel.h), and each segment goes
// to whichever tab of whichever browser is free first (the tabs pull work,
// so a slower host takes fewer). Each tab records one segment at a time in a
// fresh page (recording::Recording on the media recorder, the frames as data
// URLs), and the segments' streams are joined in input order into the sink.
//
// A segment's images are held until its stream is complete, so that it can
// be recorded again elsewhere:
//
//  - A browser is lost when a recording on it fails (its link drops, a tab
//    crashes, a call fails) or makes no progress for `stall_timeout` (a call
//    that is never answered). It takes no more segments within the run, its
//    link is closed, and the segments it had not finished go back to the
//    queue, to be recorded by the other browsers' tabs from their first
//    frame. With every browser lost, the run fails; what was joined stays.
//  - A straggler, a segment recording for more than `straggler_factor`
//    times the median segment time, is given to a free tab as well; the
//    first stream to complete is kept and the other recording is stopped.
//
// At most 2 x (all tabs) segments are held (cut and not yet joined), so the
// images held are at most that many segments' plus the one being cut, and a
// few copies on their way to each running recording.
#ifndef QEL_PIPELINE_SPREAD_H_
#define QEL_PIPELINE_SPREAD_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "browser/browser.h"
#include "pipeline/parallel.h"
#include "recording/frame.h"
#include "recording/recording.h"

namespace pipeline {

// Tabs on each browser for --jobs=auto with several browsers: their cores
// are not this machine's to count.
inline constexpr int64_t kAutoTabsPerBrowser = 4;

struct SpreadBrowser {
  std::string name;  // its endpoint, for the log
  std::shared_ptr<browser::Browser> browser;
};

struct SpreadOptions {
  int64_t tabs_per_browser = 1;
  int64_t segment_frames = kDefaultSegmentFrames;
  // Every segment's recording's; frames_done is raised by a segment's
  // frames once its stream is complete.
  recording::RecordingOptions recording;
  // A recording whose page has finished no frame for this long has lost its
  // browser: as long as one call on the attached road may take (30 s, more
  // for a large image), so that a slow host with a large frame is not taken
  // for a lost one; a slow segment is dealt again as a straggler anyway.
  std::chrono::milliseconds stall_timeout{30000};
  double straggler_factor = 3;
  // Segments complete before the median is trusted.
  int64_t straggler_min_segments = 3;
};

// A browser the run lost.
struct LostBrowser {
  std::string name;
  std::chrono::milliseconds at{0};  // since the run's start
  std::string cause;
  int64_t dealt_again = 0;  // its unfinished segments, recorded elsewhere
};

struct SpreadStats {
  int64_t segments = 0;    // cut from the input
  int64_t joined = 0;      // joined into the sink
  int64_t recordings = 0;  // started, the second and later ones of a segment included
  int64_t stragglers = 0;  // segments given to a second tab for their slowness
  int64_t peak_held = 0;   // the most segments held at once
};

class SpreadRecording {
 public:
  // Starts the run on `frames` (closed by its producer at the end of input)
  // and returns at once.
  static SpreadRecording Start(const base::Context& ctx, std::vector<SpreadBrowser> browsers,
                               base::Chan<recording::FrameRecord> frames, SpreadOptions options,
                               std::shared_ptr<SegmentSink> sink);

  // Closed once the run takes no more frames and every tab has ended.
  const base::Signal& Ended() const;
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Once Ended(): every frame was recorded and joined.
  bool Complete() const;
  SpreadStats stats() const;
  std::vector<LostBrowser> lost() const;
  recording::PageSkips page_skips() const;

 private:
  struct State;
  explicit SpreadRecording(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pipeline

#endif  // QEL_PIPELINE_SPREAD_H_
