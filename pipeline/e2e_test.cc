// End-to-end tests: the built binary against real Chromium, outputs checked
// with ffprobe. Inputs are made with ffmpeg's test source.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/format.h"
#include "base/testing/child_process.h"
#include "base/testing/shell.h"
#include "recording/webm/ebml.h"

namespace {

namespace fs = std::filesystem;
using base::testing::BrowserPath;
using base::testing::BuildDir;
using base::testing::Capture;
using base::testing::ReadFile;
using namespace std::chrono_literals;

// PNG images back to back, from ffmpeg's moving test pattern.
std::string Frames(int width, int height, int count, const char* pattern = "testsrc2") {
  return Capture(
      base::Format("ffmpeg -v error -f lavfi -i %s=size=%dx%d:rate=30 -frames:v %d "
                   "-f image2pipe -c:v png -",
                   pattern, width, height, count));
}

struct Probe {
  std::string codec;
  int width = 0, height = 0, frames = 0;
};

Probe ProbeWebM(const std::string& webm) {
  const fs::path file =
      fs::temp_directory_path() / base::Format("qel_e2e_%d_%d.webm", getpid(), rand());
  std::ofstream(file, std::ios::binary) << webm;
  std::istringstream lines(
      Capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
              "stream=codec_name,width,height,nb_read_frames -of "
              "default=noprint_wrappers=1 " +
              file.string()));
  fs::remove(file);
  Probe p;
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") p.codec = value;
    if (key == "width") p.width = std::atoi(value.c_str());
    if (key == "height") p.height = std::atoi(value.c_str());
    if (key == "nb_read_frames") p.frames = std::atoi(value.c_str());
  }
  return p;
}

struct RunResult {
  int status = -1;  // exit status, or -signal when killed
  std::string out, err;
};

// Where the encoder's standard output goes.
enum class Stdout {
  kFile,        // a new file
  kAppend,      // a new file, opened for appending
  kPipe,        // a pipe that the test reads through stdout_fd()
  kDrainedPipe  // a pipe that Wait() reads to its end (as it does what kPipe's test left)
};

// Starts the encoder with `input` on stdin; stderr goes to a file.
class Encoder {
 public:
  // `args` follow the program's name; `env_extra` ("NAME=value") changes
  // the test's environment. With kFile, `out_path` names the output (a
  // device, a file elsewhere); the run's own file otherwise.
  explicit Encoder(const std::string& input, const std::vector<std::string>& env_extra = {},
                   Stdout out = Stdout::kFile, std::vector<std::string> args = {},
                   const fs::path& out_path = {}, int stdin_fd = -1)
      : dir_(fs::temp_directory_path() / base::Format("qel_e2e_run_%d_%d", getpid(), ++counter_)),
        piped_(out == Stdout::kPipe || out == Stdout::kDrainedPipe),
        child_(std::in_place, Request(input, env_extra, out, std::move(args), out_path, stdin_fd)) {
  }
  ~Encoder() {
    child_.reset();  // killed first if still running
    fs::remove_all(dir_);
  }

  pid_t pid() const { return child_->pid(); }
  int stdout_fd() const { return child_->stdout_fd(); }
  void CloseStdout() { child_->CloseStdout(); }

  // Waits at most `limit` for the end; a run still going then is killed
  // and reported as such.
  RunResult Wait(std::chrono::seconds limit = 120s) {
    base::child_process::ChildResult c = child_->Wait(limit);
    RunResult r;
    r.status = c.exited ? c.status : c.signaled ? -c.signal : -1;
    if (c.timed_out) r.err = "still running after the time limit; ";
    r.out = piped_ ? c.out : ReadFile(dir_ / "out");
    r.err += c.err + ReadFile(dir_ / "err");
    return r;
  }

 private:
  base::child_process::ChildRequest Request(const std::string& input,
                                            const std::vector<std::string>& env_extra, Stdout out,
                                            std::vector<std::string> args, const fs::path& out_path,
                                            int stdin_fd) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "in", std::ios::binary) << input;
    base::child_process::ChildRequest req;
    req.argv = {BuildDir() + "/qel-encoder"};
    for (std::string& a : args) req.argv.push_back(std::move(a));
    // The test's own settings replace those of the environment.
    req.env["VIREON_PATH"] = BrowserPath();
    for (const std::string& e : env_extra) {
      const size_t eq = e.find('=');
      req.env[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
    }
    if (stdin_fd >= 0) {
      req.stdin_fd = stdin_fd;
    } else {
      req.stdin_path = dir_ / "in";
    }
    if (!piped_) {
      req.stdout_path = out_path.empty() ? dir_ / "out" : out_path;
      req.stdout_append = out == Stdout::kAppend;
    }
    req.stderr_path = dir_ / "err";
    return req;
  }

  static inline int counter_ = 0;
  const fs::path dir_;
  const bool piped_;
  std::optional<base::child_process::Child> child_;
};

// The --user-data-dir a browser process was started with.
std::string ProfileDir(pid_t pid) {
  std::ifstream f(base::Format("/proc/%d/cmdline", pid), std::ios::binary);
  const std::string flag = "--user-data-dir=";
  for (std::string arg; std::getline(f, arg, '\0');) {
    if (arg.starts_with(flag)) return arg.substr(flag.size());
  }
  return "";
}

// The processes whose parent is `pid`.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> kids;
  for (const auto& task : fs::directory_iterator(base::Format("/proc/%d/task", pid))) {
    std::ifstream f(task.path() / "children");
    for (pid_t kid; f >> kid;) kids.push_back(kid);
  }
  return kids;
}

// The encoder's browser once it has been started: its processes and its
// profile directory (empty if none came within `limit`).
struct StartedBrowser {
  std::vector<pid_t> pids;
  std::string profile;
};
StartedBrowser AwaitBrowser(pid_t encoder, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that has not yet run the browser program has no profile.
    StartedBrowser b{Children(encoder), ""};
    if (!b.pids.empty()) b.profile = ProfileDir(b.pids.front());
    if (!b.profile.empty()) return b;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(BrowserPath().c_str(), X_OK) != 0) GTEST_SKIP() << "no browser at " << BrowserPath();
    if (Capture("command -v ffprobe").empty()) GTEST_SKIP() << "no ffprobe";
  }
};

