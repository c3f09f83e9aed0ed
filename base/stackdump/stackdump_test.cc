/*
 * Checks that stack captures, text dumps and single-frame lookups all count depth alike, with an
 * inlined call counted as a frame of its own. Each Outer helper is a real function holding one
 * Inlined helper, which makes the call under test: depth 0 names the Inlined helper, 1 the Outer
 * one and 2 the test body. FirstFrame and InnermostName then read the innermost frame from a dump
 * or an address. Later tests cover pruning, the dump without symbols, other threads and a forked
 * child. Expected names include this file's namespaces and test names, so renaming either changes
 * them.
 */
#include "base/stackdump/stackdump.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/channel.h"
#include "base/core/format.h"
#include "base/stackdump/symbolize.h"

namespace base::stackdump {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

}  // namespace

// Helpers whose inlining is fixed, so that depth counts are checked across
// inlined calls as well as real ones, whatever the build type. (They live in
// a named namespace: the debug information names inlined calls of
// internal functions without their scope.)
namespace frames {
// Forced inline, so this frame and OuterText's share one code address and a depth of 1 has to end
// between them.
[[gnu::always_inline]] inline std::string InlinedText(int depth) { return CallerText(depth); }
[[gnu::noinline]] std::string OuterText(int depth) { return InlinedText(depth); }

[[gnu::always_inline]] inline std::vector<uintptr_t> InlinedPC(int depth) {
  return CallerPC(depth);
}
[[gnu::noinline]] std::vector<uintptr_t> OuterPC(int depth) { return InlinedPC(depth); }

[[gnu::always_inline]] inline Stack InlinedStack() { return Caller(0); }
[[gnu::noinline]] Stack OuterStack() { return InlinedStack(); }

// A real frame between CallerWithArgs and the test, so depth 1 is the test body.
[[gnu::noinline]] ArgStack WithArgs(int depth) { return CallerWithArgs(depth); }

[[gnu::always_inline]] inline Frame InlinedFrame(int depth) { return CallerFrame(depth); }
[[gnu::noinline]] Frame OuterFrame(int depth) { return InlinedFrame(depth); }

}  // namespace frames

namespace {

using namespace frames;

// The function line of the first frame after the header.
std::string FirstFrame(const std::string& dump) {
  // Without a line end, npos + 1 wraps to 0 and the first line is the whole text.
  const size_t start = dump.find('\n') + 1;
  return dump.substr(start, dump.find('\n', start) - start);
}

// Symbolize lists an address's frames innermost first and leaves out those its top bits mark as
// passed over. Unlike the names in a dump, cxx_name keeps the parameter list, as in "(int)".
std::string InnermostName(uintptr_t pc) { return Symbolize(pc).front().cxx_name; }

TEST(CallerText, DepthCountsInlinedCalls) {
  EXPECT_EQ(FirstFrame(OuterText(0)), "base::stackdump::frames::InlinedText(...)");
  EXPECT_EQ(FirstFrame(OuterText(1)), "base::stackdump::frames::OuterText(...)");
  // Here five frames are pruned: DumpThread, GrowingDump, CallerText, InlinedText and OuterText.
  EXPECT_EQ(FirstFrame(OuterText(2)),
            "base::stackdump::(anonymous "
            "namespace)::CallerText_DepthCountsInlinedCalls_Test::TestBody(...)");
}

TEST(CallerText, KeepsTheDumpForm) {
  const std::string dump = CallerText(0);
  EXPECT_THAT(dump, StartsWith("thread " + std::to_string(gettid()) + " [running]:\n"));
  // Two lines per frame, the second with a tab, then the empty line.
  EXPECT_THAT(
      dump, HasSubstr("KeepsTheDumpForm_Test::TestBody(...)\n\tbase/stackdump/stackdump_test.cc:"));
  // With depth 0 three frames go: DumpThread, GrowingDump and CallerText. If the adjustment for
  // DumpThread's own frame were missed, the dump would start one frame too early.
  EXPECT_THAT(dump, Not(HasSubstr("DumpThread")));
  ASSERT_GE(dump.size(), 2u);
  EXPECT_EQ(dump.substr(dump.size() - 2), "\n\n");
}

TEST(ThreadDump, IncludesTheDumpingFunction) {
  // ThreadDump prunes nothing, so the dumping function leads. DumpFrameAdjustment has to agree,
  // since CallerText prunes one frame more on its word.
  EXPECT_THAT(FirstFrame(ThreadDump()), "base::stackdump::DumpThread(...)");
  EXPECT_TRUE(DumpFrameAdjustment());
}

TEST(CaptureThread, WritesTheDumpLater) {
  const DeferredDump d = CaptureThread();
  // The text is made after CaptureThread has returned; the stored addresses and thread id are all
  // it needs.
  const std::string dump = d.String();
  EXPECT_THAT(dump, StartsWith("thread " + std::to_string(gettid()) +
                               " [running]:\n"
                               "base::stackdump::CaptureThread(...)\n"));
  EXPECT_THAT(dump, HasSubstr("CaptureThread_WritesTheDumpLater_Test::TestBody(...)\n"));
}

TEST(CallerText, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        // The counter is atomic because eight threads add to it; it is read only after they have
        // joined, when 8 times 20 calls must all have found the right frame.
        if (FirstFrame(OuterText(1)) == "base::stackdump::frames::OuterText(...)") ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, 8 * 20);
}

