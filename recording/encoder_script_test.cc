// What the encoder script does in a real browser's page, alone: the
// encoder's config and each frame's time stamp and key-frame flag for its
// parameters, and the segments of a tab that keeps its encoder. Skipped
// without Chromium or ffmpeg.
#include "recording/encoder_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "recording/recorder_script.h"
#include "recording/testing/script_page.h"

namespace recording {
namespace {

namespace json = boost::json;
using testing::Acknowledgements;
using testing::Having;
using testing::kTestBinding;
using testing::ScriptPage;
using testing::ScriptPageTest;

// The codecs' 0-63 scale spans the page encoder's whole 0-255 index range,
// finest to coarsest, and every step codes differently.
TEST(EncoderScriptTest, QuantizersSpanTheWholeIndexRange) {
  EXPECT_EQ(QuantizerIndex(0), 0);
  EXPECT_EQ(QuantizerIndex(kMaxQuantizer), kMaxQuantizerIndex);
  for (int64_t q = 1; q <= kMaxQuantizer; ++q) {
    EXPECT_LT(QuantizerIndex(q - 1), QuantizerIndex(q)) << q;
  }
  // libvpx's own table at its bend, where it stops being 4 per step.
  EXPECT_EQ(QuantizerIndex(61), 244);
  EXPECT_EQ(QuantizerIndex(62), 249);
}

// Frame rates the page's numbers cannot hold exactly, or that have no
// frame duration, are refused before any page sees them.
TEST(EncoderScriptTest, RefusesFrameRatesThePageCannotKeepExact) {
  EncoderOptions o;
  for (webm::FrameRate bad : {webm::FrameRate{0, 1}, webm::FrameRate{30, 0},
                              webm::FrameRate{(uint64_t{1} << 53) + 1, 1}}) {
    o.frame_rate = bad;
    EXPECT_FALSE(RenderEncoderScript("b", o).ok()) << bad.num << "/" << bad.den;
  }
  o.frame_rate = {uint64_t{1} << 53, 1};
  EXPECT_TRUE(RenderEncoderScript("b", o).ok());
}

// Frame i's time stamp at R frames/s, in microseconds, as the page rounds it.
int64_t Stamp(int64_t i, const webm::FrameRate& r) {
  return std::llround(static_cast<double>(i) * 1e6 * static_cast<double>(r.den) /
                      static_cast<double>(r.num));
}

using EncoderScriptChromiumTest = ScriptPageTest;

// The encoder's config names the codec, the size and the frame rate; frame
// i is stamped i/R and lasts until frame i+1; key frames are exactly where
// the interval puts them.
TEST_F(EncoderScriptChromiumTest, ConfigTimeStampsAndKeyFrames) {
  constexpr int kFrames = 22;
  const std::vector<std::string> images = Images("320x240", kFrames);
  ASSERT_EQ(images.size(), static_cast<size_t>(kFrames));
  struct Case {
    const char* name;
    webm::FrameRate rate;
    Codec codec;
    int64_t interval;
    int64_t canvas_width, canvas_height;
    const char* want_codec;  // the config's codec string begins so
    int64_t want_width, want_height;
    std::vector<int> want_keys;
  };
  const Case cases[] = {
      {"NTSC's rate, VP9", {30000, 1001}, Codec::kVP9, 10, 0, 0, "vp09.", 320, 240, {0, 10, 20}},
      {"AV1 at the caller's size",
       {25, 1},
       Codec::kAV1,
       7,
       160,
       90,
       "av01.",
       160,
       90,
       {0, 7, 14, 21}},
      // A size needs both sides; the first image's otherwise.
      {"half a size", {24, 1}, Codec::kVP9, 30, 160, 0, "vp09.", 320, 240, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderOptions options;
    options.frame_rate = c.rate;
    options.codec = c.codec;
    options.key_frame_interval = c.interval;
    auto script = RenderEncoderScript(kTestBinding, options, c.canvas_width, c.canvas_height);
    ASSERT_TRUE(script.ok()) << script.error().message();
    ScriptPage page = OpenPage();
    ASSERT_TRUE(page.Run(*script).ok());
    for (const std::string& image : images) {
      ASSERT_TRUE(page.Call(kAddFrameDeclaration, {Serve(image)}).ok());
    }
    ASSERT_TRUE(page.Call(kStopDeclaration).ok());
    const std::vector<json::object> messages = page.UntilDone();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(Acknowledgements(messages), kFrames);
    EXPECT_EQ(messages.back().at("lost").as_int64(), 0);

    const std::vector<json::object> configs = Having(messages, "config");
    ASSERT_EQ(configs.size(), 1u);
    const json::object& config = configs[0].at("config").as_object();
    EXPECT_TRUE(config.at("codec").as_string().starts_with(c.want_codec)) << config;
    EXPECT_EQ(config.at("width").as_int64(), c.want_width);
    EXPECT_EQ(config.at("height").as_int64(), c.want_height);
    EXPECT_EQ(config.at("frameRateNum").as_int64(), static_cast<int64_t>(c.rate.num));
    EXPECT_EQ(config.at("frameRateDen").as_int64(), static_cast<int64_t>(c.rate.den));

    const std::vector<json::object> chunks = Having(messages, "chunk");
    ASSERT_EQ(chunks.size(), static_cast<size_t>(kFrames));
    std::vector<int> keys;
    for (int i = 0; i < kFrames; i++) {
      EXPECT_EQ(chunks[i].at("timestamp").to_number<int64_t>(), Stamp(i, c.rate)) << i;
      EXPECT_EQ(chunks[i].at("duration").to_number<int64_t>(),
                Stamp(i + 1, c.rate) - Stamp(i, c.rate))
          << i;
      if (chunks[i].at("key").as_bool()) keys.push_back(i);
    }
    EXPECT_EQ(keys, c.want_keys);
  }
}

// One encoder, segment after segment: each segment's frames are stamped
// from its first frame's place in the video on, its first frame is a key
// frame, and its end follows its last frame's chunk. A skipped image is
// named by its index in the video.
TEST_F(EncoderScriptChromiumTest, SegmentsOnOneEncoder) {
  const std::vector<std::string> images = Images("320x240", 5);
  ASSERT_EQ(images.size(), 5u);
  EncoderOptions options;
  options.frame_rate = {30, 1};
  auto script = RenderEncoderScript(kTestBinding, options, 320, 240);
  ASSERT_TRUE(script.ok()) << script.error().message();
  ScriptPage page = OpenPage();
  ASSERT_TRUE(page.Run(*script).ok());
  // Images 100 to 103 of the video, 102 undecodable, then 200 and 201. A
  // skipped image takes no place on the video's clock: the frames after it
  // move up.
  ASSERT_TRUE(page.Call(kAddSegmentFrameDeclaration, {Serve(images[0]), "100"}).ok());
  ASSERT_TRUE(page.Call(kAddFrameDeclaration, {Serve(images[1])}).ok());
  ASSERT_TRUE(page.Call(kAddFrameDeclaration, {Serve(images[2].substr(0, 33) + "no image")}).ok());
  ASSERT_TRUE(page.Call(kAddFrameDeclaration, {Serve(images[2])}).ok());
  ASSERT_TRUE(page.Call(kEndSegmentDeclaration, {"100"}).ok());
  ASSERT_TRUE(page.Call(kAddSegmentFrameDeclaration, {Serve(images[3]), "200"}).ok());
  ASSERT_TRUE(page.Call(kAddFrameDeclaration, {Serve(images[4])}).ok());
  ASSERT_TRUE(page.Call(kEndSegmentDeclaration, {"200"}).ok());
  ASSERT_TRUE(page.Call(kStopDeclaration).ok());
  const std::vector<json::object> messages = page.UntilDone();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(Acknowledgements(messages), 6);

  // The chunks and segment ends in order: "<frame>K" for a key frame.
  const webm::FrameRate r{30, 1};
  std::vector<std::string> order;
  for (const json::object& m : messages) {
    if (m.contains("segmentEnd")) order.push_back("end");
    if (!m.contains("chunk")) continue;
    const int64_t ts = m.at("timestamp").to_number<int64_t>();
    int64_t frame = -1;
    for (int64_t i : {100, 101, 102, 103, 200, 201}) {
      if (Stamp(i, r) == ts) frame = i;
    }
    order.push_back(std::to_string(frame) + (m.at("key").as_bool() ? "K" : ""));
  }
  EXPECT_THAT(order, ::testing::ElementsAre("100K", "101", "102", "end", "200K", "201", "end"));
  const json::object& last = messages.back();
  EXPECT_EQ(last.at("skipped").as_int64(), 1) << last;
  EXPECT_EQ(last.at("skippedAt"), json::array{102}) << last;
}

}  // namespace
}  // namespace recording
