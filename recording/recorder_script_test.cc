#include "recording/recorder_script.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace recording {
namespace {

TEST(RecorderScriptTest, RendersTransparencyIntervalAndBinding) {
  RecorderScriptParams p;
  p.binding_name = "sendWebMChunk";
  p.alpha = false;
  auto script = RenderRecorderScript(p);
  ASSERT_TRUE(script.ok()) << script.error().message();
  EXPECT_EQ(script->find("{{"), std::string::npos);
  EXPECT_NE(script->find("const bindingName = 'sendWebMChunk';"), std::string::npos);
  EXPECT_NE(script->find("const chunkInterval = 1000;"), std::string::npos);
  EXPECT_NE(script->find("const alpha = false;"), std::string::npos);
  EXPECT_NE(script->find("window[bindingName]"), std::string::npos);
  EXPECT_NE(script->find("recorder.start(chunkInterval)"), std::string::npos);
  EXPECT_NE(script->find("const markOpaque = false;"), std::string::npos);
  // The stream is marked opaque only when asked to and the canvas is.
  for (bool alpha : {false, true}) {
    p.alpha = alpha;
    p.mark_opaque = true;
    auto marked = RenderRecorderScript(p);
    ASSERT_TRUE(marked.ok());
    EXPECT_NE(marked->find(alpha ? "const markOpaque = false;" : "const markOpaque = true;"),
              std::string::npos)
        << alpha;
  }
}

TEST(RecorderOptionsObjectTest, NamesOnlyWhatIsSetAndCountsFramesBetweenKeyFrames) {
  const struct {
    RecorderOptions options;
    const char* want;
  } cases[] = {
      {{}, "{}"},
      {{800000, std::nullopt}, R"({"videoBitsPerSecond":800000})"},
      {{std::nullopt, 1}, R"({"videoKeyFrameIntervalCount":0})"},
      {{2500000, 30}, R"({"videoBitsPerSecond":2500000,"videoKeyFrameIntervalCount":29})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RecorderOptionsObject(c.options), c.want);
}

TEST(RecorderOptionsObjectTest, ReachesTheRecorderInTheScript) {
  RecorderScriptParams params;
  params.binding_name = "b";
  auto plain = RenderRecorderScript(params);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_THAT(*plain, ::testing::HasSubstr("new MediaRecorder(stream, {...{}, mimeType"));
  params.recorder_options = RecorderOptionsObject({800000, 10});
  auto set = RenderRecorderScript(params);
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_THAT(*set,
              ::testing::HasSubstr(R"(new MediaRecorder(stream, {...{"videoBitsPerSecond":800000,)"
                                   R"("videoKeyFrameIntervalCount":9}, mimeType)"));
}

}  // namespace
}  // namespace recording
