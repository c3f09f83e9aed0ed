// Tests only: a program that runs the ordered start-up and then ends in the
// way its first argument names, so that tests can watch start-up and every
// exit path from outside, the way the real program meets them.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/core/channel.h"
#include "base/core/format.h"
#include "base/init/init.h"
#include "base/log/log.h"
#include "base/log/log_flags.h"
#include "base/log/logflush.h"
#include "pipeline/startup.h"

namespace {

void Say(std::string_view text) { ::write(STDERR_FILENO, text.data(), text.size()); }

void SayOut(const std::string& text) { ::write(STDOUT_FILENO, text.data(), text.size()); }

// Two exit flush functions at once: the first runs the flush, whose one
// flusher holds it for `hold`; the second starts while it runs.
void TwoExits(std::chrono::milliseconds hold) {
  static auto* started = new base::Signal;
  base::init::OnFlush([hold] {
    started->Close();
    std::this_thread::sleep_for(hold);
  });
  std::thread first([] { base::log::ExitFlushFunction(); });
  started->Wait();
  std::thread second([] { base::log::ExitFlushFunction(); });
  second.join();
  first.join();
  Say("both exit functions returned\n");
  ::_exit(0);
}

// With PROBE_STEP_TIMES set, how long each start-up step took.
std::chrono::steady_clock::time_point step_start;
std::string step_name;
std::string step_times;
void TimeStep(std::string_view step) {
  const auto now = std::chrono::steady_clock::now();
  if (!step_name.empty()) step_times += base::Format("%s: %v\n", step_name, now - step_start);
  step_name = step;
  step_start = now;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("PROBE_STEP_TIMES") != nullptr) {
    pipeline::startup::RunObserved(argc, argv, &TimeStep);
    TimeStep("");
    Say(step_times);
  } else {
    pipeline::startup::Run(argc, argv);
  }
  const std::string mode = argc > 1 ? argv[1] : "return";
  if (const char* ms = std::getenv("PROBE_EXIT_WAIT_MS")) {
    base::log::SetExitWaitForTest(std::chrono::milliseconds(std::atoi(ms)));
  }
  base::init::OnFlush([] { Say("probe flusher ran\n"); });

  if (mode == "settings") {
    const base::log::Settings& s = base::log::settings();
    const base::log::StderrSettings& e = base::log::StderrSettingsRef();
    SayOut(base::Format("threshold=%s maxsize=%d logtostderr=%v alsologtostderr=%v log_dir=%s\n",
                        base::log::StderrThreshold().String(), s.max_size, e.logtostderr,
                        e.alsologtostderr, s.log_dir));
    return 0;
  }
  if (mode == "return") return 0;
  if (mode == "exit1") std::exit(1);
  if (mode == "log") {
    base::log::Infof("probe info");
    base::log::Warningf("probe warning");
    base::log::Errorf("probe error");
    return 0;
  }
  if (mode == "throw") {
    std::thread([] { throw std::runtime_error("probe boom"); }).join();
  }
  if (mode == "throw-twice") {
    // The second crash comes while the first one's exit flush runs.
    static auto* flushing = new base::Signal;
    base::init::OnFlush([] {
      flushing->Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    std::thread first([] { throw std::runtime_error("first boom"); });
    flushing->Wait();
    std::thread([] { throw std::runtime_error("second boom"); }).join();
    first.join();
  }
  if (mode == "segv") ::raise(SIGSEGV);
  if (mode == "block") {
    base::init::OnFlush([] { std::this_thread::sleep_for(std::chrono::seconds(12)); });
    return 0;
  }
  if (mode == "fatal") base::log::Fatalf("probe fatal %d", 7);
  if (mode == "sink-failure") {
    // The flusher reports on standard output, which still works.
    base::init::OnFlush([] { SayOut("flushed before the abort\n"); });
    ::close(STDERR_FILENO);
    base::log::Infof("this line cannot be written");
    SayOut("log call returned\n");
    return 0;
  }
  if (mode == "abort-blocked" || mode == "abort-blocked-sink-failure") {
    if (mode == "abort-blocked-sink-failure") ::close(STDERR_FILENO);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (mode == "abort-blocked-sink-failure") base::log::Infof("this line cannot be written");
    base::log::FlushAndAbort();
  }
  if (mode == "second") TwoExits(std::chrono::milliseconds(500));
  if (mode == "giveup") TwoExits(std::chrono::milliseconds(3000));
  if (mode == "register-twice") base::log::RegisterExitFunction();
  if (mode == "start-twice") pipeline::startup::Run(argc, argv);
  Say("probe: unknown mode\n");
  return 3;
}
