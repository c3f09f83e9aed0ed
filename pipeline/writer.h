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

// What became of the output, shared by whatever writes it and the run that
// watches it. A failed write is a signal: the run stops feeding the
// recording, reads the rest of its input without encoding it, and ends with
// WriteFailureLine. Every errno is that one failure: a file over the size
// limit (EFBIG, SIGXFSZ being ignored) ends as a full disk (ENOSPC) does,
// its last whole frame kept and a seekable file finished in place.
class OutputState {
 public:
  // A write (or a seek) to the output failed with `error_number`. The first
  // one counts; later ones change nothing.
  void WriteFailed(int error_number);
  // The output is incomplete for another reason, already logged: the stream
  // went bad after a good start.
  void Incomplete() { incomplete_ = true; }

  // Closed at the first failed write.
  const base::Signal& write_failed() const { return write_failed_; }
  // The first failed write's errno; 0 while none failed.
  int error_number() const { return error_number_.load(); }
  // Neither a failed write nor anything else made the output incomplete.
  bool complete() const { return !incomplete_.load() && !write_failed_.closed(); }

 private:
  std::atomic<int> error_number_{0};
  std::atomic<bool> incomplete_{false};
  base::Signal write_failed_;
};

// The line that a failed write to standard output ends the run with:
// "qel-encoder: writing standard output: <error>\n"; empty when no write
// failed, and for a broken pipe (the reader went away, and a filter then
// ends quietly).
std::string WriteFailureLine(const OutputState& state);

// Writes the chunks to `fd`, in the form ChooseOutputForm gives, until
// `chunks` is closed and empty. Nothing is lost: a stream that cannot be
// re-muxed from its first chunk on is written unchanged, with one warning.
// `state` learns at once when the output fails: a write or seek failed (no
// message here: the run says it at its end), or the stream went bad after a
// good start (logged; what came before it is still finished, so it plays).
// After a failure nothing more is written, but the queue is still drained
// (and the chunks dropped), so the recording upstream never stalls on a
// chunk queue nobody empties. Once `run` is cancelled (an interrupt),
// nothing is logged. `bytes_out`, when given, follows the bytes written to
// `fd`; `video_ns`, when given and without a frame rate, the video's
// duration from the stream's own time stamps (the last frame's, plus the
// mean gap between frames). Closes `done` as its last act, however it ends.
void RunWriter(base::Channel<std::string>& chunks, int fd, const OutputOptions& options,
               const base::Context& run, OutputState& state, base::Signal& done,
               std::atomic<int64_t>* bytes_out = nullptr, std::atomic<int64_t>* video_ns = nullptr);

}  // namespace pipeline

#endif  // QEL_PIPELINE_WRITER_H_
