// The bottom layer of the logging library: severities, the record of one log
// call, the text sink interface with the process-wide sink list, and Printf,
// which turns a record and a printf-style message into one line and hands it
// to every sink that wants the record.
//
// A line reads
//   Lmmdd hh:mm:ss.uuuuuu threadid file:line] msg
// with L one of I, W, E, F, at most 15000 bytes, always ending in a newline.
#ifndef QEL_BASE_LOGSINK_LOGSINK_H_
#define QEL_BASE_LOGSINK_LOGSINK_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/format.h"

namespace base::stackdump {
struct Stack;
}  // namespace base::stackdump

namespace base::logsink {

// A severity is a small signed number; only 0 to 3 are valid. It converts to
// and from its number so that severities compare and index tables directly.
class Severity {
 public:
  constexpr Severity() = default;
  constexpr Severity(int8_t v) : v_(v) {}           // NOLINT(google-explicit-constructor)
  constexpr operator int8_t() const { return v_; }  // NOLINT

  // "INFO", "WARNING", "ERROR", "FATAL"; "logsink.Severity(7)" for others.
  std::string String() const;

 private:
  int8_t v_ = 0;
};

inline constexpr Severity kInfo{0};
inline constexpr Severity kWarning{1};
inline constexpr Severity kError{2};
inline constexpr Severity kFatal{3};
inline constexpr int kNumSeverities = 4;

// The severity named by `text` in any case ("warning" gives kWarning). Digits
// are not names: anything else gives -1 and "logsink: invalid severity %q".
std::pair<Severity, Error> ParseSeverity(std::string_view text);

// A wall-clock instant with its breakdown in the local zone, worked out once
// when the record is made so that every sink prints the same fields.
struct LocalTime {
  // localtime_r of `wall`.
  static LocalTime At(std::chrono::system_clock::time_point wall);
  static LocalTime Now() { return At(std::chrono::system_clock::now()); }

  // Nanoseconds past the second, 0 to 999999999.
  int64_t Nanosecond() const;

  std::chrono::system_clock::time_point wall;
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t utc_offset_seconds = 0;
};

// The record of one log call. The call path fills every field; sinks read it.
struct Meta {
  // The caller's context; empty for the plain logging functions. Never printed.
  std::optional<base::Context> context;
  LocalTime time;
  // The call site's source path as the build records it; "???" when unknown.
  std::string file = "???";
  int64_t line = 1;
  // Call levels between the function now handling the record and the call
  // site; every layer that passes the record on adds 1 first.
  int64_t depth = 0;
  ::base::logsink::Severity severity = kInfo;
  // True for verbosity-gated calls. Not printed.
  bool verbose = false;
  // The calling thread's id, printed in the header.
  int64_t thread = 0;
  // For sinks that want a stack; the text path neither sets nor reads it.
  std::shared_ptr<const stackdump::Stack> stack;
};

// What a write gives: bytes written and the first error.
struct WriteResult {
  int64_t n = 0;
  Error err;
};

// A destination for formatted lines. Each sink serializes its own Emit.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // Writes one complete line, header and final newline included.
  virtual WriteResult Emit(const Meta& meta, std::string_view line) = 0;
  // Whether this sink wants the record at all.
  virtual bool Enabled(const Meta& meta) = 0;
};

// Appends a sink to the process-wide list. Start-up only: the list is read
// without a lock once logging has begun.
void RegisterTextSink(TextSink* sink);

// The process-wide list, in registration order.
std::span<TextSink* const> TextSinks();

// Replaces the process-wide list for the life of the object (tests only; no
// other thread may log while it is made or destroyed).
class ScopedTextSinksForTest {
 public:
  explicit ScopedTextSinksForTest(std::vector<TextSink*> sinks);
  ~ScopedTextSinksForTest();
  ScopedTextSinksForTest(const ScopedTextSinksForTest&) = delete;
  ScopedTextSinksForTest& operator=(const ScopedTextSinksForTest&) = delete;

 private:
  std::vector<TextSink*> saved_;
};

// Formats the record's line and hands it to every enabled sink of the
// process-wide list. Adds 1 to meta->Depth. Gives the largest byte count any
// sink reported and the first sink error. When no sink wants a record below
// FATAL nothing is formatted at all.
WriteResult Printf(Meta* meta, std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
WriteResult Printf(Meta* meta, std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return Printf(meta, format, std::span<const FormatArg>(list));
}

// The same over an explicit sink list (the process-wide one is the usual).
WriteResult TextPrintf(Meta* meta, std::span<TextSink* const> sinks, std::string_view format,
                       std::span<const FormatArg> args);

// The header's digit writers; each writes at p and gives the end of what it
// wrote. TwoDigits writes the last two decimal digits of d. NDigits writes d
// in decimal, padded on the left with `pad` to at least n characters and
// never cut (at most max(n, 20) characters); d of 0 gives n pad characters.
char* TwoDigits(char* p, int d);
char* NDigits(char* p, int n, uint64_t d, char pad);

// The longest line, newline included.
inline constexpr size_t kMaxLineBytes = 15000;

}  // namespace base::logsink

#endif  // QEL_BASE_LOGSINK_LOGSINK_H_
