// Init hooks and flush hooks.
//
// Init hooks are functions a component wants run once the process has
// finished its start-up; nothing in this program runs them, so the process
// never counts as initialised and Initialized() stays false. Flush hooks
// ("flushers") push buffered output out before the process ends; they run
// newest first.
//
// Registration of init hooks happens during start-up on one thread and takes
// no lock. Everything else may run on any thread: the flusher list has its
// own lock, held only to append or to copy, never while flushers run, so a
// flusher may register further flushers (they run in later flushes). A
// flusher must not call Flush: flush runs are serialised by a lock that is
// not re-entrant; IsFlushing lets an exit path that may run inside a flusher
// see a flush under way.
#ifndef QEL_BASE_INIT_INIT_H_
#define QEL_BASE_INIT_INIT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <utility>
#include <vector>

#include "base/core/channel.h"
#include "base/core/error.h"
#include "base/stackdump/symbolize.h"

namespace base::init {

// One registered init hook and the function that registered it (for
// diagnostics).
struct InitFunc {
  std::function<void()> f;
  const stackdump::Func* caller = nullptr;
};

// Appends `f` to the init list, with the caller's descriptor, taken from
// the call's source location (no debug information is read).
void RegisterInit(std::function<void()> f,
                  std::source_location where = std::source_location::current());

// A copy of the init list, in registration order.
std::vector<InitFunc> InitList();

// Registers this module's own init hooks (the one that starts the start-up
// flusher first). Idempotent; called from the program's ordered start-up.
void Start();

// True exactly when the process-wide init state is 1.
bool Initialized();
// Tests only: sets the init state.
void SetInitStateForTest(int state);

// Appends `f` to the flusher list together with the calling thread's stack
// dump, which names the registration site when a flusher overruns.
void OnFlush(std::function<void()> f);

// Runs every registered flusher, newest first, on the calling thread.
void Flush();

// Whether some thread is running flushers right now.
bool IsFlushing();

// Runs the flushers registered so far, newest first, on a task of their
// own, and waits at most `timeout` for them. The signal closes when that
// task has finished (it goes on after a time-out). On a time-out the error
// names the flusher still running, the time each earlier one took, and
// where each was registered:
//   "zorvex.FlushWithTimeout: timed out, executing flush handlers exceeded
//    10s (1 flushers remaining), profile:\nflusher 2 took 1ms, source:\n..."
// Once a flusher finishes at or after the deadline, no further one starts.
std::pair<std::shared_ptr<Signal>, Error> FlushWithTimeout(std::chrono::nanoseconds timeout);

// Sleeps 3 seconds, then flushes.
void StartupFlusher();

// Tests only: forgets every registered flusher.
void ClearFlushersForTest();

}  // namespace base::init

#endif  // QEL_BASE_INIT_INIT_H_