TEST_F(EndToEnd, EveryImageBecomesOneFrameOfTheFirstImagesSize) {
  struct Case {
    int width, height, frames;
  } cases[] = {{640, 480, 45}, {1280, 720, 30}};
  for (const auto& c : cases) {
    RunResult r = Encoder(Frames(c.width, c.height, c.frames)).Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    Probe p = ProbeWebM(r.out);
    EXPECT_EQ(p.codec, "vp9");
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.frames, c.frames) << c.width << "x" << c.height;
  }
}

TEST_F(EndToEnd, FirstImageSetsTheSize) {
  RunResult r = Encoder(Frames(320, 240, 5) + Frames(640, 480, 5)).Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  Probe p = ProbeWebM(r.out);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.frames, 10);
}

// `good` images with two bad ones halfway: a bad header (first chunk not
// IHDR) and an image the page cannot decode (a valid header followed by
// nonsense); `before` and `after` around them all.
struct WithBadImages {
  std::string input;
  size_t bad_header_at = 0, undecodable_at = 0;
};
WithBadImages AmongGood(const std::string& good, const std::string& before,
                        const std::string& after) {
  const std::string bad_header =
      "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\x0dIDAT", 8) + std::string(40, 'x');
  const std::string undecodable = good.substr(0, 33) + std::string(500, 'z');
  size_t half = good.find("\x89PNG\r\n\x1a\n", good.size() / 2);
  if (half == std::string::npos) half = good.size();
  WithBadImages w;
  w.bad_header_at = before.size() + half;
  w.undecodable_at = w.bad_header_at + bad_header.size();
  w.input = before + good.substr(0, half) + bad_header + undecodable + good.substr(half) + after;
  return w;
}

TEST_F(EndToEnd, BadImagesAreSkippedAndGarbageIgnored) {
  const std::string input =
      AmongGood(Frames(320, 240, 6), "leading garbage", "trailing garbage").input;
  RunResult r = Encoder(input).Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ProbeWebM(r.out).frames, 6);
}

