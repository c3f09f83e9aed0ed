// The protocol over a pair of pipes, as a browser started with
// --remote-debugging-pipe speaks it: one JSON message per record, each
// record ending in a NUL byte (JSON text escapes NUL, so none occurs inside).
// The browser reads the records we write on its fd 3 and writes its own on
// its fd 4.
#ifndef QEL_BROWSER_PIPE_TRANSPORT_H_
#define QEL_BROWSER_PIPE_TRANSPORT_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/core/error.h"
#include "browser/transport.h"

namespace browser {

// The longest record either way: the same bound as the largest message the
// WebSocket link writes (a whole image as a data URL), 99 MiB.
inline constexpr size_t kMaxPipeRecord = 99 * 1024 * 1024;

// Cuts a byte stream into NUL-terminated records. Pure: bytes go in through
// Space and Commit (or Feed), whole records come out of Next, so it can be
// tested and fuzzed without a pipe.
class RecordReader {
 public:
  explicit RecordReader(size_t limit = kMaxPipeRecord) : limit_(limit) {}

  // Room at the end of the buffer for the next read, at least 64 KiB.
  std::span<char> Space();
  // `n` bytes were read into the start of the last Space.
  void Commit(size_t n);
  // Space, copy and Commit in one.
  void Feed(std::string_view bytes);

  // The next whole record, without its NUL, into *out: true when there was
  // one, false when more bytes are needed. A record, whole or not yet, longer
  // than the limit gives "pipe: record longer than LIMIT bytes"; the reader
  // is then unusable.
  base::Result<bool> Next(std::string* out);

  // What the end of the stream means here: "EOF" between records, "pipe:
  // end of file in the middle of a record (N bytes)" inside one.
  base::Error AtEnd() const;

 private:
  void Compact();

  const size_t limit_;
  std::string buf_;  // bytes in [pos_, end_) are unread
  size_t pos_ = 0;   // start of the next record
  size_t scan_ = 0;  // no NUL in [pos_, scan_)
  size_t end_ = 0;
};

// Runs on two file descriptors that it takes over: `read_fd` (what the
// browser writes) and `write_fd` (what the browser reads). Both are made
// non-blocking, so that Close wakes a blocked Read or Send at once. Send
// writes the payload and its NUL in one piece (the OutgoingMessage headroom
// is unused); a payload longer than kMaxPipeRecord fails with "pipe:
// record longer than LIMIT bytes". Read gives one whole record. The end of
// the browser's pipe ends the stream with "EOF" (or the mid-record error
// above); Close, from any thread, makes Read and Send give "use of closed
// pipe" and closes the write end, so the browser sees our end of file.
// Writing to a pipe the browser closed gives EPIPE's text, never SIGPIPE.
base::Result<std::unique_ptr<Transport>> NewPipeTransport(int read_fd, int write_fd);

}  // namespace browser

#endif  // QEL_BROWSER_PIPE_TRANSPORT_H_
