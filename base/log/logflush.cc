#include "base/log/logflush.h"

#include <cxxabi.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <source_location>
#include <thread>
#include <typeinfo>

#include "base/core/channel.h"
#include "base/core/format.h"
#include "base/core/io.h"
#include "base/core/scope_exit.h"
#include "base/init/init.h"
#include "base/log/log.h"
#include "base/log/log_file.h"
#include "base/log/log_flags.h"
#include "base/logsink/logsink.h"
#include "base/stackdump/stackdump.h"

namespace base::log {

namespace {

constexpr auto kExitFlushTimeout = std::chrono::seconds(10);

// Standard error without the logging library: these texts are about the
// library's own end and must not depend on its sinks.
void WriteStderr(std::string_view text) { base::WriteAll(STDERR_FILENO, text); }

struct FlushState {
  // Taking the token is putting an item into it; nothing ever takes one
  // out, so exactly one caller per process succeeds.
  Chan<int> token = MakeChannel<int>(1);
  Signal done;
};

std::atomic<FlushState*> flush_state{nullptr};

FlushState& state() {
  // Start-up creates it; anything that runs earlier (a test, a crash during
  // start-up) gets one made on the spot.
  FlushState* s = flush_state.load();
  if (s == nullptr) {
    auto* fresh = new FlushState;
    if (flush_state.compare_exchange_strong(s, fresh)) return *fresh;
    delete fresh;
  }
  return *s;
}

bool TakeToken() {
  int item = 1;
  return state().token->TrySend(item);
}

std::atomic<std::chrono::nanoseconds::rep> exit_wait_ns{
    std::chrono::nanoseconds(std::chrono::seconds(15)).count()};

// The exit-function slot that the crash handling reads.
std::atomic<void (*)()> exit_function_slot{nullptr};

void ExitHook() { ExitFlushFunction(); }

}  // namespace

std::chrono::nanoseconds ExitWait() { return std::chrono::nanoseconds(exit_wait_ns.load()); }
void SetExitWaitForTest(std::chrono::nanoseconds d) { exit_wait_ns.store(d.count()); }

std::string IssuesAddress() {
  // A deployment names its own tracker; the default names this project's.
  const char* url = std::getenv("QEL_ISSUES_URL");
  if (url != nullptr && *url != '\0') return url;
  return "the qel-encoder issue tracker";
}

void CreateFlushState() { state(); }

void FlushAtExit0() {
  ScopeExit close_done([] { state().done.Close(); });
  // The start-up registration stays too, so the file flush runs twice: the
  // second time finds anything logged by flushers that ran in between.
  init::OnFlush([] { FileSink()->Flush().ok(); });
  auto [done, err] = init::FlushWithTimeout(kExitFlushTimeout);
  if (err) WriteStderr(err.message() + "\n");
}

void FlushAtExit() {
  if (!init::IsFlushing() && TakeToken()) FlushAtExit0();
}

void ExitFlushFunction() {
  if (TakeToken()) {
    FlushAtExit0();
    return;
  }
  const std::chrono::nanoseconds wait = ExitWait();
  WriteStderr(Format("Waiting %v on a previous flush to finish, caller:\n%s\n", wait,
                     stackdump::CallerText(0)));
  if (state().done.WaitFor(wait)) {
    WriteStderr(
        Format("Done waiting for the flush in another call; waiting %v more so that it can report "
               "the crash and end the process with its own status\n",
               wait));
    std::this_thread::sleep_for(wait);
    return;
  }
  WriteStderr(
      Format("Gave up waiting for the previous flush to finish; crash information may be missing. "
             "Please report this problem to %s\n",
             IssuesAddress()));
}

void RegisterExitFunction() {
  void (*expected)() = nullptr;
  if (!exit_function_slot.compare_exchange_strong(expected, &ExitHook)) {
    StartupFatal("ZorvexRegisterExitFunction called more than once");
  }
  std::atexit(&ExitHook);
}

Error abortProcess() {
  // The signal goes to this very thread, so that a core dump or debugger
  // shows the fatal error's own stack.
  if (::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(::syscall(SYS_gettid)), SIGABRT) != 0) {
    return Error::Format("tgkill: %s", ::strerror(errno));
  }
  return Error("log: killed current thread with SIGABRT, but still running");
}

namespace {

// The ERROR line of the fatal path's last resort. It goes to the sinks
// directly rather than through Errorf: the fatal path may be running the
// call path's sink-failure reaction, and a second sink error inside it
// would wait on that reaction, that is on itself, for ever.
void LogAbortFailure(const Error& err) {
  logsink::Meta m;
  m.time = logsink::LocalTime::Now();
  const std::source_location here = std::source_location::current();
  m.file = here.file_name();
  m.line = here.line();
  m.severity = logsink::kError;
  m.thread = CurrentThreadID();
  logsink::Printf(&m, "abortProcess returned unexpectedly: %v", err).err.ok();
}

}  // namespace

void FlushAndAbort() {
  FlushAtExit();
  Error err = abortProcess();
  LogAbortFailure(err);
  WriteStderr(stackdump::AllThreadsDump());
  std::exit(2);
}

// --- crash handling ---

