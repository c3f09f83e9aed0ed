/*
 * Turns the text facts recorded by the build into a cleaned Record and derives times, changelist
 * numbers, a client description and a printable summary from it. Values() passes RawValues()
 * through Trimmed() on first use and keeps the result for the life of the process. The overloads
 * without a Record read that shared copy, while the others work on a record the caller has already
 * put through Trimmed(). Numbers stay as text in the record and are parsed on demand, so malformed
 * text shows up as 0 and not as a failure.
 */
#include "base/build/build.h"

#include <date/tz.h>
#include <time.h>

#include <array>
#include <limits>
#include <optional>

#include "base/core/format.h"
#include "base/core/strings.h"

namespace base::build {

namespace {

struct Field {
  std::string Record::*member;
  const char* fallback;
};

// The size must match the number of entries: a missing one would leave a null member pointer that
// Trimmed() then follows. ClientInfo() compares workspace_snapshot with "unknown", so that
// fallback has to change in both places.
constexpr std::array<Field, 25> kFields = {{
    {&Record::builder_location, "redacted@redacted:."},
    {&Record::build_tool, "unknown"},
    {&Record::build_directory, "."},
    {&Record::build_host, "redacted"},
    {&Record::build_label, ""},
    {&Record::workspace_name, "redacted"},
    {&Record::build_timestamp, "0"},
    {&Record::changelist, ""},
    {&Record::client_status_text, "unknown"},
    {&Record::depot_path, "redacted"},
    {&Record::build_target, "unknown"},
    {&Record::other12, "unknown"},
    {&Record::build_id, "unknown"},
    {&Record::pgo_profile, "unknown"},
    {&Record::serialization_overrides, "unknown"},
    {&Record::other16, "unknown"},
    {&Record::other17, "unknown"},
    {&Record::toolchain_experiments, "unknown"},
    {&Record::workspace_snapshot, "unknown"},
    {&Record::other20, "unknown"},
    {&Record::other21, "unknown"},
    {&Record::other22, "unknown"},
    {&Record::other23, "unknown"},
    {&Record::other24, "0"},
    {&Record::baseline_changelist, ""},
}};

// A signed decimal integer; not a number gives 0, beyond the range the
// nearest limit.
int64_t ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Covers empty text as well as a lone sign.
  if (s.empty()) return 0;
  // Accumulate the negative magnitude, which reaches INT64_MIN.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t n = 0;
  bool overflow = false;
  for (const char c : s) {
    if (c < '0' || c > '9') return 0;
    // Scanning goes on after an overflow, because a later non-digit must still turn the result
    // into 0.
    if (overflow) continue;
    const int d = c - '0';
    // Tests n * 10 - d < kMin without computing it; division truncates toward zero, which rounds
    // this negative bound up as needed. With n at -922337203685477580, the digit 8 passes and
    // gives exactly kMin, while 9 makes the bound -922337203685477579 and counts as overflow.
    if (n < (kMin + d) / 10) {
      overflow = true;
      continue;
    }
    n = n * 10 - d;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<int64_t>::max();
  // kMin has no positive counterpart, so negating it would overflow; "9223372036854775808" gives
  // the maximum instead.
  if (!negative) return n == kMin ? std::numeric_limits<int64_t>::max() : -n;
  return n;
}

// The zone's offset from UTC at `t`, in seconds, or nothing when the zone
// database does not have the zone.
std::optional<int64_t> PacificOffset(std::chrono::sys_seconds t) {
  // The zone database speaks for years 1 to 9999; beyond them the nearer
  // edge's offset stands.
  constexpr int64_t kFirst = -62135596800, kLast = 253402300799;
  const int64_t s = std::clamp<int64_t>(t.time_since_epoch().count(), kFirst, kLast);
  try {
    // Looked up once and then reused. If the lookup throws, the static stays uninitialized and the
    // next call tries again.
    static const date::time_zone* const zone = date::locate_zone("America/Los_Angeles");
    return zone->get_info(date::sys_seconds(std::chrono::seconds(s))).offset.count();
  } catch (...) {
    return std::nullopt;
  }
}

int64_t LocalOffset(std::chrono::sys_seconds t) {
  const time_t s = static_cast<time_t>(t.time_since_epoch().count());
  struct tm tm;
  // Fails when the year does not fit in struct tm; the time is then shown as UTC.
  if (localtime_r(&s, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// Rounds toward negative infinity, where plain division rounds toward zero: FloorDiv(-1, 146097)
// is -1, not 0. Dates before the first era depend on this.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// "Oct  9 2026 14:05:09 -0700" for `utc` seconds shown at `offset` seconds
// east of UTC. The calendar arithmetic runs on 64-bit days, so no timestamp
// overflows it.
std::string FormatAt(int64_t utc, int64_t offset) {
  int64_t local;
  if (__builtin_add_overflow(utc, offset, &local)) {
    // A sum can only overflow in the direction of the offset's sign, so that sign picks the limit.
    local = offset > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  // Remainder first: days * 86400 would overflow for the earliest times.
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // Moves a negative remainder into the previous day. Time 0 at offset -28800 gives days 0 and
  // secs -28800, which become day -1 and 57600, that is Dec 31 1969 16:00:00.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01, in 400-year eras from 0000-03-01.
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The year within the era; the corrections take out the leap days before dividing by 365. Years
  // start in March here, which puts the leap day last.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For Oct 9, doy is 222, so mp is 1112 / 153 = 7, day is 222 - 214
  // + 1 = 9 and month is 10.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so they need one
  // more.
  const int64_t year = yoe + era * 400 + (month <= 2);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The sign is printed separately, so hours and minutes come from the magnitude: -25200 gives "-"
  // and 0700.
  const int64_t east = offset < 0 ? -offset : offset;
  return Format("%s %2d %04d %02d:%02d:%02d %s%02d%02d", kMonths[month - 1], day, year, secs / 3600,
                secs / 60 % 60, secs % 60, offset < 0 ? "-" : "+", east / 3600, east / 60 % 60);
}

}  // namespace

Record Trimmed(Record raw) {
  for (const Field& f : kFields) {
    std::string& text = raw.*f.member;
    text = std::string(base::Trim(text));
    // Tested after trimming, so text made only of blanks also takes the fallback.
    if (text.empty()) text = f.fallback;
  }
  return raw;
}

const Record& Values() {
  // Initialization of a local static is thread-safe, and the record is not deleted, so references
  // to it stay valid even during program exit.
  static const Record* const record = new Record(Trimmed(RawValues()));
  return *record;
}

// Builds the shared record ahead of its first use; calling it is optional, since Values() does the
// same on demand.
void Start() { Values(); }

std::string_view Compiler() {
#if defined(__clang__)
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#else
  return "unknown";
#endif
}

#define QEL_STR2(x) #x
// The extra level expands the argument before # quotes it; QEL_STR2(__GNUC__) alone would give the
// text "__GNUC__".
#define QEL_STR(x) QEL_STR2(x)

std::string_view CompilerVersion() {
#if defined(__clang__)
  return QEL_STR(__clang_major__) "." QEL_STR(__clang_minor__) "." QEL_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
  return QEL_STR(__GNUC__) "." QEL_STR(__GNUC_MINOR__) "." QEL_STR(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string_view OS() { return "linux"; }

// The processor this library was really compiled for, in the short names
// that build tools commonly use.
std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::chrono::sys_seconds Time(const Record& r) {
  return std::chrono::sys_seconds(std::chrono::seconds(ParseDecimal(r.build_timestamp)));
}
std::chrono::sys_seconds Time() { return Time(Values()); }

std::string TimePST(const Record& r) {
  const std::chrono::sys_seconds t = Time(r);
  // The offset is looked up for `t` itself, so summer and winter dates get their own. Without zone
  // data the machine's local zone is used.
  const std::optional<int64_t> offset = PacificOffset(t);
  return FormatAt(t.time_since_epoch().count(), offset ? *offset : LocalOffset(t));
}
std::string TimePST() { return TimePST(Values()); }

int64_t CL(const Record& r) { return ParseDecimal(r.changelist); }
int64_t CL() { return CL(Values()); }
int64_t BaselineCL(const Record& r) { return ParseDecimal(r.baseline_changelist); }
int64_t BaselineCL() { return BaselineCL(Values()); }

std::string ClientStatus(const Record& r) {
  // The whole text must match, so "10" is unknown.
  if (r.client_status_text == "0") return "modified";
  if (r.client_status_text == "1") return "mint";
  return "unknown";
}
std::string ClientStatus() { return ClientStatus(Values()); }

std::string ClientInfo(const Record& r) {
  std::string baseline;
  // Compared as numbers, so two texts that both fail to parse are equal at 0 and no baseline is
  // shown.
  if (CL(r) != BaselineCL(r)) baseline = Format("with baseline %d ", BaselineCL(r));
  std::string workspace;
  // The match is exact and case-sensitive. A record that skipped Trimmed() with an empty snapshot
  // would wrongly get this clause.
  if (r.workspace_snapshot != "unknown") {
    workspace =
        Format(" in git workspace %s at snapshot %s", r.workspace_name, r.workspace_snapshot);
  }
  return Format("changelist %d %sin a %s client based on %s%s", CL(r), baseline, ClientStatus(r),
                r.depot_path, workspace);
}
std::string ClientInfo() { return ClientInfo(Values()); }

std::string Summary(std::string_view prefix, const Record& r) {
  std::string out;
  FormatTo(out, "%vBuilt on %s (%d)\n", prefix, TimePST(r), Time(r).time_since_epoch().count());
  FormatTo(out, "%v at %s\n", prefix, r.builder_location);
  FormatTo(out, "%v as %s\n", prefix, r.build_target);
  FormatTo(out, "%v with %s %s for %s/%s\n", prefix, Compiler(), CompilerVersion(), OS(), Arch());
  FormatTo(out, "%v from %s\n", prefix, ClientInfo(r));
  // The only optional line; the others appear even when they hold fallbacks.
  if (!r.build_label.empty()) FormatTo(out, "%vBuild label: %s\n", prefix, r.build_label);
  FormatTo(out, "%vBuild tool: %s\n", prefix, r.build_tool);
  FormatTo(out, "%vBuild target: %s\n", prefix, r.build_target);
  FormatTo(out, "%vBuild id: %s\n", prefix, r.build_id);
  FormatTo(out, "%vBuild toolchain experiments: %s\n", prefix, r.toolchain_experiments);
  FormatTo(out, "%vBuilt with PGO profile: %s\n", prefix, r.pgo_profile);
  FormatTo(out, "%vBuilt with serialization overrides: %s\n", prefix, r.serialization_overrides);
  return out;
}
std::string Summary(std::string_view prefix) { return Summary(prefix, Values()); }

}  // namespace base::build
