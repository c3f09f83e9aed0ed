#include "base/core/io.h"

#include <errno.h>
#include <unistd.h>

namespace base {

int WriteAll(int fd, std::string_view bytes, size_t* written) noexcept {
  // errno belongs to the interrupted code when this runs in a signal handler.
  const int saved_errno = errno;
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  errno = saved_errno;
  return err;
}

}  // namespace base
