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
  static const auto* const background =
      new std::shared_ptr<State>(std::make_shared<State>(std::nullopt));
  return Context(*background);
}

Context Context::WithCancel() { return Context(std::make_shared<State>(std::nullopt)); }

Context Context::WithDeadline(Clock::time_point deadline) {
  return Context(std::make_shared<State>(deadline));
}

Context Context::WithCancel(const Context& parent) { return Child(parent, std::nullopt); }

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return Child(parent, Clock::now() + timeout);
}

Context Context::Child(const Context& parent, std::optional<Clock::time_point> deadline) {
  // A child of the context that never ends is a root of its own.
  if (parent.state_.get() == Background().state_.get())
    return Context(std::make_shared<State>(deadline));
  auto child = std::make_shared<State>(deadline, parent.state_);
  // A parent that has ended already still gives its error through Err().
  MutexLock lock(parent.state_->mu);
  parent.state_->children.push_back(child.get());
  return Context(std::move(child));
}

void Context::Cancel() const {
  if (state_.get() == Background().state_.get()) return;  // never ends
  state_->Cancel(ContextCanceled());
}

Error Context::Err() const { return state_->Err(); }

Context::State::State(std::optional<Clock::time_point> d, std::shared_ptr<State> p)
    : deadline(d), parent(std::move(p)) {}

Context::State::~State() {
  if (!parent) return;
  MutexLock lock(parent->mu);
  std::erase(parent->children, this);
}

std::optional<Clock::time_point> Context::State::ReadyAt() const {
  std::optional<Clock::time_point> at = parent ? parent->ReadyAt() : std::nullopt;
  if (deadline && (!at || *deadline < *at)) at = deadline;
  return at;
}

Error Context::State::Err() const {
  {
    MutexLock lock(mu);
    if (err) return err;
  }
  if (deadline && Clock::now() >= *deadline) return ContextDeadlineExceeded();
  return parent ? parent->Err() : Error();
}

void Context::State::Cancel(const Error& why) {
  std::vector<State*> ended;
  {
    MutexLock lock(mu);
    if (err) return;
    // A context whose deadline has already passed keeps reporting that.
    err = (deadline && Clock::now() >= *deadline) ? ContextDeadlineExceeded() : why;
    ended.swap(children);
    // Children cancel under this lock: a child being destroyed waits here
    // to leave the list, so none of them is gone yet.
    for (State* child : ended) child->Cancel(err);
  }
  NotifyWaiters();
}

}  // namespace base
