/*
 * Turns one log record into a text line and hands it to the sinks that want it. Printf passes the
 * registered sinks to TextPrintf, which first asks each sink whether it is enabled, then builds
 * header and message in a pooled buffer, cuts the line to length, ends it with a newline and emits
 * it to the chosen sinks in list order. The severity and local-time helpers supply the header's
 * values. The sink list is shared by the whole process and has no lock.
 */
#include "base/logsink/logsink.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "base/core/pool.h"

namespace base::logsink {

namespace {

constexpr std::array<std::string_view, kNumSeverities> kSeverityNames = {"INFO", "WARNING", "ERROR",
                                                                         "FATAL"};
// Indexed by severity, so the order must stay that of kSeverityNames.
constexpr char kSeverityLetters[] = "IWEF";

std::vector<TextSink*>& SinkList() {
  static auto* list = new std::vector<TextSink*>;
  return *list;
}

// Lines are built in pooled buffers so that steady logging allocates none.
Pool<std::string>& Buffers() {
  static auto* pool = new Pool<std::string>;
  return *pool;
}

std::string* GetBuffer() {
  std::string* b = Buffers().Get();
  // Clearing keeps the capacity a reused buffer has already grown to, so the reserve matters
  // mainly for new ones.
  b->clear();
  b->reserve(256);
  return b;
}

// A buffer that grew far past the longest line (a caller's huge message
// before the cut) is dropped rather than kept.
void PutBuffer(std::string* b) {
  if (b->capacity() > 4 * kMaxLineBytes) {
    delete b;
    return;
  }
  Buffers().Put(b);
}

// Writes the header; see the layout in logsink.h. The fixed-width part goes
// through a small array so the line buffer grows once, not per character.
void WriteHeader(std::string& buf, const Meta& m) {
  // The longest use is 43 bytes: 22 up to the thread number, at most 20 digits for it, and a
  // space. A warning on March 4 from thread 42 starts "W0304 ", and the number is padded to seven
  // columns.
  char head[64];
  char* p = head;
  *p++ = kSeverityLetters[static_cast<int8_t>(m.severity)];
  p = TwoDigits(p, m.time.month);
  p = TwoDigits(p, m.time.day);
  *p++ = ' ';
  p = TwoDigits(p, m.time.hour);
  *p++ = ':';
  p = TwoDigits(p, m.time.minute);
  *p++ = ':';
  p = TwoDigits(p, m.time.second);
  *p++ = '.';
  p = NDigits(p, 6, static_cast<uint64_t>(m.time.Nanosecond() / 1000), '0');
  *p++ = ' ';
  p = NDigits(p, 7, static_cast<uint64_t>(m.thread), ' ');
  *p++ = ' ';
  buf.append(head, p - head);

  std::string_view file = m.file;
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  buf.append(file);

  p = head;
  *p++ = ':';
  if (m.line < 0) {
    *p++ = '-';
    // Negating as unsigned also works for the most negative value, whose positive counterpart does
    // not fit a signed type.
    p = NDigits(p, 1, 0 - static_cast<uint64_t>(m.line), '0');
  } else {
    p = NDigits(p, 1, static_cast<uint64_t>(m.line), '0');
  }
  *p++ = ']';
  *p++ = ' ';
  buf.append(head, p - head);
}

}  // namespace

std::string Severity::String() const {
  if (v_ >= 0 && v_ < kNumSeverities) return std::string(kSeverityNames[v_]);
  return base::Format("logsink.Severity(%d)", static_cast<int>(v_));
}

std::pair<Severity, Error> ParseSeverity(std::string_view text) {
  std::string upper(text);
  // Only ASCII letters are folded, whatever the locale, so "Warning" is accepted. The error text
  // quotes the upper-case form.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (int i = 0; i < kNumSeverities; ++i) {
    if (upper == kSeverityNames[i]) return {Severity(static_cast<int8_t>(i)), Error()};
  }
  return {Severity(-1), Error::Format("logsink: invalid severity %q", upper)};
}

// Zone offsets change only at whole seconds, so one breakdown per second
// and thread serves every record made in that second.
LocalTime LocalTime::At(std::chrono::system_clock::time_point wall) {
  thread_local time_t cached_secs = -1;
  thread_local LocalTime cached;
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(wall));
  if (secs != cached_secs) {
    struct tm tm;
    LocalTime t;
    // If the conversion fails, the default fields are cached for that second as well.
    if (localtime_r(&secs, &tm) != nullptr) {
      t.year = tm.tm_year + 1900;
      t.month = tm.tm_mon + 1;
      t.day = tm.tm_mday;
      t.hour = tm.tm_hour;
      t.minute = tm.tm_min;
      t.second = tm.tm_sec;
      t.utc_offset_seconds = tm.tm_gmtoff;
    }
    cached = t;
    cached_secs = secs;
  }
  LocalTime t = cached;
  // The cached fields are shared within the second, but each record keeps its own wall time, from
  // which Nanosecond takes the fraction.
  t.wall = wall;
  return t;
}

