// The logging library's settings and its start-up.
//
// Settings come from flags declared on the process flag registry, some of
// whose defaults come from environment variables. The program's command line
// sets only the program's own flags, never these, so the environment is the
// only thing that takes effect, and it is read once, while the library starts:
//
//   ZORVEX_MAX_LOG_MB       largest log file, in mebibytes (default 200)
//   ZORVEX_LOG_DIR          default of log_dir
//   ZORVEX_STDERRTHRESHOLD  severity name in any case, or 0 to 3 (ERROR)
//   ZORVEX_LOGTOSTDERR      default of logtostderr
//   ZORVEX_ALSOLOGTOSTDERR  default of alsologtostderr
//
// A set but empty variable counts as unset. An unsigned or boolean variable
// that does not parse stops start-up with
//   fatal error: log: error parsing ZORVEX_MAX_LOG_MB="12MB": <why>
// and status 2; an invalid threshold is one FATAL line through Exitf,
//   Invalid ZORVEX_STDERRTHRESHOLD value "7": Severity 7 out of range ...
// and status 1. Both happen before the exit flush is registered, so neither
// runs it.
//
// All settings are written during start-up, before any other thread logs,
// and only read afterwards; the threshold alone is atomic, because a
// threshold is the kind of setting a program may want to change later.
#ifndef QEL_BASE_LOG_LOG_FLAGS_H_
#define QEL_BASE_LOG_LOG_FLAGS_H_

#include <any>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/flag/flag.h"
#include "base/logsink/logsink.h"

namespace base::log {

// What start-up works out and declares, other than the threshold and the
// verbosity settings (base/log/verbose.h).
struct Settings {
  int64_t pid = 0;
  // Largest size of one log file, in bytes.
  uint64_t max_size = uint64_t{200} * 1048576;
  // The base name of the running program, as log file names use it.
  std::string program;
  // The command line, for the start-up lines.
  std::vector<std::string> args;

  std::string log_dir;
  std::string log_link;
  int64_t logbuflevel = 0;
  bool version = false;
  bool disable_log_to_disk = false;
  bool silent_init = false;
  // logtostderr, alsologtostderr and the threshold live with the
  // standard-error sink: StderrSettingsRef() in base/log/log.h.
};

// The process-wide settings; never destroyed.
Settings& settings();

// The standard-error threshold: records at or above it go to standard error
// once the process is initialised. A handle on an atomic severity, by
// default the standard-error sink's.
class SeverityFlag final : public flag::Value {
 public:
  explicit SeverityFlag(std::atomic<int32_t>* v) : v_(v) {}

  // A logsink::Severity.
  std::any Get() const override { return severity(); }
  // A severity name in any case, else a signed decimal number 0 to 3:
  // "Severity 7 out of range (min 0, max 3)."; a text that is neither gives
  // the integer parser's error. On error nothing is stored.
  Error Set(std::string_view text) override;
  // The number in decimal: "2".
  std::string String() const override;

  logsink::Severity severity() const { return static_cast<int8_t>(v_->load()); }
  void set_severity(logsink::Severity s) { v_->store(s); }

 private:
  std::atomic<int32_t>* v_;
};

// The process-wide threshold ("stderrthreshold").
SeverityFlag& StderrThreshold();

// Reads an environment variable; unset and empty both give `def`. A value
// that does not parse gives "log: error parsing NAME="value": <why>".
Error EnvUint64(const char* name, uint64_t def, uint64_t* out);
Error EnvBool(const char* name, bool* out);

// Ends start-up the way a fatal start-up error does: "fatal error: ",
// `message` and a line end on standard error, then status 2, with no exit
// hook run.
[[noreturn]] void StartupFatal(std::string_view message);

// The logging library's start-up, in its eight steps: settings and flags,
// the debug-fatal hook, host and user names, the two sinks and the flush
// daemon, the verbosity and threshold settings, the start-up hook, and last
// the exit flush function. `args` is the command line (args[0] names the
// program; when empty, the running executable does). Runs once, from the
// program's ordered start-up (pipeline/startup); a second call ends start-up
// with status 2.
void StartLogging(std::span<const std::string> args);

// Tests and tools: the steps one by one, as StartLogging runs them.
void StartStep1(std::span<const std::string> args);  // settings, flush token
void StartStep2();                                   // debug-fatal hook
void StartStep3();                                   // disable_log_to_disk
void StartStep4();                                   // host and user names
void StartStep5();                                   // sinks, flush daemon, file flusher
void StartStep6();                                   // verbosity flags, threshold, stderr switches
void StartStep7();                                   // silent_init, start-up hook
void StartStep8();                                   // exit flush function

// The debug-fatal hook through which other libraries report fatal
// programming errors. Until start-up points it at Fatalf it writes the
// message as a fatal start-up error (status 2). Nothing here calls it.
using DebugFatalHook = void (*)(std::string_view message);
DebugFatalHook CurrentDebugFatalHook();
void DebugFatal(std::string_view message);

}  // namespace base::log

#endif  // QEL_BASE_LOG_LOG_FLAGS_H_
