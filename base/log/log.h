// The logging library's public face and the path every log call takes.
//
//   base::log::Warningf("webm recorder: failed to send frame: %v", err);
//   base::log::V(2).Infof("frame %d queued", n);
//
// Each function records the file and line of the statement that called it
// (through std::source_location, captured where the format text is given),
// builds the line in the form of base/logsink/logsink.h and hands it to the
// text sinks. Before process initialization, which never happens in this
// program, every line goes to standard error behind the prefix
// "ERROR: logging before zorvex.Init: ".
//
// A failure of any sink ends the process: a FATAL line naming the error is
// written to whatever sinks still work, the logs are flushed and the process
// aborts. Any thread may log at any time.
#ifndef QEL_BASE_LOG_LOG_H_
#define QEL_BASE_LOG_LOG_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/format.h"
#include "base/core/mutex.h"
#include "base/log/verbose.h"
#include "base/logsink/logsink.h"

namespace base::log {

using logsink::Severity;

// A printf-style format text together with the location of the statement
// that wrote it. Made implicitly from the text at the call site, which is
// what lets the logging functions name their caller without macros.
class FormatString {
 public:
  FormatString(const char* text,  // NOLINT(google-explicit-constructor)
               std::source_location loc = std::source_location::current())
      : text_(text), loc_(loc) {}
  FormatString(std::string_view text,  // NOLINT(google-explicit-constructor)
               std::source_location loc = std::source_location::current())
      : text_(text), loc_(loc) {}
  FormatString(const std::string& text,  // NOLINT(google-explicit-constructor)
               std::source_location loc = std::source_location::current())
      : text_(text), loc_(loc) {}

  std::string_view text() const { return text_; }
  const std::source_location& location() const { return loc_; }

 private:
  std::string_view text_;
  std::source_location loc_;
};

// The common path. `depth` counts the call levels between the function that
// calls CtxLogf and the statement to be recorded; it places the stack that a
// backtrace location or `stack` asks for. The file and line are those of
// `loc` when given (the public functions always give it); without it they
// are found depth+1 levels up, or "???" and 1.
void CtxLogf(const Context* ctx, int depth, Severity severity, bool verbose, bool stack,
             const std::source_location* loc, std::string_view format,
             std::span<const FormatArg> args);
// CtxLogf at FATAL with a stack, then the fatal path. Never returns.
[[noreturn]] void CtxFatalf(const Context* ctx, int depth, const std::source_location* loc,
                            std::string_view format, std::span<const FormatArg> args);
// CtxLogf at FATAL without a stack, then exit with status 1.
[[noreturn]] void CtxExitf(const Context* ctx, int depth, const std::source_location* loc,
                           std::string_view format, std::span<const FormatArg> args);

// Hands a filled record to the sinks and keeps the statistics; a sink error
// ends the process.
void Sinkf(logsink::Meta* meta, std::string_view format, std::span<const FormatArg> args);

// The public logging functions. Each keeps its own frame (noinline, and the
// stack library's build keeps sibling calls as calls) so that a captured
// stack starts at the caller whatever the optimiser does.
template <typename... Args>
[[gnu::noinline]] void Infof(FormatString format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  CtxLogf(nullptr, 1, logsink::kInfo, false, false, &format.location(), format.text(), list);
}

template <typename... Args>
[[gnu::noinline]] void Warningf(FormatString format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  CtxLogf(nullptr, 1, logsink::kWarning, false, false, &format.location(), format.text(), list);
}

template <typename... Args>
[[gnu::noinline]] void Errorf(FormatString format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  CtxLogf(nullptr, 1, logsink::kError, false, false, &format.location(), format.text(), list);
}

// Logs at FATAL, then exits with status 1 through the process's exit path.
template <typename... Args>
[[noreturn, gnu::noinline]] void Exitf(FormatString format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  CtxExitf(nullptr, 1, &format.location(), format.text(), list);
}

// Logs at FATAL with the caller's stack, then flushes and aborts.
template <typename... Args>
[[noreturn, gnu::noinline]] void Fatalf(FormatString format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  CtxFatalf(nullptr, 1, &format.location(), format.text(), list);
}

// Whether a verbosity-gated call logs; its Infof logs nothing when false.
class Verbose {
 public:
  constexpr explicit Verbose(bool on) : on_(on) {}
  constexpr explicit operator bool() const { return on_; }