int64_t LocalTime::Nanosecond() const {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  // Rounding down keeps the result within 0 to 999999999 even before 1970: -0.25 s floors to -1 s
  // and gives 750000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return (since - secs).count();
}

// With no lock on the list, registration must be finished before other threads log.
void RegisterTextSink(TextSink* sink) { SinkList().push_back(sink); }

std::span<TextSink* const> TextSinks() { return SinkList(); }

ScopedTextSinksForTest::ScopedTextSinksForTest(std::vector<TextSink*> sinks)
    : saved_(std::move(sinks)) {
  // After the swap saved_ holds the previous list, which the destructor swaps back. Nested scopes
  // must therefore end in reverse order.
  SinkList().swap(saved_);
}

ScopedTextSinksForTest::~ScopedTextSinksForTest() { SinkList().swap(saved_); }

// Keeps only the last two decimal digits: 7 gives "07" and 123 gives "23".
char* TwoDigits(char* p, int d) {
  *p++ = static_cast<char>('0' + (d / 10) % 10);
  *p++ = static_cast<char>('0' + d % 10);
  return p;
}

char* NDigits(char* p, int n, uint64_t d, char pad) {
  // Twenty digits hold the largest 64-bit value. A number wider than n is written in full, and
  // zero yields padding alone, so n = 1 with pad '0' prints "0".
  char scratch[20];
  int j = sizeof scratch;
  while (d != 0) {
    scratch[--j] = static_cast<char>('0' + d % 10);
    d /= 10;
  }
  // Pads beyond what the scratch area holds come first.
  for (int extra = n - static_cast<int>(sizeof scratch); extra > 0; --extra) *p++ = pad;
  while (static_cast<int>(sizeof scratch) - j < n && j > 0) scratch[--j] = pad;
  const size_t len = sizeof scratch - j;
  std::memcpy(p, scratch + j, len);
  return p + len;
}

WriteResult TextPrintf(Meta* meta, std::span<TextSink* const> sinks, std::string_view format,
                       std::span<const FormatArg> args) {
  // Three sinks at most in this system; more only costs an allocation.
  constexpr size_t kInline = 4;
  std::array<TextSink*, kInline> inline_kept;
  std::vector<TextSink*> more_kept;
  size_t kept = 0;
  for (TextSink* s : sinks) {
    // Asking before formatting means that a line no sink wants costs no formatting, unless it is
    // fatal.
    if (!s->Enabled(*meta)) continue;
    if (kept < kInline) {
      inline_kept[kept] = s;
    } else {
      // The fifth enabled sink moves the first four into the vector, which from then on holds the
      // complete list.
      if (more_kept.empty()) more_kept.assign(inline_kept.begin(), inline_kept.end());
      more_kept.push_back(s);
    }
    ++kept;
  }
  const std::span<TextSink* const> enabled =
      kept <= kInline ? std::span<TextSink* const>(inline_kept.data(), kept)
                      : std::span<TextSink* const>(more_kept);
  if (enabled.empty() && meta->severity != kFatal) return {};

  std::string* buf = GetBuffer();
  WriteHeader(*buf, *meta);
  FormatTo(*buf, format, args);
  // Leaves one byte for the newline, so a cut line is exactly kMaxLineBytes long.
  if (buf->size() > kMaxLineBytes - 1) buf->resize(kMaxLineBytes - 1);
  if (buf->empty() || buf->back() != '\n') buf->push_back('\n');

  WriteResult result;
  for (TextSink* s : enabled) {
    // A failing sink does not stop the others; the result carries the largest count and the first
    // error. The buffer is reused afterwards, so a sink must copy any text it needs later.
    WriteResult r = s->Emit(*meta, *buf);
    result.n = std::max(result.n, r.n);
    if (result.err.ok() && !r.err.ok()) result.err = r.err;
  }
  PutBuffer(buf);
  return result;
}

WriteResult Printf(Meta* meta, std::string_view format, std::span<const FormatArg> args) {
  // Changes the caller's Meta, so one passed in twice is counted up twice.
  meta->depth++;
  return TextPrintf(meta, SinkList(), format, args);
}

}  // namespace base::logsink
