// The "vmodule" and "log_backtrace_at" parsers and the vmodule glob.
// Whatever a parser accepts must print back (String) to a text that it
// accepts again with the same meaning; a refusal changes nothing. The glob
// must agree with a reference matcher ("*" any run, "?" one byte).
//
// Input: 1 byte picks the parser; then a pattern piece and a name piece for
// the glob; the rest is the text to parse.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/verbose.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/input.h"

namespace {

// Dynamic programming over (pattern, name) prefixes: quadratic at worst.
bool ReferenceGlob(std::string_view p, std::string_view n) {
  std::vector<char> row(n.size() + 1, 0), next(n.size() + 1, 0);
  row[0] = 1;
  for (size_t j = 1; j <= n.size(); ++j) row[j] = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    next.assign(n.size() + 1, 0);
    if (p[i] == '*') {
      char any = 0;
      for (size_t j = 0; j <= n.size(); ++j) {
        any |= row[j];
        next[j] = any;
      }
    } else {
      for (size_t j = 1; j <= n.size(); ++j) {
        next[j] = row[j - 1] && (p[i] == '?' || p[i] == n[j - 1]);
      }
    }
    row.swap(next);
  }
  return row[n.size()];
}

void CheckVModule(std::string_view text) {
  // One process-wide instance: its replaced level tables are never freed,
  // by design, so a fresh instance per input would only grow.
  static auto* flags = new base::log::VerboseFlags;
  static auto* again = new base::log::VerboseFlags;
  base::log::VModuleFlag flag(flags);
  (void)flag.Set("before=1");
  const std::string before = flag.String();
  if (base::Error err = flag.Set(text)) {
    FUZZ_CHECK(err.message() == "syntax error: expect comma-separated list of filename=N",
               "unexpected vmodule error " + err.message());
    FUZZ_CHECK(flag.String() == before, "a refused vmodule text changed the settings");
    return;
  }
  const std::string printed = flag.String();
  base::log::VModuleFlag second(again);
  FUZZ_CHECK(!second.Set(printed), "vmodule does not accept its own String: " + printed);
  FUZZ_CHECK(second.String() == printed, "vmodule String does not round-trip");
  size_t patterns;
  {
    base::MutexLock lock(flags->mu);
    patterns = flags->module.size();
  }
  FUZZ_CHECK(flags->module_length() == static_cast<int32_t>(patterns), "module_length");
}

void CheckBacktraceAt(std::string_view text) {
  base::log::TraceLocations locs;
  (void)locs.Set("before.cc:1");
  if (base::Error err = locs.Set(text)) {
    FUZZ_CHECK(err.message() == "syntax error: expect file:234" ||
                   err.message() == "negative value for line",
               "unexpected log_backtrace_at error " + err.message());
    FUZZ_CHECK(locs.String() == "before.cc:1",
               "a refused log_backtrace_at text changed the settings");
    return;
  }
  const std::string printed = locs.String();
  base::log::TraceLocations again;
  FUZZ_CHECK(!again.Set(printed), "log_backtrace_at does not accept its own String: " + printed);
  FUZZ_CHECK(again.String() == printed, "log_backtrace_at String does not round-trip");
  std::vector<base::log::TraceLocation> listed;
  {
    base::MutexLock lock(locs.mu_);
    listed = locs.locs;
  }
  for (const base::log::TraceLocation& l : listed) {
    // A listed location matches at that line, under any directory.
    if (l.file.find('/') == std::string::npos) {
      FUZZ_CHECK(locs.Match("some/dir/" + l.file, l.line),
                 "a listed location does not match: " + l.file);
    }
  }
}

}  // namespace

QEL_FUZZ_TARGET(vmodule) {
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  const std::string_view pattern = in.Piece();
  const std::string_view name = in.Piece();
  const std::string_view text = in.Rest();

  FUZZ_CHECK(base::log::FilepathMatchCPPCompatible(pattern, name) == ReferenceGlob(pattern, name),
             "glob \"" + std::string(pattern) + "\" on \"" + std::string(name) +
                 "\" differs from the reference");
  if (which & 1) {
    CheckBacktraceAt(text);
  } else {
    CheckVModule(text);
  }
  return 0;
}
