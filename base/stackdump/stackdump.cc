#include "base/stackdump/stackdump.h"

#include <backtrace.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "base/core/format.h"
#include "base/core/io.h"
#include "base/stackdump/symbolize.h"

namespace base::stackdump {

namespace {

// The qualified name under which DumpThread shows in its own dump.
constexpr std::string_view kDumpFunction = "base::stackdump::DumpThread";

// Names reserved to the C and C++ implementation (thread start, C library
// start-up, the C++ ABI support) begin with this; their frames say nothing
// about the program.
constexpr std::string_view kRuntimePrefix = "__";

bool dump_frame_adjustment = false;

// Every code address of the calling thread, the first in the caller of
// AllPCs, doubling the room from 256 until the whole stack fits.
[[gnu::noinline]] std::vector<uintptr_t> AllPCs(int skip) {
  std::vector<uintptr_t> pcs(256);
  for (;;) {
    const int n = CapturePCs(pcs.data(), static_cast<int>(pcs.size()), skip + 1);
    if (static_cast<size_t>(n) < pcs.size()) {
      pcs.resize(n);
      return pcs;
    }
    pcs.resize(pcs.size() * 2);
  }
}

int InlineDepth(uintptr_t pc) { return static_cast<int>(Symbolize(pc).size()); }

// Drops the first `n` frames, inlined calls counted. When the count ends
// inside a run of inlined calls, their shared address stays, tagged with
// how many of them were passed over.
void DropFrames(std::vector<uintptr_t>& pcs, int n) {
  size_t i = 0;
  while (n > 0 && i < pcs.size()) {
    const int k = InlineDepth(pcs[i]);
    if (k > n) {
      pcs[i] |= static_cast<uintptr_t>(std::min(n, 63)) << kInlineSkipShift;
      break;
    }
    n -= k;
    ++i;
  }
  pcs.erase(pcs.begin(), pcs.begin() + i);
}

void AppendHex(std::string& out, uintptr_t v) { FormatTo(out, "0x%x", v); }

void AppendDumpFrame(std::string& out, const Frame& f) {
  if (f.cxx_name.empty()) {
    out += "???";
  } else {
    out += StripSignature(f.cxx_name);
  }
  out += "(...)\n\t";
  out += f.file.empty() ? "?" : f.file;
  FormatTo(out, ":%d", f.line);
  if (f.has_descriptor) {
    out += " +";
    AppendHex(out, f.pc + 1 - f.entry);
  } else if (f.file.empty()) {
    out += " pc=";
    AppendHex(out, f.pc);
  }
  out += '\n';
}

std::string DumpOf(const std::vector<uintptr_t>& pcs, long tid) {
  std::string out = Format("thread %d [running]:\n", static_cast<int64_t>(tid));
  for (uintptr_t pc : pcs) {
    for (const Frame& f : Symbolize(pc)) AppendDumpFrame(out, f);
  }
  out += '\n';
  return out;
}

// Takes the calling thread's dump into a growing buffer until it fits.
[[gnu::noinline]] std::string GrowingDump() {
  std::string buf(1024, '\0');
  for (;;) {
    const size_t n = DumpThread(buf.data(), buf.size());
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

void Probe() {
  for (size_t size = 1024; size < 1048576; size *= 2) {
    std::string buf(size, '\0');
    const size_t n = DumpThread(buf.data(), size);
    const std::string_view text(buf.data(), n);
    if (text.find(kDumpFunction) != std::string_view::npos) {
      dump_frame_adjustment = true;
      return;
    }
    if (n < size || std::count(text.begin(), text.end(), '\n') >= 3) return;
  }
}

}  // namespace

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, Probe);
}

bool DumpFrameAdjustment() {
  InitOnce();
  return dump_frame_adjustment;
}

[[gnu::noinline]] size_t DumpThread(char* buf, size_t size) {
  const std::string text = DumpOf(AllPCs(0), static_cast<long>(gettid()));
  const size_t n = std::min(size, text.size());
  std::memcpy(buf, text.data(), n);
  return n;
}

[[gnu::noinline]] std::vector<uintptr_t> CallerPC(int depth) {
  std::vector<uintptr_t> pcs = AllPCs(0);
  DropFrames(pcs, 1 + depth);  // CallerPC's own frame, then depth more
  return pcs;
}

[[gnu::noinline]] std::string CallerText(int depth) {
  const int adjust = DumpFrameAdjustment() ? 1 : 0;
  // GrowingDump's frame stands between DumpThread and CallerText.
  return PruneFrames(depth + adjust + 2, GrowingDump());
}

[[gnu::noinline]] ArgStack CallerWithArgs(int depth) {
  ArgStack s;
  s.text = CallerText(depth + 1);
  s.pc = CallerPC(depth + 1);
  return s;
}

[[gnu::noinline]] Stack Caller(int depth) {
  Stack s;
  s.pc = CallerPC(depth + 1);
  return s;
}

[[gnu::noinline]] Frame CallerFrame(int depth) {
  if (depth < 0) depth = 0;
  // Every address holds at least one frame, so depth + 2 of them (this
  // function's own among them) reach the one asked for.
  std::vector<uintptr_t> pcs(static_cast<size_t>(depth) + 2);
  pcs.resize(CapturePCs(pcs.data(), static_cast<int>(pcs.size()), 0));
  size_t n = static_cast<size_t>(depth) + 1;  // past CallerFrame itself
  for (uintptr_t pc : pcs) {
    std::vector<Frame> frames = Symbolize(pc);
    if (n < frames.size()) return std::move(frames[n]);
    n -= frames.size();
  }
  return Frame();
}

[[gnu::noinline]] std::string ThreadDump() { return GrowingDump(); }

[[gnu::noinline]] DeferredDump CaptureThread() {
  DeferredDump d;
  d.tid = static_cast<long>(gettid());
  d.pc = AllPCs(0);
  return d;
}

std::string DeferredDump::String() const { return DumpOf(pc, tid); }

void WriteBareDump(int fd, long tid, const uintptr_t* pcs, size_t n) {
  FixedText<128> line;
  line.Add("thread ").AddDecimal(tid).Add(" [running]:\n");
  WriteAll(fd, line.view());
  for (size_t i = 0; i < n; ++i) {
    line.Clear();
    // "\?" keeps "???(" from reading as a trigraph.
    line.Add("??\?(...)\n\t?:0 pc=0x").AddHex(pcs[i]).Add("\n");
    WriteAll(fd, line.view());
  }
  WriteAll(fd, "\n");
}

std::string AllThreadsDump() {
  const long self = static_cast<long>(gettid());
  std::string out = ThreadDump();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == std::to_string(self)) continue;
    out += "thread " + name + " [unknown]:\n\n";
  }
  return out;
}

