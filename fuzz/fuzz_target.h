// One entry point per fuzz target, built two ways:
//  - as a libFuzzer target (clang, -fsanitize=fuzzer): the build with
//    QEL_FUZZ=ON, `make fuzz`;
//  - in the ordinary build, as one case of fuzz_replay_test, which runs every
//    committed seed and regression input through it, so a fault once found
//    stays covered by ctest (and by the sanitizer builds) without clang.
//
//   QEL_FUZZ_TARGET(png) {
//     auto dims = recording::GetPNGDimensions(AsText(data, size));
//     FUZZ_CHECK(dims.ok() || ..., "what went wrong");
//     return 0;
//   }
#ifndef QEL_FUZZ_FUZZ_TARGET_H_
#define QEL_FUZZ_FUZZ_TARGET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

using TargetFn = int (*)(const uint8_t* data, size_t size);

// Replay build only: adds a target to the table the replay test walks.
bool RegisterTarget(const char* name, TargetFn fn);

// A broken invariant: the input is a reproducer. Aborts under libFuzzer (so
// it saves the input); throws fuzz::CheckFailure in the replay test, which
// reports the file and goes on with the next one.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

// Fails unless every task the input started has ended (within a generous
// bound). A task still running when its input returns holds what the input
// gave it, and the next inputs, or the leak check at the process's end,
// would see that as its own.
void ExpectNoTasksLeft();

struct CheckFailure {
  std::string what;
};

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz

#define FUZZ_CHECK(cond, what)                             \
  do {                                                     \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, (what)); \
  } while (0)

#ifdef QEL_FUZZ_REPLAY
#define QEL_FUZZ_TARGET(name)                                 \
  static int name##FuzzOne(const uint8_t* data, size_t size); \
  [[maybe_unused]] static const bool name##_registered =      \
      ::fuzz::RegisterTarget(#name, name##FuzzOne);           \
  static int name##FuzzOne(const uint8_t* data, size_t size)
#else
#define QEL_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#endif

#endif  // QEL_FUZZ_FUZZ_TARGET_H_
