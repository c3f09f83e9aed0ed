// A small pool of reusable heap objects, so that steady work allocates none.
#ifndef QEL_BASE_CORE_POOL_H_
#define QEL_BASE_CORE_POOL_H_

#include <cstddef>
#include <vector>

#include "base/core/mutex.h"

namespace base {

// Keeps up to `kMaxFree` objects that callers gave back; Get hands one of
// them out, or a new one when none is kept. A kept object comes back as its
// last user left it: the caller resets what it needs. Safe for concurrent use.
template <typename T, size_t kMaxFree = 64>
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (T* t : free_) delete t;
  }

  T* Get() {
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        T* t = free_.back();
        free_.pop_back();
        return t;
      }
    }
    return new T;
  }

  // Takes `t` back, or deletes it when the pool is full.
  void Put(T* t) {
    {
      MutexLock lock(mu_);
      if (free_.size() < kMaxFree) {
        free_.push_back(t);
        return;
      }
    }
    delete t;
  }

 private:
  Mutex mu_;
  std::vector<T*> free_ GUARDED_BY(mu_);
};

}  // namespace base

#endif  // QEL_BASE_CORE_POOL_H_
