// The end-of-run line about images that did not become frames: on standard
// error, in the form of a command-line tool's message, when images were
// skipped or the input held none.
#ifndef QEL_PIPELINE_SUMMARY_H_
#define QEL_PIPELINE_SUMMARY_H_

#include <cstdint>
#include <optional>
#include <string>

#include "pipeline/frame_loop.h"
#include "pipeline/splitter.h"
#include "recording/recording.h"

namespace pipeline {

// "qel-encoder: skipped 2 of 8 images (not readable, or too large); the
// first began at input bytes 15, 20480\n" ("truncated" for an image cut
// short), or "qel-encoder: no PNG image in
// the input (N bytes)\n" (with a hint for a JPEG stream); empty when every
// image became a frame, and for empty input.
std::string SkipSummary(const InputTally& input, const FrameLoopTally& loop,
                        const recording::PageSkips& page);

// Whether the input held bytes but none of them became a frame (no PNG
// image, or every image skipped): a run with nothing to show for what it
// was given, which fails. Empty input asked for nothing, and does not.
bool NoFrameFromInput(const InputTally& input, const FrameLoopTally& loop,
                      const recording::PageSkips& page);

// What a run's bit rate is judged by: what was asked, and what came out.
struct VideoRate {
  std::optional<int64_t> asked;                          // --bitrate, bits per second
  std::optional<recording::webm::FrameRate> frame_rate;  // the video's own clock
  // The frame size, where the page's encoder met the rate over the video's
  // time; unset for the media recorder, which meets it over its capture
  // clock, so that the video's own rate says nothing about what was asked.
  std::optional<recording::EncodedSize> size;
  uint64_t bytes = 0;   // the output's
  uint64_t frames = 0;  // the video's
};

// The warning for a bit rate met by a larger one: where the video's rate
// over its own time (bytes x 8 over frames / R seconds) came out more than
// 25 % above the one asked, because the encoder codes this picture at this
// size no coarser. "the video's bit rate is 0.80 Mbit/s over its own time,
// 2.7 times the 0.30 Mbit/s asked: at 1280x720 the encoder codes these
// images no smaller"; empty otherwise, and when anything is unknown.
std::string BitRateWarning(const VideoRate& rate);

}  // namespace pipeline

#endif  // QEL_PIPELINE_SUMMARY_H_
