/*
 * Decides whether a verbose log statement is on, and whether a file and line are on the trace
 * list, from settings given as text. Without file patterns a check is one comparison with the
 * process level. With patterns, the call site's program counter is looked up in a table without
 * locking; a miss matches the file name under the settings' lock and stores the level found. A
 * change of level or patterns swaps in an empty table and publishes a fast value under that same
 * lock, so no level worked out from old settings lands in the new table.
 */
#include "base/log/verbose.h"

#include <charconv>
#include <limits>

#include "base/stackdump/stackdump.h"
#include "base/stackdump/symbolize.h"

namespace base::log {

namespace {

// Signed decimal only: verbosity levels and line numbers are never written
// in another base.
template <typename Int>
Error ParseDecimal(std::string_view text, Int* out) {
  // The sign is set aside so that only digits may follow: "-12" passes, while "", "-" and "+-5"
  // fail before text[0] is read. The result is written only on success.
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Error::Format("parsing %q: invalid syntax", text);
  }
  // from_chars takes a "-" but not a "+".
  const std::string_view number = text[0] == '+' ? digits : text;
  Int v = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v, 10);
  if (ec != std::errc()) return Error::Format("parsing %q: value out of range", text);
  *out = v;
  return Error();
}

// An empty text gives one empty part and "a,,b" gives "a", "" and "b", so callers handle empty
// parts themselves. The parts point into the text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t i = text.find(sep);
    parts.push_back(text.substr(0, i));
    if (i == std::string_view::npos) return parts;
    text.remove_prefix(i + 1);
  }
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

int32_t Level::Get() const {
  if (IsProcessLevel()) {
    // Set may store the process level while another thread reads it without the lock, so both
    // sides use atomic_ref.
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(v_)).load(std::memory_order_relaxed);
  }
  return v_;
}

Error Level::Set(std::string_view text) {
  int32_t v;
  if (Error err = ParseDecimal(text, &v)) return err;
  if (!IsProcessLevel()) {
    v_ = v;
    return Error();
  }
  VerboseFlags& f = vflags();
  base::MutexLock lock(f.mu);
  // A reader that misses in the fresh table waits for the lock held here, so it cannot cache the
  // old level before the store below.
  f.ResetCache();
  std::atomic_ref<int32_t>(v_).store(v, std::memory_order_relaxed);
  f.PublishLocked();
  return Error();
}

std::string Level::String() const { return base::Format("%d", Get()); }

// Goes by address, so a copy of the process level is an ordinary value: setting it takes no lock
// and publishes nothing.
bool Level::IsProcessLevel() const { return this == &vflags().v; }

bool IsLiteral(std::string_view pattern) {
  return pattern.find_first_of("\\*?[]") == std::string_view::npos;
}

bool IsFull(std::string_view pattern) { return pattern.find('/') != std::string_view::npos; }

