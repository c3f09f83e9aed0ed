// The frame splitter: cuts a byte stream of PNG images written back to back
// into one byte string per image, at every PNG signature.
//
// It does not parse PNG chunks. Bytes before the first signature are
// dropped; bytes between an image's end and the next signature stay with the
// earlier image; the last image is whatever follows the last signature, sent
// without any check of completeness.
#ifndef QEL_PIPELINE_SPLITTER_H_
#define QEL_PIPELINE_SPLITTER_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/core/channel.h"
#include "base/core/error.h"
#include "base/core/waitable.h"

namespace pipeline {

// One read: `n` bytes were placed in the buffer; an error ends the stream
// (end of input is one) and may come together with bytes.
struct ReadResult {
  size_t n = 0;
  base::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(std::span<char> buf) = 0;
};

// Reads a file descriptor (standard input, for the program).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ReadResult Read(std::span<char> buf) override;

 private:
  int fd_;
};

// What the splitter saw of its input, for the end-of-run summary. Written
// by the splitter task alone; any member may be read at any time.
struct InputTally {
  std::atomic<uint64_t> bytes_read{0};
  // Bytes before the first signature, which are dropped; final before the
  // first image is sent (nothing later is ever dropped).
  std::atomic<uint64_t> bytes_before_first{0};
  // The input begins as a JPEG file does (FF D8 FF).
  std::atomic<bool> starts_as_jpeg{false};
};

// Reads bytes held in memory (tests, fuzzing, benchmarks): as many as each
// buffer takes, the last of them together with the end of input. The bytes
// must outlive the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  ReadResult Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return {n, at_ == data_.size() ? base::Error("EOF") : base::Error()};
  }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

inline constexpr size_t kImageQueueCapacity = 5;
inline constexpr size_t kReadSize = 64 * 1024;

// Starts the splitter task on `reader` and gives the image queue at once.
// The task sends each image, in input order, waiting while the queue holds
// 5, and closes the queue as its last act. Any read error is the end of
// input. An image that fills most of the splitter's buffer (any image
// larger than a read) is moved out of it, not copied; only images smaller
// than the bytes read after them are copied. Counts into `tally` when given.
// Once `stop` (when given) is ready, the task reads no more and sends
// nothing more: it ends after the read under way, if any.
base::Chan<std::string> SplitPNGFrames(std::unique_ptr<Reader> reader,
                                       std::shared_ptr<InputTally> tally = nullptr,
                                       std::shared_ptr<const base::Waitable> stop = nullptr);

// The splitter task's body, for callers that run it on a thread of their own.
void SplitPNGStream(Reader& reader, base::Channel<std::string>& images, InputTally* tally = nullptr,
                    const base::Waitable* stop = nullptr);

// Closes the input on `fd` for good, from any thread, while a read of it
// may be under way: the descriptor is pointed at /dev/null in one step (so
// it cannot be reused for something else), and the pipe or file behind it
// is released once that read returns. A producer writing into the pipe
// then gets a broken pipe.
base::Error CloseInput(int fd);

}  // namespace pipeline

#endif  // QEL_PIPELINE_SPLITTER_H_
