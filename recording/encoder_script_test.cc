#include "recording/encoder_script.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "recording/recorder_script.h"

namespace recording {
namespace {

using ::testing::HasSubstr;

TEST(EncoderScriptTest, RendersTheEncodersSettings) {
  EncoderOptions o;
  o.frame_rate = {30000, 1001};
  auto plain = RenderEncoderScript("sendWebMChunk", o);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->find("{{"), std::string::npos);
  EXPECT_THAT(*plain, HasSubstr("const bindingName = 'sendWebMChunk';"));
  EXPECT_THAT(*plain, HasSubstr("const frameRateNum = 30000;"));
  EXPECT_THAT(*plain, HasSubstr("const frameRateDen = 1001;"));
  EXPECT_THAT(*plain, HasSubstr("const codecFamily = 'vp9';"));
  EXPECT_THAT(*plain, HasSubstr("const bitsPerSecond = 0;"));
  // A key frame every 128 frames unless asked otherwise, as libvpx does.
  EXPECT_THAT(*plain, HasSubstr("const keyFrameInterval = 128;"));
  EXPECT_THAT(*plain, HasSubstr("const quantizer = -1;"));
  EXPECT_THAT(*plain, HasSubstr("const canvasWidth = 0, canvasHeight = 0;"));
  // A segment's size, only when both sides are given.
  auto sized = RenderEncoderScript("b", o, 640, 360);
  ASSERT_TRUE(sized.ok());
  EXPECT_THAT(*sized, HasSubstr("const canvasWidth = 640, canvasHeight = 360;"));
  auto half = RenderEncoderScript("b", o, 640, 0);
  ASSERT_TRUE(half.ok());
  EXPECT_THAT(*half, HasSubstr("const canvasWidth = 0, canvasHeight = 0;"));

  o.codec = Codec::kAV1;
  o.bits_per_second = 500000;
  o.key_frame_interval = 15;
  o.quantizer = 30;
  auto set = RenderEncoderScript("b", o);
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_THAT(*set, HasSubstr("const codecFamily = 'av1';"));
  EXPECT_THAT(*set, HasSubstr("const bitsPerSecond = 500000;"));
  EXPECT_THAT(*set, HasSubstr("const keyFrameInterval = 15;"));
  EXPECT_THAT(*set, HasSubstr("const quantizer = 120;"));  // the index, 0 to 255

  for (webm::FrameRate bad : {webm::FrameRate{0, 1}, webm::FrameRate{30, 0},
                              webm::FrameRate{(uint64_t{1} << 53) + 1, 1}}) {
    o.frame_rate = bad;
    EXPECT_FALSE(RenderEncoderScript("b", o).ok()) << bad.num << "/" << bad.den;
  }
}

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

TEST(EncoderScriptTest, TheMediaRecorderTakesTheCodecsMimeType) {
  RecorderScriptParams p;
  p.binding_name = "b";
  auto vp9 = RenderRecorderScript(p);
  ASSERT_TRUE(vp9.ok());
  EXPECT_THAT(*vp9, HasSubstr("mimeType: 'video/webm;codecs=vp9'"));
  p.codec = Codec::kAV1;
  auto av1 = RenderRecorderScript(p);
  ASSERT_TRUE(av1.ok());
  EXPECT_THAT(*av1, HasSubstr("mimeType: 'video/webm;codecs=av1'"));
}

}  // namespace
}  // namespace recording
