// What the recorder script does in a real browser's page, alone: the video
// it records for each of its parameters, and (with the encoder script,
// whose fetch and decode are the same, page_image.js) what each addFrame
// call comes to. Skipped without Chromium or ffmpeg.
#include "recording/recorder_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/base64.h"
#include "base/testing/shell.h"
#include "recording/encoder_script.h"
#include "recording/testing/script_page.h"

namespace recording {
namespace {

namespace json = boost::json;
using base::testing::Capture;
using testing::Acknowledgements;
using ::testing::ElementsAre;
using testing::Having;
using testing::kTestBinding;
using testing::ScriptPage;
using testing::ScriptPageTest;

TEST(RecorderOptionsObjectTest, NamesOnlyWhatIsSetAndCountsFramesBetweenKeyFrames) {
  // An interval of 1 must still be written, as 0: a field is left out when unset, not when its
  // value is zero.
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

// The recording's WebM: its data messages, the last one's included, joined.
std::string Recorded(const std::vector<json::object>& messages) {
  std::string webm;
  for (const json::object& m : messages) {
    const json::value* data = m.if_contains("data");
    if (data == nullptr || data->as_string().empty()) continue;
    auto bytes = base::DecodeBase64(data->as_string());
    EXPECT_TRUE(bytes.ok());
    if (bytes.ok()) webm += *bytes;
  }
  return webm;
}

// What ffprobe reads of a WebM file's video.
struct Probed {
  std::string codec;
  int width = 0, height = 0;
  std::string alpha_mode;  // the track's alpha_mode tag; empty without it
  int frames = 0;
  int keys = 0;
};

Probed Probe(const std::filesystem::path& file) {
  Probed p;
  std::istringstream stream(
      Capture("ffprobe -v error -select_streams v:0 -show_entries "
              "stream=codec_name,width,height:stream_tags=alpha_mode -of default=nw=1 " +
              file.string()));
  for (std::string line; std::getline(stream, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") p.codec = value;
    if (key == "width") p.width = std::atoi(value.c_str());
    if (key == "height") p.height = std::atoi(value.c_str());
    if (key == "TAG:alpha_mode" || key == "TAG:ALPHA_MODE") p.alpha_mode = value;
  }
  std::istringstream packets(
      Capture("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " +
              file.string()));
  for (std::string line; std::getline(packets, line);) {
    if (line.empty()) continue;
    p.frames++;
    if (line.find('K') != std::string::npos) p.keys++;
  }
  return p;
}

using RecorderScriptChromiumTest = ScriptPageTest;

// Each parameter changes the video the page records: its codec, its size,
// whether its stream says it holds alpha, and its key frames.
TEST_F(RecorderScriptChromiumTest, TheVideoEachParameterRecords) {
  constexpr int kFrames = 8;
  const std::vector<std::string> images = Images("320x240", kFrames);
  ASSERT_EQ(images.size(), static_cast<size_t>(kFrames));
  struct Case {
    const char* name;
    RecorderScriptParams params;
    Probed want;  // frames: kFrames; keys: 0 for "some, not all"
  };
  auto params = [](bool alpha, bool mark_opaque, std::string options, Codec codec, int64_t w,
                   int64_t h) {
    RecorderScriptParams p;
    p.binding_name = kTestBinding;
    p.alpha = alpha;
    p.mark_opaque = mark_opaque;
    p.recorder_options = std::move(options);
    p.codec = codec;
    p.canvas_width = w;
    p.canvas_height = h;
    return p;
  };
  const Case cases[] = {
      // The browser's muxer says every VP9 recording holds alpha; an opaque
      // canvas's stream marked opaque says it does not.
      {"opaque, marked", params(false, true, "{}", Codec::kVP9, 0, 0), {"vp9", 320, 240, "", 0, 0}},
      {"opaque, as the browser writes it",
       params(false, false, "{}", Codec::kVP9, 0, 0),
       {"vp9", 320, 240, "1", 0, 0}},
      {"transparent, never marked",
       params(true, true, "{}", Codec::kVP9, 0, 0),
       {"vp9", 320, 240, "1", 0, 0}},
      {"AV1", params(false, true, "{}", Codec::kAV1, 0, 0), {"av1", 320, 240, "", 0, 0}},
      {"a canvas of the caller's size",
       params(false, true, "{}", Codec::kVP9, 160, 90),
       {"vp9", 160, 90, "", 0, 0}},
      // The recorder's own options reach it: a count of 0 frames between key
      // frames makes every frame one.
      {"every frame a key frame",
       params(false, true, RecorderOptionsObject({std::nullopt, 1}), Codec::kVP9, 0, 0),
       {"vp9", 320, 240, "", 0, kFrames}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPage page = OpenPage();
    auto script = RenderRecorderScript(c.params);
    ASSERT_TRUE(script.ok()) << script.error().message();
    ASSERT_TRUE(page.Run(*script).ok());
    for (const std::string& image : images) {
      ASSERT_TRUE(page.Call(kAddFrameDeclaration, {Serve(image)}).ok());
    }
    ASSERT_TRUE(page.Call(kStopDeclaration).ok());
    const std::vector<json::object> messages = page.UntilDone();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(Acknowledgements(messages), kFrames);
    const json::object& last = messages.back();
    EXPECT_EQ(last.at("lost").as_int64(), 0) << json::serialize(last);

    const std::filesystem::path file = File("out" + std::to_string(++n) + ".webm");
    std::ofstream(file, std::ios::binary) << Recorded(messages);
    const Probed got = Probe(file);
    EXPECT_EQ(got.codec, c.want.codec);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.alpha_mode, c.want.alpha_mode);
    EXPECT_EQ(got.frames, kFrames);
    if (c.want.keys > 0) {
      EXPECT_EQ(got.keys, c.want.keys);
    } else {
      EXPECT_LT(got.keys, kFrames);
    }
  }
}

// What each addFrame call comes to, on both page scripts: an image that
// arrives is a frame; one whose fetch fails is tried again, 5 times in all,
// and then lost, with the status of the last try and its index; one that
// arrives and cannot be decoded is skipped. Every call is acknowledged
// once, and no call is both lost and skipped.
TEST_F(RecorderScriptChromiumTest, EveryImageFetchedOrLostOrSkippedAndAcknowledged) {
  const std::vector<std::string> images = Images("320x240", 6);
  ASSERT_EQ(images.size(), 6u);
  for (bool encoder : {false, true}) {
    SCOPED_TRACE(encoder ? "encoder script" : "recorder script");
    ScriptPage page = OpenPage();
    RecorderScriptParams recorder;
    recorder.binding_name = kTestBinding;
    recorder.alpha = false;
    EncoderOptions options;
    options.frame_rate = {30, 1};
    auto script =
        encoder ? RenderEncoderScript(kTestBinding, options) : RenderRecorderScript(recorder);
    ASSERT_TRUE(script.ok()) << script.error().message();
    ASSERT_TRUE(page.Run(*script).ok());

    ASSERT_TRUE(page.Call(kAddFrameDeclaration, {Serve(images[0])}).ok());
    ASSERT_TRUE(page.Call(kAddFrameDeclaration, {Serve(images[1])}).ok());
    // Never served: 404 on every try.
    ASSERT_TRUE(page.Call(kAddFrameDeclaration, {Serve(images[2], 1000)}).ok());
    const uint64_t never = last_id();
    // Refused twice, served on the third try.
    ASSERT_TRUE(page.Call(kAddFrameDeclaration, {Serve(images[3], 2)}).ok());
    const uint64_t late = last_id();
    // A valid header, then no image.
    ASSERT_TRUE(
        page.Call(kAddFrameDeclaration, {Serve(images[4].substr(0, 33) + "not image data")}).ok());
    ASSERT_TRUE(page.Call(kAddFrameDeclaration, {Serve(images[5])}).ok());
    ASSERT_TRUE(page.Call(kStopDeclaration).ok());

    const std::vector<json::object> messages = page.UntilDone();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(Acknowledgements(messages), 6);
    const json::object& last = messages.back();
    SCOPED_TRACE(json::serialize(last));
    EXPECT_TRUE(last.at("done").as_bool());
    EXPECT_FALSE(last.contains("error"));
    EXPECT_EQ(last.at("lost").as_int64(), 1);
    EXPECT_EQ(last.at("lostAt"), json::array{2});
    EXPECT_EQ(std::string(last.at("lostWhy").as_string()), "HTTP 404 (5 tries)");
    EXPECT_EQ(last.at("skipped").as_int64(), 1);
    EXPECT_EQ(last.at("skippedAt"), json::array{4});
    EXPECT_EQ(Requests(never), 5);
    EXPECT_EQ(Requests(late), 3);

    // The four images that arrived whole are the video's four frames.
    int frames = static_cast<int>(Having(messages, "chunk").size());
    if (!encoder) {
      const std::filesystem::path file = File("fetched.webm");
      std::ofstream(file, std::ios::binary) << Recorded(messages);
      frames = Probe(file).frames;
    }
    EXPECT_EQ(frames, 4);
  }
}

}  // namespace
}  // namespace recording