namespace {

// How long the fatal-signal handler gives the exit function and the
// symbolized report before it writes the bare report instead.
std::atomic<int> crash_report_bound_s{30};

// The thread whose crash is being reported; 0 while none is.
std::atomic<pid_t> crashing_thread{0};

pid_t SelfTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The crash path builds its texts in place: a fault may have hit inside the
// allocator, or while another thread holds the allocator's lock.
using CrashText = FixedText<256>;

// Only the first crash runs the exit function and reports. A crash on the
// same thread while it does (the handling itself failed) ends the process
// at once; one on another thread waits for the first to end the process,
// so that its report is not cut short.
void TakeCrash(std::string_view what) {
  pid_t none = 0;
  const pid_t self = SelfTid();
  CrashText text;
  text.Add("crash: ").Add(what);
  if (crashing_thread.compare_exchange_strong(none, self)) {
    WriteStderr(text.Add("; running the exit function before the crash report\n").view());
    return;
  }
  if (none == self) {
    WriteStderr("fatal error: crash during crash handling\n");
    ::_exit(2);
  }
  WriteStderr(
      text.Add(" while another thread reports its crash; the exit function already ran for that "
               "one, not running it again\n")
          .view());
  std::this_thread::sleep_for(std::chrono::seconds(30));
  ::_exit(2);
}

void RunExitFunctionForCrash() {
  if (void (*f)() = exit_function_slot.load()) {
    f();
  } else {
    WriteStderr("crash: no exit function registered yet; logs are not flushed\n");
  }
}

[[noreturn]] void OnTerminate() {
  TakeCrash("uncaught exception");
  RunExitFunctionForCrash();

  std::string report = "fatal error: terminate called";
  if (std::exception_ptr e = std::current_exception()) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    int status = 0;
    char* name = type ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
    FormatTo(report, " after throwing an instance of '%s'",
             name ? name : (type ? type->name() : "?"));
    std::free(name);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      FormatTo(report, "\n  what():  %s", ex.what());
    } catch (...) {
    }
  }
  report.append("\n\n");
  report.append(stackdump::ThreadDump());
  report.append("\n");
  WriteStderr(report);
  ::_exit(2);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal";
  }
}

// What the bare report needs, taken without allocating when the signal
// arrives, so that the watchdog can write it from any thread.
struct BareReport {
  FixedText<128> header;
  pid_t tid = 0;
  uintptr_t pcs[64];
  std::atomic<size_t> n{0};  // set once pcs holds the captured addresses
};
BareReport bare_report;

// Whoever sets it writes the one crash report.
std::atomic<bool> report_taken{false};

// SIGALRM once the bound has passed: the exit function or the symbolized
// report waits for something that will not come (a lock, the allocator).
// Writes the report with the addresses alone and ends the process.
void OnCrashWatchdog(int) {
  if (report_taken.exchange(true)) return;
  CrashText notice;
  notice.Add("crash: the exit function and the crash report did not finish within ")
      .AddDecimal(crash_report_bound_s.load())
      .Add("s; the report follows without symbols\n");
  WriteStderr(notice.view());
  WriteStderr(bare_report.header.view());
  stackdump::WriteBareDump(STDERR_FILENO, bare_report.tid, bare_report.pcs, bare_report.n.load());
  WriteStderr("\n");
  ::_exit(2);
}

// Arms the watchdog: SIGALRM, unblocked on this thread, after the bound.
// Every call here is async-signal-safe.
void ArmCrashWatchdog() {
  struct sigaction sa {};
  sa.sa_handler = &OnCrashWatchdog;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  ::alarm(static_cast<unsigned>(crash_report_bound_s.load()));
}

// Up to the exit function, everything here is async-signal-safe. The exit
// function (the log flush) and the symbolized report are not: they lock
// and allocate. The watchdog bounds them, so a fault inside the allocator,
// or while another thread holds a lock they need, still ends with a report
// and status 2.
void OnFatalSignal(int sig, siginfo_t* info, void*) {
  CrashText what;
  TakeCrash(what.Add("fatal signal ").Add(SignalName(sig)).view());
  BareReport& bare = bare_report;
  bare.header.Add("fatal error: unexpected signal ")
      .Add(SignalName(sig))
      .Add(" (code ")
      .AddDecimal(info ? info->si_code : 0)
      .Add(", addr 0x")
      .AddHex(info ? reinterpret_cast<uintptr_t>(info->si_addr) : uintptr_t{0})
      .Add(")\n\n");
  bare.tid = SelfTid();
  ArmCrashWatchdog();
  bare.n.store(static_cast<size_t>(stackdump::CapturePCs(bare.pcs, std::size(bare.pcs), 0)));

  RunExitFunctionForCrash();
  std::string report(bare.header.view());
  report.append(stackdump::ThreadDump());
  report.append("\n");
  if (report_taken.exchange(true)) {
    for (;;) ::pause();  // the watchdog is writing the bare report
  }
  ::alarm(0);
  WriteStderr(report);
  ::_exit(2);
}

}  // namespace

void InstallCrashHandlers() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  std::set_terminate(&OnTerminate);

  // An alternate stack for the start-up thread, so that a stack overflow
  // there can still be reported.
  constexpr size_t kAltStack = 256 * 1024;
  static char* alt_stack = new char[kAltStack];  // never freed: the handler may run at exit
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = kAltStack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = &OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

void SetCrashReportBoundForTest(std::chrono::seconds bound) {
  crash_report_bound_s.store(static_cast<int>(bound.count()));
}

}  // namespace base::log
