#include "pipeline/frame_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/core/context.h"
#include "recording/png.h"

namespace pipeline {
namespace {

// The first 24 bytes of a 16x16 PNG: all the frame loop reads of it.
std::string Image() {
  return std::string(recording::kPNGSignature) +
         std::string("\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10", 16);
}

// Once the output has failed, nothing more is taken from the input or
// sent, so that the input can be closed and its producer stopped; once the
// recording has ended early, the loop ends without waiting for the input.
TEST(FrameLoop, ADeadOutputOrAnEndedRecordingTakesNoMoreInput) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "the output failed" : "the recording ended early");
    base::Channel<std::string> images(kImageQueueCapacity);
    base::Channel<recording::FrameRecord> records(1);
    base::Signal recording_ended, output_failed;
    if (failed) {
      output_failed.Close();
    } else {
      recording_ended.Close();
    }
    for (size_t i = 0; i < kImageQueueCapacity; ++i) images.Send(Image());
    InputTally input;
    FrameLoopTally tally;
    RunFrameLoop(images, input, records, recording_ended, tally, nullptr, &output_failed);
    EXPECT_EQ(tally.images, 0u);
    EXPECT_EQ(images.size(), kImageQueueCapacity);
    EXPECT_EQ(records.size(), 0u);
  }
}

// A whole PNG of `width` x `height` and colour type `colour` (2: RGB, 6:
// RGBA): the frame loop reads its header and looks for its end chunk.
std::string Png(uint32_t width, uint32_t height, char colour = 2) {
  std::string png(recording::kPNGSignature);
  png += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>(v >> shift));
  }
  png += std::string("\x08", 1) + colour + std::string("\0\0\0", 3) + "crc!";
  png += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return png;
}

TEST(PNGEndTest, FindsTheEndChunkOrNone) {
  const std::string whole = Png(4, 4);
  EXPECT_EQ(PNGEnd(whole), whole.size());
  EXPECT_EQ(PNGEnd(whole + "junk"), whole.size());
  EXPECT_EQ(PNGEnd(whole.substr(0, whole.size() - 1)), std::nullopt);
  EXPECT_EQ(PNGEnd(Image()), std::nullopt);
}

// What the loop tallies of changes the recording makes, for the warnings
// and the summary: bytes outside any image (counted from the first, with
// the first offset), and the first image cut short.
TEST(FrameLoop, TalliesStrayBytesAndTheFirstTruncatedImage) {
  const std::string a = Png(16, 16), b = Png(32, 16, 6);
  const struct {
    const char* name;
    std::vector<std::string> images;
    uint64_t before_first;
    uint64_t stray, stray_at;
    std::optional<uint64_t> truncated_at;
  } cases[] = {
      {"whole images back to back", {a, b, a}, 0, 0, 0, std::nullopt},
      {"bytes before the first and between",
       {a + "xyz", b, a + "zz"},
       5,
       5 + 3 + 2,
       0,
       std::nullopt},
      {"bytes between only",
       {a, b + std::string(296, 'g'), a},
       0,
       296,
       a.size() + b.size(),
       std::nullopt},
      {"a last image cut short", {a, b, a.substr(0, 30)}, 0, 0, 0, a.size() + b.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Channel<std::string> images(c.images.size());
    for (const std::string& image : c.images) images.Send(image);
    images.Close();
    base::Channel<recording::FrameRecord> records(c.images.size());
    base::Signal recording_ended;
    InputTally input;
    input.bytes_before_first = c.before_first;
    FrameLoopTally tally;
    RunFrameLoop(images, input, records, recording_ended, tally);
    EXPECT_EQ(tally.sent_at.size(), c.images.size());
    EXPECT_EQ(tally.stray_bytes, c.stray);
    EXPECT_EQ(tally.stray_at, c.stray_at);
    EXPECT_EQ(tally.truncated_at, c.truncated_at);
  }
}

}  // namespace
}  // namespace pipeline
