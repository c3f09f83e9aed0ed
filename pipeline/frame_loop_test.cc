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

// Once the output has failed and the recording has ended, nothing more is
// sent or counted, but the input is still taken to its end, so that its
// producer is never left blocked or cut off.
TEST(FrameLoop, AfterAFailedOutputTheRestOfTheInputIsReadAndDropped) {
  constexpr int kImages = 200;  // far more than the image queue holds
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "the output failed" : "the recording ended early");
    base::Channel<std::string> images(kImageQueueCapacity);
    base::Channel<recording::FrameRecord> records(1);
    base::Signal recording_ended, output_failed;
    recording_ended.Close();
    if (failed) output_failed.Close();
    int sent = 0;
    // A producer left blocked gives up after a while, rather than hang the test.
    const base::Context patience = base::Context::WithTimeout(std::chrono::seconds(10));
    std::thread producer([&] {
      for (; sent < kImages; ++sent) {
        if (images.SendOr(Image(), failed ? &patience.Done() : &recording_ended) !=
            base::SendStatus::kSent) {
          break;
        }
      }
      images.Close();
    });
    InputTally input;
    FrameLoopTally tally;
    RunFrameLoop(images, input, records, recording_ended, tally, nullptr, &output_failed);
    if (!failed) {
      // The run ends without waiting for the input.
      EXPECT_EQ(tally.images, 0u);
      producer.join();
      continue;
    }
    producer.join();
    EXPECT_EQ(sent, kImages);
    EXPECT_FALSE(images.Receive());  // every image taken
    EXPECT_EQ(tally.images, 0u);
    EXPECT_TRUE(tally.sent_at.empty());
  }
}

}  // namespace
}  // namespace pipeline
