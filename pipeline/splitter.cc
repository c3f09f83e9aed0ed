#include "pipeline/splitter.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "base/core/scope_exit.h"
#include "base/core/task.h"
#include "recording/png.h"

namespace pipeline {

namespace {

using recording::kPNGSignature;

constexpr size_t kSigLen = kPNGSignature.size();

size_t FindSignature(std::string_view haystack, size_t from) {
  if (from >= haystack.size()) return std::string_view::npos;
  const void* hit =
      memmem(haystack.data() + from, haystack.size() - from, kPNGSignature.data(), kSigLen);
  return hit ? static_cast<const char*>(hit) - haystack.data() : std::string_view::npos;
}

// The accumulation buffer with the cutting rules. The logical buffer is
// buf_[pos_:]: dropping bytes at the front only moves pos_, and the bytes
// before pos_ are discarded once per read, so at most one read's worth of
// bytes is ever moved.
class Cutter {
 public:
  Cutter(base::Channel<std::string>& images, InputTally* tally, const base::Waitable* stop)
      : images_(images), tally_(tally), stop_(stop) {}

  // Whether the receiver asked for nothing more.
  bool stopped() const { return stopped_; }

  void Append(std::string_view bytes) {
    if (tally_ != nullptr) {
      if (head_.size() < 3) {
        head_.append(bytes.substr(0, 3 - head_.size()));
        if (head_ == "\xff\xd8\xff") tally_->starts_as_jpeg = true;
      }
      tally_->bytes_read += bytes.size();
    }
    buf_.append(bytes);
  }

  void Cut() {
    while (!stopped_) {
      std::string_view view = View();
      if (!view.starts_with(kPNGSignature)) {
        const size_t p = FindSignature(view, 0);
        if (p == std::string_view::npos) {
          // Keep the last 7 bytes: they may be the start of a signature
          // that the next read completes.
          if (view.size() > kSigLen - 1) {
            Drop(view.size() - (kSigLen - 1));
          }
          break;
        }
        Drop(p);
        scanned_ = 0;
        view = View();
      }
      // An image is under way. Resume the search where the last one ended,
      // less 7 bytes, so that a large image is scanned once, not once per read.
      const size_t from =
          std::max<size_t>(1, scanned_ > kSigLen - 1 ? scanned_ - (kSigLen - 1) : 1);
      const size_t q = FindSignature(view, from);
      if (q == std::string_view::npos) {
        scanned_ = view.size();
        break;
      }
      Emit(q);
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  void Finish() {
    if (!stopped_ && View().starts_with(kPNGSignature)) Emit(View().size());
  }

 private:
  std::string_view View() const { return std::string_view(buf_).substr(pos_); }

  // Drops the first n bytes of the logical buffer: input before the first
  // signature.
  void Drop(size_t n) {
    pos_ += n;
    if (tally_ != nullptr) tally_->bytes_before_first += n;
  }

  // Sends the first n bytes of the logical buffer as one image. When the
  // image is most of the buffer, the buffer itself becomes the image and
  // only the short rest is copied.
  void Emit(size_t n) {
    std::string image;
    const size_t rest = buf_.size() - pos_ - n;
    if (pos_ == 0 && rest <= n) {
      std::string tail;
      tail.reserve(n + kReadSize);  // the next image is likely of similar size
      tail.append(buf_, n, rest);
      buf_.resize(n);
      image = std::move(buf_);
      buf_ = std::move(tail);
    } else {
      image.assign(buf_, pos_, n);
      pos_ += n;
    }
    scanned_ = 0;
    if (images_.SendOr(std::move(image), stop_) != base::SendStatus::kSent) stopped_ = true;
  }

  base::Channel<std::string>& images_;
  InputTally* tally_;
  const base::Waitable* stop_;
  bool stopped_ = false;
  std::string head_;  // the input's first bytes, until there are 3
  std::string buf_;
  size_t pos_ = 0;
  size_t scanned_ = 0;  // bytes of the image under way already searched
};

}  // namespace

ReadResult FdReader::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), base::Error()};
    if (n == 0) return {0, base::Error("EOF")};
    if (errno != EINTR) return {0, base::Error(strerror(errno))};
  }
}

void SplitPNGStream(Reader& reader, base::Channel<std::string>& images, InputTally* tally,
                    const base::Waitable* stop) {
  base::ScopeExit close_queue([&] { images.Close(); });
  Cutter cutter(images, tally, stop);
  std::vector<char> chunk(kReadSize);
  auto stopped = [&] { return cutter.stopped() || (stop != nullptr && stop->Ready()); };
  while (!stopped()) {
    ReadResult r = reader.Read(chunk);
    if (r.n > 0 && !stopped()) {
      cutter.Append(std::string_view(chunk.data(), r.n));
      cutter.Cut();
    }
    if (r.err) break;
  }
  if (!stopped()) cutter.Finish();
}

base::Chan<std::string> SplitPNGFrames(std::unique_ptr<Reader> reader,
                                       std::shared_ptr<InputTally> tally,
                                       std::shared_ptr<const base::Waitable> stop) {
  auto images = base::MakeChannel<std::string>(kImageQueueCapacity);
  base::StartTask([reader = std::move(reader), images, tally, stop] {
    SplitPNGStream(*reader, *images, tally.get(), stop.get());
  });
  return images;
}

base::Error CloseInput(int fd) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return base::Error(strerror(errno));
  base::ScopeExit close_null([&] { ::close(null); });
  while (::dup2(null, fd) < 0) {
    if (errno != EINTR && errno != EBUSY) return base::Error(strerror(errno));
  }
  return base::Error();
}

}  // namespace pipeline
