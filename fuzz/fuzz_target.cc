#include "fuzz/fuzz_target.h"

#include <cstdio>
#include <cstdlib>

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

}  // namespace fuzz
