// Errors are values: an operation gives an Error (or a Result<T>) beside its
// result, and nothing is thrown across a module boundary.
#ifndef QEL_BASE_CORE_ERROR_H_
#define QEL_BASE_CORE_ERROR_H_

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/core/format.h"

namespace base {

// An Error is either empty ("no error") or holds a text and, when it was made
// by Wrap, the error it wraps. Copies share the same immutable state, so
// copying is cheap and Is() can compare identities.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text);

  // The usual printf-style constructor: Error::Format("bad %q", name).
  template <typename... Args>
  static Error Format(std::string_view format, const Args&... args) {
    return Error(base::Format(format, args...));
  }

  bool ok() const noexcept { return rep_ == nullptr; }
  // True when this holds an error, so that
  //   if (Error err = Step()) return err.Wrap("step");
  // reads like the idiom it is.
  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // The full text; empty for no error.
  const std::string& message() const noexcept;

  // "phrase: cause". Wrapping no error gives no error.
  Error Wrap(std::string_view phrase) const;

  // True when `target` is this error or one that it wraps (same identity,
  // not merely the same text).
  bool Is(const Error& target) const noexcept;

  // The text, for the formatter's %v and %s.
  const std::string& String() const noexcept { return message(); }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error, never both. A Result made from an Error must be given
// a real error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}     // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(!std::get<1>(v_).ok() && "Result made from no error");
  }

  bool ok() const noexcept { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // No error when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base

#endif  // QEL_BASE_CORE_ERROR_H_
