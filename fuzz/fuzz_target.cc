/*
 * Ends a run at its first broken invariant, by exception in the replay build and by abort
 * otherwise, and treats a task still running after ten seconds as such a failure.
 */
#include "fuzz/fuzz_target.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/core/task.h"

namespace fuzz {

[[noreturn]] void Fail(const char* file, int line, const std::string& what) {
#ifdef QEL_FUZZ_REPLAY
  throw CheckFailure{std::string(file) + ":" + std::to_string(line) + ": " + what};
#else
  // libFuzzer saves the input as crash-<sha1> when the process aborts.
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what.c_str());
  std::abort();
#endif
}

void ExpectNoTasksLeft() {
  if (!base::WaitForAllTasks(std::chrono::seconds(10))) {
    Fail(__FILE__, __LINE__, "a task outlived its input by 10 s");
  }
}

}  // namespace fuzz
