// End-to-end tests of the private browser's start and end: the built binary
// against real Chromium, with the temporary directory, the home directory
// and the browser's path as a user may set them. Outputs are checked with
// ffprobe.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/format.h"
#include "base/testing/shell.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using base::testing::BrowserPath;
using base::testing::BuildDir;
using base::testing::Capture;
using base::testing::ReadFile;
using namespace std::chrono_literals;

std::string Frames(int count, int size = 64) {
  return Capture(
      base::Format("ffmpeg -v error -f lavfi -i testsrc2=size=%dx%d:rate=30 -frames:v %d "
                   "-f image2pipe -c:v png -",
                   size, size, count));
}

int CountFrames(const std::string& webm) {
  const fs::path file =
      fs::temp_directory_path() / base::Format("qel_launch_e2e_%d.webm", getpid());
  std::ofstream(file, std::ios::binary) << webm;
  const int frames = std::atoi(Capture("ffprobe -v error -count_frames -select_streams v:0 "
                                       "-show_entries stream=nb_read_frames -of csv=p=0 " +
                                       file.string())
                                   .c_str());
  fs::remove(file);
  return frames;
}

// The names in a directory.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Processes whose command line mentions `needle`.
int ProcessesMentioning(const std::string& needle) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    if (e.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile(e.path() / "cmdline").find(needle) != std::string::npos) n++;
  }
  return n;
}

struct RunResult {
  int status = -1;  // exit status, or -signal when killed
  std::string err, out;
};

