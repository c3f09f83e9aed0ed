// The fatal-signal handler while another thread holds the allocator's lock.
//
// This binary puts a gate in front of malloc, free, calloc and realloc. A
// child process (this binary again, told so by its environment) closes the
// gate from one thread, which then holds it for good, as a thread stuck
// inside the allocator would, and raises SIGSEGV on another. Whatever the
// handler does that allocates waits for ever; it must still write its crash
// report and end the process.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/io.h"
#include "base/init/init.h"
#include "base/log/logflush.h"
#include "base/testing/child_process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_ALLOCATOR_GATE 0  // the sanitizers own the allocator
#else
#define QEL_ALLOCATOR_GATE 1
#endif

#if QEL_ALLOCATOR_GATE
// glibc's own allocator, which the gate passes on to.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> gate_closed{false};
thread_local bool gate_holder = false;

// Passes once the gate is open, as a thread waiting for the allocator's
// lock would.
void PassGate() {
  if (!gate_closed.load(std::memory_order_acquire) || gate_holder) return;
  pthread_mutex_lock(&gate);
  pthread_mutex_unlock(&gate);
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  PassGate();
  return __libc_malloc(n);
}
void free(void* p) {
  PassGate();
  __libc_free(p);
}
void* calloc(size_t n, size_t size) {
  PassGate();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  PassGate();
  return __libc_realloc(p, n);
}
}
#endif  // QEL_ALLOCATOR_GATE

namespace base::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kChildMode = "QEL_CRASH_TEST_CHILD";

// The child: crash handling and the exit function as start-up sets them up,
// one flusher, then SIGSEGV; with "allocator-held", while another thread
// holds the allocator's gate.
[[noreturn]] void RunChild(std::string_view mode) {
  InstallCrashHandlers();
  CreateFlushState();
  RegisterExitFunction();
  init::OnFlush([] { WriteAll(STDERR_FILENO, "test flusher ran\n"); });
  if (mode == "allocator-held") {
    SetCrashReportBoundForTest(std::chrono::seconds(1));
#if QEL_ALLOCATOR_GATE
    static std::atomic<bool> held{false};
    std::thread([] {
      gate_holder = true;
      pthread_mutex_lock(&gate);
      gate_closed.store(true, std::memory_order_release);
      held = true;
      for (;;) ::pause();
    }).detach();
    while (!held) std::this_thread::yield();
#endif
  }
  ::raise(SIGSEGV);
  ::_exit(99);  // not reached
}

TEST(CrashTest, AFatalSignalEndsWithAReportEvenWhenTheAllocatorIsHeld) {
#if !QEL_ALLOCATOR_GATE
  GTEST_SKIP() << "the sanitizers own the allocator";
#endif
  struct Case {
    const char* mode;
    bool allocator_held;
  } cases[] = {{"allocator-free", false}, {"allocator-held", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    base::child_process::ChildRequest request;
    request.argv = {"/proc/self/exe"};
    request.env = {{kChildMode, c.mode}};
    request.deadline = std::chrono::seconds(60);
    const base::child_process::ChildResult r = base::child_process::RunChild(request);
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, StartsWith("crash: fatal signal SIGSEGV; running the exit function before "
                                  "the crash report\n"));
    const size_t report = r.err.find("fatal error: unexpected signal SIGSEGV (code ");
    ASSERT_NE(report, std::string::npos) << r.err;
    const std::string from_report = r.err.substr(report);
    // The header, the empty line, then the crashing thread's frames.
    EXPECT_THAT(from_report, MatchesRegex("fatal error: unexpected signal SIGSEGV \\(code "
                                          "-?[0-9]+, addr 0x[0-9a-f]+\\)\n\nthread [0-9]+ "
                                          "\\[running\\]:\n(.|\n)*\n\n"));
    if (c.allocator_held) {
      // The flush waited on the allocator; the watchdog wrote the report
      // with the addresses alone.
      EXPECT_THAT(r.err, HasSubstr("crash: the exit function and the crash report did not finish "
                                   "within 1s; the report follows without symbols\n"));
      EXPECT_THAT(from_report, HasSubstr("[running]:\n??\?(...)\n\t?:0 pc=0x"));
      EXPECT_THAT(from_report, Not(HasSubstr("\tbase/")));
    } else {
      EXPECT_THAT(r.err, HasSubstr("test flusher ran\n"));
      EXPECT_THAT(r.err, Not(HasSubstr("did not finish")));
      // Symbolized: the handler's own frame names its source file.
      EXPECT_THAT(from_report, HasSubstr("\tbase/log/logflush.cc:"));
    }
  }
}

}  // namespace
}  // namespace base::log

int main(int argc, char** argv) {
  if (const char* mode = std::getenv(base::log::kChildMode)) base::log::RunChild(mode);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
