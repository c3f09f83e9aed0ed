// Waiting on several things at once.
//
// A Waitable is anything a thread may block on: a Signal, a Channel, a
// Context. Each can say whether it is ready now, may name a time at which it
// becomes ready by itself (a deadline), and wakes its waiters when its state
// changes. WaitAny blocks until one of several Waitables is ready, the way a
// task waits on "an item or the stop signal".
#ifndef QEL_BASE_CORE_WAITABLE_H_
#define QEL_BASE_CORE_WAITABLE_H_

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/core/mutex.h"

namespace base {

using Clock = std::chrono::steady_clock;

class Waiter;

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // True while a wait on this would return at once.
  virtual bool Ready() const = 0;

  // A time at which this becomes ready without any further event.
  virtual std::optional<Clock::time_point> ReadyAt() const { return std::nullopt; }

 protected:
  // Wakes every thread waiting on this; call after each change of state,
  // after releasing the lock that guards the state.
  void NotifyWaiters() const;

 private:
  friend class Waiter;
  mutable Mutex waiters_mu_;
  mutable std::vector<Waiter*> waiters_ GUARDED_BY(waiters_mu_);
};

// A waiting thread's wake-up slot, registered with the Waitables it watches
// for as long as it lives. Used by WaitAny and by the channel operations.
class Waiter {
 public:
  explicit Waiter(std::initializer_list<const Waitable*> watched);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Forgets earlier wake-ups; call before checking the watched states.
  void Arm();
  // Blocks until a watched Waitable changed since Arm(), or until `deadline`.
  void Wait(std::optional<Clock::time_point> deadline);

 private:
  friend class Waitable;
  void Wake();
  std::vector<const Waitable*> watched_;
  Mutex mu_;
  std::condition_variable cv_;
  bool woken_ GUARDED_BY(mu_) = false;
};

// Blocks until one of `watched` is ready and gives its index; when several
// are ready, the first in the list is given.
size_t WaitAny(std::initializer_list<const Waitable*> watched);

// As WaitAny, but gives nullopt once `deadline` has passed with none ready.
std::optional<size_t> WaitAnyUntil(std::initializer_list<const Waitable*> watched,
                                   Clock::time_point deadline);

}  // namespace base

#endif  // QEL_BASE_CORE_WAITABLE_H_