// A forked child symbolizes (a fatal log does) while the parent's other
// threads may be in the middle of it.
TEST(CallerText, InAChildForkedWhileAnotherThreadSymbolizes) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    // Depth 0 ends before the inlined run at this address, so no count sits in its top bits and
    // adding an offset gives a plain address.
    const uintptr_t base = OuterPC(0)[0];
    for (uintptr_t i = 0; !stop; i = (i + 1) % 4096) Symbolize(base + i);
  });
  int hung = 0;
  // Whether a fork lands in the middle of a symbolization is chance, hence 50 rounds. The first
  // bad child ends the loop, so a hang costs about five seconds and not five for each round.
  for (int k = 0; k < 50 && hung == 0; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(5);  // a child that hangs ends here, by the signal
      // The child holds only the forking thread, so a lock another thread held at the fork would
      // never be released there. _exit leaves at once, without running the parent's exit handlers
      // or the rest of the tests.
      _exit(FirstFrame(OuterText(1)) == "base::stackdump::frames::OuterText(...)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by the alarm did not exit normally, and one that read the wrong frame exits
    // with 1; both count.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++hung;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(hung, 0);
}

TEST(DumpThread, CutsAtTheBuffer) {
  char buf[16];
  // A full buffer gives a count equal to its size, which GrowingDump takes as a sign to retry with
  // more room. No terminator is written, so the text is read by length.
  EXPECT_EQ(DumpThread(buf, sizeof buf), sizeof buf);
  EXPECT_EQ(std::string(buf, 7), "thread ");
}

TEST(CallerPC, DepthCountsInlinedCalls) {
  // CallerPC drops its own frame plus `depth`. For depth 1 that is two: its own, then one of the
  // two at OuterPC's address, which therefore stays, tagged with 1. For depth 2 the whole address
  // goes and the test body comes first.
  EXPECT_EQ(InnermostName(OuterPC(0)[0]), "base::stackdump::frames::InlinedPC(int)");
  // The count ends among the inlined calls at OuterPC's address.
  EXPECT_EQ(InnermostName(OuterPC(1)[0]), "base::stackdump::frames::OuterPC(int)");
  EXPECT_THAT(InnermostName(OuterPC(2)[0]),
              HasSubstr("CallerPC_DepthCountsInlinedCalls_Test::TestBody()"));
}

TEST(CallerFrame, DepthCountsInlinedCalls) {
  EXPECT_EQ(OuterFrame(0).full_name, "base/stackdump.InlinedFrame");
  EXPECT_EQ(OuterFrame(1).full_name, "base/stackdump.OuterFrame");
  // The line check below counts back three lines from itself to this call, so nothing may be added
  // or removed between them.
  const Frame f = OuterFrame(2);
  EXPECT_EQ(f.full_name, "base/stackdump.(CallerFrame_DepthCountsInlinedCalls_Test).TestBody");
  EXPECT_EQ(f.file, "base/stackdump/stackdump_test.cc");
  EXPECT_EQ(f.line, __LINE__ - 3);
  // Far deeper than the stack: the capture ends early and an empty Frame comes back.
  EXPECT_EQ(OuterFrame(1 << 20).file, "");
}

TEST(CallerWithArgs, TextAndAddressesStartAtTheSameFrame) {
  // CallerWithArgs adds 1 for its own frame before calling CallerText and CallerPC, so both must
  // pass over CallerWithArgs and WithArgs to reach the test body.
  const ArgStack s = WithArgs(1);
  EXPECT_EQ(FirstFrame(s.text),
            "base::stackdump::(anonymous namespace)::"
            "CallerWithArgs_TextAndAddressesStartAtTheSameFrame_Test::TestBody(...)");
  ASSERT_FALSE(s.pc.empty());
  EXPECT_THAT(InnermostName(s.pc[0]),
              HasSubstr("TextAndAddressesStartAtTheSameFrame_Test::TestBody()"));
  EXPECT_EQ(s.String(), s.text);
}

TEST(StackString, InlinedCallsPrintWithoutOffsetTheirHolderWithIt) {
  const Stack s = OuterStack();
  const std::string text = s.String();
  // Line numbers and offsets depend on the build, so the expected text is made from the same
  // address: its two frames are InlinedStack and OuterStack.
  const std::vector<Frame> frames = Symbolize(s.pc[0]);
  ASSERT_EQ(frames.size(), 2u);
  const std::string want = Format(
      "base/stackdump.InlinedStack(...)\n\tbase/stackdump/stackdump_test.cc:%d\n"
      "base/stackdump.OuterStack()\n\tbase/stackdump/stackdump_test.cc:%d +0x%x\n",
      frames[0].line, frames[1].line, s.pc[0] - frames[1].entry + 1);
  // The offset is that of the resume address, which is one past the stored code address, hence the
  // + 1. It is printed once, on the real function that holds the inlined call.
  EXPECT_THAT(text, StartsWith(want));
  EXPECT_THAT(
      text,
      HasSubstr(
          "\nbase/stackdump.(StackString_InlinedCallsPrintWithoutOffsetTheirHolderWithIt_Test)"
          ".TestBody()\n\tbase/stackdump/stackdump_test.cc:"));
  // The C library's start-up is left out, the outermost frame never shows.
  EXPECT_THAT(text, Not(HasSubstr("__libc_start")));
  EXPECT_THAT(text, Not(HasSubstr("_start")));
}

TEST(StackString, ShortOrUnknownStacks) {
  EXPECT_EQ(Stack{}.String(), "");
  // The address is tagged to pass over InlinedPC, which leaves one frame; that one is the
  // outermost and is not printed. For the same reason only 0x10 shows in the next case.
  EXPECT_EQ(Stack{{OuterPC(1)[0]}}.String(), "");  // only OuterPC's frame
  EXPECT_EQ((Stack{{0x10, 0x20}}.String()), "???\n\tpc=0x10\n");
}

TEST(PruneFrames, Cases) {
  // A frame is two lines, so n of 1 cuts "f1(...)" and its file line. A request for 9 stops at the
  // empty line or, where there is none, at the end of the text.
  const std::string dump = "head\nf1(...)\n\ta.cc:1\nf2(...)\n\tb.cc:2\n\n";
  struct Case {
    int n;
    std::string text, want;
  } cases[] = {
      {0, dump, dump},
      {1, dump, "head\nf2(...)\n\tb.cc:2\n\n"},
      {2, dump, "head\n\n"},
      {9, dump, "head\n\n"},  // the empty line that ends the dump stays
      {9, "head\nf1(...)\n\ta.cc:1\n", "head\n"},
      {1, "head\nf1(...)\n\ta.cc", "head\n"},
      {3, "no line end", "no line end"},
  };
  for (const Case& c : cases) EXPECT_EQ(PruneFrames(c.n, c.text), c.want) << c.n << " " << c.text;
}

TEST(WriteBareDump, ReadsAsTheDumpOfFramesWithoutSymbols) {
  // Addresses that no symbol covers: the symbolized dump shows them in its
  // form for unknown frames, which the bare dump uses for every frame.
  const DeferredDump unknown{4242, {0x10, 0xabcdef}};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Nothing reads the pipe until the whole dump is written, so the dump must fit in the pipe's
  // buffer. The write end is closed before the loop, as read would otherwise wait for more and
  // never give 0.
  WriteBareDump(fds[1], unknown.tid, unknown.pc.data(), unknown.pc.size());
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  EXPECT_EQ(got, unknown.String());
  // Pins the text itself, since the comparison above would still hold if both forms changed alike.
  EXPECT_EQ(got,
            "thread 4242 [running]:\n??\?(...)\n\t?:0 pc=0x10\n??\?(...)\n\t?:0 pc=0xabcdef\n\n");
}

TEST(AllThreadsDump, ListsTheOtherThreads) {
  Signal release;
  // No thread has id 0, so a nonzero value shows that the other thread is running. It then waits
  // on `release`, which keeps it in the process's thread list while the dump is taken.
  std::atomic<long> tid{0};
  std::thread other([&] {
    tid = gettid();
    release.WaitFor(std::chrono::seconds(10));
  });
  while (tid == 0) std::this_thread::yield();
  const std::string dump = AllThreadsDump();
  release.Close();
  other.join();
  EXPECT_THAT(FirstFrame(dump), "base::stackdump::DumpThread(...)");
  EXPECT_THAT(dump, HasSubstr("\nthread " + std::to_string(tid) + " [unknown]:\n\n"));
  // The calling thread already has its full dump at the top, so it must not be listed again as
  // unknown.
  EXPECT_THAT(dump, Not(HasSubstr("\nthread " + std::to_string(gettid()) + " [unknown]")));
}

TEST(FuncForPC, NamesTheInnermostFunctionAndKeepsOneDescriptor) {
  const uintptr_t pc = OuterPC(0)[0];
  const Func* f = FuncForPC(pc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "base/stackdump.InlinedPC");
  EXPECT_EQ(f->file, "base/stackdump/stackdump_test.cc");
  // The name is that of the inlined call, but the entry is that of the real function around it,
  // the last frame Symbolize gives.
  EXPECT_EQ(f->entry, Symbolize(pc).back().entry);
  // Compares pointers, not contents: asking again for an address must give the same descriptor.
  EXPECT_EQ(FuncForPC(pc), f);
  EXPECT_EQ(FuncForPC(0x10), nullptr);
}

}  // namespace
}  // namespace base::stackdump
