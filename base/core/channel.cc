#include "base/core/channel.h"

namespace base {

bool Signal::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    closed_ = true;
  }
  NotifyWaiters();
  return true;
}

bool Signal::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

void Signal::Wait() const { WaitAny({this}); }

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitAnyUntil({this}, Clock::now() + timeout).has_value();
}

}  // namespace base
