// Tasks: threads that run one function and end, and a counter of running
// tasks that a clean-up can wait on.
#ifndef QEL_BASE_CORE_TASK_H_
#define QEL_BASE_CORE_TASK_H_

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace base {

// Starts `f` on a thread of its own, which nobody joins. Whatever must
// outlive the caller is owned by the task (moved or shared into `f`).
template <typename F>
void StartTask(F&& f) {
  std::thread(std::forward<F>(f)).detach();
}

// Counts running tasks: Add before a task starts, Done as it ends, Wait for 0.
class TaskCounter {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    assert(count_ > 0);
    if (--count_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace base

#endif  // QEL_BASE_CORE_TASK_H_
