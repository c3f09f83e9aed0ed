#include "pipeline/summary.h"

#include <gtest/gtest.h>

#include <string>

namespace pipeline {
namespace {

using recording::EncodedSize;
using recording::webm::FrameRate;

TEST(BitRateWarningTest, SaysWhereTheVideosOwnRateCameOutAQuarterAboveTheOneAsked) {
  const EncodedSize hd{1280, 720};
  const FrameRate fps30{30, 1};
  const struct {
    const char* name;
    VideoRate rate;
    const char* want;  // empty: no warning
  } cases[] = {
      // 300 frames at 30/s are 10 s: 1 MB is 0.8 Mbit/s.
      {"floor above the ask",
       {300000, fps30, hd, 1000000, 300},
       "the video's bit rate is 0.80 Mbit/s over its own time, 2.7 times the 0.30 Mbit/s asked: "
       "at 1280x720 the encoder codes these images no smaller"},
      {"a quarter above is still met", {640000, fps30, hd, 1000000, 300}, ""},
      {"just past a quarter",
       {630000, fps30, hd, 1000000, 300},
       "the video's bit rate is 0.80 Mbit/s over its own time, 1.3 times the 0.63 Mbit/s asked: "
       "at 1280x720 the encoder codes these images no smaller"},
      {"below the ask", {4000000, fps30, hd, 1000000, 300}, ""},
      // The video's own clock, not 30 frames/s: 300 frames of 30000/1001
      // are 10.01 s, which keeps 1,000,000 bytes at 0.7992 Mbit/s, within a
      // quarter of 640k.
      {"the exact frame rate", {639500, FrameRate{30000, 1001}, hd, 1000000, 300}, ""},
      // The media recorder meets the rate over its capture clock.
      {"media recorder", {300000, fps30, std::nullopt, 1000000, 300}, ""},
      {"no rate asked", {std::nullopt, fps30, hd, 1000000, 300}, ""},
      {"no frame rate", {300000, std::nullopt, hd, 1000000, 300}, ""},
      {"no frames", {300000, fps30, hd, 1000, 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BitRateWarning(c.rate), c.want) << c.name;
}

}  // namespace
}  // namespace pipeline
