// Cancellation contexts: the token that every protocol call takes.
//
// A Context ends when it is cancelled or its deadline passes; from then on
// Err() gives "context canceled" or "context deadline exceeded" and Done()
// is ready. Most contexts here are fresh roots; a child (WithTimeout with a
// parent) also ends when its parent does, with the parent's error, which is
// how one call gets a bound of its own under a longer-lived context.
// Copies share one state, so a copy handed to another task sees the same
// cancellation.
#ifndef QEL_BASE_CORE_CONTEXT_H_
#define QEL_BASE_CORE_CONTEXT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/core/error.h"
#include "base/core/mutex.h"
#include "base/core/waitable.h"

namespace base {

// The two context errors; compare with Error::Is.
const Error& ContextCanceled();
const Error& ContextDeadlineExceeded();

class Context {
 public:
  // A context that never ends.
  static Context Background();
  // A fresh root that ends only when Cancel() is called.
  static Context WithCancel();
  // A fresh root that ends at the deadline, or earlier by Cancel().
  static Context WithDeadline(Clock::time_point deadline);
  static Context WithTimeout(std::chrono::nanoseconds timeout) {
    return WithDeadline(Clock::now() + timeout);
  }
  // A child of `parent` that ends when the parent ends or by its own
  // Cancel(), which also releases it from the parent.
  static Context WithCancel(const Context& parent);
  // The same, that also ends at the deadline.
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  // Ends the context (and releases it); later calls do nothing.
  void Cancel() const;

  // No error while the context lives.
  Error Err() const;
  // Ready once the context has ended.
  const Waitable& Done() const { return *state_; }
  std::optional<Clock::time_point> Deadline() const { return state_->deadline; }

 private:
  struct State final : Waitable {
    explicit State(std::optional<Clock::time_point> d, std::shared_ptr<State> p = nullptr);
    ~State() override;
    bool Ready() const override { return !Err().ok(); }
    std::optional<Clock::time_point> ReadyAt() const override;
    Error Err() const;
    void Cancel(const Error& why);

    const std::optional<Clock::time_point> deadline;
    const std::shared_ptr<State> parent;  // null for a root
    mutable Mutex mu;
    Error err GUARDED_BY(mu);                     // set once, by Cancel
    std::vector<State*> children GUARDED_BY(mu);  // live children, which cancel with this
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static Context Child(const Context& parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> state_;
};

}  // namespace base

#endif  // QEL_BASE_CORE_CONTEXT_H_
