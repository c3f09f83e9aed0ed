// Tasks: threads that run one function and end, and a counter of running
// tasks that a clean-up can wait on.
#ifndef QEL_BASE_CORE_TASK_H_
#define QEL_BASE_CORE_TASK_H_

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "base/core/mutex.h"

namespace base {

// Counts running tasks: Add before a task starts, Done as it ends, Wait for 0.
class TaskCounter {
 public:
  void Add(int n = 1) {
    MutexLock lock(mu_);
    count_ += n;
  }
  void Done() {
    MutexLock lock(mu_);
    assert(count_ > 0);
    if (--count_ == 0) zero_.notify_all();
  }
  void Wait() {
    MutexLock lock(mu_);
    zero_.wait(lock.native(), [this]() REQUIRES(mu_) { return count_ == 0; });
  }
  // Wait with a bound: false if tasks were still running when it passed.
  bool WaitFor(std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    return zero_.wait_for(lock.native(), timeout, [this]() REQUIRES(mu_) { return count_ == 0; });
  }

 private:
  Mutex mu_;
  std::condition_variable zero_;
  int count_ GUARDED_BY(mu_) = 0;
};

namespace internal {
// Never destroyed: detached tasks may still end after static destructors.
inline TaskCounter& StartedTasks() {
  static TaskCounter* const counter = new TaskCounter;
  return *counter;
}
}  // namespace internal

// Starts `f` on a thread of its own, which nobody joins. Whatever must
// outlive the caller is owned by the task (moved or shared into `f`).
template <typename F>
void StartTask(F&& f) {
  internal::StartedTasks().Add();
  std::thread([f = std::forward<F>(f)]() mutable {
    {
      auto run = std::move(f);  // what the task owns is released before it counts as ended
      run();
    }
    internal::StartedTasks().Done();
  }).detach();
}

// Waits until every task started by StartTask has ended; false if some were
// still running after `timeout`. For tests and fuzz inputs that must leave
// nothing running behind them: the program itself has tasks that run for its
// whole life and never waits for all of them.
inline bool WaitForAllTasks(std::chrono::milliseconds timeout) {
  return internal::StartedTasks().WaitFor(timeout);
}

}  // namespace base

#endif  // QEL_BASE_CORE_TASK_H_
