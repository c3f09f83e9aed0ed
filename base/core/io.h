// Writing a whole buffer to a file descriptor.
#ifndef QEL_BASE_CORE_IO_H_
#define QEL_BASE_CORE_IO_H_

#include <cstddef>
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

}  // namespace base

#endif  // QEL_BASE_CORE_IO_H_
