/*
 * Checks the logging calls from statement to sink: header text, call site, stacks, verbose calls,
 * counters, the standard-error sink and the ways a log call ends the process. In-process tests
 * swap the registered sinks for a CaptureSink and fix the clock, so lines can be compared as text.
 * Calls that end the process run in a forked child, whose wait status and standard error the
 * parent then checks. The process normally stays uninitialised, which is why lines on standard
 * error carry a prefix; a test that changes this must change it back. Expected line numbers come
 * from __LINE__, so constant and call must keep their distance.
 */
#include "base/log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/init/init.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base::log {
namespace {

using logsink::Meta;
using logsink::WriteResult;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Keeps each line with the parts of its record that are not printed.
class CaptureSink : public logsink::TextSink {
 public:
  // The line is a view, so it is copied to outlive the call. lines and verbose grow together: the
  // same index in both means the same record.
  WriteResult Emit(const Meta& m, std::string_view line) override {
    lines.emplace_back(line);
    verbose.push_back(m.verbose);
    return {static_cast<int64_t>(line.size()), Error()};
  }
  bool Enabled(const Meta&) override { return true; }
  std::vector<std::string> lines;
  std::vector<bool> verbose;
};

// Writes lines straight to a file descriptor (a child's report channel).
class FDSink : public logsink::TextSink {
 public:
  explicit FDSink(int fd) : fd_(fd) {}
  // A failed write is reported as 0 bytes without an error, because an error from a sink makes the
  // logger abort, and the report channel must not be what ends the child.
  WriteResult Emit(const Meta&, std::string_view line) override {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    return {n < 0 ? 0 : n, Error()};
  }
  bool Enabled(const Meta&) override { return true; }

 private:
  int fd_;
};

// 14 July, 08:30:05 and 42 microseconds.
logsink::LocalTime FixedTime() {
  logsink::LocalTime t;
  // 1752481805 is 08:30:05 UTC on 14 July 2025, in step with the fields below. The year field is
  // left alone, since the header prints month and day only.
  t.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1752481805) +
                                                 std::chrono::microseconds(42));
  t.month = 7;
  t.day = 14;
  t.hour = 8;
  t.minute = 30;
  t.second = 5;
  return t;
}

// The header's thread column for the calling thread.
std::string ThreadColumn() {
  // Right-aligned to 7 columns: 4242 gets three spaces in front. A longer number is kept whole.
  std::string s = std::to_string(CurrentThreadID());
  if (s.size() < 7) s.insert(0, 7 - s.size(), ' ');
  return s;
}

// Logging from another file's initialization, which may run before the
// logging library's own: the line still finds the standard-error sink.
const bool stderr_sink_after_early_log = [] {
  // Out of sight: test listing runs this too.
  const int saved = ::dup(STDERR_FILENO);
  // Descriptor 2 itself is redirected and put back afterwards, so nothing later in the program
  // notices.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  Infof("logged while the program initializes");
  ::dup2(saved, STDERR_FILENO);
  ::close(null);
  ::close(saved);
  // No test is running this early, so the result is kept in a constant for EarlyLogTest to check.
  const auto sinks = logsink::TextSinks();
  return !sinks.empty() && sinks[0] == StderrSink();
}();

TEST(EarlyLogTest, FindsTheStandardErrorSink) { EXPECT_TRUE(stderr_sink_after_early_log); }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_time_ = SetTimeSourceForTest(FixedTime); }
  void TearDown() override {
    SetTimeSourceForTest(saved_time_);
    // Clears the location even when a test stops half way, so that no later test gets an
    // unexpected stack in its lines.
    ASSERT_TRUE(LogBacktraceAt().Set("").ok());
  }

  CaptureSink capture_;
  // Declared after capture_, so it is destroyed first and the sink outlives its registration.
  logsink::ScopedTextSinksForTest sinks_{{&capture_}};
  TimeSource saved_time_ = nullptr;
};

