/*
 * Brings the logging library up in eight ordered steps that fill the process-wide settings,
 * declare flags bound to them, and connect the sinks, the fatal path and the init hooks.
 * Environment values are stored or passed on as the flags' defaults, so a flag and its variable
 * end in the same place. The settings, the threshold handle and the flag objects are allocated
 * once and not freed, because the flags go on pointing at them. StartLogging lets the sequence run
 * once; errors on the way end the process through StartupFatal or Exitf.
 */
#include "base/log/log_flags.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/core/io.h"
#include "base/flag/parse.h"
#include "base/init/init.h"
#include "base/log/log.h"
#include "base/log/log_file.h"
#include "base/log/log_spam.h"
#include "base/log/logflush.h"
#include "base/log/verbose.h"

namespace base::log {

namespace {

// Set but empty counts as unset.
const char* EnvValue(const char* name) {
  // The pointer leads into the environment itself, so it is good only until the variable is next
  // changed.
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// A signed decimal number, nothing else: the threshold takes no prefixes.
Error ParseDecimal(std::string_view text, int64_t* out) {
  *out = 0;
  bool neg = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return flag::ErrSyntax();
  // The negative side reaches one further, to 2^63. For that value the unsigned 0 - n below still
  // gives INT64_MIN without signed overflow.
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return flag::ErrSyntax();
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With limit 9223372036854775807 and n
    // 922337203685477580, digit 7 passes, while digit 8 lowers the quotient to 922337203685477579
    // and gives the range error.
    if (n > (limit - d) / 10) return flag::ErrRange();
    n = n * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return {};
}

// Keeps what follows the last slash: "/bin/encoder" gives "encoder", and a name without a slash
// stays whole. If args is empty and the link cannot be read, the result is empty.
std::string ProgramName(std::span<const std::string> args) {
  std::string path;
  if (!args.empty()) {
    path = args[0];
  } else {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  }
  if (const size_t slash = path.rfind('/'); slash != std::string::npos) path.erase(0, slash + 1);
  return path;
}

// Flag values over the verbosity settings, whose own types have the value
// shape but not the registry's interface.
class LevelValue final : public flag::Value {
 public:
  // The level is borrowed, so it must outlive the flag; step 6 passes the one inside vflags().
  explicit LevelValue(Level* l) : l_(l) {}
  std::any Get() const override { return *l_; }
  Error Set(std::string_view text) override { return l_->Set(text); }
  std::string String() const override { return l_->String(); }

 private:
  Level* l_;
};

class VModuleValue final : public flag::Value {
 public:
  std::any Get() const override { return {}; }
  Error Set(std::string_view text) override { return f_.Set(text); }
  std::string String() const override { return f_.String(); }

 private:
  VModuleFlag f_;
};

// Holds no state of its own. Set and String both go to the shared LogBacktraceAt().
class TraceValue final : public flag::Value {
 public:
  std::any Get() const override { return {}; }
  Error Set(std::string_view text) override { return LogBacktraceAt().Set(text); }
  std::string String() const override { return LogBacktraceAt().String(); }
};

void DefaultDebugFatal(std::string_view message) { StartupFatal(message); }
// The message goes in as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void FatalfDebugFatal(std::string_view message) { Fatalf("%s", message); }

// Has a usable hook from the start, so a report made before step 2 still ends the process, with
// status 2.
std::atomic<DebugFatalHook> debug_fatal_ptr{&DefaultDebugFatal};

}  // namespace

Settings& settings() {
  static auto* s = new Settings;
  return *s;
}

SeverityFlag& StderrThreshold() {
  static auto* f = new SeverityFlag(&StderrSettingsRef().threshold);
  return *f;
}

Error SeverityFlag::Set(std::string_view text) {
  // A name is tried first and its error is dropped. Text that is neither name nor number, such as
  // "bogus", therefore reports the number parser's error.
  auto [sev, err] = logsink::ParseSeverity(text);
  if (err.ok()) {
    set_severity(sev);
    return {};
  }
  int64_t n = 0;
  if (Error perr = ParseDecimal(text, &n)) return perr;
  // The range is checked on the full 64-bit value, before narrowing to int8_t, where 256 would
  // turn into 0 and pass as INFO.
  if (n < logsink::kInfo || n > logsink::kFatal) {
    return Error::Format("Severity %d out of range (min %d, max %d).", n,
                         static_cast<int>(logsink::kInfo), static_cast<int>(logsink::kFatal));
  }
  set_severity(static_cast<int8_t>(n));
  return {};
}

std::string SeverityFlag::String() const { return std::to_string(static_cast<int>(severity())); }

Error EnvUint64(const char* name, uint64_t def, uint64_t* out) {
  *out = def;
  const char* v = EnvValue(name);
  if (v == nullptr) return {};
  // Parsed into a local, so a value that fails to parse leaves the default in *out.
  uint64_t n = 0;
  if (Error err = flag::ParseUint(v, &n)) {
    return Error::Format("log: error parsing %s=%q: %v", name, v, err);
  }
  *out = n;
  return {};
}

Error EnvBool(const char* name, bool* out) {
  *out = false;
  const char* v = EnvValue(name);
  if (v == nullptr) return {};
  if (Error err = flag::ParseBool(v, out)) {
    return Error::Format("log: error parsing %s=%q: %v", name, v, err);
  }
  return {};
}

void StartupFatal(std::string_view message) {
  // Written straight to the descriptor, because _exit flushes no stdio buffers and runs no exit
  // handlers.
  base::WriteAll(STDERR_FILENO, Format("fatal error: %s\n", message));
  ::_exit(2);
}

DebugFatalHook CurrentDebugFatalHook() { return debug_fatal_ptr.load(); }
void DebugFatal(std::string_view message) { debug_fatal_ptr.load()(message); }

// --- the eight steps ---

void StartStep1(std::span<const std::string> args) {
  Settings& s = settings();
  s.pid = ::getpid();
  uint64_t mb = 0;
  // The default of 200 becomes 200 * 1048576 = 209715200 bytes. From 17592186044416 upwards the
  // product would not fit in 64 bits.
  if (Error err = EnvUint64("ZORVEX_MAX_LOG_MB", 200, &mb)) StartupFatal(err.message());
  // A limit beyond what a byte count can hold is no limit at all.
  s.max_size = mb > UINT64_MAX / 1048576 ? UINT64_MAX : mb * 1048576;

  const char* dir = EnvValue("ZORVEX_LOG_DIR");
  // Stored before the flag is declared over the same string, so that the flag starts out with the
  // environment's value.
  s.log_dir = dir ? dir : "";
  flag::Var(new flag::StringValue(&s.log_dir), "log_dir",
            "If non-empty, write log files in this directory");
  flag::Var(new flag::StringValue(&s.log_link), "log_link",
            "If non-empty, add symbolic links in this directory to the log files");
  s.logbuflevel = 0;
  flag::Var(new flag::IntValue(&s.logbuflevel), "logbuflevel",
            "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means "
            "buffer INFO only; ...). Has limited applicability on non-prod platforms.");
  s.program = ProgramName(args);
  s.args.assign(args.begin(), args.end());
  flag::BoolVar(&s.version, "version", false, "print version and build info and exit");
  CreateFlushState();
}

void StartStep2() {
  debug_fatal_ptr.store(&FatalfDebugFatal);
  // Fatalf and the sink-failure reaction end the process here.
  SetFatalFunc(&FlushAndAbort);
}

void StartStep3() {
  flag::BoolVar(&settings().disable_log_to_disk, "disable_log_to_disk", false,
                "Disable logging to local disk (not including binary logging)");
}

void StartStep4() { InitFileNames(); }

// Needs step 4 first, since host and user are part of each log file's name. Registration, daemon
// and flush hook all use the one FileSink(); the hook drops Flush's result.
void StartStep5() {
  RegisterStderrSink();
  logsink::RegisterTextSink(FileSink());
  FileSink()->StartFlushDaemon();
  init::OnFlush([] { FileSink()->Flush().ok(); });
}

void StartStep6() {
  // The verbosity settings come into being with an empty cache, and
  // nothing can have filled it yet: no vmodule pattern exists before the
  // flag below. (Replacing it here would only retire an empty cache.)
  vflags();
  flag::Var(new LevelValue(&vflags().v), "v", "log level for V logs");
  flag::Var(new VModuleValue, "vmodule",
            "comma-separated list of pattern=N settings for file-filtered logging");
  flag::Var(new TraceValue, "log_backtrace_at",
            "when logging hits line file:N, emit a stack trace");

  if (const char* t = EnvValue("ZORVEX_STDERRTHRESHOLD")) {
    if (Error err = StderrThreshold().Set(t)) {
      Exitf("Invalid ZORVEX_STDERRTHRESHOLD value %q: %v.", t, err);
    }
  } else {
    StderrThreshold().set_severity(logsink::kError);
  }

  StderrSettings& s = StderrSettingsRef();
  // Shared by both switches. EnvBool writes false before it looks, so a true from the first
  // variable does not carry over to the second.
  bool value = false;
  if (Error err = EnvBool("ZORVEX_LOGTOSTDERR", &value)) StartupFatal(err.message());
  flag::BoolVar(&s.logtostderr, "logtostderr", value, "log to standard error instead of files");
  if (Error err = EnvBool("ZORVEX_ALSOLOGTOSTDERR", &value)) StartupFatal(err.message());
  flag::BoolVar(&s.alsologtostderr, "alsologtostderr", value,
                "log to standard error as well as files");
  flag::Var(&StderrThreshold(), "stderrthreshold", "logs at or above this threshold go to stderr");
}

void StartStep7() {
  flag::BoolVar(&settings().silent_init, "silent_init", false, "No log message on initialization");
  init::RegisterInit(&StartupHook);
}

void StartStep8() { RegisterExitFunction(); }

void StartLogging(std::span<const std::string> args) {
  static std::atomic<bool> started{false};
  // exchange sets the flag and returns the old value in one step, so of two racing callers exactly
  // one goes on. It is set before step 1, so a call made during start-up also counts as the
  // second.
  if (started.exchange(true)) StartupFatal("log: the logging library was started twice");
  StartStep1(args);
  StartStep2();
  StartStep3();
  StartStep4();
  StartStep5();
  StartStep6();
  StartStep7();
  StartStep8();
}

}  // namespace base::log