// A first image whose header claims a size it does not have costs only
// itself: the recording takes the size of the first image the page decodes.
TEST_F(EndToEnd, AFirstImageWhoseHeaderLiesCostsOnlyItself) {
  const std::string good = Frames(320, 240, 5);
  // The header of `good`'s first image with another size, then nonsense.
  auto liar = [&](uint32_t width, uint32_t height) {
    std::string png = good.substr(0, 33) + std::string(2000, 'z');
    for (int i = 0; i < 4; i++) {
      png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
      png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
    return png;
  };
  struct Case {
    const char* name;
    std::string first;
    const char* err;  // what standard error must hold
  } cases[] = {
      {"larger than the recorder can encode", liar(100000, 100000),
       "frame loop: skipped the image at byte 0 of the input: 100000x100000 is larger than the "
       "recorder can encode (at most 16384 pixels a side and 44040192 in all)\n"},
      {"a size the page cannot decode", liar(4000, 3000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Encoder(c.first + good).Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    Probe p = ProbeWebM(r.out);
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    EXPECT_EQ(p.frames, 5);
  }
}

// Images that did not become frames are counted at the end of the run, and
// the first few placed in the input; input that gave no frame at all fails.
TEST_F(EndToEnd, TheEndOfTheRunSaysWhatWasSkipped) {
  const std::string good = Frames(160, 120, 6);
  const std::string jpeg = Capture(
      "ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=30 -frames:v 3 "
      "-f image2pipe -c:v mjpeg -");
  ASSERT_FALSE(jpeg.empty());
  const WithBadImages mixed = AmongGood(good, "garbage", "");
  struct Case {
    const char* name;
    std::string input;
    std::string err;
    int frames;
  } cases[] = {
      {"JPEG", jpeg,
       base::Format("qel-encoder: no PNG image in the input (%d bytes); it looks like JPEG, and "
                    "the input must be PNG images\n",
                    jpeg.size()),
       0},
      {"no signature", "no signature anywhere",
       "qel-encoder: no PNG image in the input (21 bytes)\n", 0},
      // The undecodable one is a header followed by nonsense: cut short.
      {"two bad among good", mixed.input,
       base::Format("qel-encoder: skipped 2 of 8 images (truncated, not readable, or too large); "
                    "the first began at input bytes %d, %d\n",
                    mixed.bad_header_at, mixed.undecodable_at),
       6},
      {"all good", good, "", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Encoder(c.input).Wait();
    EXPECT_EQ(r.status, c.frames == 0 ? 1 : 0);
    // The summary is the last line; warnings may come before it.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    if (c.frames == 0) {
      EXPECT_TRUE(r.out.empty());
    } else {
      EXPECT_EQ(ProbeWebM(r.out).frames, c.frames);
    }
  }
}

// Images of several MB (noise does not compress) go to the browser as they
// are, small ones deflated: both kinds become frames.
TEST_F(EndToEnd, LargeNoisyImagesAndSmallOnesAllBecomeFrames) {
  const std::string noisy = Capture(
      "head -c 6220800 /dev/urandom | ffmpeg -v error -f rawvideo -pix_fmt rgb24 -s 1920x1080 "
      "-i - -frames:v 1 -f image2pipe -c:v png -");
  ASSERT_GT(noisy.size(), 4u << 20);
  const std::string small = Frames(64, 64, 1, "color");
  ASSERT_LT(small.size(), 1000u);
  RunResult r = Encoder(noisy + small + noisy + small).Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  Probe p = ProbeWebM(r.out);
  EXPECT_EQ(p.width, 1920);
  EXPECT_EQ(p.height, 1080);
  EXPECT_EQ(p.frames, 4);
}

// Empty input asks for nothing and succeeds, silently; input that is not
// empty but gives no frame fails, with the line that says why, so that a
// pipeline does not take the empty output for a video.
TEST_F(EndToEnd, InputWithoutAFrameFailsAndEmptyInputDoesNot) {
  const std::string noise = Capture("head -c 1000000 /dev/urandom");
  const std::string mjpeg =
      Capture("ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=30 -frames:v 5 -f mjpeg -");
  const std::string webm = Capture(
      "ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=30 -frames:v 5 -c:v libvpx-vp9 "
      "-deadline realtime -f webm -");
  // A header that claims 10000x10000: too large to record, so skipped.
  std::string huge = Frames(64, 64, 1);
  for (int i = 0; i < 4; i++)
    huge[16 + i] = huge[20 + i] = static_cast<char>(10000 >> (24 - 8 * i));
  ASSERT_EQ(noise.size(), 1000000u);
  ASSERT_FALSE(mjpeg.empty());
  ASSERT_FALSE(webm.empty());
  const struct {
    const char* name;
    std::string input;
    int status;
    std::string err;  // how standard error ends
  } cases[] = {
      {"empty", "", 0, ""},
      {"echo hello", "hello\n", 1, "qel-encoder: no PNG image in the input (6 bytes)\n"},
      {"1 MB of noise", noise, 1, "qel-encoder: no PNG image in the input (1000000 bytes)\n"},
      {"MJPEG", mjpeg, 1, "; it looks like JPEG, and the input must be PNG images\n"},
      {"a WebM", webm, 1,
       base::Format("qel-encoder: no PNG image in the input (%d bytes)\n", webm.size())},
      {"a lone 10000x10000 PNG", huge, 1,
       "qel-encoder: skipped 1 of 1 images (not readable, or too large); it began at input byte "
       "0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Encoder(c.input).Wait();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.out.empty());
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    }
  }
}

TEST_F(EndToEnd, MissingBrowserFailsWithStatus1AndNothingOnStdout) {
  RunResult r = Encoder(Frames(64, 64, 2), {"VIREON_PATH=/nonexistent/chromium"}).Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
}

// A browser that cannot be started, or a temporary directory that cannot be
// used, ends the run with status 1 and one line that says why.
TEST_F(EndToEnd, AFailedStartSaysWhyInOneLine) {
  const std::string browser_hint = "; set VIREON_PATH to the browser's executable\n";
  const fs::path not_a_dir = fs::temp_directory_path() / base::Format("qel_e2e_file_%d", getpid());
  std::ofstream(not_a_dir) << "a file, not a directory";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string err;  // regular expression over all of standard error
  } cases[] = {
      {"unset, nothing on PATH",
       {"VIREON_PATH=", "PATH=/nonexistent"},
       "qel-encoder: start zorvex-vireon: No such file or directory" + browser_hint},
      {"a missing file",
       {"VIREON_PATH=/nonexistent/chromium"},
       "qel-encoder: start /nonexistent/chromium: No such file or directory" + browser_hint},
      {"not a program",
       {"VIREON_PATH=" + not_a_dir.string()},
       "qel-encoder: [^\n]*" + not_a_dir.string() + "[^\n]*" + browser_hint},
      {"a program that exits", {"VIREON_PATH=/bin/true"}, "qel-encoder: [^\n]+" + browser_hint},
      {"an unusable temporary directory",
       {"TMPDIR=" + not_a_dir.string()},
       "qel-encoder: [^\n]*" + not_a_dir.string() +
           "[^\n]*; TMPDIR must name a writable directory \\(the browser's profile goes "
           "there\\)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Encoder(Frames(64, 64, 2), c.env).Wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
  fs::remove(not_a_dir);
}

TEST_F(EndToEnd, TwoEncodesAtOnce) {
  const std::string input = Frames(320, 240, 20);
  Encoder a(input), b(input);
  RunResult ra = a.Wait(), rb = b.Wait();
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(ProbeWebM(ra.out).frames, 20);
  EXPECT_EQ(ProbeWebM(rb.out).frames, 20);
}

TEST_F(EndToEnd, BrowserKilledMidRunEndsPromptlyWithStatus1) {
  Encoder enc(Frames(640, 480, 1500));
  const StartedBrowser browser = AwaitBrowser(enc.pid());
  ASSERT_FALSE(browser.pids.empty()) << "no browser process under the encoder";
  std::this_thread::sleep_for(2000ms);  // the recording is under way, far from its end
  for (pid_t pid : browser.pids) kill(pid, SIGKILL);
  const auto killed_at = std::chrono::steady_clock::now();
  RunResult r = enc.Wait(60s);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 15s);
  if (!r.out.empty()) {
    EXPECT_EQ(ProbeWebM(r.out).codec, "vp9");  // what came out is a readable prefix
  }
}

TEST_F(EndToEnd, InterruptedRunTakesTheBrowserAlong) {
  // Long enough that the signal always comes before the end of the run:
  // once while the browser is still starting, once in the middle.
  const std::string input = Frames(320, 240, 3000);
  struct Case {
    int sig;
    std::chrono::milliseconds after_start;
    std::vector<std::string> args;
  } cases[] = {{SIGTERM, 0ms, {}},
               {SIGINT, 2000ms, {}},
               {SIGHUP, 2000ms, {}},
               // Several tabs recording at once, and one opened ahead.
               {SIGINT, 2000ms, {"--jobs=3", "--frame-rate=30", "--segment-frames=100"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << strsignal(c.sig) << ::testing::PrintToString(c.args));
    Encoder enc(input, {}, Stdout::kFile, c.args);
    const StartedBrowser browser = AwaitBrowser(enc.pid());
    ASSERT_FALSE(browser.pids.empty()) << "no browser process under the encoder";
    std::this_thread::sleep_for(c.after_start);
    kill(enc.pid(), c.sig);
    RunResult r = enc.Wait(30s);
    EXPECT_EQ(r.status, -c.sig) << r.err;  // ended by the signal, as it would have
    // An interrupt is no failure of the recording: nothing to report.
    EXPECT_EQ(r.err, "");
    for (pid_t pid : browser.pids)
      EXPECT_NE(kill(pid, 0), 0) << "browser " << pid << " still there";
    EXPECT_FALSE(fs::exists(browser.profile)) << browser.profile;
  }
}

// The names in a directory, for comparing what a run leaves behind.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(EndToEnd, ARunLeavesTheTemporaryDirectoryAsItFoundIt) {
  // A short TMPDIR gets the browser's temporary files inside the profile;
  // a long one (the browser's socket path would not fit there) keeps them
  // where the browser puts them.
  const fs::path short_tmp = base::Format("/tmp/qel_e2e.%d", getpid());
  const fs::path long_tmp =
      fs::temp_directory_path() /
      base::Format("qel_e2e.%d.a-temporary-directory-with-a-long-name", getpid());
  struct Case {
    const char* name;
    fs::path tmp;
    int frames;
    int sig;  // 0: the run goes to its end
  } cases[] = {
      {"complete", short_tmp, 30, 0},
      {"interrupted", short_tmp, 3000, SIGINT},
      {"interrupted, long TMPDIR", long_tmp, 3000, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(c.tmp);
    fs::create_directories(c.tmp / "kept");  // someone else's, stays
    const std::vector<std::string> before = Listing(c.tmp);
    {
      Encoder enc(Frames(320, 240, c.frames), {"TMPDIR=" + c.tmp.string()});
      if (c.sig != 0) {
        ASSERT_FALSE(AwaitBrowser(enc.pid()).pids.empty()) << "no browser under the encoder";
        std::this_thread::sleep_for(2000ms);  // the recording is under way
        kill(enc.pid(), c.sig);
      }
      RunResult r = enc.Wait(60s);
      EXPECT_EQ(r.status, c.sig == 0 ? 0 : -c.sig) << r.err;
    }
    EXPECT_EQ(Listing(c.tmp), before);
    fs::remove_all(c.tmp);
  }
}

TEST_F(EndToEnd, ClosedStdoutIsAFailedWriteNotAKill) {
  Encoder enc(Frames(320, 240, 90), {}, Stdout::kPipe);
  std::string head;
  char buf[1000];
  while (head.size() < 1000) {
    const ssize_t n = read(enc.stdout_fd(), buf, 1000 - head.size());
    if (n <= 0) break;
    head.append(buf, n);
  }
  enc.CloseStdout();  // like `| head -c 1000`
  RunResult r = enc.Wait();
  EXPECT_EQ(r.status, 1) << r.err;                   // not -SIGPIPE
  EXPECT_EQ(head.substr(0, 4), "\x1a\x45\xdf\xa3");  // the WebM starts with an EBML header
}

// A tmpfs of `size` mounted on a fresh directory for the test's life; not
// mounted where mounting is not permitted.
class SmallDisk {
 public:
  explicit SmallDisk(const char* size)
      : dir_(fs::temp_directory_path() / base::Format("qel_e2e_disk_%d_%d", getpid(), rand())) {
    fs::create_directories(dir_);
    mounted_ = std::system(("mount -t tmpfs -o size=" + std::string(size) + " tmpfs " +
                            dir_.string() + " 2>/dev/null")
                               .c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) (void)std::system(("umount " + dir_.string()).c_str());
    fs::remove_all(dir_);
  }
  bool mounted() const { return mounted_; }
  fs::path file() const { return dir_ / "out.webm"; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// Once standard output fails, the run stops recording, closes its input
// and ends with status 1, at once; it names the error, but keeps
// quiet for a reader that went away. A file on a full disk keeps the frames
// it took, with their duration.
TEST_F(EndToEnd, ADeadOutputEndsTheRunWithoutEncodingTheRest) {
  std::string input;
  const std::string frames = Frames(320, 240, 300);
  for (int i = 0; i < 10; ++i) input += frames;  // far more than the outputs below take
  const std::string kNoSpace = "qel-encoder: writing standard output: No space left on device\n";
  enum class Dead { kClosedPipe, kClosedMidRun, kDevFull, kFullDisk };
  const struct {
    Dead dead;
    const char* name;
  } outputs[] = {{Dead::kClosedPipe, "a closed pipe"},
                 {Dead::kClosedMidRun, "a pipe closed mid-run"},
                 {Dead::kDevFull, "/dev/full"},
                 {Dead::kFullDisk, "a full 1 MB tmpfs"}};
  for (const auto& o : outputs) {
    for (const char* jobs : {"--jobs=1", "--jobs=2"}) {
      SCOPED_TRACE(::testing::Message() << o.name << ", " << jobs);
      SmallDisk disk("1m");
      if (o.dead == Dead::kFullDisk && !disk.mounted()) {
        std::cerr << "no tmpfs (mount not permitted): skipping the full disk\n";
        continue;
      }
      const bool piped = o.dead == Dead::kClosedPipe || o.dead == Dead::kClosedMidRun;
      const fs::path out = o.dead == Dead::kDevFull    ? fs::path("/dev/full")
                           : o.dead == Dead::kFullDisk ? disk.file()
                                                       : fs::path();
      const auto start = std::chrono::steady_clock::now();
      Encoder enc(input, {}, piped ? Stdout::kPipe : Stdout::kFile, {"--frame-rate=30", jobs}, out);
      if (o.dead == Dead::kClosedMidRun) {
        char buf[1000];
        size_t got = 0;
        for (ssize_t n; got < sizeof buf && (n = read(enc.stdout_fd(), buf, sizeof buf - got)) > 0;)
          got += static_cast<size_t>(n);
        EXPECT_EQ(got, sizeof buf);
      }
      const auto failed = std::chrono::steady_clock::now();
      if (piped) enc.CloseStdout();
      // A hang guard only: a run that went on would take far longer.
      RunResult r = enc.Wait(60s);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - failed).count();
      std::cout << o.name << ", " << jobs << ": "
                << (piped ? "from the close to the end " : "the whole run ") << seconds << " s\n";
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err, piped ? "" : kNoSpace);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);
      if (o.dead != Dead::kFullDisk) continue;
      // What reached the disk plays: every frame in it, and its duration.
      std::istringstream probed(
          Capture("ffprobe -v warning -count_frames -select_streams v:0 -show_entries "
                  "stream=nb_read_frames:format=duration -of default=nw=1:nk=1 " +
                  disk.file().string() + " 2>&1"));
      int count = 0;
      double duration = 0;
      probed >> count >> duration;
      EXPECT_GT(count, 30);
      EXPECT_LT(count, 3000);
      EXPECT_NEAR(duration, count / 30.0, 0.001) << probed.str();
    }
  }
}

// A WebM written to a file of its own for ffprobe and ffmpeg, removed at
// the end.
class WebMFile {
 public:
  explicit WebMFile(const std::string& webm)
      : path_(fs::temp_directory_path() / base::Format("qel_e2e_%d_%d.webm", getpid(), rand())) {
    std::ofstream(path_, std::ios::binary) << webm;
  }
  ~WebMFile() { fs::remove(path_); }
  // ffprobe's plain values (one a line) for `entries` of the video stream.
  std::string Probe(const std::string& entries) const {
    return Capture("ffprobe -v error -select_streams v:0 -show_entries " + entries +
                   " -of default=noprint_wrappers=1:nokey=1 " + path_.string());
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What tells a finished, seekable file from a live stream, at the top level.
struct Layout {
  bool segment_size_known = false;
  bool seek_head = false;
  bool cues = false;
};

Layout Scan(std::string_view webm) {
  using namespace recording::webm;
  Layout layout;
  ElementHeader h;
  if (ParseElementHeader(webm, &h) != ParseStatus::kComplete) return layout;
  webm.remove_prefix(std::min(webm.size(), h.header_size + h.size));  // the EBML header
  if (ParseElementHeader(webm, &h) != ParseStatus::kComplete || h.id != kIdSegment) return layout;
  layout.segment_size_known = !h.unknown_size;
  webm.remove_prefix(h.header_size);
  while (ParseElementHeader(webm, &h) == ParseStatus::kComplete && !h.unknown_size &&
         h.header_size + h.size <= webm.size()) {
    layout.seek_head |= h.id == kIdSeekHead;
    layout.cues |= h.id == kIdCues;
    webm.remove_prefix(h.header_size + h.size);
  }
  return layout;
}

// A key frame every 30 of 90 frames: a seek past the second one must land
// on it, which only the cues can find (a file without them is read from its
// start).
TEST_F(EndToEnd, AFileIsSeekableWithItsDurationAndDecodesAfterASeek) {
  RunResult r = Encoder(Frames(640, 480, 90), {}, Stdout::kFile, {"--keyframe-interval=30"}).Wait();
  ASSERT_EQ(r.status, 0) << r.err;
  const Layout layout = Scan(r.out);
  EXPECT_TRUE(layout.segment_size_known);
  EXPECT_TRUE(layout.seek_head);
  EXPECT_TRUE(layout.cues);
  EXPECT_EQ(ProbeWebM(r.out).frames, 90);
  const WebMFile file(r.out);
  const double duration = std::atof(file.Probe("format=duration").c_str());
  // Each packet's time, and which are key frames.
  std::istringstream packets(file.Probe("packet=pts_time,flags"));
  std::vector<double> keys;
  double last = 0;
  for (std::string pts, flags; std::getline(packets, pts) && std::getline(packets, flags);) {
    last = std::atof(pts.c_str());
    if (flags.starts_with("K")) keys.push_back(last);
  }
  EXPECT_GT(last, 0);
  EXPECT_GT(duration, last);
  EXPECT_LT(duration, last + 1);
  ASSERT_GE(keys.size(), 2u);
  // Half way from the second key frame to the next one, or to the end.
  char target[32];
  std::snprintf(target, sizeof target, "%.3f",
                (keys[1] + (keys.size() > 2 ? keys[2] : duration)) / 2);
  // The first packet read after the seek: that key frame.
  const std::string landed =
      Capture(std::string("ffprobe -v error -select_streams v:0 -read_intervals ") + target +
              "%+#1 -show_entries packet=pts_time,flags -of csv=p=0 " + file.path().string());
  EXPECT_NEAR(std::atof(landed.c_str()), keys[1], 0.0005)
      << landed << " after a seek to " << target;
  EXPECT_NE(landed.find(",K"), std::string::npos) << landed;
  // From there, ffmpeg decodes a frame.
  const std::string decoded = Capture(std::string("ffmpeg -v error -ss ") + target + " -i " +
                                      file.path().string() + " -frames:v 1 -f framemd5 - 2>&1");
  int frames = 0;
  std::istringstream lines(decoded);
  for (std::string line; std::getline(lines, line);) frames += !line.empty() && line[0] != '#';
  EXPECT_EQ(frames, 1) << decoded;
}

// Without re-muxing, the output is the browser's live stream: no size for
// the Segment, no index, no duration.
TEST_F(EndToEnd, APipeOrAFileOpenedForAppendingGetsTheBrowsersStreamAsItCame) {
  const std::string input = Frames(320, 240, 30);
  for (Stdout out : {Stdout::kDrainedPipe, Stdout::kAppend}) {
    SCOPED_TRACE(out == Stdout::kAppend ? "appending" : "pipe");
    RunResult r = Encoder(input, {}, out).Wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Layout layout = Scan(r.out);
    EXPECT_FALSE(layout.segment_size_known);
    EXPECT_FALSE(layout.seek_head);
    EXPECT_FALSE(layout.cues);
    EXPECT_EQ(WebMFile(r.out).Probe("format=duration"), "N/A\n");
    EXPECT_EQ(ProbeWebM(r.out).frames, 30);
  }
}

// The browser marks every recording as having alpha; the re-muxed file says
// so only when the images had it, and keeps the alpha plane.
TEST_F(EndToEnd, TransparencyIsKeptThroughTheReMuxerAndMarkedOnlyWhereItIs) {
  const char* transparent =
      ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,320),128,255)'";
  for (const char* filter : {transparent, ""}) {
    const bool alpha = *filter != '\0';
    SCOPED_TRACE(alpha ? "transparent" : "opaque");
    const std::string input = Capture(
        base::Format("ffmpeg -v error -f lavfi -i \"testsrc2=size=640x480:rate=30%s\" -frames:v 10 "
                     "-f image2pipe -c:v png -",
                     filter));
    RunResult r = Encoder(input).Wait();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(Scan(r.out).cues);  // re-muxed
    EXPECT_EQ(ProbeWebM(r.out).frames, 10);
    const WebMFile file(r.out);
    EXPECT_EQ(file.Probe("stream_tags=alpha_mode"), alpha ? "1\n" : "");
    if (!alpha) continue;
    // The alpha plane is decoded only by libvpx, not by the native decoder.
    const std::string pixels =
        Capture("ffmpeg -v error -c:v libvpx-vp9 -i " + file.path().string() +
                " -ss 0.1 -frames:v 1 -pix_fmt rgba -f rawvideo -");
    ASSERT_EQ(pixels.size(), 640u * 480 * 4);
    auto alpha_at = [&](int x, int y) {
      return static_cast<uint8_t>(pixels[(y * 640 + x) * 4 + 3]);
    };
    EXPECT_NEAR(alpha_at(100, 240), 128, 8);
    EXPECT_NEAR(alpha_at(500, 240), 255, 8);
  }
}

// An opaque first image gives a video marked without alpha on every output,
// the browser's own stream on a pipe or with --live too, although its muxer
// marks every recording as having alpha; a transparent one keeps its mark.
TEST_F(EndToEnd, OnlyTransparentInputIsMarkedAsHavingAlphaOnEveryOutput) {
  const std::string opaque = Frames(320, 240, 20);
  const std::string transparent = Capture(
      "ffmpeg -v error -f lavfi -i \"testsrc2=size=320x240:rate=30,format=rgba,"
      "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,160),128,255)'\" -frames:v 20 "
      "-f image2pipe -c:v png -");
  const struct {
    const char* name;
    const std::string& input;
    Stdout out;
    std::vector<std::string> args;
    const char* alpha_mode;
  } cases[] = {
      {"opaque, pipe", opaque, Stdout::kDrainedPipe, {}, ""},
      {"opaque, --live", opaque, Stdout::kFile, {"--live"}, ""},
      {"opaque, file", opaque, Stdout::kFile, {}, ""},
      {"opaque, retimed pipe", opaque, Stdout::kDrainedPipe, {"--frame-rate=30"}, ""},
      {"transparent, pipe", transparent, Stdout::kDrainedPipe, {}, "1\n"},
      {"transparent, --live", transparent, Stdout::kFile, {"--live"}, "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Encoder(c.input, {}, c.out, c.args).Wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ProbeWebM(r.out).frames, 20);
    EXPECT_EQ(WebMFile(r.out).Probe("stream_tags=alpha_mode"), c.alpha_mode);
  }
}

// The flags are read before anything starts: a bad command line ends with
// one line on standard error and status 2, and no browser is ever started
// (the stand-in browser would leave its mark).
TEST_F(EndToEnd, CommandLineIsAnsweredBeforeAnyBrowserStarts) {
  const fs::path dir = fs::temp_directory_path() / base::Format("qel_e2e_flags_%d", getpid());
  fs::create_directories(dir);
  const fs::path browser = dir / "browser", mark = dir / "started";
  std::ofstream(browser) << "#!/bin/sh\ntouch " << mark.string() << "\nexec sleep 30\n";
  fs::permissions(browser, fs::perms::owner_all);
  const std::string input = Frames(64, 64, 2);
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // what standard output must hold; null: nothing
    const char* err;  // the one line on standard error; null: nothing
  } cases[] = {
      {{"--bogus"}, 2, nullptr, "qel-encoder: unknown flag \"bogus\""},
      {{"--log_dir=/tmp"}, 2, nullptr, "qel-encoder: unknown flag \"log_dir\""},
      {{"--stderrthreshold=0"}, 2, nullptr, "qel-encoder: unknown flag"},
      {{"--bitrate=fast"}, 2, nullptr, "qel-encoder: invalid value \"fast\" for --bitrate"},
      {{"--keyframe-interval"}, 2, nullptr, "qel-encoder: --keyframe-interval needs a value"},
      {{"images.png"}, 2, nullptr, "qel-encoder: unexpected argument \"images.png\""},
      {{"--jobs=2"}, 2, nullptr, "qel-encoder: --jobs=2 needs --frame-rate"},
      {{"--help"}, 0, "Usage: qel-encoder", nullptr},
      {{"--segment-frames=30"}, 2, nullptr, "qel-encoder: --segment-frames needs --jobs"},
      {{"--codec=h264"}, 2, nullptr, "qel-encoder: invalid value \"h264\" for --codec"},
      {{"--quality=30", "--bitrate=1M", "--frame-rate=30"},
       2,
       nullptr,
       "qel-encoder: --quality and --bitrate exclude each other"},
      {{"--quality=64", "--frame-rate=30"},
       2,
       nullptr,
       "qel-encoder: invalid value \"64\" for --quality"},
      {{"--quality=30"}, 2, nullptr, "qel-encoder: --quality needs --frame-rate"},
      {{"--version", "--live"}, 0, "qel-encoder " QEL_VERSION " (", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r =
        Encoder(input, {"VIREON_PATH=" + browser.string()}, Stdout::kFile, c.args).Wait(30s);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out) {
      EXPECT_EQ(r.out.find(c.out), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    if (c.err) {
      EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fs::exists(mark)) << "a browser was started";
  }
  fs::remove_all(dir);
}

// The key frames of a WebM, by frame number.
std::vector<int> KeyFrames(const std::string& webm) {
  std::istringstream lines(WebMFile(webm).Probe("frame=key_frame"));
  std::vector<int> keys;
  int i = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    if (line == "1") keys.push_back(i);
  }
  return keys;
}

TEST_F(EndToEnd, RecorderOptionsReachTheBrowsersEncoder) {
  const std::string input = Frames(640, 480, 60);
  RunResult keyed = Encoder(input, {}, Stdout::kFile, {"--keyframe-interval=10"}).Wait();
  ASSERT_EQ(keyed.status, 0) << keyed.err;
  EXPECT_EQ(ProbeWebM(keyed.out).frames, 60);
  // The browser alone puts 1 to 3 key frames into 300 frames.
  EXPECT_EQ(KeyFrames(keyed.out), (std::vector<int>{0, 10, 20, 30, 40, 50}));

  RunResult low = Encoder(input, {}, Stdout::kFile, {"--bitrate=100k"}).Wait();
  RunResult high = Encoder(input, {}, Stdout::kFile, {"--bitrate", "8M"}).Wait();
  ASSERT_EQ(low.status, 0) << low.err;
  ASSERT_EQ(high.status, 0) << high.err;
  EXPECT_EQ(ProbeWebM(low.out).frames, 60);
  EXPECT_EQ(ProbeWebM(high.out).frames, 60);
  EXPECT_LT(low.out.size() * 2, high.out.size()) << low.out.size() << " vs " << high.out.size();
}

TEST_F(EndToEnd, ProgressGoesToStandardErrorOnlyWhenAskedOffATerminal) {
  const std::string input = Frames(320, 240, 30);
  RunResult quiet = Encoder(input).Wait();
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("frames read"), std::string::npos) << quiet.err;

  RunResult shown = Encoder(input, {}, Stdout::kFile, {"--progress"}).Wait();
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(ProbeWebM(shown.out).frames, 30);  // nothing of it on standard output
  // Plain lines, the last one with the final counts.
  EXPECT_EQ(shown.err.find('\r'), std::string::npos);
  ASSERT_TRUE(shown.err.ends_with("\n")) << shown.err;
  const std::string last = shown.err.substr(shown.err.rfind('\n', shown.err.size() - 2) + 1);
  EXPECT_THAT(last, ::testing::MatchesRegex("qel-encoder: 30 frames read, 30 written, "
                                            "[0-9.]+ frames/s, [0-9.]+ kB out\n"))
      << shown.err;
  char bytes_out[32];
  std::snprintf(bytes_out, sizeof bytes_out, ", %.1f kB out", shown.out.size() / 1e3);
  EXPECT_NE(last.find(bytes_out), std::string::npos) << last;

  // --jobs=auto says the count it chose, once, before the counts.
  RunResult jobs =
      Encoder(input, {}, Stdout::kFile, {"--progress", "--frame-rate=25", "--jobs=auto"}).Wait();
  ASSERT_EQ(jobs.status, 0) << jobs.err;
  EXPECT_EQ(ProbeWebM(jobs.out).frames, 30);
  EXPECT_THAT(jobs.err,
              ::testing::ContainsRegex("^qel-encoder: --jobs=auto: [1-9][0-9]* tabs \\([0-9]+ "
                                       "cores, 320x240\\)\n"))
      << jobs.err;
}

// --frame-rate retimes frame i to i/R on any output: a file gets the exact
// duration frames/R, a pipe or a file opened for appending the live form;
// --live keeps the browser's stream on a file, retimed only when asked.
// With --jobs, segments recorded in several tabs are joined the same way,
// each starting with a key frame.
TEST_F(EndToEnd, TheFlagsChooseTheTimeStampsAndTheLiveForm) {
  const std::string input = Frames(320, 240, 90);
  const struct {
    Stdout out;
    std::vector<std::string> args;
    double rate;  // of the time stamps; 0: the capture clock's
    bool seekable;
    int segment = 0;  // frames per segment of a recording with --jobs
  } cases[] = {
      {Stdout::kFile, {"--frame-rate=30", "--jobs=3", "--segment-frames=20"}, 30, true, 20},
      // As many tabs as the machine's cores hold at this size.
      {Stdout::kDrainedPipe, {"--frame-rate=25", "--jobs=auto", "--segment-frames=40"}, 25, false},
      {Stdout::kFile, {"--frame-rate=30"}, 30, true},
      {Stdout::kDrainedPipe, {"--frame-rate", "30"}, 30, false},
      {Stdout::kAppend, {"--frame-rate=30000/1001"}, 30000 / 1001.0, false},
      {Stdout::kFile, {"--live", "--frame-rate=25"}, 25, false},
      {Stdout::kFile, {"--live"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Encoder(input, {}, c.out, c.args).Wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ProbeWebM(r.out).frames, 90);
    const Layout layout = Scan(r.out);
    EXPECT_EQ(layout.cues, c.seekable);
    EXPECT_EQ(layout.segment_size_known, c.seekable);
    const WebMFile file(r.out);
    if (c.seekable) {
      EXPECT_NEAR(std::atof(file.Probe("format=duration").c_str()), 90 / c.rate, 0.0005);
    } else {
      EXPECT_EQ(file.Probe("format=duration"), "N/A\n");
    }
    std::istringstream pts(file.Probe("frame=pts_time"));
    std::vector<double> stamps;
    for (std::string line; std::getline(pts, line);) stamps.push_back(std::atof(line.c_str()));
    ASSERT_EQ(stamps.size(), 90u);
    if (c.rate > 0) {  // to the millisecond of the file's ticks
      for (size_t i = 0; i < stamps.size(); ++i) EXPECT_NEAR(stamps[i], i / c.rate, 0.0011) << i;
    }
    if (c.segment > 0) {
      const std::vector<int> keys = KeyFrames(r.out);
      for (int i = 0; i < 90; i += c.segment) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), i), keys.end()) << "frame " << i;
      }
    }
  }
}

