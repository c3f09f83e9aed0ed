#include "base/log/logflush.h"

#include <signal.h>

#include <chrono>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/duration.h"
#include "base/testing/child_process.h"
#include "pipeline/startup_probe.h"

namespace base::log {
namespace {

using base::child_process::ChildResult;
using base::child_process::CountOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The exit paths run in a child that went through the program's start-up
// (startup_probe), so each meets the process exit hooks, the crash
// handling and the fatal path as the program would.
using pipeline::startup_probe::RunProbe;

TEST(ExitFlushTest, AFlusherThatOverrunsEndsTheExitAtTheTimeLimit) {
  // The probe's flusher sleeps 12 s; the exit goes on after 10 s.
  const ChildResult r = RunProbe("block");
  ASSERT_FALSE(r.timed_out);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("zorvex.FlushWithTimeout: timed out, executing flush handlers "
                               "exceeded 10s (2 flushers remaining), profile:\n"));
  EXPECT_THAT(r.err, HasSubstr(" is taking "));
  // Flushers older than the one that overran do not start.
  EXPECT_THAT(r.err, Not(HasSubstr("probe flusher ran")));
  // The exit goes on at the 10 s limit, not when the 12 s flusher ends;
  // the bound leaves room for slow (sanitizer) builds on a loaded machine.
  EXPECT_LT(r.took, std::chrono::seconds(20));
}

TEST(ExitFlushTest, ASecondExitWaitsForTheFirstFlush) {
  EXPECT_EQ(DurationText(ExitWait()), "15s");  // the probe shortens it
  const ChildResult r = RunProbe("second", {{"PROBE_EXIT_WAIT_MS", "2000"}});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Waiting 2s on a previous flush to finish, caller:\n"
                               "thread "));
  EXPECT_THAT(r.err, HasSubstr("Done waiting for the flush in another call; waiting 2s more"));
  EXPECT_EQ(CountOf(r.err, "probe flusher ran\n"), 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("both exit functions returned\n"));
}

TEST(ExitFlushTest, ASecondExitGivesUpOnAFlushThatDoesNotEnd) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string where;
  };
  const Case cases[] = {
      {{{"PROBE_EXIT_WAIT_MS", "200"}}, "the qel-encoder issue tracker"},
      {{{"PROBE_EXIT_WAIT_MS", "200"}, {"QEL_ISSUES_URL", "https://issues.example/qel"}},
       "https://issues.example/qel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const ChildResult r = RunProbe("giveup", c.env);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Waiting 200ms on a previous flush to finish, caller:\n"));
    EXPECT_THAT(r.err, HasSubstr("crash information may be missing. Please report this problem "
                                 "to " +
                                 c.where + "\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("Done waiting")));
  }
}

TEST(FatalPathTest, FatalfFlushesAndAbortsWithSIGABRT) {
  const ChildResult r = RunProbe("fatal");
  ASSERT_TRUE(r.signaled) << r.err;
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_THAT(r.err, HasSubstr("] probe fatal 7\n\nthread "));
  EXPECT_EQ(CountOf(r.err, "probe flusher ran\n"), 1) << r.err;
  EXPECT_LT(r.err.find("] probe fatal 7"), r.err.find("probe flusher ran"));
}

TEST(FatalPathTest, ASinkThatCannotWriteTakesTheFatalPath) {
  const ChildResult r = RunProbe("sink-failure");
  ASSERT_TRUE(r.signaled) << r.out;
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.out, "flushed before the abort\n");
}

TEST(FatalPathTest, AnAbortThatDoesNotEndTheProcessExitsWithStatus2) {
  // SIGABRT is blocked, so the signal stays pending: the fallback logs why,
  // dumps the stacks and exits with status 2; that exit meets the exit
  // function, whose token the fatal path already took.
  const ChildResult r = RunProbe("abort-blocked", {{"PROBE_EXIT_WAIT_MS", "100"}});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("] abortProcess returned unexpectedly: log: killed current "
                               "thread with SIGABRT, but still running\n"));
  EXPECT_THAT(r.err, HasSubstr("Waiting 100ms on a previous flush to finish"));
  EXPECT_THAT(r.err, HasSubstr("Done waiting for the flush in another call"));
  EXPECT_EQ(CountOf(r.err, "probe flusher ran\n"), 1) << r.err;

  // The same when the fatal path started from a sink that cannot write:
  // the last resort's own line fails too, and the process still ends.
  const ChildResult s = RunProbe("abort-blocked-sink-failure", {{"PROBE_EXIT_WAIT_MS", "100"}},
                                 std::chrono::seconds(30));
  ASSERT_FALSE(s.timed_out);
  ASSERT_TRUE(s.exited);
  EXPECT_EQ(s.status, 2);
}

}  // namespace
}  // namespace base::log