TEST_F(LogTest, RecordsTheCallingStatement) {
  // The call has to stay on the very next line; a line put in between breaks the expected text.
  const int line = __LINE__ + 1;
  Warningf("webm recorder: failed to send frame: %v", Error("broken pipe"));
  ASSERT_EQ(capture_.lines.size(), 1u);
  EXPECT_EQ(capture_.lines[0], "W0714 08:30:05.000042 " + ThreadColumn() +
                                   " log_test.cc:" + std::to_string(line) +
                                   "] webm recorder: failed to send frame: broken pipe\n");

  const int line2 = __LINE__ + 1;
  Errorf("plain");
  Infof("%d-%q", 7, "x");
  ASSERT_EQ(capture_.lines.size(), 3u);
  EXPECT_THAT(capture_.lines[1], StartsWith("E0714 "));
  EXPECT_THAT(capture_.lines[1], EndsWith(" log_test.cc:" + std::to_string(line2) + "] plain\n"));
  EXPECT_THAT(capture_.lines[2], StartsWith("I0714 "));
  EXPECT_THAT(capture_.lines[2], EndsWith("] 7-\"x\"\n"));
}

TEST_F(LogTest, OtherThreadsLogTheirOwnID) {
  int64_t other = 0;
  std::thread t([&] {
    other = CurrentThreadID();
    Infof("from a thread");
  });
  // Joining before the lines are read means capture_ is never used by two threads at once, so it
  // needs no lock.
  t.join();
  EXPECT_EQ(CurrentThreadID(), static_cast<int64_t>(::gettid()));
  EXPECT_GT(other, 0);
  EXPECT_NE(other, CurrentThreadID());
  ASSERT_EQ(capture_.lines.size(), 1u);
  EXPECT_THAT(capture_.lines[0], HasSubstr(" " + std::to_string(other) + " log_test.cc:"));
}

TEST_F(LogTest, DepthFindsTheSiteWithoutALocation) {
  const int line = __LINE__ + 1;
  CtxLogf(nullptr, 0, logsink::kInfo, false, false, nullptr, "found", {});
  CtxLogf(nullptr, 10000, logsink::kInfo, false, false, nullptr, "lost", {});
  ASSERT_EQ(capture_.lines.size(), 2u);
  EXPECT_THAT(capture_.lines[0], EndsWith(" log_test.cc:" + std::to_string(line) + "] found\n"));
  EXPECT_THAT(capture_.lines[1], EndsWith(" ???:1] lost\n"));
}

TEST_F(LogTest, BacktraceLocationAppendsTheStack) {
  // Plus 2, because the Set call stands between this line and the traced one.
  const int line = __LINE__ + 2;
  ASSERT_TRUE(LogBacktraceAt().Set("log_test.cc:" + std::to_string(line)).ok());
  Warningf("traced %d", 1);
  Warningf("not traced %d", 2);
  ASSERT_EQ(capture_.lines.size(), 2u);
  const std::string& traced = capture_.lines[0];
  // The match starts at the bracket that ends the header. "] traced 1" and two line ends are 12
  // characters, so blank + 12 is where "thread " begins.
  const size_t blank = traced.find("] traced 1\n\nthread ");
  ASSERT_NE(blank, std::string::npos) << traced;
  // The stack starts at the calling statement: its first frame is this test.
  const std::string stack = traced.substr(blank + 12);
  // The first line of the stack names the thread, so the first frame is the text between the first
  // and the second line end.
  const size_t first = stack.find('\n');
  EXPECT_THAT(stack.substr(first + 1, stack.find('\n', first + 1) - first - 1),
              HasSubstr("LogTest_BacktraceLocationAppendsTheStack_Test::TestBody"))
      << stack;
  EXPECT_THAT(stack, HasSubstr("\tbase/log/log_test.cc:" + std::to_string(line)));
  EXPECT_THAT(traced, EndsWith("\n"));
  // Same file and same severity but another line number, so no stack is added.
  EXPECT_THAT(capture_.lines[1], EndsWith("] not traced 2\n"));

  // The verbose path has its own depth to the caller.
  const int vline = __LINE__ + 2;
  ASSERT_TRUE(LogBacktraceAt().Set("log_test.cc:" + std::to_string(vline)).ok());
  V(0).Infof("verbose traced");
  ASSERT_EQ(capture_.lines.size(), 3u);
  const std::string& vtraced = capture_.lines[2];
  const size_t vblank = vtraced.find("] verbose traced\n\nthread ");
  ASSERT_NE(vblank, std::string::npos) << vtraced;
  // The same cut as above: "] verbose traced" and two line ends make 18 characters.
  const std::string vstack = vtraced.substr(vblank + 18);
  const size_t vfirst = vstack.find('\n');
  EXPECT_THAT(vstack.substr(vfirst + 1, vstack.find('\n', vfirst + 1) - vfirst - 1),
              HasSubstr("LogTest_BacktraceLocationAppendsTheStack_Test::TestBody"))
      << vstack;
}