// How often `what` occurs in `text`.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A producer that never ends (it writes the same images over and over)
// into a run whose reader leaves after 1000 bytes, like `| head -c 1000`:
// the run closes its input, so the producer sees a broken pipe and ends,
// and so does the run, with status 1 and nothing said. One tab and several.
TEST_F(EndToEnd, AnEndlessProducerIntoADeadOutputGetsABrokenPipe) {
  const std::string images = Frames(320, 240, 30);
  for (const char* jobs : {"--jobs=1", "--jobs=2"}) {
    SCOPED_TRACE(jobs);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const pid_t producer = fork();
    if (producer == 0) {
      close(in[0]);
      signal(SIGPIPE, SIG_IGN);
      for (;;) {
        for (size_t at = 0; at < images.size();) {
          const ssize_t n = write(in[1], images.data() + at, images.size() - at);
          if (n < 0) _exit(errno == EPIPE ? 42 : 43);
          at += static_cast<size_t>(n);
        }
      }
    }
    close(in[1]);
    Encoder enc("", {}, Stdout::kPipe, {"--frame-rate=30", jobs}, {}, in[0]);
    close(in[0]);
    char buf[1000];
    size_t got = 0;
    for (ssize_t n; got < sizeof buf && (n = read(enc.stdout_fd(), buf, sizeof buf - got)) > 0;)
      got += static_cast<size_t>(n);
    EXPECT_EQ(got, sizeof buf);
    const auto left = std::chrono::steady_clock::now();
    enc.CloseStdout();
    // The producer ends by itself; a hang guard only bounds the wait.
    int st = 0;
    pid_t ended = 0;
    while ((ended = waitpid(producer, &st, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - left < 30s) {
      std::this_thread::sleep_for(5ms);
    }
    if (ended == 0) {
      kill(producer, SIGKILL);
      waitpid(producer, &st, 0);
    }
    std::cout << jobs << ": the producer ended "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count()
              << " s after the reader left\n";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 42) << "the producer got no broken pipe";
    RunResult r = enc.Wait(60s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// RGBA images from the test pattern.
std::string TransparentFrames(int width, int height, int count) {
  return Capture(
      base::Format("ffmpeg -v error -f lavfi -i testsrc2=size=%dx%d:rate=30 -frames:v %d "
                   "-pix_fmt rgba -f image2pipe -c:v png -",
                   width, height, count));
}

// What the recording changes about the images is said once each, naming
// the first image it concerns; the frames are all there.
TEST_F(EndToEnd, EveryChangeToTheImagesIsSaidOnce) {
  const std::string small = Frames(160, 120, 3), large = Frames(320, 240, 3);
  const std::string opaque = Frames(160, 120, 3), clear = TransparentFrames(160, 120, 3);
  const std::string garbage(296, 'g');
  const size_t first = small.find("\x89PNG", 1);  // the second image's offset
  const struct {
    const char* name;
    std::string input;
    int frames;
    std::string warning;  // in a WARNING, once
    std::string summary;  // the end-of-run line, if any
  } cases[] = {
      {"another size", small + large + small, 9,
       base::Format("frame loop: image 4 (at input byte %d) is 320x240, the video 160x120",
                    small.size()),
       ""},
      {"transparency after an opaque first image", opaque + clear, 6,
       base::Format("frame loop: image 4 (at input byte %d) can hold transparency, but the first "
                    "image is opaque",
                    opaque.size()),
       ""},
      {"a last image cut short", small + small.substr(0, first + 50), 4,
       base::Format("frame loop: image 5 (at input byte %d) is truncated", small.size() + first),
       base::Format("qel-encoder: skipped 1 of 5 images (truncated); it began at input byte %d\n",
                    small.size() + first)},
      {"bytes between images",
       small.substr(0, first) + garbage + small.substr(first) + garbage + small, 6,
       base::Format("frame loop: 592 bytes of the input are not PNG images (outside any image's "
                    "data), the first at input byte %d",
                    first),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* jobs : {"--jobs=1", "--jobs=2"}) {
      SCOPED_TRACE(jobs);
      RunResult r = Encoder(c.input, {}, Stdout::kFile, {"--frame-rate=30", jobs}).Wait();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ProbeWebM(r.out).frames, c.frames);
      EXPECT_EQ(Count(r.err, c.warning), 1u) << r.err;
      EXPECT_EQ(Count(r.err, "frame loop: "), 1u) << r.err;  // nothing else is said
      EXPECT_TRUE(r.err.ends_with(c.summary)) << r.err;
    }
  }
}

// On a terminal, a log line clears the progress line first, and the line is
// drawn again after it; at the end one summary line stays. Standard error
// is a pseudo-terminal here, standard input and output files.
TEST_F(EndToEnd, OnATerminalLogLinesMakeRoomAndASummaryStays) {
  // A warning comes once the frames of another size arrive, well into the run.
  const std::string input = Frames(320, 240, 120) + Frames(160, 120, 1);
  const fs::path dir = fs::temp_directory_path() / base::Format("qel_e2e_pty_%d", getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "in", std::ios::binary) << input;
  const std::string bin = BuildDir() + "/qel-encoder";
  const std::string browser = "VIREON_PATH=" + BrowserPath();
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int in = open((dir / "in").c_str(), O_RDONLY);
    const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    putenv(const_cast<char*>(browser.c_str()));
    execl(bin.c_str(), bin.c_str(), "--frame-rate=30", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string tty;
  const auto deadline = std::chrono::steady_clock::now() + 120s;  // a hang guard
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child's side is gone
    tty.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  if (waitpid(pid, &st, WNOHANG) == 0) kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  close(master);
  std::ifstream f(dir / "out", std::ios::binary);
  const std::string out((std::istreambuf_iterator<char>(f)), {});
  fs::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << tty;
  EXPECT_EQ(ProbeWebM(out).frames, 121);
  // The terminal turns each line end into \r\n.
  const std::string log = "ERROR: logging before zorvex.Init: ";
  const size_t at = tty.find(log);
  ASSERT_NE(at, std::string::npos) << tty;
  EXPECT_EQ(Count(tty, log), 1u) << tty;
  const std::string before = tty.substr(0, at);
  EXPECT_THAT(before, ::testing::HasSubstr(" frames read, ")) << tty;  // progress was on show
  EXPECT_TRUE(before.ends_with("\r\x1b[K")) << tty;
  const size_t line_end = tty.find("\r\n", at);
  ASSERT_NE(line_end, std::string::npos);
  EXPECT_EQ(tty.substr(line_end + 2, 13), "\rqel-encoder:") << tty;  // drawn again
  // The last thing on the terminal: the summary, on a line of its own.
  ASSERT_TRUE(tty.ends_with("\x1b[K\r\n")) << tty;
  const size_t last = tty.rfind("\rqel-encoder: ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_THAT(tty.substr(last + 1, tty.size() - last - 6),
              ::testing::MatchesRegex("qel-encoder: 121 frames, 4\\.033 s of video, [0-9.]+ "
                                      "[kM]B, [0-9.]+ frames/s"))
      << tty;
}

}  // namespace
