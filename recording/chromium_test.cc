// The recorder script in a real browser: every input image must become
// exactly one video frame of the output, counted by ffprobe. Skipped when
// the browser or ffmpeg is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/context.h"
#include "base/testing/shell.h"
#include "browser/launcher.h"
#include "browser/session.h"
#include "browser/testing/real_browser.h"
#include "recording/handover/frame_server.h"
#include "recording/recording.h"

namespace recording {
namespace {

namespace fs = std::filesystem;
using base::testing::Capture;
using base::testing::ReadFile;

bool Executable(const char* path) { return access(path, X_OK) == 0; }

uint32_t BigEndian(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | static_cast<uint8_t>(s[at + 3]);
}

class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Executable("/usr/bin/chromium") || !Executable("/usr/bin/ffmpeg") ||
        !Executable("/usr/bin/ffprobe")) {
      GTEST_SKIP() << "needs /usr/bin/chromium, ffmpeg and ffprobe";
    }
    setenv("VIREON_PATH", "/usr/bin/chromium", 0);
    char tmpl[] = "/tmp/recording_chromium_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base::Error err = browser_.Start();
    ASSERT_TRUE(err.ok()) << err.message();
  }

  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // PNG images of ffmpeg's test pattern, in order; `filter` is applied
  // after it.
  std::vector<std::string> TestImages(const std::string& size, int count,
                                      const std::string& filter = "") {
    return base::testing::TestPatternImages(
        fs::path(dir_) / ("in" + size + std::to_string(filter.size())), size, count, filter);
  }

  struct Output {
    bool complete = false;
    int frames = -1;
    int width = 0, height = 0;
  };

  // Records `images` through the page and counts the frames of the result.
  Output Record(const std::vector<std::string>& images, RecordingOptions options = {}) {
    Output result;
    auto frames = base::MakeChannel<FrameRecord>(10);
    auto rec = Recording::Start(browser_.ctx(), browser_.browser(), frames, options);
    EXPECT_TRUE(rec.ok()) << rec.error().message();
    if (!rec.ok()) return result;
    std::thread feeder([&] {
      for (const std::string& image : images) {
        // The size comes from the header of the first good image; the bad
        // ones in these tests keep a valid header.
        FrameRecord frame{image, 0, 0};
        if (image.size() >= 24) {
          frame.device_width = BigEndian(image, 16);
          frame.device_height = BigEndian(image, 20);
        }
        if (frames->SendOr(std::move(frame), &rec->Ended()) != base::SendStatus::kSent) break;
      }
      frames->Close();
    });
    std::string webm;
    base::Context deadline = base::Context::WithTimeout(std::chrono::seconds(120));
    std::string chunk;
    while (rec->chunks()->ReceiveOr(&chunk, &deadline.Done()) == base::ReceiveStatus::kItem) {
      webm += chunk;
    }
    feeder.join();
    EXPECT_TRUE(rec->WaitFor(std::chrono::seconds(30)));
    result.complete = rec->Complete();
    fs::path out = fs::path(dir_) / "out.webm";
    std::ofstream(out, std::ios::binary) << webm;
    std::string probe = Capture(
        "ffprobe -v error -count_frames -select_streams v:0 "
        "-show_entries stream=nb_read_frames,width,height -of csv=p=0 " +
        out.string());
    std::sscanf(probe.c_str(), "%d,%d,%d", &result.width, &result.height, &result.frames);
    output_ = out;
    return result;
  }

  std::string dir_;
  fs::path output_;  // the last recording
  browser::testing::RealBrowser browser_;
};

TEST_F(ChromiumTest, EveryImageBecomesOneFrame) {
  struct Case {
    std::string size;
    int width, height, count;
  };
  for (const Case& c : {Case{"640x480", 640, 480, 150}, Case{"1280x720", 1280, 720, 90}}) {
    SCOPED_TRACE(c.size);
    Output out = Record(TestImages(c.size, c.count));
    EXPECT_TRUE(out.complete);
    EXPECT_EQ(out.frames, c.count);
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
  }
}

TEST_F(ChromiumTest, UndecodableImagesAreSkipped) {
  std::vector<std::string> images = TestImages("640x480", 30);
  // A valid signature and header, then garbage: the page cannot decode it.
  for (size_t at : {size_t{0}, size_t{11}, size_t{29}}) {
    images[at] = images[at].substr(0, 33) + "not image data at all";
  }
  Output out = Record(images);
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(out.frames, 27);
  EXPECT_EQ(out.width, 640);
}

