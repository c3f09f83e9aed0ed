#include "base/core/io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/core/format.h"

namespace base {
namespace {

using namespace std::chrono_literals;

std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1); }

// True once thread `tid` of this process sits in the write system call.
bool InWrite(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_write;
}

// Waits (without a time limit that a busy host could break) for `done`.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 60'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A writer blocked on a full pipe is interrupted by a signal whose handler
// does not restart the call: the write then fails with EINTR (nothing moved
// yet) or comes back short (part moved). Either way WriteAll must go on and
// deliver every byte.
TEST(WriteAll, GoesOnAfterInterruptionAndShortWrite) {
  struct Case {
    const char* name;
    bool fill_pipe_first;  // true: nothing moves before the signal (EINTR)
  } cases[] = {{"interrupted before any byte", true}, {"interrupted after some bytes", false}};

  struct sigaction action {};
  action.sa_handler = CountInterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the kernel hands the interruption back
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    interruptions = 0;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const long capacity = fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);

    std::string prefix;
    if (c.fill_pipe_first) {
      ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
      const std::string block(4096, 'p');
      while (::write(fds[1], block.data(), block.size()) > 0) prefix += block;
      ASSERT_EQ(errno, EAGAIN);
      ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
    }
    std::string payload(static_cast<size_t>(capacity) * 4, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);

    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> finished{false};
    int err = -1;
    size_t written = 0;
    std::thread writer([&] {
      writer_tid = static_cast<pid_t>(::gettid());
      err = WriteAll(fds[1], payload, &written);
      finished = true;
    });
    ASSERT_TRUE(Eventually([&] { return writer_tid != 0 && InWrite(writer_tid); }));
    ASSERT_TRUE(Eventually([&] {
      pthread_kill(writer.native_handle(), SIGUSR2);
      return interruptions.load() > 0;
    }));
    // Back in write after the interruption, still waiting for room; a
    // WriteAll that gave up instead has finished.
    ASSERT_TRUE(Eventually([&] { return finished || InWrite(writer_tid); }));

    std::string got;
    char buf[65536];
    while (got.size() < prefix.size() + payload.size()) {
      // Once the writer has finished, whatever it wrote is readable at once.
      pollfd readable{fds[0], POLLIN, 0};
      if (::poll(&readable, 1, 100) == 0 && finished) break;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(written, payload.size());
    EXPECT_TRUE(got == prefix + payload);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  sigaction(SIGUSR2, &previous, nullptr);
}

TEST(WriteAll, ReportsTheFailedWriteAndWhatGotThrough) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  size_t written = 99;
  errno = 1234;
  EXPECT_EQ(WriteAll(fds[1], "lost", &written), EPIPE);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(errno, 1234);  // the caller's errno is left alone
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0);  // nothing to write is no failure
  ::close(fds[1]);
}

TEST(FixedText, ReadsAsFormatAndCutsWhatDoesNotFit) {
  FixedText<64> t;
  t.Add("pid ").AddDecimal(12345).Add(" at 0x").AddHex(0xdeadbeef).Add(" ").AddDecimal(0);
  t.Add(" ").AddDecimal(INT64_MIN).Add(" 0x").AddHex(0);
  EXPECT_EQ(t.view(), Format("pid %d at 0x%x %d %d 0x%x", 12345, 0xdeadbeef, 0, INT64_MIN, 0));

  FixedText<8> small;
  small.Add("abc").AddDecimal(-1234567);
  EXPECT_EQ(small.view(), "abc-1234");
  small.Add("more");
  EXPECT_EQ(small.view(), "abc-1234");
  small.Clear();
  EXPECT_EQ(small.Add("x").view(), "x");
}

}  // namespace
}  // namespace base
