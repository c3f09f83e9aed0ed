// Getting buffered log output out before the process ends, and ending the
// process on a fatal error.
//
// The exit flush runs every flush hook (base/init) with a 10-second limit,
// at most once per process: whoever takes the flush token first runs it,
// and closes the flush-done signal when it is over. The exit flush function
// runs at every process exit (a return from main, exit() with any status)
// and once on a crash (an uncaught exception or a fatal signal); a second
// caller waits up to 15 seconds for the first one's flush, and then 15 more
// so that the first can end the process with its own status.
//
// The fatal path flushes and then sends SIGABRT to the calling thread. If
// the signal does not end the process, it logs why, dumps every thread's
// stack and exits with status 2.
//
// Crash handling: a terminate handler (uncaught exceptions) and handlers
// for SIGSEGV, SIGBUS, SIGFPE and SIGILL write a notice, run the exit flush
// function once, then the crash report, and end the process with status 2
// without running the exit hooks. Only the first crash does so: a crash on
// another thread meanwhile says why it skips the exit function and waits
// for the first to end the process. A signal handler may only safely call
// async-signal-safe functions; the handler's own steps are (its texts are
// built in place, the stack's addresses taken without allocating), but the
// flush and the symbolized report are not: when the fault hit inside the
// allocator, or another thread holds a lock they need, they could hang. So
// the signal handler arms a 30-second watchdog alarm first; when it fires,
// it writes the report with the stack's addresses and no symbols, and the
// process still ends with status 2.
// Faults on the start-up thread run on an alternate signal stack, so a
// stack overflow there still reaches the handler; other threads' overflows
// end the process by the signal.
//
// Problems that the flush cannot wait out are to be reported to the address
// that QEL_ISSUES_URL gives, "the qel-encoder issue tracker" when unset.
#ifndef QEL_BASE_LOG_LOGFLUSH_H_
#define QEL_BASE_LOG_LOGFLUSH_H_

#include <chrono>
#include <string>

#include "base/core/error.h"

namespace base::log {

// Creates the flush token and the flush-done signal; start-up step 1.
void CreateFlushState();

// The exit flush: registers the file flush once more, runs the flush hooks
// with a 10-second limit, writes a time-out's text to standard error, and
// closes the flush-done signal on every way out.
void FlushAtExit0();

// The exit flush, unless a flush is running or the token is taken, so that
// a fatal error inside a flush hook does not start a second one.
void FlushAtExit();

// The exit flush once, or a bounded wait for the one already started.
void ExitFlushFunction();

// Stores the exit flush function in the exit-function slot and adds it as
// a process exit hook (std::atexit). A second call ends start-up:
// "ZorvexRegisterExitFunction called more than once", status 2.
void RegisterExitFunction();

// Installs the crash handling described above; the ordered start-up calls
// it first of all, so that a crash anywhere after it reaches the slot.
// Idempotent.
void InstallCrashHandlers();

// Sends SIGABRT to the calling thread. Gives the system's error when the
// signal cannot be sent, and "log: killed current thread with SIGABRT, but
// still running" when it was sent (blocked or handled) and the thread goes
// on.
Error abortProcess();

// The fatal path: FlushAtExit, then abortProcess; never returns.
[[noreturn]] void FlushAndAbort();

// Where the exit flush function asks problems to be reported.
std::string IssuesAddress();

// How long a second exit waits on the first one's flush (15 seconds);
// tests shorten it.
std::chrono::nanoseconds ExitWait();
void SetExitWaitForTest(std::chrono::nanoseconds d);

// How long the fatal-signal handler waits for the exit function and the
// symbolized report before it writes the bare one (30 seconds); tests
// shorten it.
void SetCrashReportBoundForTest(std::chrono::seconds bound);

}  // namespace base::log

#endif  // QEL_BASE_LOG_LOGFLUSH_H_