TEST_F(ChromiumTest, TransparencyIsKept) {
  // The left half half transparent, the right half opaque.
  std::vector<std::string> images = TestImages(
      "640x480", 20, ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,320),128,255)'");
  Output out = Record(images);
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(out.frames, 20);
  // The alpha plane is decoded only by libvpx, not by the native decoder.
  fs::path raw = fs::path(dir_) / "frame.rgba";
  Capture("ffmpeg -v error -c:v libvpx-vp9 -i " + output_.string() +
          " -frames:v 1 -pix_fmt rgba -f rawvideo " + raw.string() + " 2>&1");
  std::string pixels = ReadFile(raw);
  ASSERT_EQ(pixels.size(), 640u * 480 * 4);
  auto alpha = [&](int x, int y) { return static_cast<uint8_t>(pixels[(y * 640 + x) * 4 + 3]); };
  EXPECT_NEAR(alpha(100, 240), 128, 8);
  EXPECT_NEAR(alpha(500, 240), 255, 8);
}

// The program's own browser: the tab opens at the frame server's page,
// whose answer is held back a second here, and fetches every image from it.
TEST_F(ChromiumTest, ServedImagesLargeSmallAndUndecodableInOrder) {
  handover::FrameServerOptions server_options;
  server_options.page_delay = std::chrono::seconds(1);
  auto server = handover::FrameServer::Start(server_options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::vector<std::string> images = TestImages("640x480", 20);
  // About 10 MB of noise, scaled down to the first image's size.
  std::vector<std::string> large = TestImages("2880x1620", 1, ",noise=alls=100:allf=t");
  ASSERT_EQ(large.size(), 1u);
  ASSERT_GT(large[0].size(), 9u << 20);
  images.insert(images.begin() + 5, large[0]);
  images[12] = images[12].substr(0, 33) + "not image data at all";
  RecordingOptions options;
  options.server = *server;
  Output out = Record(images, options);
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(out.frames, 20);
  EXPECT_EQ(out.width, 640);
  EXPECT_EQ(out.height, 480);
  // Every image was acknowledged, and none is held any more.
  EXPECT_EQ((*server)->held(), 0u);
}

// An image whose fetch keeps failing is a lost frame, named, and the
// recording incomplete; one that arrives at a later try is a frame like any
// other. Never a skip: the image was never seen.
TEST_F(ChromiumTest, AnImageThatNeverArrivesIsALostFrame) {
  const std::vector<std::string> images = TestImages("640x480", 12);
  struct Case {
    const char* name;
    handover::FrameFault fault;
    int failures;  // of image 4's requests, before it is served
    std::string line;
  };
  const Case cases[] = {
      {"refused", handover::FrameFault::kNotFound, 1000,
       "webm recorder: frames missing from the recording: 1; the page could not fetch frame 4: "
       "HTTP 404 (5 tries)\n"},
      {"hung up on", handover::FrameFault::kHangUp, 1000,
       "webm recorder: frames missing from the recording: 1; the page could not fetch frame 4: "},
      {"refused twice, then served", handover::FrameFault::kNotFound, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = std::make_shared<std::atomic<int>>(0);
    handover::FrameServerOptions server_options;
    server_options.frame_fault = [&c, failed](uint64_t id) {
      if (id != 4 || failed->load() >= c.failures) return handover::FrameFault::kNone;
      failed->fetch_add(1);
      return c.fault;
    };
    auto server = handover::FrameServer::Start(server_options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    RecordingOptions options;
    options.server = *server;
    ::testing::internal::CaptureStderr();
    Output out = Record(images, options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.line.empty()) {
      EXPECT_TRUE(out.complete);
      EXPECT_EQ(out.frames, 12);
      EXPECT_EQ(failed->load(), 2);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_FALSE(out.complete);
      EXPECT_EQ(out.frames, 11);
      // The browser itself may try a request again on a new connection
      // when a kept one closes without an answer.
      EXPECT_GE(failed->load(), 5);
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    EXPECT_EQ((*server)->held(), 0u);
  }
}

}  // namespace
}  // namespace recording
