#include "pipeline/splitter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recording/png.h"

namespace pipeline {
namespace {

using recording::kPNGSignature;

using namespace std::chrono_literals;

// Gives the input in reads of `step` bytes, then `err` (with the last bytes
// when `error_with_bytes`).
class ScriptedReader final : public Reader {
 public:
  ScriptedReader(std::string data, size_t step, base::Error err = base::Error("EOF"))
      : data_(std::move(data)), step_(step), err_(std::move(err)) {}

  ReadResult Read(std::span<char> buf) override {
    ++reads;
    // The last read may be shorter than a step: 34 bytes in steps of 5 come as six reads of 5 and
    // one of 4. Empty data gives 0 bytes and the error at the first read.
    const size_t n = std::min({step_, buf.size(), data_.size() - at_});
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    if (at_ == data_.size()) return {n, err_};  // the error comes with the last bytes
    return {n, base::Error()};
  }

  // Atomic because the test thread reads it while the splitter task is still counting.
  std::atomic<int> reads{0};

 private:
  std::string data_;
  size_t step_;
  size_t at_ = 0;
  base::Error err_;
};

std::string Png(std::string body) { return std::string(kPNGSignature) + body; }

std::vector<std::string> Split(const std::string& input, size_t step) {
  auto images = SplitPNGFrames(std::make_unique<ScriptedReader>(input, step));
  std::vector<std::string> got;
  while (auto img = images->Receive()) got.push_back(std::move(*img));
  return got;
}

TEST(Splitter, CutsAtEverySignatureWhateverTheReadSizes) {
  const std::string a = Png("first image"), b = Png("second"), c = Png(std::string(200000, 'c'));
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"shorter than a signature", "\x89PN", {}},
      {"no signature", std::string(100000, 'x'), {}},
      {"only the signature", std::string(kPNGSignature), {std::string(kPNGSignature)}},
      {"garbage before and between", "junk" + a + b + c, {a, b, c}},
      {"garbage after the last stays with it", b + a + "trailing", {b, a + "trailing"}},
      {"partial last image", a + b.substr(0, 5 + 8), {a, b.substr(0, 13)}},
      {"data holding the signature is cut there",
       Png("x" + std::string(kPNGSignature) + "y"),
       {Png("x"), Png("y")}},
  };
  for (const auto& c : cases) {
    // Steps below 8 always split the 8-byte signature over reads, and 8 can just hold it. Even
    // kReadSize needs several reads for the 200008 bytes of c.
    for (size_t step : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{1000}, kReadSize}) {
      EXPECT_EQ(Split(c.input, step), c.want) << c.name << ", reads of " << step;
    }
  }
}

TEST(Splitter, SignatureSplitAcrossReads) {
  // 3 bytes of the second signature end one read, 5 begin the next.
  const std::string a = Png("abc"), b = Png("def");
  const std::string input = "zz" + a + b;
  // 2 + 11 + 3 = 16, so the first read stops three bytes into b's signature.
  const size_t step = 2 + a.size() + 3;
  EXPECT_EQ(Split(input, step), (std::vector<std::string>{a, b}));
  // And with no image under way: garbage, then a signature cut 3 + 5.
  EXPECT_EQ(Split("garbage" + b, 7 + 3), std::vector<std::string>{b});
}

TEST(Splitter, ReadErrorAfterTwoAndAHalfImages) {
  const std::string a = Png("one"), b = Png("two"), c = Png("three, cut short");
  // Twelve bytes of c are its signature and four bytes of body, which must still arrive as the
  // last image.
  const std::string input = a + b + c.substr(0, 12);
  auto images = SplitPNGFrames(
      std::make_unique<ScriptedReader>(input, 5, base::Error("read: input/output error")));
  std::vector<std::string> got;
  while (auto img = images->Receive()) got.push_back(*img);
  EXPECT_EQ(got, (std::vector<std::string>{a, b, c.substr(0, 12)}));
}

TEST(Splitter, ReadingPausesWhileTheQueueIsFull) {
  std::string input;
  for (int i = 0; i < 50; ++i) input += Png(std::string(100, 'a' + i % 26));
  auto reader = std::make_unique<ScriptedReader>(input, 108);  // one image per read
  // The reader now belongs to the splitter, so r is used just before the drain, while images still
  // wait to be sent.
  auto* r = reader.get();
  auto images = SplitPNGFrames(std::move(reader));
  std::this_thread::sleep_for(100ms);
  // 5 queued, one waiting to be sent, one read ahead to find its end.
  EXPECT_LE(r->reads.load(), 8);
  EXPECT_EQ(images->size(), kImageQueueCapacity);
  int n = 0;
  while (images->Receive()) ++n;
  EXPECT_EQ(n, 50);
}

// Counts its reads where the test can still see them once the splitter
// task, which owns the reader, has ended.
class CountedReader final : public Reader {
 public:
  CountedReader(std::string data, std::shared_ptr<std::atomic<int>> reads)
      : inner_(std::move(data), 108), reads_(std::move(reads)) {}
  ReadResult Read(std::span<char> buf) override {
    ++*reads_;
    return inner_.Read(buf);
  }

 private:
  ScriptedReader inner_;
  std::shared_ptr<std::atomic<int>> reads_;
};

// Once the stop is ready, the splitter reads no more and sends at most the
// image it was waiting to send: it ends, closing its queue, whether it was
// waiting for room or about to read.
TEST(Splitter, AStopEndsItWhileTheQueueIsFull) {
  std::string input;
  for (int i = 0; i < 50; ++i) input += Png(std::string(100, 'a' + i % 26));  // 108 bytes each
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<base::Signal>();
  auto images = SplitPNGFrames(std::make_unique<CountedReader>(input, reads), nullptr, stop);
  while (images->size() < kImageQueueCapacity) std::this_thread::sleep_for(1ms);
  stop->Close();
  int n = 0;
  while (images->Receive()) ++n;  // ends: the queue is closed
  EXPECT_GE(n, static_cast<int>(kImageQueueCapacity));
  EXPECT_LE(n, static_cast<int>(kImageQueueCapacity) + 1);
  EXPECT_LE(reads->load(), 8);

  // Ready from the start: not a single read.
  auto idle_reads = std::make_shared<std::atomic<int>>(0);
  auto none = SplitPNGFrames(std::make_unique<CountedReader>(input, idle_reads), nullptr, stop);
  EXPECT_FALSE(none->Receive());
  EXPECT_EQ(idle_reads->load(), 0);
}

// A closed input reads as its end, and the pipe behind it has no reader any
// more: its writer gets a broken pipe, not a wait.
TEST(CloseInput, TheProducerGetsABrokenPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_TRUE(CloseInput(p[0]).ok());
  const auto old = signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_EQ(write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  signal(SIGPIPE, old);
  char c;
  EXPECT_EQ(read(p[0], &c, 1), 0);
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace pipeline
