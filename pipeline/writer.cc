#include "pipeline/writer.h"

#include "base/core/io.h"
#include "base/core/scope_exit.h"

namespace pipeline {

void RunWriter(base::Channel<std::string>& chunks, int fd, std::atomic<bool>* failed,
               base::Signal& done) {
  base::ScopeExit signal_done([&] { done.Close(); });
  bool ok = true;
  while (auto chunk = chunks.Receive()) {
    if (ok && base::WriteAll(fd, *chunk) != 0) {
      ok = false;
      failed->store(true);
    }
  }
}

}  // namespace pipeline
