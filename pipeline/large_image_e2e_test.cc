// End-to-end: the largest images the program takes, alone or nearly, with
// --frame-rate on the program's own browser. The page's whole work on them
// falls inside the waits at the end of the run, which must not cost the
// frame. The built binary runs against real Chromium; ffprobe counts frames.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/format.h"
#include "base/testing/shell.h"

namespace {

namespace fs = std::filesystem;
using base::testing::BrowserPath;
using base::testing::BuildDir;
using base::testing::Capture;
using base::testing::ReadFile;

// An RGBA PNG written without ffmpeg: 8 or 16 bits a channel, all zeros
// stored uncompressed, or random bytes (random transparency too) deflated
// at the fastest level.
const char kPNGWriter[] = R"(
import os, struct, sys, zlib
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
w, h, depth, noise = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == 'noise'
row = 1 + w * 4 * depth // 8
if noise:
    raw = bytearray(os.urandom(row * h))
    raw[0::row] = bytes(h)
    data = zlib.compress(bytes(raw), 1)
else:
    data = zlib.compress(bytes(row * h), 0)
sys.stdout.buffer.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, 6, 0, 0, 0))
                        + chunk(b'IDAT', data) + chunk(b'IEND', b''))
)";

struct Outcome {
  int status = -1;
  std::string err;
  int width = 0, frames = 0;
};

class LargeImageEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(BrowserPath().c_str(), X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0 ||
        access("/usr/bin/python3", X_OK) != 0) {
      return;
    }
    dir_ = new fs::path(fs::temp_directory_path() / base::Format("qel_large_e2e_%d", getpid()));
    fs::create_directories(*dir_);
    std::ofstream(*dir_ / "png.py") << kPNGWriter;
  }
  static void TearDownTestSuite() {
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "needs the browser, ffprobe and python3";
  }

  // The input `name`, made by `shell_producer` the first time it is asked for.
  static fs::path Input(const std::string& name, const std::string& shell_producer) {
    const fs::path p = *dir_ / name;
    if (!fs::exists(p)) {
      EXPECT_EQ(std::system(("(" + shell_producer + ") > " + p.string()).c_str()), 0);
    }
    return p;
  }
  static std::string Pattern(const std::string& source, int count) {
    return base::Format("ffmpeg -v error -f lavfi -i %s -frames:v %d -f image2pipe -c:v png -",
                        source, count);
  }
  static std::string PNG(int side, int depth, bool noise) {
    return base::Format("python3 %s %d %d %d %s", (*dir_ / "png.py").string(), side, side, depth,
                        noise ? "noise" : "flat");
  }

  // Runs the program with --frame-rate=30 on what `shell_input` writes to
  // its standard input; `k` tells runs at once apart.
  static Outcome Encode(const std::string& shell_input, int k = 0) {
    Outcome r;
    const fs::path out = *dir_ / base::Format("out%d.webm", k),
                   err = *dir_ / base::Format("err%d", k);
    const std::string command = base::Format(
        "(%s) | env VIREON_PATH=%s timeout -s KILL 600 %s/qel-encoder --frame-rate=30 > %s 2> %s",
        shell_input, BrowserPath(), BuildDir(), out.string(), err.string());
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = ReadFile(err);
    const std::string probe = Capture(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=width,nb_read_frames -of csv=p=0 " +
        out.string() + " 2>/dev/null");
    std::sscanf(probe.c_str(), "%d,%d", &r.width, &r.frames);
    fs::remove(out);
    return r;
  }

  static inline fs::path* dir_ = nullptr;
};

// One large image alone, or two: the page fetches, decodes and encodes them
// all inside the wait for the final chunks (a flat 6124x6124 image of
// 128 KB took 9 to 12 s there with four runs at once, over the 5 s it
// had), or, transparent, inside the media recorder's wait for its output
// (a 4480x4480 image of noise: 10 to 20 s, over the 3 s it had).
TEST_F(LargeImageEndToEnd, ALoneLargeImageIsItsFrame) {
  struct Case {
    const char* name;
    std::string input;
    int side, frames;
  };
  const std::string flat = Input("flat6124", Pattern("color=c=gray:s=6124x6124", 1)).string();
  const Case cases[] = {
      {"flat 6124x6124", "cat " + flat, 6124, 1},
      {"two flat 6124x6124", "cat " + flat + " " + flat, 6124, 2},
      {"80 MB of noise", "cat " + Input("noise4480", PNG(4480, 8, true)).string(), 4480, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = Encode(c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.width, c.side);
    EXPECT_EQ(r.frames, c.frames) << r.err;
  }
}

// A 300 MB image first, and 30 small frames after a pause longer than the
// frame server keeps an idle connection (30 s): every frame is drawn at the
// first one's 37 Mpx, transparent, and they all come at the end.
TEST_F(LargeImageEndToEnd, ALargeFirstImageThenFramesAfterAPause) {
  const fs::path large = Input("flat300", PNG(6124, 16, false));
  const fs::path small = Input("small30", Pattern("testsrc2=size=320x240:rate=30", 30));
  const Outcome r = Encode("cat " + large.string() + "; sleep 40; cat " + small.string());
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the word that the small images are scaled to the first one's size.
  EXPECT_EQ(r.err.find("webm recorder"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is scaled to 6124x6124"), std::string::npos) << r.err;
  EXPECT_EQ(r.frames, 31) << r.err;
}

// 33 Mpx frames, two runs at once (each browser takes about 3 GB): the
// final wait grows with the five frames still in flight when the input
// ends (9 to 10 s measured with four at once, over the fixed 5 s).
TEST_F(LargeImageEndToEnd, FiveFramesOf8KKeepEveryFrame) {
  const fs::path input = Input("8k", Pattern("testsrc2=size=7680x4320:rate=30", 5));
  constexpr int kRuns = 8, kAtOnce = 2;
  std::vector<Outcome> runs(kRuns);
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<std::thread> threads;
    for (int k = first; k < first + kAtOnce; k++) {
      threads.emplace_back([&, k] { runs[k] = Encode("cat " + input.string(), k); });
    }
    for (std::thread& t : threads) t.join();
  }
  for (int k = 0; k < kRuns; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(runs[k].status, 0) << runs[k].err;
    EXPECT_EQ(runs[k].frames, 5) << runs[k].err;
  }
}

}  // namespace
