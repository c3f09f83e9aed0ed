#include "base/core/context.h"

namespace base {

const Error& ContextCanceled() {
  static const auto* const err = new Error("context canceled");
  return *err;
}

const Error& ContextDeadlineExceeded() {
  static const auto* const err = new Error("context deadline exceeded");
  return *err;
}

Context Context::Background() {
  static const auto* const background = new std::shared_ptr<State>(std::make_shared<State>(std::nullopt));
  return Context(*background);
}

Context Context::WithCancel() { return Context(std::make_shared<State>(std::nullopt)); }

Context Context::WithDeadline(Clock::time_point deadline) {
  return Context(std::make_shared<State>(deadline));
}

void Context::Cancel() const {
  if (state_.get() == Background().state_.get()) return;  // never ends
  state_->Cancel();
}

Error Context::Err() const { return state_->Err(); }

Error Context::State::Err() const {
  {
    std::lock_guard lock(mu);
    if (err) return err;
  }
  if (deadline && Clock::now() >= *deadline) return ContextDeadlineExceeded();
  return Error();
}

void Context::State::Cancel() {
  {
    std::lock_guard lock(mu);
    if (err) return;
    // A context whose deadline has already passed keeps reporting that.
    err = (deadline && Clock::now() >= *deadline) ? ContextDeadlineExceeded() : ContextCanceled();
  }
  NotifyWaiters();
}

}  // namespace base