TEST_F(LogTest, VerboseCalls) {
  V(1).Infof("off %d", 1);
  // V(1) is off at the verbosity in force here, so its Infof must leave no line; the single
  // captured line below comes from V(0).
  EXPECT_FALSE(static_cast<bool>(V(1)));
  EXPECT_TRUE(static_cast<bool>(V(0)));
  const int line = __LINE__ + 1;
  V(0).Infof("on %d", 2);
  ASSERT_EQ(capture_.lines.size(), 1u);
  EXPECT_THAT(capture_.lines[0], EndsWith(" log_test.cc:" + std::to_string(line) + "] on 2\n"));
  // The verbose mark travels in the record's Meta and does not show in the printed line, so it is
  // checked through the sink.
  EXPECT_TRUE(capture_.verbose[0]);
  Infof("plain");
  EXPECT_FALSE(capture_.verbose[1]);
}

TEST_F(LogTest, Statistics) {
  // The writer accepts the bytes and drops them, so the records are counted without reaching the
  // real standard error.
  StderrTextSink counted([](std::string_view b) {
    return WriteResult{static_cast<int64_t>(b.size()), Error()};
  });
  logsink::ScopedTextSinksForTest sinks({&counted, &capture_});
  // The counters cover the whole process and earlier tests may have logged, so differences are
  // compared.
  const OutputStats before = Stats(logsink::kError);
  const OutputStats warn_before = Stats(logsink::kWarning);
  Errorf("a");
  Errorf("bb");
  Errorf("ccc");
  const OutputStats after = Stats(logsink::kError);
  int64_t want = 0;
  // Standard error also gets the 35-byte prefix before initialization, which the captured lines
  // lack: a line of 60 bytes counts as 95.
  for (const std::string& l : capture_.lines) want += static_cast<int64_t>(l.size()) + 35;
  EXPECT_EQ(after.lines - before.lines, 3);
  EXPECT_EQ(after.bytes - before.bytes, want);
  EXPECT_EQ(Stats(logsink::kWarning).lines, warn_before.lines);
  EXPECT_EQ(Stats(logsink::kFatal).lines, 0);
}

