// Scope-exit actions: release a resource on every way out of a scope.
//
//   base::ScopeExit close_tab([&] { CloseTab(); });
//
// Guards declared in one scope run in reverse order of declaration, as C++
// destroys locals, which is the order the pipeline's clean-ups rely on.
#ifndef QEL_BASE_CORE_SCOPE_EXIT_H_
#define QEL_BASE_CORE_SCOPE_EXIT_H_

#include <functional>
#include <utility>
#include <vector>

namespace base {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The action will not run.
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

// Actions registered one by one at run time (some only on some paths), run
// newest first when the stack is destroyed or Run() is called.
class ScopeExitStack {
 public:
  ScopeExitStack() = default;
  ScopeExitStack(const ScopeExitStack&) = delete;
  ScopeExitStack& operator=(const ScopeExitStack&) = delete;
  ~ScopeExitStack() { Run(); }

  void Push(std::function<void()> action) { actions_.push_back(std::move(action)); }

  void Run() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      action();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace base

#endif  // QEL_BASE_CORE_SCOPE_EXIT_H_
