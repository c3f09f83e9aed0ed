/*
 * Checks init-hook registration and the flush runs, including a run that overruns its time limit.
 * Both hook lists and the init state belong to the whole process, so the tests either compare with
 * the size found at the start, clear the list around each test, or put the state back. Where a
 * flusher must be caught in the middle of its run, it blocks on a Signal that the test closes
 * later, so the order of events does not depend on sleeps.
 */
#include "base/init/init.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base::init {

namespace frames {
// RegisterInit records the function one frame out, so this needs a frame of its own to be the name
// found.
[[gnu::noinline]] void RegisterHere() {
  RegisterInit([] {});
}
// One registering function per flusher gives each captured stack a distinct name, which the
// time-out test then looks for in the report.
[[gnu::noinline]] void RegisterFlusherA(std::function<void()> f) { OnFlush(std::move(f)); }
[[gnu::noinline]] void RegisterFlusherB(std::function<void()> f) { OnFlush(std::move(f)); }
[[gnu::noinline]] void RegisterFlusherC(std::function<void()> f) { OnFlush(std::move(f)); }
}  // namespace frames

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every flush test starts from an empty flusher list.
class FlushTest : public ::testing::Test {
 protected:
  // Clearing on both sides matters: recorded flushers hold a pointer to the fixture and must not
  // outlive it in the process-wide list.
  FlushTest() { ClearFlushersForTest(); }
  ~FlushTest() override { ClearFlushersForTest(); }

  // A flusher that appends `name` to the run order.
  std::function<void()> Record(std::string name) {
    // The lock is needed because FlushWithTimeout runs flushers on a task of its own, not on the
    // test's thread.
    return [this, name] {
      std::lock_guard lock(mu_);
      order_.push_back(name);
    };
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> order_;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too.
  for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) ++n;
  return n;
}

TEST(RegisterInit, RecordsTheCaller) {
  const size_t before = InitList().size();
  frames::RegisterHere();
  const std::vector<InitFunc> list = InitList();
  ASSERT_EQ(list.size(), before + 1);
  ASSERT_NE(list.back().caller, nullptr);
  EXPECT_EQ(list.back().caller->name, "base/init.RegisterHere");
  EXPECT_EQ(list.back().caller->file, "base/init/init_test.cc");
}

TEST(Start, RegistersItsHooksOnce) {
  const size_t before = InitList().size();
  Start();
  Start();
  const std::vector<InitFunc> list = InitList();
  // One hook starts the start-up flusher and the other is empty; the second Start returns at its
  // flag. The count assumes that nothing called Start earlier in this process.
  ASSERT_EQ(list.size(), before + 2);
  ASSERT_NE(list[before].caller, nullptr);
  EXPECT_EQ(list[before].caller->name, "base/init.Start");
}

TEST(Initialized, FollowsTheInitState) {
  EXPECT_FALSE(Initialized());
  // Just the value 1 means initialised, so any other non-zero state must still read as false.
  SetInitStateForTest(2);
  EXPECT_FALSE(Initialized());
  SetInitStateForTest(1);
  EXPECT_TRUE(Initialized());
  SetInitStateForTest(0);
  EXPECT_FALSE(Initialized());
}

TEST_F(FlushTest, RunsNewestFirst) {
  OnFlush(Record("A"));
  OnFlush(Record("B"));
  OnFlush(Record("C"));
  Flush();
  EXPECT_EQ(Order(), (std::vector<std::string>{"C", "B", "A"}));

  auto [done, err] = FlushWithTimeout(10s);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(done->closed());
  // A flush runs a copy and leaves the list as it was, so the second run repeats all three.
  EXPECT_EQ(Order(), (std::vector<std::string>{"C", "B", "A", "C", "B", "A"}));
}

TEST_F(FlushTest, NoFlushers) {
  auto [done, err] = FlushWithTimeout(10s);
  EXPECT_FALSE(err);
  EXPECT_TRUE(done->closed());
  // The task leaves the flushing lock before it closes the signal, so this cannot catch it still
  // held.
  EXPECT_FALSE(IsFlushing());
}

TEST_F(FlushTest, AFlusherMayRegisterAnotherForLaterFlushes) {
  OnFlush([this] {
    Record("first")();
    OnFlush(Record("second"));
  });
  Flush();
  EXPECT_EQ(Order(), std::vector<std::string>{"first"});
  Flush();
  // The second flush copies "first" and "second" and runs the newer one first; the "second"
  // registered during this run waits for a later flush.
  EXPECT_EQ(Order(), (std::vector<std::string>{"first", "second", "first"}));
}

TEST_F(FlushTest, IsFlushingWhileFlushersRun) {
  Signal entered, release;
  std::atomic<bool> inside{false};
  OnFlush([&] {
    // This thread holds the flushing lock itself, so the answer must come from the recorded thread
    // id; trying a std::mutex its own thread holds is undefined.
    inside = IsFlushing();
    entered.Close();
    release.WaitFor(10s);
  });
  EXPECT_FALSE(IsFlushing());
  std::thread flusher([] { Flush(); });
  ASSERT_TRUE(entered.WaitFor(10s));
  EXPECT_TRUE(IsFlushing());
  release.Close();
  flusher.join();
  EXPECT_TRUE(inside);
  EXPECT_FALSE(IsFlushing());
}

TEST_F(FlushTest, TimeOutNamesTheFlusherThatOverran) {
  Signal b_entered, release_b;
  std::atomic<bool> a_ran{false}, c_ran{false};
  frames::RegisterFlusherA([&] { a_ran = true; });
  frames::RegisterFlusherB([&] {
    b_entered.Close();
    release_b.WaitFor(10s);
  });
  frames::RegisterFlusherC([&] { c_ran = true; });

  // A, B and C have indices 0, 1 and 2. C finishes, B blocks, and at 100ms the last processed
  // index is 2, so the report shows flusher 2 as done, flusher 1 as running and 1 remaining.
  auto [done, err] = FlushWithTimeout(100ms);
  ASSERT_TRUE(err);
  const std::string text = err.message();
  EXPECT_THAT(
      text,
      StartsWith("zorvex.FlushWithTimeout: timed out, executing flush handlers exceeded 100ms "
                 "(1 flushers remaining), profile:\nflusher 2 took "));
  EXPECT_EQ(Count(text, " took "), 1u);
  EXPECT_EQ(Count(text, "\nflusher 1 is taking "), 1u);
  // Each entry names where its flusher was registered.
  EXPECT_THAT(text, HasSubstr(", source:\nthread "));
  const size_t taking = text.find("flusher 1 is taking");
  // The order in the text ties each stack to its entry: C's comes before the "is taking" line and
  // B's after it.
  EXPECT_LT(text.find("base::init::frames::RegisterFlusherC"), taking);
  EXPECT_GT(text.find("base::init::frames::RegisterFlusherB"), taking);
  EXPECT_EQ(text.find("RegisterFlusherA"), std::string::npos);
  EXPECT_TRUE(c_ran);
  EXPECT_FALSE(a_ran);

  EXPECT_TRUE(IsFlushing());  // the flushing task goes on
  release_b.Close();
  // The flushers refer to this test's locals, so the task has to end before the test returns.
  ASSERT_TRUE(done->WaitFor(10s));
  // B finished after the deadline, so A never started.
  EXPECT_FALSE(a_ran);
  EXPECT_FALSE(IsFlushing());
}

}  // namespace
}  // namespace base::init