// Only "*" and "?" are wildcards, and both also match "/". For "a*c" against "abcc", the star
// first takes nothing and "b" fails, so it takes "b"; "c" then matches but one character is left
// over, so the star takes "bc" and the last "c" completes the match.
bool FilepathMatchCPPCompatible(std::string_view pattern, std::string_view name) {
  // Backtracking only to the last "*" seen is enough: a later star can
  // absorb whatever an earlier one would have. Time is O(pattern * name).
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool ModulePattern::Match(std::string_view full_path, std::string_view base) const {
  // A pattern with a slash must match the whole path, including the prefix LevelForPC adds; one
  // without is compared with the last path element alone.
  const std::string_view target = full ? full_path : base;
  if (literal) return pattern == target;
  return FilepathMatchCPPCompatible(pattern, target);
}

class VerboseFlags::LevelCache {
 public:
  bool Lookup(uintptr_t pc, int32_t* level) const {
    for (size_t i = Hash(pc), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
      const uintptr_t key = slots_[i].pc.load(std::memory_order_acquire);
      if (key == pc) {
        *level = slots_[i].level.load(std::memory_order_relaxed);
        return true;
      }
      // Entries are never removed from a table, so an empty slot ends the search: Insert would
      // have put this pc there.
      if (key == 0) return false;
    }
    return false;
  }

  // Under the settings' lock.
  void Insert(uintptr_t pc, int32_t level) {
    // Zero marks an empty slot and cannot be a key. Stopping at 768 of 1024 entries keeps empty
    // slots available, so the loop below ends; call sites beyond that are worked out again on each
    // check.
    if (pc == 0 || used_ >= kSlots * 3 / 4) return;
    size_t i = Hash(pc);
    while (true) {
      const uintptr_t key = slots_[i].pc.load(std::memory_order_relaxed);
      if (key == pc) return;
      if (key == 0) break;
      i = (i + 1) & (kSlots - 1);
    }
    slots_[i].level.store(level, std::memory_order_relaxed);
    // The key goes in last, with release order, so a reader that sees it through its acquire load
    // also sees the level.
    slots_[i].pc.store(pc, std::memory_order_release);
    ++used_;
  }

 private:
  static constexpr size_t kSlots = 1024;
  // The mask works as a remainder only while kSlots is a power of two.
  static size_t Hash(uintptr_t pc) { return (pc * 0x9E3779B97F4A7C15ull >> 32) & (kSlots - 1); }

  struct Slot {
    std::atomic<uintptr_t> pc{0};
    std::atomic<int32_t> level{0};
  };
  Slot slots_[kSlots];
  size_t used_ = 0;
};

VerboseFlags::VerboseFlags() : module_level_cache_(new LevelCache) {}

void VerboseFlags::ResetCache() { ResetCacheLocked(); }

// A reader may still be looking into the old table, so it is never freed;
// tables are replaced only when the settings change, at start-up.
void VerboseFlags::ResetCacheLocked() {
  module_level_cache_.store(new LevelCache, std::memory_order_release);
}

void VerboseFlags::SetModule(std::vector<ModulePattern> m) {
  base::MutexLock lock(mu);
  module = std::move(m);
  module_length_.store(static_cast<int32_t>(module.size()), std::memory_order_relaxed);
  ResetCacheLocked();
  PublishLocked();
}

void VerboseFlags::PublishLocked() {
  if (this != &vflags()) return;
  // With patterns set, the answer depends on the call site, so a marker is published in place of a
  // level.
  internal::v_fast.store(module_length() == 0 ? VLevel() : internal::kAskSite,
                         std::memory_order_relaxed);
}

[[gnu::noinline]] bool VerboseFlags::Enabled(int depth, Level level) {
  if (module_length() == 0) return VLevel() >= level;
  // The extra 1 skips this function's own frame, which noinline keeps on the stack.
  const stackdump::Frame site = stackdump::CallerFrame(depth + 1);
  if (site.pc == 0 || site.file.empty()) return false;
  return LevelForPC(site.pc, site.file) >= level;
}

bool VerboseFlags::EnabledAt(uintptr_t pc, std::string_view file, Level level) {
  if (module_length() == 0) return VLevel() >= level;
  return LevelForPC(pc, file) >= level;
}

Level VerboseFlags::LevelForPC(uintptr_t pc, std::string_view file) {
  int32_t cached;
  if (module_level_cache_.load(std::memory_order_acquire)->Lookup(pc, &cached)) return cached;

  base::MutexLock lock(mu);
  int32_t level = VLevel();
  std::string full = "zorvex3/";
  full.append(file);
  const size_t slash = full.rfind('/');
  const size_t dot = full.rfind('.');
  // A dot before the last slash belongs to a directory, so "zorvex3/a.b/c" stays whole while
  // "zorvex3/a/c.cc" becomes "zorvex3/a/c".
  if (dot != std::string::npos && dot > slash) full.resize(dot);
  const std::string_view base = BaseName(full);
  // The first matching pattern wins, so order in the list matters; with no match the process level
  // stands.
  for (const ModulePattern& p : module) {
    if (p.Match(full, base)) {
      level = p.level;
      break;
    }
  }
  // The table pointer is loaded again because a setter may have replaced the table before the lock
  // was taken. If another thread has added this pc meanwhile, Insert leaves its entry alone.
  module_level_cache_.load(std::memory_order_relaxed)->Insert(pc, level);
  return level;
}

VerboseFlags& vflags() {
  // Never destroyed, so logging during process exit can still use it.
  static auto* f = new VerboseFlags;
  return *f;
}

Error VModuleFlag::Set(std::string_view text) {
  std::vector<ModulePattern> module;
  for (std::string_view item : Split(text, ',')) {
    if (item.empty()) continue;
    const std::vector<std::string_view> parts = Split(item, '=');
    int32_t level = 0;
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty() ||
        !ParseDecimal(parts[1], &level).ok()) {
      return Error("syntax error: expect comma-separated list of filename=N");
    }
    ModulePattern p;
    p.pattern = std::string(parts[0]);
    p.literal = IsLiteral(parts[0]);
    p.full = IsFull(parts[0]);
    p.level = level;
    module.push_back(std::move(p));
  }
  // Reached only when every item parsed, so a bad list leaves the old patterns in force. An empty
  // text removes them all.
  f_->SetModule(std::move(module));
  return Error();
}

std::string VModuleFlag::String() const {
  if (f_ == nullptr) return "";
  base::MutexLock lock(f_->mu);
  std::string out;
  for (const ModulePattern& p : f_->module) {
    if (!out.empty()) out.push_back(',');
    out.append(p.pattern).push_back('=');
    out.append(p.level.String());
  }
  return out;
}

Error TraceLocations::Set(std::string_view text) {
  std::vector<TraceLocation> parsed;
  for (std::string_view item : Split(text, ',')) {
    if (item.empty()) continue;
    const std::vector<std::string_view> parts = Split(item, ':');
    int64_t line = 0;
    // "a.cc:12" is accepted; "a:12" fails for want of a dot, and "a.cc:1:2" for its three parts.
    if (parts.size() != 2 || parts[0].find('.') == std::string_view::npos ||
        !ParseDecimal(parts[1], &line).ok()) {
      return Error("syntax error: expect file:234");
    }
    if (line < 0) return Error("negative value for line");
    parsed.push_back({std::string(parts[0]), line});
  }
  base::MutexLock lock(mu_);
  locs_len_.store(static_cast<int32_t>(parsed.size()), std::memory_order_relaxed);
  locs = std::move(parsed);
  return Error();
}

std::string TraceLocations::String() {
  base::MutexLock lock(mu_);
  std::string out;
  for (const TraceLocation& l : locs) {
    if (!out.empty()) out.push_back(',');
    out.append(base::Format("%s:%d", l.file, l.line));
  }
  return out;
}

bool TraceLocations::Match(std::string_view file, int64_t line) {
  // Spares the lock when the list is empty. A nonzero count is only a hint; the list itself is
  // read under the lock.
  if (locs_len_.load(std::memory_order_relaxed) == 0) return false;
  const std::string_view base = BaseName(file);
  base::MutexLock lock(mu_);
  for (const TraceLocation& l : locs) {
    if (l.line == line && l.file == base) return true;
  }
  return false;
}

TraceLocations& LogBacktraceAt() {
  static auto* t = new TraceLocations;
  return *t;
}

}  // namespace base::log
