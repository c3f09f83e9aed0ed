#include "base/init/init.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/core/format.h"
#include "base/core/mutex.h"
#include "base/core/scope_exit.h"
#include "base/core/task.h"
#include "base/stackdump/stackdump.h"

namespace base::init {

namespace {

using Clock = std::chrono::steady_clock;

// The init list is filled during start-up on one thread and takes no lock.
std::vector<InitFunc>& InitFuncs() {
  static auto* list = new std::vector<InitFunc>;
  return *list;
}

std::atomic<int> init_state{0};

struct Registry {
  Mutex mu;  // guards the two lists, which are always as long
  std::vector<std::function<void()>> flushers GUARDED_BY(mu);
  // Where each flusher was registered; written out only for a time-out
  // report, so that registering at start-up does not pay for symbolizing.
  std::vector<stackdump::DeferredDump> sources GUARDED_BY(mu);
};

Registry& Flushers() {
  static Registry* r = [] {
    auto* reg = new Registry;
    // The exit path of a forked child registers and snapshots flushers;
    // hold the lock across fork so that the child never inherits it taken.
    // (Taken in one handler and let go in another: beyond the analysis.)
    pthread_atfork([]() NO_THREAD_SAFETY_ANALYSIS { Flushers().mu.Lock(); },
                   []() NO_THREAD_SAFETY_ANALYSIS { Flushers().mu.Unlock(); },
                   []() NO_THREAD_SAFETY_ANALYSIS { Flushers().mu.Unlock(); });
    return reg;
  }();
  return *r;
}

// Held by whoever runs flushers; not re-entrant.
std::mutex& FlushingLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

// The thread that holds the flushing lock, so that IsFlushing, asked from
// inside a flusher, need not try a lock its own thread holds.
std::atomic<std::thread::id> flushing_thread{};

// One FlushWithTimeout call's view of how far its flushing task has got.
struct Progress {
  Mutex mu;
  std::vector<std::optional<Clock::time_point>> finish_times GUARDED_BY(mu);
  size_t last_processed_idx GUARDED_BY(mu);
};

// Runs list[i] for i from the last to 0; after each, `progress` (when
// given) may stop the run by giving false.
void FlushLIFO(const std::vector<std::function<void()>>& list,
               const std::function<bool(size_t)>& progress) {
  std::lock_guard lock(FlushingLock());
  flushing_thread = std::this_thread::get_id();
  ScopeExit forget([] { flushing_thread = std::thread::id(); });
  for (size_t i = list.size(); i-- > 0;) {
    list[i]();
    if (progress && !progress(i)) return;
  }
}

}  // namespace

void RegisterInit(std::function<void()> f, std::source_location where) {
  InitFuncs().push_back(InitFunc{std::move(f), stackdump::FuncForSource(where)});
}

std::vector<InitFunc> InitList() { return InitFuncs(); }

void Start() {
  // Start-up runs on one thread; the flag only keeps a second call from
  // registering the hooks twice.
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  RegisterInit([] { StartTask(StartupFlusher); });
  // The start-up usage report would begin here; it has nothing to do until
  // initialisation runs, which it never does in this program.
  RegisterInit([] {});
}

bool Initialized() { return init_state.load() == 1; }

void SetInitStateForTest(int state) { init_state.store(state); }

void OnFlush(std::function<void()> f) {
  // Taken before the lock, which it does not need.
  stackdump::DeferredDump source = stackdump::CaptureThread();
  Registry& r = Flushers();
  MutexLock lock(r.mu);
  r.flushers.push_back(std::move(f));
  r.sources.push_back(std::move(source));
}

void Flush() {
  std::vector<std::function<void()>> snapshot;
  {
    Registry& r = Flushers();
    MutexLock lock(r.mu);
    snapshot = r.flushers;
  }
  FlushLIFO(snapshot, nullptr);
}

bool IsFlushing() {
  if (flushing_thread.load() == std::this_thread::get_id()) return true;
  std::unique_lock lock(FlushingLock(), std::try_to_lock);
  return !lock.owns_lock();
}

std::pair<std::shared_ptr<Signal>, Error> FlushWithTimeout(std::chrono::nanoseconds timeout) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + timeout;
  auto flushers = std::make_shared<std::vector<std::function<void()>>>();
  std::vector<stackdump::DeferredDump> sources;
  {
    Registry& r = Flushers();
    MutexLock lock(r.mu);
    *flushers = r.flushers;
    sources = r.sources;
  }
  const size_t n = flushers->size();
  auto progress = std::make_shared<Progress>();
  {
    MutexLock lock(progress->mu);
    progress->finish_times.resize(n);
    progress->last_processed_idx = n;
  }

  auto done = std::make_shared<Signal>();
  try {
    StartTask([flushers, progress, done, deadline] {
      FlushLIFO(*flushers, [&](size_t i) {
        const Clock::time_point now = Clock::now();
        MutexLock lock(progress->mu);
        progress->finish_times[i] = now;
        progress->last_processed_idx = i;
        return now < deadline;
      });
      done->Close();
    });
  } catch (const std::system_error& e) {
    // No thread to spare (the process may be going down for want of
    // them): report it rather than flush without a time limit.
    return {done,
            Error::Format("zorvex.FlushWithTimeout: cannot start the flushing task: %s", e.what())};
  }

  if (done->WaitFor(timeout)) return {done, Error()};

  MutexLock lock(progress->mu);
  const Clock::time_point now = Clock::now();  // before the slow dumps
  const size_t k = progress->last_processed_idx;
  if (k == 0) return {done, Error()};
  std::string profile;
  Clock::time_point prev = start;
  for (size_t i = n; i-- > k;) {
    const Clock::time_point finished = *progress->finish_times[i];
    FormatTo(profile, "flusher %d took %v, source:\n%s\n", i, finished - prev, sources[i].String());
    prev = finished;
  }
  FormatTo(profile, "flusher %d is taking %v, source:\n%s\n", k - 1, now - prev,
           sources[k - 1].String());
  return {done,
          Error::Format("zorvex.FlushWithTimeout: timed out, executing flush handlers exceeded %v "
                        "(%d flushers remaining), profile:\n%s",
                        timeout, k - 1, profile)};
}

void StartupFlusher() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Flush();
}

void ClearFlushersForTest() {
  Registry& r = Flushers();
  MutexLock lock(r.mu);
  r.flushers.clear();
  r.sources.clear();
}

}  // namespace base::init