// One run of the encoder, `input` on standard input, with `env` set (an
// entry "NAME" alone unsets NAME); standard output and error go to files.
class Encoder {
 public:
  Encoder(const std::string& input, const std::vector<std::string>& env,
          std::vector<std::string> args = {"--frame-rate=30"}) {
    dir_ = fs::temp_directory_path() / base::Format("qel_launch_e2e_%d_%d", getpid(), ++counter_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "in", std::ios::binary) << input;
    std::vector<std::string> vars = {"VIREON_PATH=" + BrowserPath()};
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    for (const std::string& set : env) {
      const std::string name = set.substr(0, set.find('='));
      std::erase_if(vars, [&](const std::string& v) { return v.starts_with(name + "="); });
      if (set.find('=') != std::string::npos) vars.push_back(set);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (dir_ / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string bin = BuildDir() + "/qel-encoder";
    std::vector<char*> argv = {const_cast<char*>(bin.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Encoder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  pid_t pid() const { return pid_; }

  RunResult Wait(std::chrono::seconds limit = 60s) {
    RunResult r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        r.err = "still running after the time limit; ";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    r.err += ReadFile(dir_ / "err");
    r.out = ReadFile(dir_ / "out");
    return r;
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
};

// A fresh directory of exactly `length` characters, "/" for 1.
fs::path DirectoryOfLength(size_t length) {
  if (length == 1) return "/";
  char templ[] = "/tmp/qXXXXXX";  // 12 characters
  if (mkdtemp(templ) == nullptr) return "";
  fs::path dir = templ;
  if (length > dir.string().size() + 1) {
    dir /= std::string(length - dir.string().size() - 1, 'x');
    fs::create_directories(dir);
  }
  return dir;
}

// The short socket directories in /tmp that the run `pid` left.
std::vector<std::string> SocketDirsOf(pid_t pid) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    if (!e.path().filename().string().starts_with("qel_encoder_vireon_sockets.")) continue;
    if (ReadFile(e.path() / "owner").starts_with(std::to_string(pid) + " ")) {
      left.push_back(e.path());
    }
  }
  return left;
}

class LaunchEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(BrowserPath().c_str(), X_OK) != 0) GTEST_SKIP() << "no browser at " << BrowserPath();
    if (Capture("command -v ffprobe").empty()) GTEST_SKIP() << "no ffprobe";
  }
};

// Start-up failures name their real cause at once, and leave nothing.
TEST_F(LaunchEndToEnd, AFailedStartNamesItsCause) {
  const std::string tmp_hint =
      "; TMPDIR must name a writable directory \\(the browser's profile goes there\\)\n";
  const std::string missing = base::Format("/tmp/qel_launch_e2e_missing_%d/xyz", getpid());
  struct Case {
    std::vector<std::string> env;
    std::string err;  // a regular expression over all of standard error
  } cases[] = {
      {{"TMPDIR=" + missing},
       "qel-encoder: mkdtemp " + missing + "/[^\n]*: No such file or directory" + tmp_hint},
      {{"TMPDIR=/proc"}, "qel-encoder: mkdtemp /proc/[^\n]*" + tmp_hint},
      {{"VIREON_PATH=/bin/false"},
       "qel-encoder: private Vireon exited with status 1 at start; set VIREON_PATH to the "
       "browser's executable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env[0]);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = Encoder(Frames(2), c.env).Wait();
    // Seen at once, not after the start's 20 s bound: well under it even on
    // a loaded host (a second or less on a quiet one).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
  EXPECT_FALSE(fs::exists(fs::path(missing).parent_path()));
}

// However long the TMPDIR, the browser starts, and the run leaves the
// TMPDIR as it found it and nothing of its own in /tmp.
TEST_F(LaunchEndToEnd, EveryTemporaryDirectoryLengthWorksAndIsLeftAsFound) {
  const std::string input = Frames(10);
  for (size_t length : {1, 12, 24, 40, 62, 63, 100, 200}) {
    if (length == 1 && geteuid() != 0) continue;  // "/" is only writable by root
    const fs::path tmp = DirectoryOfLength(length);
    ASSERT_EQ(tmp.string().size(), length) << tmp;
    SCOPED_TRACE(tmp.string());
    const std::vector<std::string> before = Listing(tmp);
    Encoder enc(input, {"TMPDIR=" + tmp.string()});
    const pid_t pid = enc.pid();
    RunResult r = enc.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountFrames(r.out), 10);
    EXPECT_EQ(Listing(tmp), before);
    EXPECT_EQ(SocketDirsOf(pid), std::vector<std::string>());
    if (length > 1) fs::remove_all(tmp.string().substr(0, 12));
  }
}

// The browser's settings and caches go with its profile, not into HOME.
TEST_F(LaunchEndToEnd, TheHomeDirectoryIsLeftAsFound) {
  char templ[] = "/tmp/qel_launch_home.XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  RunResult r = Encoder(Frames(10), {"HOME=" + std::string(templ), "XDG_CONFIG_HOME",
                                     "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
                    .Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CountFrames(r.out), 10);
  EXPECT_EQ(Listing(templ), std::vector<std::string>());
  fs::remove_all(templ);
}

// A run killed with SIGKILL takes its browser along at once; the profile it
// could not remove goes at the next run.
TEST_F(LaunchEndToEnd, AKilledRunLeavesNoBrowserAndTheNextRunRemovesItsProfile) {
  char templ[] = "/tmp/qel_launch_kill.XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string tmp = templ;
  {
    Encoder enc(Frames(1500, 320), {"TMPDIR=" + tmp});
    for (int i = 0; i < 300 && ProcessesMentioning(tmp) == 0; i++)
      std::this_thread::sleep_for(20ms);
    ASSERT_GT(ProcessesMentioning(tmp), 0) << "no browser started";
    std::this_thread::sleep_for(1500ms);  // the recording is under way
    kill(enc.pid(), SIGKILL);
    EXPECT_EQ(enc.Wait().status, -SIGKILL);
    const auto killed_at = std::chrono::steady_clock::now();
    while (ProcessesMentioning(tmp) > 0 && std::chrono::steady_clock::now() - killed_at < 2s) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ProcessesMentioning(tmp), 0) << "browser processes outlived the run by 2 s";
  }
  EXPECT_EQ(Listing(tmp).size(), 1u) << "the killed run's profile";

  RunResult r = Encoder(Frames(2), {"TMPDIR=" + tmp}).Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listing(tmp), std::vector<std::string>());
  fs::remove_all(tmp);
}

}  // namespace
