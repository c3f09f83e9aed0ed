#include "pipeline/writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/core/scope_exit.h"

namespace pipeline {

namespace {

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void RunWriter(base::Channel<std::string>& chunks, int fd, std::atomic<bool>* failed,
               base::Signal& done) {
  base::ScopeExit signal_done([&] { done.Close(); });
  bool ok = true;
  while (auto chunk = chunks.Receive()) {
    if (ok && !WriteAll(fd, *chunk)) {
      ok = false;
      failed->store(true);
    }
  }
}

}  // namespace pipeline
