// Runs every committed seed (fuzz/corpus/<target>/) and regression input
// (fuzz/regressions/<target>/) through its fuzz target, in the ordinary
// build: the inputs that once found a fault keep guarding against it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_target.h"

namespace fuzz {
namespace {

// The map is built on the first call, so a registration made during static initialization finds it
// ready whatever the order of the object files; it is never freed.
std::map<std::string, TargetFn>& Targets() {
  static auto* targets = new std::map<std::string, TargetFn>;
  return *targets;
}

std::vector<std::filesystem::path> InputsOf(const std::string& target) {
  std::vector<std::filesystem::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    const std::filesystem::path dir = std::filesystem::path(QEL_FUZZ_DIR) / kind / target;
    std::error_code ec;
    // With the error code overload a missing directory is skipped, not thrown, so a target may
    // have only one of the two kinds.
    if (!std::filesystem::is_directory(dir, ec)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  // Directory iteration has no specified order; sorting makes every run replay the inputs in the
  // same sequence.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzReplayTest, EveryCommittedInputPasses) {
  ASSERT_FALSE(Targets().empty());
  for (const auto& [name, fn] : Targets()) {
    const std::vector<std::filesystem::path> files = InputsOf(name);
    EXPECT_FALSE(files.empty()) << "no seed corpus for " << name;
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration.
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      // Catching per file lets the remaining inputs and targets still run after a failed check.
      try {
        fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      } catch (const CheckFailure& f) {
        ADD_FAILURE() << name << " on " << file.string() << ": " << f.what;
      }
    }
  }
}

}  // namespace

// Registering a name again replaces the earlier function.
bool RegisterTarget(const char* name, TargetFn fn) {
  Targets()[name] = fn;
  return true;
}

}  // namespace fuzz
