// Writing a whole buffer to a file descriptor, and building short texts
// without allocating (for code that runs in a signal handler).
#ifndef QEL_BASE_CORE_IO_H_
#define QEL_BASE_CORE_IO_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace base {

// Writes all of `bytes` to `fd`, going on after short writes and after a
// signal interrupted the call (EINTR). Returns 0 when everything was written,
// else the errno of the failed write (EIO when a write made no progress).
// `written`, when given, receives how many bytes reached `fd` either way.
//
// Async-signal-safe: it allocates nothing and calls only write(2), so the
// crash path may use it.
int WriteAll(int fd, std::string_view bytes, size_t* written = nullptr) noexcept;

// A text of at most N bytes in place: what does not fit is cut off. Numbers
// read as base::Format's %d and 0x%x give them. Allocates nothing, so it is
// async-signal-safe.
template <size_t N>
class FixedText {
 public:
  FixedText& Add(std::string_view s) noexcept {
    const size_t n = s.size() < N - size_ ? s.size() : N - size_;
    std::memcpy(buf_ + size_, s.data(), n);
    size_ += n;
    return *this;
  }
  FixedText& AddDecimal(int64_t v) noexcept {
    char digits[24];
    size_t i = sizeof digits;
    // In unsigned arithmetic, so that the most negative value has a magnitude.
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
      digits[--i] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) digits[--i] = '-';
    return Add(std::string_view(digits + i, sizeof digits - i));
  }
  FixedText& AddHex(uint64_t v) noexcept {
    char digits[16];
    size_t i = sizeof digits;
    do {
      digits[--i] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    return Add(std::string_view(digits + i, sizeof digits - i));
  }
  void Clear() noexcept { size_ = 0; }
  std::string_view view() const noexcept { return std::string_view(buf_, size_); }

 private:
  char buf_[N];
  size_t size_ = 0;
};

}  // namespace base

#endif  // QEL_BASE_CORE_IO_H_
