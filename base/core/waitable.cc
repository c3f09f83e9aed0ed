/*
 * Blocks a thread on several Waitables through one Waiter registered with each of them.
 * WaitAnyOrDeadline arms the waiter, polls Ready() in list order and sleeps only when nothing was
 * ready. A notification sets woken_, which stays set until the next Arm(), so a change that falls
 * between the poll and the sleep still ends the sleep.
 */
#include "base/core/waitable.h"

#include <algorithm>

namespace base {

void Waitable::NotifyWaiters() const {
  // Held across the whole loop: ~Waiter needs this lock to unregister, so no Waiter can vanish
  // while it is being woken.
  MutexLock lock(waiters_mu_);
  for (Waiter* w : waiters_) w->Wake();
}

Waiter::Waiter(std::initializer_list<const Waitable*> watched) : watched_(watched) {
  for (const Waitable* w : watched_) {
    MutexLock lock(w->waiters_mu_);
    w->waiters_.push_back(this);
  }
}

Waiter::~Waiter() {
  for (const Waitable* w : watched_) {
    MutexLock lock(w->waiters_mu_);
    auto& list = w->waiters_;
    // Removes one entry per pass, which matches the constructor when a Waitable is listed twice.
    list.erase(std::find(list.begin(), list.end(), this));
  }
}

void Waiter::Arm() {
  MutexLock lock(mu_);
  woken_ = false;
}

void Waiter::Wake() {
  {
    MutexLock lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void Waiter::Wait(std::optional<Clock::time_point> deadline) {
  // A watched Waitable that becomes ready by itself at some time bounds the wait too.
  for (const Waitable* w : watched_) {
    if (auto at = w->ReadyAt(); at && (!deadline || *at < *deadline)) deadline = at;
  }
  MutexLock lock(mu_);
  if (deadline) {
    cv_.wait_until(lock.native(), *deadline, [this]() REQUIRES(mu_) { return woken_; });
  } else {
    cv_.wait(lock.native(), [this]() REQUIRES(mu_) { return woken_; });
  }
}

namespace {

std::optional<size_t> WaitAnyOrDeadline(std::initializer_list<const Waitable*> watched,
                                        std::optional<Clock::time_point> deadline) {
  Waiter waiter(watched);
  for (;;) {
    waiter.Arm();
    size_t i = 0;
    for (const Waitable* w : watched) {
      if (w->Ready()) return i;
      ++i;
    }
    // Checked after the poll, so a ready Waitable wins over a deadline that has passed.
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
    waiter.Wait(deadline);
  }
}

}  // namespace

std::optional<size_t> WaitAnyUntil(std::initializer_list<const Waitable*> watched,
                                   Clock::time_point deadline) {
  return WaitAnyOrDeadline(watched, deadline);
}

size_t WaitAny(std::initializer_list<const Waitable*> watched) {
  // With no deadline the loop can only return an index; an empty list would block forever.
  return *WaitAnyOrDeadline(watched, std::nullopt);
}

}  // namespace base
