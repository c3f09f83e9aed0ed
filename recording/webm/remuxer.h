// Re-muxes the browser's live WebM stream, as it arrives, into either a
// seekable file (Duration in the Info, Cues for the key frames, a SeekHead,
// known element sizes) or, on a pipe, a live stream written front to back.
// Every frame is kept, in order, with its key flag and its BlockAdditions
// (VP9 alpha); the track's codec, pixel size, CodecPrivate and colour are
// copied, and alpha is marked only when the stream carries it.
//
//   Result<Remuxer> r = Remuxer::Create(fd, {.output = Output::kSeekable});
//   for each chunk:
//     if (Error err = r->Write(chunk)) {
//       if (err.Is(NotRemuxable())) { write r->held(), then the rest, unchanged }
//       else if (err.Is(OutputFailed())) { a failed write }
//       else { the stream went bad: the recording is incomplete }
//     }
//   Error err = r->Finish();   // same two cases
#ifndef QEL_RECORDING_WEBM_REMUXER_H_
#define QEL_RECORDING_WEBM_REMUXER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/core/error.h"

namespace recording::webm {

// Frames per second as an exact fraction, so that 30000/1001 stays exact.
struct FrameRate {
  uint64_t num = 0;
  uint64_t den = 1;
  friend bool operator==(const FrameRate&, const FrameRate&) = default;
};

enum class Output {
  kSeekable,  // a regular file, not opened for appending: seeks back to finish
  kLive,      // a pipe or any other stream: written front to back, no duration or cues
};

struct Options {
  Output output = Output::kSeekable;
  // Frame i (counted from 0) gets the time stamp i/R; unset keeps the stream's.
  std::optional<FrameRate> frame_rate;
};

// What Write and Finish return (as its cause: test with err.Is) when the
// stream cannot be re-muxed from its very start. Nothing has then been
// written to the output, and held() has every byte handed over so far.
const base::Error& NotRemuxable();

// The cause of what Write and Finish return when writing to or seeking in
// the output failed, as against the stream going bad.
const base::Error& OutputFailed();

class Remuxer {
 public:
  // Checks that a kSeekable fd can seek and does not append. Nothing is
  // written until the first frame.
  static base::Result<Remuxer> Create(int fd, Options options);

  Remuxer(Remuxer&&) noexcept;
  Remuxer& operator=(Remuxer&&) noexcept;
  ~Remuxer();

  // The next piece of the browser's stream, cut anywhere. Any other error
  // than NotRemuxable means the stream went bad (or the output failed) after
  // frames were written: the recording is incomplete. Errors are sticky.
  base::Error Write(std::string_view chunk);
  // The stream written so far has ended and another begins, whose frames
  // follow on in the same output: a recording made in pieces. Needs a frame
  // rate (the pieces' own clocks each start from 0). The new stream's track
  // must have the first one's codec and size, and its first frame must be a
  // key frame; either fault is an error.
  base::Error NextStream();
  // The stream has ended: writes what is left and, for kSeekable, the
  // duration, the cues and the sizes. After an error from Write, it still
  // finishes the file with the frames written so far (so what was recorded
  // plays) and returns that first error. When the output itself failed (a
  // full disk), a kSeekable file gets what needs no new space: it is cut
  // back to its last whole frame, and the Segment's size and the Duration
  // are written in place for the frames it holds (no cues).
  base::Error Finish();

  // The bytes handed to Write while none have been written out; empty once
  // the first frame was written.
  std::string_view held() const;
  // Frames written out so far.
  uint64_t frames() const;
  // Bytes written to the output so far; after Finish, the whole file's size.
  uint64_t bytes_written() const;
  // The errno of the write or seek that failed (OutputFailed); 0 while none
  // has.
  int output_error_number() const;

 private:
  struct Impl;
  explicit Remuxer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace recording::webm

#endif  // QEL_RECORDING_WEBM_REMUXER_H_
