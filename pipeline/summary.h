// The end-of-run line about images that did not become frames: on standard
// error, in the form of a command-line tool's message, when images were
// skipped or the input held none.
#ifndef QEL_PIPELINE_SUMMARY_H_
#define QEL_PIPELINE_SUMMARY_H_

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

}  // namespace pipeline

#endif  // QEL_PIPELINE_SUMMARY_H_
