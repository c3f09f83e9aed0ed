// The calling thread's stack, as code addresses or as a text dump.
//
// A frame is one level of the stack; a call that the compiler inlined counts
// as a frame of its own, exactly as if it had not been inlined, so depth
// counts never depend on the optimiser. Depth 0 is always the frame of the
// function that called the operation.
//
// The text dump of a thread reads:
//
//   thread 12345 [running]:
//   base::log::(anonymous namespace)::CtxLogf(...)
//   \tbase/log/log.cc:210 +0x8c
//   main(...)
//   \tpipeline/main.cc:30 +0x1f
//   <empty line>
//
// a header line naming the thread and its state, then two lines per frame,
// innermost first: the function's C++ name with "(...)" standing for its
// arguments, and a tab, the file (relative to the repository root), ":", the
// line and, for a frame that is not an inlined call, " +0x" and the offset
// of the resume address from the function's entry. A frame without a symbol
// reads "???(...)" over "\t?:0 pc=0x<address>". The empty line ends the
// frames.
//
// Everything here may run on any thread at any time and never fails.
#ifndef QEL_BASE_STACKDUMP_STACKDUMP_H_
#define QEL_BASE_STACKDUMP_STACKDUMP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/stackdump/symbolize.h"

namespace base::stackdump {

// Code addresses, innermost first. A code address is one less than the
// address at which execution resumes in its frame, so that it lies inside
// the call instruction; the inlined frames of one real frame share it. When
// a depth count ends among the inlined calls at an address, the first
// address carries the number passed over in its top bits (symbolize.h).
struct Stack {
  std::vector<uintptr_t> pc;

  // One entry per printed frame, innermost first (the outermost frame is
  // never printed; frames of the C and C++ run-time support, whose names
  // begin with "__", are left out):
  //   a real frame:     "<full name>()\n\t<file>:<line> +0x<offset>\n"
  //   an inlined call:  "<full name>(...)\n\t<file>:<line>\n"
  //   nothing known:    "<name>\n\tpc=0x<address>\n"
  // Full names are described in base/importpath/importpath.h.
  std::string String() const;
};

// A text dump (pruned to start at the chosen frame) with its addresses.
struct ArgStack {
  std::string text;
  std::vector<uintptr_t> pc;

  const std::string& String() const { return text; }
};

// Addresses of the calling thread's stack, starting `depth` frames out from
// the caller.
std::vector<uintptr_t> CallerPC(int depth);

// The calling thread's text dump, pruned so that the first frame after the
// header is `depth` frames out from the caller.
std::string CallerText(int depth);

// {CallerText(depth), CallerPC(depth)} as seen from the caller.
ArgStack CallerWithArgs(int depth);

// {CallerPC(depth)} as seen from the caller.
Stack Caller(int depth);

// The one frame `depth` frames out from the caller, as CallerText's first
// frame would name it (file, line, names); all fields empty when the stack
// is shorter. Much cheaper than CallerText: only the frames up to it are
// captured and symbolized.
Frame CallerFrame(int depth);

// The whole text dump of the calling thread, including the frame of the
// dumping function itself ("base::stackdump::DumpThread"), cut at `size`
// bytes. Gives the number of bytes written to `buf`.
size_t DumpThread(char* buf, size_t size);

// The full dump of the calling thread, with the dumping calls themselves.
std::string ThreadDump();

// The calling thread's stack, taken now and written out as a dump only when
// asked: capturing is cheap, symbolizing is not (the first symbolization in
// a process loads the debug information, a few hundred milliseconds).
struct DeferredDump {
  long tid = 0;
  std::vector<uintptr_t> pc;  // the first is in CaptureThread itself

  // The same text ThreadDump would have given at the moment of capture,
  // its first frame "base::stackdump::CaptureThread".
  std::string String() const;
};
DeferredDump CaptureThread();

// The dump of `pcs` (CapturePCs's addresses) for thread `tid`, with no
// symbols, for when symbolizing cannot be risked (a signal handler that may
// have interrupted the allocator): the header, then every frame as one
// without a symbol reads, then the empty line. Written to `fd`; allocates
// nothing, so it is async-signal-safe.
void WriteBareDump(int fd, long tid, const uintptr_t* pcs, size_t n);

// The last-resort dump of every thread: the calling thread's full dump,
// then one header line per other thread of the process
// ("thread 12346 [unknown]:"), whose stacks cannot be read without
// interrupting them with a signal.
std::string AllThreadsDump();

// The dump without the `n` frames after its header. A text without a line
// end comes back unchanged; the empty line that ends a dump is kept even
// when more frames are asked to go than the dump holds.
std::string PruneFrames(int n, std::string_view text);

// Finds, once, whether DumpThread's text includes DumpThread's own frame.
// Runs by itself, exactly once, before the first pruned dump is given out;
// start-up may call it to have it done early (it symbolizes, which the
// first time loads the debug information). Idempotent and thread-safe.
void InitOnce();
bool DumpFrameAdjustment();

}  // namespace base::stackdump

#endif  // QEL_BASE_STACKDUMP_STACKDUMP_H_
