// The parallel recording in a real browser, joined by the re-muxer: every
// input image must come out once, in order, as the frame whose colour is its
// own, with the time stamps of the frame rate and a key frame where each
// segment starts. Skipped when the browser or ffmpeg is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/format.h"
#include "base/testing/child_process.h"
#include "browser/launcher.h"
#include "browser/session.h"
#include "browser/testing/real_browser.h"
#include "pipeline/parallel.h"
#include "recording/handover/frame_server.h"
#include "recording/png.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

// A program's standard output; the test fails when it does not end well.
std::string Output(std::vector<std::string> argv) {
  base::child_process::ChildRequest request;
  request.argv = std::move(argv);
  const base::child_process::ChildResult r = base::child_process::RunChild(request);
  EXPECT_TRUE(r.exited && r.status == 0) << request.argv[0] << ": " << r.err;
  return r.out;
}

struct Rgb {
  double r = 0, g = 0, b = 0;
};
double Distance(const Rgb& a, const Rgb& b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// Image i is one flat colour, at least 59 away from every other in some
// channel (ffmpeg's geq, with the same expressions as Colour).
constexpr const char* kColourFilter =
    "r='mod(N*251+20,256)':g='mod(N*151+90,256)':b='mod(N*83+200,256)'";
Rgb Colour(int i) {
  return {static_cast<double>((i * 251 + 20) % 256), static_cast<double>((i * 151 + 90) % 256),
          static_cast<double>((i * 83 + 200) % 256)};
}

// `jobs` tabs, segments of `frames`.
ParallelOptions Jobs(int64_t jobs, int64_t frames) {
  ParallelOptions options;
  options.jobs = jobs;
  options.segment_frames = frames;
  return options;
}

class ParallelChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    }
    setenv("VIREON_PATH", "/usr/bin/chromium", 0);
    base::Error err = browser_.Start();
    ASSERT_TRUE(err.ok()) << err.message();
  }
  void TearDown() override { fs::remove(out_); }

  // The images, cut at each PNG signature.
  static std::vector<std::string> Images(int count, int width, int height) {
    const std::string all = Output({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                    base::Format("color=s=%dx%d:r=30", width, height), "-vf",
                                    base::Format("format=rgb24,geq=%s", kColourFilter), "-frames:v",
                                    std::to_string(count), "-f", "image2pipe", "-c:v", "png", "-"});
    std::vector<std::string> images;
    for (size_t at = all.find(recording::kPNGSignature); at != std::string::npos;) {
      const size_t next = all.find(recording::kPNGSignature, at + 1);
      images.push_back(all.substr(at, next - at));
      at = next;
    }
    return images;
  }

  // Records `images` in parallel into the file out_; gives whether the run
  // was complete.
  bool Record(const std::vector<std::string>& images, ParallelOptions options) {
    const int fd = open(out_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    auto sink = RemuxerSink::Create(fd, recording::webm::Output::kSeekable, {30, 1});
    EXPECT_TRUE(sink.ok());
    if (!sink.ok()) return false;
    auto frames = base::MakeChannel<recording::FrameRecord>(10);
    ParallelRecording run =
        ParallelRecording::Start(browser_.ctx(), browser_.browser(), frames, options, *sink);
    for (const std::string& image : images) {
      auto dims = recording::GetPNGDimensions(image);
      recording::FrameRecord frame{image, static_cast<double>(dims->width),
                                   static_cast<double>(dims->height)};
      if (frames->SendOr(std::move(frame), &run.Ended()) != base::SendStatus::kSent) break;
    }
    frames->Close();
    EXPECT_TRUE(run.WaitFor(std::chrono::seconds(120)));
    const bool finished = (*sink)->Finish().ok();
    close(fd);
    const ParallelStats stats = run.stats();
    std::printf("segments %ld, at most %ld waiting, %ld bytes held\n",
                static_cast<long>(stats.segments), static_cast<long>(stats.peak_waiting),
                static_cast<long>(stats.peak_held_bytes));
    return run.Complete() && finished;
  }

  const fs::path out_ =
      fs::temp_directory_path() / base::Format("parallel_chromium_test_%d.webm", getpid());
  browser::testing::RealBrowser browser_;
};

