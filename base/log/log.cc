#include "base/log/log.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/core/io.h"
#include "base/core/pool.h"
#include "base/init/init.h"
#include "base/stackdump/stackdump.h"
#include "base/stackdump/symbolize.h"

namespace base::log {

namespace {

using logsink::Meta;
using logsink::WriteResult;

// ---- Thread ids -------------------------------------------------------------

thread_local int64_t tid_cache = 0;

// A forked child's only thread is not the thread its parent cached.
[[maybe_unused]] const bool tid_fork_reset = [] {
  pthread_atfork(nullptr, nullptr, [] { tid_cache = 0; });
  return true;
}();

// ---- Replaceable process-wide functions -------------------------------------

logsink::LocalTime SystemTime() { return logsink::LocalTime::Now(); }

std::atomic<TimeSource> time_source{SystemTime};

void AbortNow() { std::abort(); }

std::atomic<FatalFunc> fatal_func{AbortNow};

// The fatal path never comes back: if a replaced fatal function does, abort.
[[noreturn]] void FatalPath() {
  fatal_func.load()();
  std::abort();
}

// ---- Statistics -------------------------------------------------------------

struct StatsPair {
  std::atomic<int64_t> lines{0};
  std::atomic<int64_t> bytes{0};
};

StatsPair* stats() {
  static auto* s = new StatsPair[logsink::kFatal];
  return s;
}

// ---- Record pool --------------------------------------------------------------

Pool<Meta>& Metas() {
  static auto* p = new Pool<Meta>;
  return *p;
}

Meta* MetaPoolGet() { return Metas().Get(); }

// ---- Sink failures ------------------------------------------------------------

std::once_flag& SinkFailureGuard() {
  static auto* once = new std::once_flag;
  return *once;
}

// Writes the FATAL line about the failed write to every sink that still
// works, then takes the fatal path. A second sink error is ignored.
[[noreturn]] void SinkFailure(const Error& err, const stackdump::ArgStack& stack) {
  const std::source_location here = std::source_location::current();
  Meta m;
  m.time = time_source.load()();
  m.severity = logsink::kFatal;
  m.thread = CurrentThreadID();
  m.file = here.file_name();
  m.line = here.line();
  m.depth = 0;
  (void)logsink::Printf(
      &m, "log: exiting because of error writing previous log to sinks: %v\n\n%v\n", err, stack);
  FatalPath();
}

// ---- Standard error -----------------------------------------------------------

WriteResult WriteFD(int fd, std::string_view bytes) {
  WriteResult r;
  size_t written = 0;
  if (const int err = base::WriteAll(fd, bytes, &written); err != 0) {
    char text[128];
    r.err = Error::Format("write /dev/stderr: %s", ::strerror_r(err, text, sizeof text));
  }
  r.n = static_cast<int64_t>(written);
  return r;
}

[[maybe_unused]] const bool stderr_registered = (RegisterStderrSink(), true);

}  // namespace

int64_t CurrentThreadID() {
  if (tid_cache == 0) tid_cache = static_cast<int64_t>(::gettid());
  return tid_cache;
}

TimeSource SetTimeSourceForTest(TimeSource source) { return time_source.exchange(source); }

void SetFatalFunc(FatalFunc f) { fatal_func.store(f != nullptr ? f : AbortNow); }

OutputStats Stats(Severity severity) {
  if (severity < logsink::kInfo || severity >= logsink::kFatal) return {};
  const StatsPair& p = stats()[severity];
  return {p.lines.load(), p.bytes.load()};
}

StderrSettings& StderrSettingsRef() {
  static auto* s = new StderrSettings;
  return *s;
}

bool StderrTextSink::Enabled(const Meta& meta) {
  if (!init::Initialized()) return true;
  const StderrSettings& s = StderrSettingsRef();
  return s.logtostderr || s.alsologtostderr ||
         meta.severity >= s.threshold.load(std::memory_order_relaxed);
}

WriteResult StderrTextSink::Emit(const Meta& meta, std::string_view line) {
  base::MutexLock lock(mu_);
  const auto write = [this](std::string_view bytes)
                         REQUIRES(mu_) { return w_ ? w_(bytes) : WriteFD(STDERR_FILENO, bytes); };
  int64_t n = 0;
  WriteResult r;
  auto both = [&]() REQUIRES(mu_) {
    if (!init::Initialized()) n += write(kBeforeInitPrefix).n;
    r = write(line);
  };
  if (share_ && meta.severity < logsink::kFatal) {
    share_(both);
  } else {
    both();
  }
  r.n += n;
  return r;
}

void StderrTextSink::SetShare(Share share) {
  base::MutexLock lock(mu_);
  share_ = std::move(share);
}

StderrTextSink* StderrSink() {
  static auto* s = new StderrTextSink;
  return s;
}

void RegisterStderrSink() {
  static std::once_flag once;
  std::call_once(once, [] { logsink::RegisterTextSink(StderrSink()); });
}

// The recorded file and line come from `loc`, which the public functions
// capture at their caller's statement; `depth` still places the stack and is
// the fallback for finding the site.
[[gnu::noinline]] void CtxLogf(const Context* ctx, int depth, Severity severity, bool verbose,
                               bool stack, const std::source_location* loc, std::string_view format,
                               std::span<const FormatArg> args) {
  const logsink::LocalTime now = time_source.load(std::memory_order_relaxed)();
  // A line logged while other files are still being initialized must not
  // find the sink list empty.
  static const bool sinks_ready = (RegisterStderrSink(), true);
  (void)sinks_ready;

  Meta* m = MetaPoolGet();
  if (loc != nullptr) {
    m->file.assign(loc->file_name());
    m->line = loc->line();
  } else {
    stackdump::Frame site = stackdump::CallerFrame(depth + 1);
    if (!site.file.empty() && site.line > 0) {
      m->file = std::move(site.file);
      m->line = site.line;
    } else {
      m->file = "???";
      m->line = 1;
    }
  }

  // appendBacktrace: the stack joins a fresh copy of the arguments, so the
  // caller's list stays as it was.
  std::string stack_format;
  std::vector<FormatArg> stack_args;
  stackdump::ArgStack trace;
  if (stack || BacktraceAt(m->file, m->line)) {
    trace = stackdump::CallerWithArgs(depth + 1);
    stack_format.reserve(format.size() + 6);
    stack_format.append(format).append("\n\n%v\n");
    stack_args.reserve(args.size() + 1);
    stack_args.assign(args.begin(), args.end());
    stack_args.emplace_back(trace);
    format = stack_format;
    args = stack_args;
  }

  if (ctx != nullptr) {
    m->context = *ctx;
  } else {
    m->context.reset();
  }
  m->time = now;
  m->depth = depth + 1;
  m->severity = severity;
  m->verbose = verbose;
  m->thread = CurrentThreadID();
  m->stack.reset();

  Sinkf(m, format, args);

  m->context.reset();
  m->stack.reset();
  Metas().Put(m);
}

[[gnu::noinline]] void Sinkf(Meta* meta, std::string_view format, std::span<const FormatArg> args) {
  meta->depth++;
  const WriteResult r = logsink::Printf(meta, format, args);
  if (meta->severity >= logsink::kInfo && meta->severity < logsink::kFatal) {
    StatsPair& p = stats()[meta->severity];
    p.lines.fetch_add(1, std::memory_order_relaxed);
    p.bytes.fetch_add(r.n, std::memory_order_relaxed);
  }
  if (r.err.ok()) return;
  // Only the first thread to fail reports it and ends the process; every
  // other failing caller waits inside call_once until the process is gone.
  const stackdump::ArgStack stack = stackdump::CallerWithArgs(0);
  std::call_once(SinkFailureGuard(), [&] { SinkFailure(r.err, stack); });
  FatalPath();  // not reached: SinkFailure never returns
}

[[gnu::noinline]] void CtxFatalf(const Context* ctx, int depth, const std::source_location* loc,
                                 std::string_view format, std::span<const FormatArg> args) {
  CtxLogf(ctx, depth + 1, logsink::kFatal, false, true, loc, format, args);
  FatalPath();
}

[[gnu::noinline]] void CtxExitf(const Context* ctx, int depth, const std::source_location* loc,
                                std::string_view format, std::span<const FormatArg> args) {
  CtxLogf(ctx, depth + 1, logsink::kFatal, false, false, loc, format, args);
  std::exit(1);
}

[[gnu::noinline]] Verbose VSlow(Level level, const std::source_location& loc) {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) - 1;
  return Verbose(vflags().EnabledAt(pc, loc.file_name(), level));
}

[[gnu::noinline]] Verbose VDepth(int depth, Level level) {
  return Verbose(vflags().Enabled(depth + 1, level));
}

}  // namespace base::log
