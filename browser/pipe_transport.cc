#include "browser/pipe_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/core/format.h"
#include "base/core/io.h"
#include "base/core/mutex.h"
#include "base/core/unique_fd.h"

namespace browser {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kKeepBuffer = 16 << 20;
constexpr std::string_view kClosedPipe = "use of closed pipe";

base::Error TooLong(size_t limit) {
  return base::Error::Format("pipe: record longer than %d bytes", limit);
}

base::Error Errno(int err) { return base::Error(std::strerror(err)); }

// SIGPIPE held back on this thread while it lives: a pipe whose reader has
// gone gives EPIPE to the writes made meanwhile, and a SIGPIPE they raised
// is taken off the thread before the mask is restored. Held once around a
// whole record, not around each of its writes.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
  }
  ~SigpipeHeld() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_set_, old_set_;
  bool was_pending_ = false;
};

class PipeTransport final : public Transport {
 public:
  PipeTransport(base::UniqueFd read_fd, base::UniqueFd write_fd, base::UniqueFd wake_fd)
      : read_fd_(std::move(read_fd)),
        write_fd_(std::move(write_fd)),
        wake_fd_(std::move(wake_fd)) {}

  base::Error Send(OutgoingMessage& message) override {
    base::MutexLock lock(write_mu_);
    if (closed_) return base::Error(std::string(kClosedPipe));
    if (message.payload_size() > kMaxPipeRecord) return TooLong(kMaxPipeRecord);
    std::string& buf = message.buffer();
    // The record's NUL takes the place of the line end the connection puts
    // after each request; it is put back for the caller.
    const bool line_end = !buf.empty() && buf.back() == '\n';
    if (line_end) {
      buf.back() = '\0';
    } else {
      buf.push_back('\0');
    }
    std::string_view rest = std::string_view(buf).substr(OutgoingMessage::kHeadroom);
    base::Error err;
    {
      const SigpipeHeld held;
      while (!rest.empty()) {
        size_t written = 0;
        const int e = base::WriteAll(write_fd_.get(), rest, &written);
        rest.remove_prefix(written);
        if (e == 0) break;
        if (e != EAGAIN) {
          err = Errno(e);
          break;
        }
        if (!Wait(write_fd_.get(), POLLOUT)) {
          err = base::Error(std::string(kClosedPipe));
          break;
        }
      }
    }
    if (line_end) {
      buf.back() = '\n';
    } else {
      buf.pop_back();
    }
    return err;
  }

  base::Error Read(std::string* out) override {
    if (read_err_) return read_err_;
    for (;;) {
      base::Result<bool> got = reader_.Next(out);
      if (!got.ok()) return Fail(got.error(), out);
      if (*got) return base::Error();
      if (!Wait(read_fd_.get(), POLLIN)) return Fail(base::Error(std::string(kClosedPipe)), out);
      std::span<char> space = reader_.Space();
      const ssize_t n = ::read(read_fd_.get(), space.data(), space.size());
      if (n > 0) {
        reader_.Commit(static_cast<size_t>(n));
      } else if (n == 0) {
        return Fail(reader_.AtEnd(), out);
      } else if (errno != EAGAIN && errno != EINTR) {
        return Fail(Errno(errno), out);
      }
    }
  }

  bool WholeMessages() const override { return true; }

  base::Error Close() override {
    if (closed_.exchange(true)) return base::Error();
    const uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
    // A Send under way wakes on wake_fd_ and lets go of the lock; only then
    // is the descriptor closed, so no write can land on a reused number.
    base::MutexLock lock(write_mu_);
    // Closed here rather than by the holder, whose close cannot fail.
    const int fd = write_fd_.Release();
    return ::close(fd) == 0 ? base::Error() : Errno(errno);
  }

 private:
  // Waits until `fd` is ready for `events`; false once Close was called.
  bool Wait(int fd, short events) {
    for (;;) {
      if (closed_) return false;
      pollfd fds[2] = {{fd, events, 0}, {wake_fd_.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (closed_) return false;
      // Readiness, a hang-up or an error on the pipe: the read or write
      // that follows says which.
      if (n > 0 && fds[0].revents != 0) return true;
    }
  }

  base::Error Fail(base::Error err, std::string* out) {
    if (closed_) err = base::Error(std::string(kClosedPipe));
    read_err_ = err;
    out->clear();
    // Only this reader thread uses the read end: it can let it go now.
    read_fd_.Reset();
    return err;
  }

  base::UniqueFd read_fd_;
  base::UniqueFd write_fd_ GUARDED_BY(write_mu_);  // under write_mu_ once Close can run
  const base::UniqueFd wake_fd_;
  std::atomic<bool> closed_{false};
  base::Mutex write_mu_;
  RecordReader reader_;  // reader thread only
  base::Error read_err_;
};

}  // namespace

std::span<char> RecordReader::Space() {
  if (buf_.size() - end_ < kReadChunk) {
    Compact();
    if (buf_.size() - end_ < kReadChunk) buf_.resize(std::max(buf_.size() * 2, end_ + kReadChunk));
  }
  return std::span<char>(buf_.data() + end_, buf_.size() - end_);
}

void RecordReader::Commit(size_t n) { end_ += n; }

void RecordReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> space = Space();
    const size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    Commit(n);
    bytes.remove_prefix(n);
  }
}

void RecordReader::Compact() {
  if (pos_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
  end_ -= pos_;
  scan_ -= pos_;
  pos_ = 0;
}

base::Result<bool> RecordReader::Next(std::string* out) {
  const char* base = buf_.data();
  const void* nul = std::memchr(base + scan_, '\0', end_ - scan_);
  if (nul == nullptr) {
    scan_ = end_;
    if (end_ - pos_ > limit_) return TooLong(limit_);
    // Nothing unread: the next read starts at the front again.
    if (pos_ == end_) pos_ = scan_ = end_ = 0;
    return false;
  }
  const size_t at = static_cast<const char*>(nul) - base;
  if (at - pos_ > limit_) return TooLong(limit_);
  out->assign(base + pos_, at - pos_);
  pos_ = scan_ = at + 1;
  if (pos_ == end_) {
    pos_ = scan_ = end_ = 0;
    // A large record is rare: its buffer is not kept for the small ones.
    if (buf_.size() > kKeepBuffer) std::string().swap(buf_);
  }
  return true;
}

base::Error RecordReader::AtEnd() const {
  if (end_ == pos_) return base::Error("EOF");
  return base::Error::Format("pipe: end of file in the middle of a record (%d bytes)", end_ - pos_);
}

base::Result<std::unique_ptr<Transport>> NewPipeTransport(int read_fd, int write_fd) {
  base::UniqueFd read(read_fd), write(write_fd);
  if (!read.valid() || !write.valid()) return base::Error("pipe: invalid file descriptor");
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Errno(errno).Wrap("pipe: eventfd");
  for (int fd : {read.get(), write.get()}) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return std::unique_ptr<Transport>(
      std::make_unique<PipeTransport>(std::move(read), std::move(write), std::move(wake)));
}

}  // namespace browser
