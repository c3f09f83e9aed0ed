// A mutex and a scoped lock that Clang's thread-safety analysis knows
// (libstdc++'s std::mutex carries no annotations):
//
//   base::Mutex mu_;
//   std::deque<Item> queue_ GUARDED_BY(mu_);
//   std::condition_variable cv_;
//
//   base::MutexLock lock(mu_);
//   cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return !queue_.empty(); });
//
// A condition variable waits on the lock's std::unique_lock (native()): the
// wait lets the mutex go and holds it again before it returns, so the lock
// is held, as the analysis assumes, whenever the waiting code runs. A
// predicate is a function of its own to the analysis, hence its REQUIRES.
#ifndef QEL_BASE_CORE_MUTEX_H_
#define QEL_BASE_CORE_MUTEX_H_

#include <mutex>

#include "base/core/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The standard mutex underneath, for what takes one (a std::unique_lock).
  // Locking it directly hides the locking from the analysis.
  std::mutex& native() RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

// Holds `mu` from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) {
    mu.Lock();
    lock_ = std::unique_lock<std::mutex>(mu.native(), std::adopt_lock);
  }
  ~MutexLock() RELEASE() {
    if (lock_.release() != nullptr) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go before the end of the scope (to wake others outside it).
  void Unlock() RELEASE() {
    lock_.release();
    mu_.Unlock();
  }

  // For std::condition_variable's waits, which give the mutex up while they
  // wait and hold it again when they return.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  Mutex& mu_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base

#endif  // QEL_BASE_CORE_MUTEX_H_
