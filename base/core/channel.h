// Bounded, closable queues and signals: the only way the pipeline's tasks
// hand data to each other.
//
// A Channel has exactly one producer, which alone closes it; closing is the
// end-of-stream signal. Send waits while the channel is full; Receive gives
// the next item, or nothing once the channel is closed and empty.
// A queue of capacity 0 would carry no items, only its closing: that is a
// Signal.
#ifndef QEL_BASE_CORE_CHANNEL_H_
#define QEL_BASE_CORE_CHANNEL_H_

#include <cassert>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/core/mutex.h"
#include "base/core/waitable.h"

namespace base {

// A one-shot broadcast: once closed it stays closed and every waiter wakes.
class Signal final : public Waitable {
 public:
  // Gives false when the signal was already closed.
  bool Close();
  bool closed() const;

  void Wait() const;
  // False when `timeout` passed before the signal closed.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  bool Ready() const override { return closed(); }

 private:
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

enum class SendStatus { kSent, kStopped, kClosed };
enum class ReceiveStatus { kItem, kClosed, kStopped };

template <typename T>
class Channel final : public Waitable {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {
    assert(capacity > 0 && "a channel of capacity 0 is a Signal");
  }

  // Waits for room. Gives false, and drops the item, only when the channel
  // has been closed, which would be a fault of its single producer.
  bool Send(T item) { return SendOr(std::move(item), nullptr) == SendStatus::kSent; }

  // Waits for room or for `stop` to be ready, whichever comes first; when
  // both are, the item is sent. On kStopped the item is dropped.
  SendStatus SendOr(T item, const Waitable* stop);

  // Sends only when there is room now.
  bool TrySend(T& item);

  // The next item, or nullopt once the channel is closed and empty.
  std::optional<T> Receive() {
    T item;
    if (ReceiveOr(&item, nullptr) == ReceiveStatus::kItem) return std::optional<T>(std::move(item));
    return std::nullopt;
  }

  // Waits for an item, the close, or `stop`; an item or the close is taken
  // before `stop` when both are there.
  ReceiveStatus ReceiveOr(T* item, const Waitable* stop);

  // Closes the channel; items already queued can still be received.
  void Close();

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

  // Ready for a receiver: an item waits or the channel is closed.
  bool Ready() const override {
    MutexLock lock(mu_);
    return !items_.empty() || closed_;
  }

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

template <typename T>
using Chan = std::shared_ptr<Channel<T>>;

template <typename T>
Chan<T> MakeChannel(size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

// --- implementation ---

template <typename T>
SendStatus Channel<T>::SendOr(T item, const Waitable* stop) {
  Waiter waiter = stop ? Waiter{this, stop} : Waiter{this};
  for (;;) {
    waiter.Arm();
    {
      MutexLock lock(mu_);
      if (closed_) return SendStatus::kClosed;
      if (items_.size() < capacity_) {
        items_.push_back(std::move(item));
        lock.Unlock();
        NotifyWaiters();
        return SendStatus::kSent;
      }
    }
    if (stop && stop->Ready()) return SendStatus::kStopped;
    waiter.Wait(std::nullopt);
  }
}

template <typename T>
bool Channel<T>::TrySend(T& item) {
  {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
  }
  NotifyWaiters();
  return true;
}

template <typename T>
ReceiveStatus Channel<T>::ReceiveOr(T* item, const Waitable* stop) {
  Waiter waiter = stop ? Waiter{this, stop} : Waiter{this};
  for (;;) {
    waiter.Arm();
    {
      MutexLock lock(mu_);
      if (!items_.empty()) {
        *item = std::move(items_.front());
        items_.pop_front();
        lock.Unlock();
        NotifyWaiters();  // a sender may be waiting for room
        return ReceiveStatus::kItem;
      }
      if (closed_) return ReceiveStatus::kClosed;
    }
    if (stop && stop->Ready()) return ReceiveStatus::kStopped;
    waiter.Wait(std::nullopt);
  }
}

template <typename T>
void Channel<T>::Close() {
  {
    MutexLock lock(mu_);
    assert(!closed_ && "channel closed twice");
    closed_ = true;
  }
  NotifyWaiters();
}

}  // namespace base

#endif  // QEL_BASE_CORE_CHANNEL_H_