  // The check stays in the caller; the call itself is kept out of line.
  template <typename... Args>
  [[gnu::always_inline]] void Infof(FormatString format, const Args&... args) const {
    if (on_) LogInfo(format, args...);
  }

 private:
  template <typename... Args>
  [[gnu::noinline]] static void LogInfo(const FormatString& format, const Args&... args) {
    const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
    // Two levels to the caller: this function and the inlined Infof.
    CtxLogf(nullptr, 2, logsink::kInfo, true, false, &format.location(), format.text(), list);
  }

 private:
  bool on_;
};

// Works out the level for a V call site when vmodule patterns are set.
// Out of line, so that its return address names the site.
Verbose VSlow(Level level, const std::source_location& loc);

// True when the verbosity level in force for the calling statement is at
// least `level`. With no vmodule patterns: one atomic read and a compare.
[[gnu::always_inline]] inline Verbose V(
    Level level, std::source_location loc = std::source_location::current()) {
  const int64_t fast = internal::v_fast.load(std::memory_order_relaxed);
  if (fast != internal::kAskSite) return Verbose(fast >= level.value());
  return VSlow(level, loc);
}
// The same for the call site `depth` levels further up the caller chain.
Verbose VDepth(int depth, Level level);

// Lines and bytes written at one severity below FATAL.
struct OutputStats {
  int64_t lines = 0;
  int64_t bytes = 0;
};
OutputStats Stats(Severity severity);

// The time source: the local wall-clock time of each record. Tests may
// replace it; the previous one is given back.
using TimeSource = logsink::LocalTime (*)();
TimeSource SetTimeSourceForTest(TimeSource source);

// The fatal path (flush, then abort). Until the exit-path work installs its
// own, it aborts at once. Must not return; if it does, the process aborts.
using FatalFunc = void (*)();
void SetFatalFunc(FatalFunc f);

// The id the operating system gives the calling thread.
int64_t CurrentThreadID();

// Settings of the standard-error sink after initialization; start-up fills
// them. Before initialization they have no effect.
struct StderrSettings {
  std::atomic<int32_t> threshold{logsink::kError};
  bool logtostderr = false;
  bool alsologtostderr = false;
};
StderrSettings& StderrSettingsRef();

// The standard-error sink: before initialization it takes every record and
// puts the before-init prefix ahead of each line; after it, it follows the
// threshold and the two switches.
class StderrTextSink final : public logsink::TextSink {
 public:
  // Writes bytes somewhere; gives the count written and the error.
  using Writer = std::function<logsink::WriteResult(std::string_view)>;

  // With no writer, each Emit writes to the process's standard error.
  explicit StderrTextSink(Writer writer = nullptr) : w_(std::move(writer)) {}

  // Something else that keeps a line of its own on standard error (a
  // progress line on a terminal) and must make room for each log line:
  // `share` is called with the sink's writes of one record, and runs them
  // between clearing its line and drawing it again. It must not log.
  using Share = std::function<void(const std::function<void()>& write)>;

  bool Enabled(const logsink::Meta& meta) override;
  // Prefix (before initialization) and line, each in one write, under one
  // lock, inside the share when one is set (never for FATAL: the fatal path
  // takes no one else's lock). Counts both; gives the line's error, never
  // the prefix's.
  logsink::WriteResult Emit(const logsink::Meta& meta, std::string_view line) override;

  // Sets the share, or clears it with nullptr; safe while others log. Gives
  // once no record is being written through the share it replaced.
  void SetShare(Share share);

 private:
  base::Mutex mu_;
  Writer w_ GUARDED_BY(mu_);
  Share share_ GUARDED_BY(mu_);
};

inline constexpr std::string_view kBeforeInitPrefix = "ERROR: logging before zorvex.Init: ";

// The process-wide standard-error sink.
StderrTextSink* StderrSink();
// Puts the standard-error sink at the head of the text sink list, once;
// later calls do nothing. Start-up calls it before adding any other sink.
void RegisterStderrSink();

}  // namespace base::log

#endif  // QEL_BASE_LOG_LOG_H_
