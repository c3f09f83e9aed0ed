/*
 * Walks a fixed table of named steps, handing each the same copy of the arguments. Run and
 * RunObserved share one loop and Steps reads the same table, so the reported names and order
 * cannot drift from what runs.
 */
#include "pipeline/startup.h"

#include <atomic>
#include <span>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/init/init.h"
#include "base/log/log_flags.h"
#include "base/log/logflush.h"
#include "recording/encoder_script.h"
#include "recording/recorder_script.h"

namespace pipeline::startup {

namespace {

namespace build = base::build;
namespace flag = base::flag;
namespace init = base::init;
namespace log = base::log;

std::vector<std::string> ArgsOf(int argc, char** argv) {
  std::vector<std::string> args;
  // Stops at argc or at the first null pointer, so a null argv gives an empty list.
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
    args.emplace_back(argv[i]);
  return args;
}

struct Step {
  std::string_view name;
  void (*run)(std::span<const std::string> args);
};

const Step kSteps[] = {
    {"crash handling", [](std::span<const std::string>) { log::InstallCrashHandlers(); }},
    {"flag registry", [](std::span<const std::string>) { flag::Start(); }},
    {"init and flush hooks", [](std::span<const std::string>) { init::Start(); }},
    {"build information", [](std::span<const std::string>) { build::Start(); }},
    {"logging", [](std::span<const std::string> args) { log::StartLogging(args); }},
    {"recorder template",
     [](std::span<const std::string>) {
       // Both page scripts: a template that does not parse fails here, not
       // at a run's first image.
       recording::InitRecorderScript();
       recording::InitEncoderScript();
     }},
};

}  // namespace

// The views point at string literals, so they outlive the returned vector.
std::vector<std::string_view> Steps() {
  std::vector<std::string_view> names;
  for (const Step& s : kSteps) names.push_back(s.name);
  return names;
}

void RunObserved(int argc, char** argv, Observer observer) {
  static std::atomic<bool> ran{false};
  // The exchange tests and sets the flag in one operation, before any step runs, so a call made
  // from inside a step or from another thread is caught too.
  if (ran.exchange(true)) log::StartupFatal("start-up ran twice");
  const std::vector<std::string> args = ArgsOf(argc, argv);
  for (const Step& s : kSteps) {
    if (observer != nullptr) observer(s.name);
    s.run(args);
  }
}

void Run(int argc, char** argv) { RunObserved(argc, argv, nullptr); }

}  // namespace pipeline::startup
