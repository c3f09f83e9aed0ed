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
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/context.h"
#include "base/core/format.h"
#include "browser/launcher.h"
#include "browser/session.h"
#include "pipeline/parallel.h"
#include "recording/png.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

bool Executable(const char* path) { return access(path, X_OK) == 0; }

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

class ParallelChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Executable("/usr/bin/chromium") || !Executable("/usr/bin/ffmpeg") ||
        !Executable("/usr/bin/ffprobe")) {
      GTEST_SKIP() << "needs /usr/bin/chromium, ffmpeg and ffprobe";
    }
    setenv("VIREON_PATH", "/usr/bin/chromium", 0);
    char tmpl[] = "/tmp/parallel_chromium_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto launched = browser::LaunchPrivateBrowser();
    ASSERT_TRUE(launched.ok()) << launched.error().message();
    launched_ = std::move(*launched);
    auto session = browser::OpenSession(ctx_, launched_.ws_url);
    ASSERT_TRUE(session.ok()) << session.error().message();
    browser_ = *session;
  }
  void TearDown() override {
    if (browser_) (void)browser_->Close();
    ctx_.Cancel();
    if (launched_.process) (void)launched_.process->Cleanup();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<std::string> Images(int count, int width, int height) {
    const fs::path sub = fs::path(dir_) / "in";
    fs::create_directories(sub);
    Shell(base::Format(
        "ffmpeg -v error -f lavfi -i color=s=%dx%d:r=30 -vf \"format=rgb24,geq=%s\" -frames:v %d "
        "%s 2>&1",
        width, height, kColourFilter, count, (sub / "%04d.png").string()));
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(sub)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> images;
    for (const auto& f : files) images.push_back(ReadFile(f));
    return images;
  }

  // Records `images` in parallel into a file; gives whether the run was
  // complete and the file's path.
  bool Record(const std::vector<std::string>& images, ParallelOptions options, fs::path* out) {
    *out = fs::path(dir_) / "out.webm";
    const int fd = open(out->c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    auto sink = RemuxerSink::Create(fd, recording::webm::Output::kSeekable, {30, 1});
    EXPECT_TRUE(sink.ok());
    if (!sink.ok()) return false;
    auto frames = base::MakeChannel<recording::FrameRecord>(10);
    ParallelRecording run =
        ParallelRecording::Start(ctx_, browser_, launched_.ws_url, frames, options, *sink);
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

  base::Context ctx_ = base::Context::WithCancel();
  std::string dir_;
  browser::LaunchedBrowser launched_;
  std::shared_ptr<browser::Session> browser_;
};

TEST_F(ParallelChromiumTest, EveryImageComesOutOnceInOrderAtTheFrameRate) {
  constexpr int kCount = 45, kWidth = 192, kHeight = 108, kSegment = 10;
  const std::vector<std::string> images = Images(kCount, kWidth, kHeight);
  ASSERT_EQ(images.size(), size_t{kCount});
  fs::path out;
  ASSERT_TRUE(Record(images, {.jobs = 3, .segment_frames = kSegment}, &out));

  // Each decoded frame's mean colour is its own image's, and no other's.
  const std::string raw =
      Shell("ffmpeg -v error -i " + out.string() + " -f rawvideo -pix_fmt rgb24 -");
  const size_t frame_bytes = size_t{kWidth} * kHeight * 3;
  ASSERT_EQ(raw.size(), frame_bytes * kCount);
  for (int i = 0; i < kCount; i++) {
    Rgb mean;
    for (size_t p = 0; p < frame_bytes; p += 3) {
      mean.r += static_cast<uint8_t>(raw[i * frame_bytes + p]);
      mean.g += static_cast<uint8_t>(raw[i * frame_bytes + p + 1]);
      mean.b += static_cast<uint8_t>(raw[i * frame_bytes + p + 2]);
    }
    const double pixels = static_cast<double>(frame_bytes / 3);
    mean = {mean.r / pixels, mean.g / pixels, mean.b / pixels};
    int nearest = 0;
    for (int j = 1; j < kCount; j++) {
      if (Distance(mean, Colour(j)) < Distance(mean, Colour(nearest))) nearest = j;
    }
    EXPECT_EQ(nearest, i) << "frame " << i;
    EXPECT_LT(Distance(mean, Colour(i)), 12) << "frame " << i;
  }

  // Time stamps i/30 in milliseconds, a key frame at every segment's start,
  // and the duration of 45 frames.
  std::istringstream packets(
      Shell("ffprobe -v error -select_streams v:0 -show_entries "
            "packet=pts,flags -of csv=p=0 " +
            out.string()));
  int i = 0;
  for (std::string line; std::getline(packets, line); i++) {
    const long pts = std::atol(line.c_str());
    EXPECT_EQ(pts, std::lround(i * 1000.0 / 30)) << "frame " << i;
    if (i % kSegment == 0) {
      EXPECT_EQ(line.substr(line.find(',') + 1, 1), "K") << "frame " << i;
    }
  }
  EXPECT_EQ(i, kCount);
  EXPECT_EQ(Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + out.string()),
            "1.500000\n");
}

}  // namespace
}  // namespace pipeline
