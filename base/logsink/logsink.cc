#include "base/logsink/logsink.h"

#include <time.h>

#include <algorithm>
#include <mutex>

namespace base::logsink {

namespace {

constexpr std::array<std::string_view, kNumSeverities> kSeverityNames = {"INFO", "WARNING", "ERROR",
                                                                         "FATAL"};
constexpr char kSeverityLetters[] = "IWEF";

std::vector<TextSink*>& sinkList() {
  static auto* list = new std::vector<TextSink*>;
  return *list;
}

// Lines are built in pooled buffers so that steady logging allocates none.
// A buffer that grew far past the longest line (a caller's huge message
// before the cut) is dropped rather than kept.
class BufferPool {
 public:
  std::string* Get() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::string* b = free_.back();
        free_.pop_back();
        b->clear();
        return b;
      }
    }
    auto* b = new std::string;
    b->reserve(256);
    return b;
  }

  void Put(std::string* b) {
    if (b->capacity() > 4 * kMaxLineBytes) {
      delete b;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() >= kMaxFree) {
      delete b;
      return;
    }
    free_.push_back(b);
  }

 private:
  static constexpr size_t kMaxFree = 64;
  std::mutex mu_;
  std::vector<std::string*> free_;
};

BufferPool& bufferPool() {
  static auto* pool = new BufferPool;
  return *pool;
}

// Writes the header; see the layout in logsink.h.
void writeHeader(std::string& buf, const Meta& m) {
  buf.push_back(kSeverityLetters[static_cast<int8_t>(m.Severity)]);
  twoDigits(buf, m.Time.month);
  twoDigits(buf, m.Time.day);
  buf.push_back(' ');
  twoDigits(buf, m.Time.hour);
  buf.push_back(':');
  twoDigits(buf, m.Time.minute);
  buf.push_back(':');
  twoDigits(buf, m.Time.second);
  buf.push_back('.');
  nDigits(buf, 6, static_cast<uint64_t>(m.Time.Nanosecond() / 1000), '0');
  buf.push_back(' ');
  nDigits(buf, 7, static_cast<uint64_t>(m.Thread), ' ');
  buf.push_back(' ');
  std::string_view file = m.File;
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  buf.append(file);
  buf.push_back(':');
  if (m.Line < 0) {
    buf.push_back('-');
    nDigits(buf, 1, 0 - static_cast<uint64_t>(m.Line), '0');
  } else {
    nDigits(buf, 1, static_cast<uint64_t>(m.Line), '0');
  }
  buf.append("] ");
}

}  // namespace

std::string Severity::String() const {
  if (v_ >= 0 && v_ < kNumSeverities) return std::string(kSeverityNames[v_]);
  return base::Format("logsink.Severity(%d)", static_cast<int>(v_));
}

std::pair<Severity, Error> ParseSeverity(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (int i = 0; i < kNumSeverities; ++i) {
    if (upper == kSeverityNames[i]) return {Severity(static_cast<int8_t>(i)), Error()};
  }
  return {Severity(-1), Error::Format("logsink: invalid severity %q", upper)};
}

LocalTime LocalTime::At(std::chrono::system_clock::time_point wall) {
  LocalTime t;
  t.wall = wall;
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(wall));
  struct tm tm;
  if (localtime_r(&secs, &tm) == nullptr) return t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.utc_offset_seconds = tm.tm_gmtoff;
  return t;
}

int64_t LocalTime::Nanosecond() const {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return (since - secs).count();
}

void RegisterTextSink(TextSink* sink) { sinkList().push_back(sink); }

std::span<TextSink* const> TextSinks() { return sinkList(); }

ScopedTextSinksForTest::ScopedTextSinksForTest(std::vector<TextSink*> sinks)
    : saved_(std::move(sinks)) {
  sinkList().swap(saved_);
}

ScopedTextSinksForTest::~ScopedTextSinksForTest() { sinkList().swap(saved_); }

void twoDigits(std::string& buf, int d) {
  buf.push_back(static_cast<char>('0' + (d / 10) % 10));
  buf.push_back(static_cast<char>('0' + d % 10));
}

void nDigits(std::string& buf, int n, uint64_t d, char pad) {
  char scratch[20];
  int j = sizeof scratch;
  while (d != 0) {
    scratch[--j] = static_cast<char>('0' + d % 10);
    d /= 10;
  }
  while (static_cast<int>(sizeof scratch) - j < n && j > 0) scratch[--j] = pad;
  // Widths beyond the scratch area only matter for pads; write them first.
  for (int extra = n - static_cast<int>(sizeof scratch); extra > 0; --extra) buf.push_back(pad);
  buf.append(scratch + j, sizeof scratch - j);
}

WriteResult textPrintf(Meta* meta, std::span<TextSink* const> sinks, std::string_view format,
                       std::span<const FormatArg> args) {
  // Three sinks at most in this system; more only costs an allocation.
  constexpr size_t kInline = 4;
  std::array<TextSink*, kInline> inline_kept;
  std::vector<TextSink*> more_kept;
  size_t kept = 0;
  for (TextSink* s : sinks) {
    if (!s->Enabled(*meta)) continue;
    if (kept < kInline) {
      inline_kept[kept] = s;
    } else {
      if (more_kept.empty()) more_kept.assign(inline_kept.begin(), inline_kept.end());
      more_kept.push_back(s);
    }
    ++kept;
  }
  const std::span<TextSink* const> enabled =
      kept <= kInline ? std::span<TextSink* const>(inline_kept.data(), kept)
                      : std::span<TextSink* const>(more_kept);
  if (enabled.empty() && meta->Severity != kFatal) return {};

  BufferPool& pool = bufferPool();
  std::string* buf = pool.Get();
  writeHeader(*buf, *meta);
  FormatTo(*buf, format, args);
  if (buf->size() > kMaxLineBytes - 1) buf->resize(kMaxLineBytes - 1);
  if (buf->empty() || buf->back() != '\n') buf->push_back('\n');

  WriteResult result;
  for (TextSink* s : enabled) {
    WriteResult r = s->Emit(*meta, *buf);
    result.n = std::max(result.n, r.n);
    if (result.err.ok() && !r.err.ok()) result.err = r.err;
  }
  pool.Put(buf);
  return result;
}

WriteResult Printf(Meta* meta, std::string_view format, std::span<const FormatArg> args) {
  meta->Depth++;
  return textPrintf(meta, sinkList(), format, args);
}

}  // namespace base::logsink
