/*
 * Exercises channels, signals, waiting on several objects, and task counting with real threads.
 * Sleeps give a blocked thread time to go wrong before the test checks that it is still blocked.
 * Other checks synchronize through joins, closes and counters.
 */
#include "base/core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/core/context.h"
#include "base/core/task.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenClosedOnceEmpty) {
  // A capacity far below the 1000 items makes the queue go through its storage many times while
  // order is checked.
  Channel<int> ch(5);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  int want = 0;
  while (auto v = ch.Receive()) EXPECT_EQ(*v, want++);
  EXPECT_EQ(want, 1000);
  EXPECT_FALSE(ch.Receive().has_value());  // stays closed
  producer.join();
}

TEST(Channel, SendWaitsWhileFull) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    ch.Send(3);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(*ch.Receive(), 1);
  // Joining first guarantees that the third item is queued and `sent` is set before they are
  // checked.
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(*ch.Receive(), 2);
  EXPECT_EQ(*ch.Receive(), 3);
}

TEST(Channel, ItemsQueuedBeforeCloseAreStillReceived) {
  // Room for three means that neither Send blocks, so one thread can do it all.
  Channel<std::string> ch(3);
  ch.Send("a");
  ch.Send("b");
  ch.Close();
  EXPECT_EQ(*ch.Receive(), "a");
  EXPECT_EQ(*ch.Receive(), "b");
  EXPECT_FALSE(ch.Receive());
}

TEST(Channel, ReceiveOrEndsOnStopAndPrefersItems) {
  Channel<int> ch(1);
  Signal stop;
  int item = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.Close();
  });
  EXPECT_EQ(ch.ReceiveOr(&item, &stop), ReceiveStatus::kStopped);
  stopper.join();
  // `stop` stays closed from here on, so the next two calls meet both conditions at once.
  ch.Send(9);
  EXPECT_EQ(ch.ReceiveOr(&item, &stop), ReceiveStatus::kItem);  // both ready: the item is taken
  EXPECT_EQ(item, 9);
  ch.Close();
  EXPECT_EQ(ch.ReceiveOr(&item, &stop), ReceiveStatus::kClosed);
}

TEST(Channel, SendOrEndsOnStopWhileFull) {
  Channel<int> ch(1);
  ch.Send(1);
  Context ctx = Context::WithTimeout(30ms);
  // The context's Done() serves as the stop object, and it becomes ready by its deadline alone,
  // without a Cancel().
  EXPECT_EQ(ch.SendOr(2, &ctx.Done()), SendStatus::kStopped);
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(*ch.Receive(), 1);
  EXPECT_EQ(ch.SendOr(3, &ctx.Done()), SendStatus::kSent);  // room wins over the ended context
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  // One channel per producer, as the pipeline has; several consumers each.
  constexpr int kProducers = 4, kItems = 5000;
  std::vector<Chan<int>> chans;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    chans.push_back(MakeChannel<int>(3));
    // The shared pointer is captured by value, since `chans` may reallocate while the threads run.
    threads.emplace_back([ch = chans.back()] {
      for (int i = 1; i <= kItems; ++i) ch->Send(i);
      ch->Close();
    });
    for (int c = 0; c < 2; ++c) {
      threads.emplace_back([ch = chans.back(), &sum] {
        while (auto v = ch->Receive()) sum += *v;
      });
    }
  }
  for (auto& t : threads) t.join();
  // Four times the sum of 1 to 5000, that is 50010000; a lost or doubled item would change it.
  EXPECT_EQ(sum, long{kProducers} * kItems * (kItems + 1) / 2);
}

TEST(Signal, ClosingWakesEveryWaiterOnce) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(10ms));
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) waiters.emplace_back([&] { s.Wait(), ++woke; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke, 0);
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 8);
  // A zero timeout still succeeds because the signal is already closed.
  EXPECT_TRUE(s.WaitFor(0ns));
}

TEST(WaitAny, GivesTheReadyOneAndHonoursTheDeadline) {
  Signal a, b;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b.Close();
  });
  // The result is the index in the list, so `b` gives 1.
  EXPECT_EQ(WaitAny({&a, &b}), 1u);
  t.join();
  Signal never;
  const auto start = Clock::now();
  EXPECT_FALSE(WaitAnyUntil({&never}, start + 30ms).has_value());
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(TaskCounter, WaitReturnsWhenAllTasksEnded) {
  TaskCounter counter;
  std::atomic<int> ended{0};
  for (int i = 0; i < 10; ++i) {
    // Counted before the task starts; adding inside it could let Wait() see zero too early.
    counter.Add();
    StartTask([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i * 2));
      // Must come before Done(), or Wait() could return with the count still short.
      ++ended;
      counter.Done();
    });
  }
  counter.Wait();
  EXPECT_EQ(ended, 10);
}

TEST(StartTask, AllTasksEndedMeansWhatTheyOwnedIsReleased) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  Signal go;
  // The pointer moves into the task, leaving the test with only the weak one. `go` is captured by
  // reference and must outlive the task.
  StartTask([owned = std::move(owned), &go] { WaitAny({&go}); });
  // The task still waits on `go`, so this has to time out.
  EXPECT_FALSE(WaitForAllTasks(std::chrono::milliseconds(20)));
  go.Close();
  ASSERT_TRUE(WaitForAllTasks(std::chrono::seconds(10)));
  // Shows that the task's captures were destroyed before it counted as ended.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace base
