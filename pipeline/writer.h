// The writer task: takes the browser's WebM chunks, in order, to standard
// output. A regular file that can be seeked gets a seekable WebM (duration,
// cues, known sizes); retimed frames on any other output get the live form
// with the new time stamps; otherwise the output is the chunks' plain
// concatenation, with nothing between or around them.
#ifndef QEL_PIPELINE_WRITER_H_
#define QEL_PIPELINE_WRITER_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "recording/webm/remuxer.h"

namespace pipeline {

struct OutputOptions {
  // Frame i (counted from 0) gets the time stamp i/R; unset keeps the
  // browser's own time stamps.
  std::optional<recording::webm::FrameRate> frame_rate;
  // The browser's stream unchanged, even on a seekable file; with a frame
  // rate, the live form with the new time stamps.
  bool live = false;
};

// How the chunks reach the output.
enum class OutputForm {
  kUnchanged,  // the chunks' plain concatenation
  kSeekable,   // re-muxed, and finished by seeking back: duration, cues, sizes
  kLive,       // re-muxed front to back: new time stamps, no duration or cues
};

// The form for output on `fd`: kSeekable for a regular file that is not
// opened for appending and can seek, unless `options.live`; else kLive
// with a frame rate; else kUnchanged.
OutputForm ChooseOutputForm(int fd, const OutputOptions& options);

// Writes the chunks to `fd`, in the form ChooseOutputForm gives, until
// `chunks` is closed and empty. Nothing is lost: a stream that cannot be
// re-muxed from its first chunk on is written unchanged, with one warning.
// `*failed` is set when the output is incomplete: a write or seek failed
// (no message, as for any failed write), or the stream went bad after a
// good start (logged; what came before it is still finished, so it plays).
// After a failure nothing more is written, but the queue is still drained
// (and the chunks dropped), so the recording upstream never stalls on a
// chunk queue nobody empties. Once `run` is cancelled (an interrupt),
// nothing is logged. `bytes_out`, when given, follows the bytes written to
// `fd`. Closes `done` as its last act, however it ends.
void RunWriter(base::Channel<std::string>& chunks, int fd, const OutputOptions& options,
               const base::Context& run, std::atomic<bool>* failed, base::Signal& done,
               std::atomic<int64_t>* bytes_out = nullptr);

}  // namespace pipeline

#endif  // QEL_PIPELINE_WRITER_H_
