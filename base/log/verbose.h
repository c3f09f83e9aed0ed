// The two settings asked on every log call: the verbosity level with its
// per-file overrides ("v", "vmodule"), which V and VDepth consult, and the
// source locations at which a log call appends a stack ("log_backtrace_at").
//
// Each setting type has the flag-value shape (Get, Set(text), String) so that
// start-up can declare it as a flag. In the common case, nothing set, a
// verbosity query and a backtrace check cost one atomic read each.
//
// vmodule patterns: "recorder=2,zorvex3/base/*=1". A pattern holding a "/"
// is tested against the call site's full path, "zorvex3/" followed by the
// source path relative to the repository root without its extension; any
// other against the base name of that path. "*" matches any run of bytes,
// "/" included; "?" any one byte; nothing else is special. The first
// matching pattern gives the level.
//
// log_backtrace_at locations: "main.cc:40,recorder.cc:120", matched against
// the base name of the call site's file, extension included.
#ifndef QEL_BASE_LOG_VERBOSE_H_
#define QEL_BASE_LOG_VERBOSE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/core/mutex.h"

namespace base::log {

namespace internal {
// The process-wide level while no vmodule pattern is set, else kAskSite: a
// verbosity check in the common case is this one atomic read.
inline constexpr int64_t kAskSite = INT64_MIN;
inline std::atomic<int64_t> v_fast{0};
}  // namespace internal

// A verbosity level. The process-wide level (vflags().v) is read and written
// atomically; any other Level is a plain number.
class Level {
 public:
  constexpr Level(int32_t v = 0) : v_(v) {}   // NOLINT(google-explicit-constructor)
  operator int32_t() const { return Get(); }  // NOLINT(google-explicit-constructor)

  int32_t Get() const;
  // The plain number, for a Level that no other thread writes.
  constexpr int32_t value() const { return v_; }
  // A signed decimal number. For the process-wide level this also drops the
  // per-call-site levels worked out so far. On error nothing changes.
  Error Set(std::string_view text);
  std::string String() const;

 private:
  friend class VerboseFlags;
  bool IsProcessLevel() const;
  int32_t v_;
};

// One vmodule entry.
struct ModulePattern {
  std::string pattern;
  bool literal = false;  // holds none of \ * ? [ ]
  bool full = false;     // holds a "/"
  Level level;

  // Whether the pattern matches a call site with this full path and base name.
  bool Match(std::string_view full_path, std::string_view base) const;
};

bool IsLiteral(std::string_view pattern);
bool IsFull(std::string_view pattern);

// Byte-by-byte glob: "*" any run (across "/" too), "?" any one byte, every
// other byte itself. No character classes, no escapes.
bool FilepathMatchCPPCompatible(std::string_view pattern, std::string_view name);

// The verbosity settings. Levels are worked out once per call site (keyed by
// its code address) and then read from the cache without a lock.
class VerboseFlags {
 public:
  VerboseFlags();

  // Whether the level for the call site depth+1 levels above the caller is
  // at least `level`. False when that site cannot be found.
  bool Enabled(int depth, Level level);
  // The same for a site whose code address and source file are known.
  bool EnabledAt(uintptr_t pc, std::string_view file, Level level);
  // The level for one call site; `file` as the build records it.
  Level LevelForPC(uintptr_t pc, std::string_view file);

  // Replaces the patterns (VModuleFlag::Set has parsed them).
  void SetModule(std::vector<ModulePattern> module);
  // Start-up gives the cache an empty map; every change of v or of the
  // patterns does so too.
  void ResetCache();

  int32_t module_length() const { return module_length_.load(std::memory_order_relaxed); }
  // v, read atomically.
  int32_t VLevel() const {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(v.v_)).load(std::memory_order_relaxed);
  }

  // A fixed-size open-addressing table from code address to level. Writers
  // hold mu; readers take no lock. When it fills up, further sites are
  // worked out under mu on every call.
  class LevelCache;

  base::Mutex mu;  // guards module, working out a level, cache replacement
  Level v;
  std::vector<ModulePattern> module GUARDED_BY(mu);

 private:
  friend class Level;
  void ResetCacheLocked();
  // Refreshes internal::v_fast after a change of v or of the patterns.
  void PublishLocked() REQUIRES(mu);

  std::atomic<LevelCache*> module_level_cache_;
  std::atomic<int32_t> module_length_{0};
};

// The process-wide verbosity settings.
VerboseFlags& vflags();

// "vmodule": a handle on verbosity settings.
class VModuleFlag {
 public:
  explicit VModuleFlag(VerboseFlags* f = &vflags()) : f_(f) {}
  // Gives no value: the patterns have no typed form.
  void Get() const {}
  // "syntax error: expect comma-separated list of filename=N" for a bad
  // item; then nothing changes. Empty items are skipped, so "" clears.
  Error Set(std::string_view text);
  // "pattern=N" joined by ","; "" for a handle without settings.
  std::string String() const;

 private:
  VerboseFlags* f_;
};

struct TraceLocation {
  std::string file;
  int64_t line = 0;
};

// "log_backtrace_at".
class TraceLocations {
 public:
  // Gives no value: the locations have no typed form.
  void Get() const {}
  // "syntax error: expect file:234" or "negative value for line" for a bad
  // item; then nothing changes.
  Error Set(std::string_view text);
  // "file:N" joined by ",".
  std::string String();

  // Whether a call at this file (any path; its base name counts) and line
  // is listed. One atomic read and no lock when nothing is listed.
  bool Match(std::string_view file, int64_t line);

  base::Mutex mu_;
  std::vector<TraceLocation> locs GUARDED_BY(mu_);

 private:
  std::atomic<int32_t> locs_len_{0};
};

// The process-wide backtrace locations.
TraceLocations& LogBacktraceAt();

// Whether a log call at file:line appends a stack.
inline bool BacktraceAt(std::string_view file, int64_t line) {
  return LogBacktraceAt().Match(file, line);
}

}  // namespace base::log

#endif  // QEL_BASE_LOG_VERBOSE_H_
