// A small, type-safe printf-style formatter for the system's messages.
//
// Verbs:
//   %v  the default text form: numbers in decimal, bool as true/false, texts
//       unchanged, a duration in its compact form (1.5ms, 1m30s), and any
//       value with a String() member (an Error, a Severity, a stack) as that.
//   %s  a text unchanged (also any value %v would print).
//   %q  a text in double quotes with backslash escapes.
//   %d  a decimal integer.
//   %x  lower-case hexadecimal of an integer or of a text's bytes.
//   %%  a percent sign.
// A verb that does not fit its argument prints "%!d(string=abc)"; a missing
// argument prints "%!v(MISSING)"; surplus arguments are appended as
// "%!(EXTRA string=abc)". A width may stand between % and the verb ("%04d",
// "%2d", "%-5s"); it pads with blanks or, after a 0, with zeros.
#ifndef QEL_BASE_CORE_FORMAT_H_
#define QEL_BASE_CORE_FORMAT_H_

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

template <typename T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

// One argument of a format, referring to (not copying) the caller's value.
// It lives only as long as the call that formats it.
class FormatArg {
 public:
  enum class Kind { kBool, kInt, kUint, kDouble, kText, kDuration, kStringer, kPointer };

  FormatArg(bool v) : kind_(Kind::kBool) { u_.b = v; }  // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FormatArg(T v) : kind_(Kind::kInt) {
    u_.i = v;
  }  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) : kind_(Kind::kUint) { u_.u = v; }   // NOLINT
  FormatArg(double v) : kind_(Kind::kDouble) { u_.d = v; }                             // NOLINT
  FormatArg(std::string_view v) : kind_(Kind::kText) { u_.s = {v.data(), v.size()}; }  // NOLINT
  FormatArg(const std::string& v) : FormatArg(std::string_view(v)) {}                  // NOLINT
  FormatArg(const char* v) : FormatArg(std::string_view(v)) {}                         // NOLINT
  FormatArg(char v) = delete;  // ambiguous: a byte or a number? say which
  template <typename Rep, typename Period>
  FormatArg(std::chrono::duration<Rep, Period> v)  // NOLINT
      : kind_(Kind::kDuration) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  }
  template <Stringer T>
  requires(!std::convertible_to<T, std::string_view>) FormatArg(const T& v)
      : kind_(Kind::kStringer) {  // NOLINT
    u_.obj = {&v, [](std::string& out, const void* p) {
                out.append(std::string_view(static_cast<const T*>(p)->String()));
              }};
  }
  FormatArg(const void* v) : kind_(Kind::kPointer) { u_.p = v; }  // NOLINT

  Kind kind() const { return kind_; }

 private:
  friend void FormatTo(std::string&, std::string_view, std::span<const FormatArg>);
  friend struct FormatArgAccess;
  struct Text {
    const char* data;
    size_t size;
  };
  struct Obj {
    const void* p;
    void (*append)(std::string&, const void*);
  };
  Kind kind_;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    Text s;
    Obj obj;
    const void* p;
  } u_;
};

// Appends the formatted text to `out`.
void FormatTo(std::string& out, std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
void FormatTo(std::string& out, std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  FormatTo(out, format, std::span<const FormatArg>(list));
}

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  std::string out;
  FormatTo(out, format, args...);
  return out;
}

// Appends `text` in double quotes with backslash escapes: \" \\ \a \b \f \n
// \r \t \v, \xNN for bytes that are not valid UTF-8, \u00NN for other
// control characters. Printable characters, multi-byte ones included, stay.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace base

#endif  // QEL_BASE_CORE_FORMAT_H_