std::string PruneFrames(int n, std::string_view text) {
  const size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos) return std::string(text);
  size_t cut = header_end + 1;
  for (int lines = 0; lines < 2 * n; ++lines) {
    if (cut < text.size() && text[cut] == '\n') break;  // the empty line stays
    const size_t next = text.find('\n', cut);
    if (next == std::string_view::npos) {
      cut = text.size();
      break;
    }
    cut = next + 1;
  }
  std::string out(text.substr(0, header_end + 1));
  out.append(text.substr(cut));
  return out;
}

std::string Stack::String() const {
  std::string out;
  out.reserve(4096);
  const std::vector<Frame> frames = SymbolizeAll(pc);
  bool remembered = false;
  uintptr_t r = 0;
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    const Frame& f = frames[i];
    const std::string name = !f.full_name.empty()  ? f.full_name
                             : !f.cxx_name.empty() ? f.cxx_name
                                                   : "???";
    if (name.rfind(kRuntimePrefix, 0) == 0) continue;
    if (!f.file.empty() && name.find('.') == std::string::npos) continue;
    if (f.has_descriptor) {
      FormatTo(out, "%s()\n\t%s:%d +", name, f.file, f.line);
      AppendHex(out, (remembered ? r : f.pc) - f.entry + 1);
      out += '\n';
      remembered = false;
    } else if (!f.file.empty() || f.line != 0) {
      FormatTo(out, "%s(...)\n\t%s:%d\n", name, f.file, f.line);
      if (!remembered) {
        remembered = true;
        r = f.pc;
      }
    } else {
      out += name;
      out += "\n\tpc=";
      AppendHex(out, f.pc);
      out += '\n';
    }
  }
  return out;
}

}  // namespace base::stackdump