// Both roads: the media recorder (data URLs: a fresh tab for each segment)
// and the page's video encoder (the frame server's page: each tab keeps its
// encoder, and a segment begins with a key frame of it, and only there).
TEST_F(ParallelChromiumTest, EveryImageComesOutOnceInOrderAtTheFrameRate) {
  constexpr int kCount = 45, kWidth = 192, kHeight = 108, kSegment = 10;
  const std::vector<std::string> images = Images(kCount, kWidth, kHeight);
  ASSERT_EQ(images.size(), size_t{kCount});
  // The images themselves, decoded as the video is.
  const std::string source =
      Output({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
              base::Format("color=s=%dx%d:r=30", kWidth, kHeight), "-vf",
              base::Format("format=rgb24,geq=%s", kColourFilter), "-frames:v",
              std::to_string(kCount), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  auto server = recording::handover::FrameServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  struct Road {
    const char* name;
    int64_t jobs;
    bool encoder;
  };
  for (const Road road : {Road{"media recorder", 3, false}, Road{"video encoder", 4, true}}) {
    SCOPED_TRACE(road.name);
    ParallelOptions options = Jobs(road.jobs, kSegment);
    if (road.encoder) {
      options.recording.server = *server;
      options.recording.encoder.emplace();
      options.recording.encoder->frame_rate = {30, 1};
    }
    ASSERT_TRUE(Record(images, options));
    const std::string out = out_.string();

    // Each decoded frame's mean colour is its own image's, and no other's.
    const std::string raw = Output(
        {"/usr/bin/ffmpeg", "-v", "error", "-i", out, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    const size_t frame_bytes = size_t{kWidth} * kHeight * 3;
    ASSERT_EQ(raw.size(), frame_bytes * kCount);
    for (int i = 0; i < kCount; i++) {
      Rgb mean;
      for (size_t p = 0; p < frame_bytes; p += 3) {
        mean.r += static_cast<uint8_t>(raw[i * frame_bytes + p]);
        mean.g += static_cast<uint8_t>(raw[i * frame_bytes + p + 1]);
        mean.b += static_cast<uint8_t>(raw[i * frame_bytes + p + 2]);
      }
      const double pixels = static_cast<double>(frame_bytes) / 3;
      mean = {mean.r / pixels, mean.g / pixels, mean.b / pixels};
      int nearest = 0;
      for (int j = 1; j < kCount; j++) {
        if (Distance(mean, Colour(j)) < Distance(mean, Colour(nearest))) nearest = j;
      }
      EXPECT_EQ(nearest, i) << "frame " << i;
      EXPECT_LT(Distance(mean, Colour(i)), 12) << "frame " << i;
    }

    // Every frame against its own image, PSNR frame by frame: a frame out
    // of place, or a segment that began from the wrong picture, falls far.
    for (int i = 0; i < kCount; i++) {
      double squares = 0;
      for (size_t p = 0; p < frame_bytes; p++) {
        const double d = static_cast<uint8_t>(raw[i * frame_bytes + p]) -
                         static_cast<uint8_t>(source[i * frame_bytes + p]);
        squares += d * d;
      }
      const double mse = squares / static_cast<double>(frame_bytes);
      const double db = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
      EXPECT_GT(db, 30) << "frame " << i;
    }

    // Time stamps i/30 in milliseconds, a key frame at every segment's
    // start (on the video encoder, there only), and the duration of 45
    // frames.
    std::istringstream packets(
        Output({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "packet=pts,flags", "-of", "csv=p=0", out}));
    int i = 0;
    for (std::string line; std::getline(packets, line); i++) {
      const long pts = std::atol(line.c_str());
      EXPECT_EQ(pts, std::lround(i * 1000.0 / 30)) << "frame " << i;
      const bool key = line.substr(line.find(',') + 1, 1) == "K";
      if (i % kSegment == 0) {
        EXPECT_TRUE(key) << "frame " << i;
      } else if (road.encoder) {
        EXPECT_FALSE(key) << "frame " << i;
      }
    }
    EXPECT_EQ(i, kCount);
    EXPECT_EQ(Output({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                      "csv=p=0", out}),
              "1.500000\n");
  }
  (*server)->Stop();
}

}  // namespace
}  // namespace pipeline