TEST(StderrSinkTest, PrefixAndCounts) {
  struct Case {
    std::string_view name;
    int64_t prefix_n;  // what the prefix write reports
    bool prefix_fails;
    bool line_fails;
    // The sum of what both writes report. A prefix that fails after 10 bytes gives 10 + 60 = 70
    // and no error, since the line still went out; only an error from the line write is passed on,
    // as in 35 + 7 = 42.
    int64_t want_n;
    std::string_view want_err;
  };
  const std::string line(59, 'x');  // 60 bytes with the newline below
  const Case cases[] = {
      {"both written", 35, false, false, 95, ""},
      {"prefix fails part way", 10, true, false, 70, ""},
      {"prefix fails", 0, true, false, 60, ""},
      {"line fails", 35, false, true, 35 + 7, "write failed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> writes;
    StderrTextSink sink([&](std::string_view b) -> WriteResult {
      writes.emplace_back(b);
      // The first write is the prefix and the second is the line, so the size after the push tells
      // them apart.
      if (writes.size() == 1) return {c.prefix_n, c.prefix_fails ? Error("nope") : Error()};
      if (c.line_fails) return {7, Error("write failed")};
      return {static_cast<int64_t>(b.size()), Error()};
    });
    Meta m;
    m.severity = logsink::kInfo;
    EXPECT_TRUE(sink.Enabled(m)) << c.name;
    const WriteResult r = sink.Emit(m, line + "\n");
    EXPECT_EQ(r.n, c.want_n) << c.name;
    EXPECT_EQ(r.err.message(), c.want_err) << c.name;
    ASSERT_EQ(writes.size(), 2u) << c.name;
    EXPECT_EQ(writes[0], "ERROR: logging before zorvex.Init: ") << c.name;
    EXPECT_EQ(writes[1], line + "\n") << c.name;
  }
}

// A share wraps both writes of a record, below FATAL; once cleared, lines
// go straight out again.
TEST(StderrSinkTest, AShareWrapsEachRecordButNeverAFatalOne) {
  std::string out;
  StderrTextSink sink([&](std::string_view b) -> WriteResult {
    out.append(b);
    return {static_cast<int64_t>(b.size()), Error()};
  });
  // The share receives the write as a function and decides when it happens; the markers show what
  // ran before and after it.
  sink.SetShare([&](const std::function<void()>& write) {
    out += "[clear]";
    write();
    out += "[draw]";
  });
  Meta m;
  m.severity = logsink::kWarning;
  // 35 bytes of prefix and 2 of line: the count comes back through the share although the share
  // returns nothing.
  EXPECT_EQ(sink.Emit(m, "w\n").n, 37);
  // A FATAL record goes past the share, so its text must show up without markers.
  m.severity = logsink::kFatal;
  (void)sink.Emit(m, "f\n");
  sink.SetShare(nullptr);
  m.severity = logsink::kError;
  (void)sink.Emit(m, "e\n");
  const std::string p(kBeforeInitPrefix);
  EXPECT_EQ(out, "[clear]" + p + "w\n[draw]" + p + "f\n" + p + "e\n");
}

TEST(StderrSinkTest, EnabledFollowsInitState) {
  StderrTextSink sink([](std::string_view b) {
    return WriteResult{static_cast<int64_t>(b.size()), Error()};
  });
  StderrSettings& s = StderrSettingsRef();
  // Before initialization the threshold plays no part, so the WARNING passes although FATAL is
  // set. Afterwards the threshold holds it back until alsologtostderr lets it through again.
  s.threshold.store(logsink::kFatal);  // as ZORVEX_STDERRTHRESHOLD=FATAL would
  Meta warning;
  warning.severity = logsink::kWarning;
  EXPECT_TRUE(sink.Enabled(warning));  // before init: every record

  init::SetInitStateForTest(1);
  EXPECT_FALSE(sink.Enabled(warning));
  Meta fatal;
  fatal.severity = logsink::kFatal;
  EXPECT_TRUE(sink.Enabled(fatal));
  s.alsologtostderr = true;
  EXPECT_TRUE(sink.Enabled(warning));
  s.alsologtostderr = false;
  EXPECT_EQ(sink.Emit(fatal, "line\n").n, 5);  // no prefix once initialized
  // State and threshold belong to the process, and forked children start with a copy of them; the
  // tests below expect the uninitialised prefix.
  init::SetInitStateForTest(0);
  s.threshold.store(logsink::kError);
}

// Runs `body` in a forked child whose standard error goes to a pipe, waits at
// most 20 seconds, and gives the wait status and everything written there.
struct Child {
  int status = 0;
  std::string output;
};

Child RunInChild(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Text still in the stdio buffers would be copied by fork and could come out twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // A body that returns leads to _exit(0), which ends the child without running the parent's
    // exit handlers or the remaining tests.
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's own write end is closed by now. While it was open, read could never report end of
  // file.
  Child c;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits in steps of 100 ms, so a silent child cannot hold the loop past the deadline.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // 0 bytes means that the last write end is closed, normally because the child has ended.
    if (n <= 0) break;
    c.output.append(buf, n);
  }
  ::close(fds[0]);
  // The pipe closes a moment before the child can be reaped.
  while (::waitpid(pid, &c.status, WNOHANG) == 0) {
    // A child that outlives the deadline is killed and then waited for without WNOHANG, so it is
    // reaped and its status is filled in.
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "child still running; killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &c.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return c;
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice
  // in "aaa".
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

TEST(ProcessEndTest, ExitfWritesOneFatalLineAndExitsWithOne) {
  const Child c = RunInChild([] { Exitf("bye %d", 7); });
  ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 1);
  EXPECT_THAT(c.output, ContainsRegex("^ERROR: logging before zorvex\\.Init: F[0-9]{4} "
                                      "[0-9:.]{15} +[0-9]+ log_test\\.cc:[0-9]+\\] bye 7\n$"));
  // Exactly one line end shows that Exitf, unlike Fatalf, adds no stack.
  EXPECT_EQ(Count(c.output, "\n"), 1u);
}

TEST(ProcessEndTest, FatalfAbortsWithTheStack) {
  const Child c = RunInChild([] { Fatalf("boom %s", "now"); });
  // The end must come from a signal; a normal exit, whatever its status, fails here.
  ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status;
  EXPECT_EQ(WTERMSIG(c.status), SIGABRT);
  EXPECT_THAT(c.output, StartsWith("ERROR: logging before zorvex.Init: F"));
  EXPECT_THAT(c.output, HasSubstr("] boom now\n\nthread "));
  EXPECT_THAT(c.output, HasSubstr("ProcessEndTest_FatalfAbortsWithTheStack_Test::TestBody"));
}

TEST(ProcessEndTest, ClosedStandardErrorAborts) {
  const Child c = RunInChild([] {
    // A second channel to see what the closed standard error misses.
    static FDSink report(::dup(STDERR_FILENO));
    // Standard error comes first and fails, yet the report must still get the line: an error from
    // one sink does not keep the record from the next. The report holds a duplicate made before
    // the close, so it still reaches the pipe.
    static logsink::ScopedTextSinksForTest sinks({StderrSink(), &report});
    ::close(STDERR_FILENO);
    Warningf("lost %d", 1);
    // Reached only if Warningf returns, which the last expectation rules out.
    report.Emit(Meta(), "returned\n");
  });
  ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status << c.output;
  EXPECT_EQ(WTERMSIG(c.status), SIGABRT);
  EXPECT_THAT(c.output, HasSubstr("] lost 1\n"));
  EXPECT_THAT(c.output,
              ContainsRegex("\nF[0-9]{4} [^]]* log\\.cc:[0-9]+\\] log: exiting because of error "
                            "writing previous log to sinks: write /dev/stderr: Bad file "
                            "descriptor\n\nthread [0-9]+ \\[running\\]:\n"));
  EXPECT_THAT(c.output, Not(HasSubstr("returned")));
}

// Fails every line; the first two callers wait for each other so that both
// fail at the same moment.
class FailingSink : public logsink::TextSink {
 public:
  WriteResult Emit(const Meta&, std::string_view) override {
    arrived_.fetch_add(1);
    // The wait ends after 5 seconds, so a caller left alone does not hang. Once two have arrived
    // the count stays at 2 or more and later callers pass straight through.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived_.load() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return {0, Error("disk on fire")};
  }
  bool Enabled(const Meta&) override { return true; }

 private:
  std::atomic<int> arrived_{0};
};

TEST(ProcessEndTest, TwoThreadsFailingAtOnceAbortOnce) {
  const Child c = RunInChild([] {
    static FailingSink failing;
    static FDSink report(STDERR_FILENO);
    // The report comes first, so both lines are out before either fails.
    static logsink::ScopedTextSinksForTest sinks({&report, &failing});
    // The second write would show that Errorf came back after its sink had failed; neither thread
    // may get that far.
    auto logger = [](int i) {
      Errorf("thread %d", i);
      report.Emit(Meta(), "returned\n");
    };
    std::thread a(logger, 1), b(logger, 2);
    a.join();
    b.join();
  });
  ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status << c.output;
  EXPECT_EQ(WTERMSIG(c.status), SIGABRT);
  EXPECT_THAT(c.output, HasSubstr("] thread 1\n"));
  EXPECT_THAT(c.output, HasSubstr("] thread 2\n"));
  // Both threads fail, but one report may appear. The blank line in the pattern is the one before
  // the stack.
  EXPECT_EQ(Count(c.output,
                  "log: exiting because of error writing previous log to sinks: "
                  "disk on fire\n\n"),
            1u)
      << c.output;
  EXPECT_THAT(c.output, Not(HasSubstr("returned")));
}

TEST(ProcessEndTest, StandardErrorCarriesThePrefix) {
  const Child c = RunInChild([] {
    // Set in the child's copy of the process, so the parent's clock is untouched.
    SetTimeSourceForTest(FixedTime);
    Infof("hello");
  });
  // The child leaves through _exit, which flushes no stdio buffer, so the line must have been
  // written out by the time Infof returned.
  ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
  EXPECT_THAT(c.output,
              ContainsRegex("^ERROR: logging before zorvex\\.Init: I0714 "
                            "08:30:05\\.000042 +[0-9]+ log_test\\.cc:[0-9]+\\] hello\n$"));
}

}  // namespace
}  // namespace base::log
