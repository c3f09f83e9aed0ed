// End-to-end: the renderer of the recording's tab is killed mid-run. The
// built binary runs against real Chromium with its input still coming, its
// output a file that ffprobe reads afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/format.h"
#include "base/testing/child_process.h"
#include "base/testing/shell.h"

namespace {

namespace fs = std::filesystem;
using base::testing::BrowserPath;
using base::testing::BuildDir;
using base::testing::Capture;
using base::testing::ReadFile;
using namespace std::chrono_literals;

// The processes below `root` (its children, theirs, ...) whose command line
// names a renderer.
std::vector<pid_t> RenderersBelow(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, ppid)
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const size_t paren = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (paren == std::string::npos ||
        std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2) {
      continue;
    }
    parents.emplace_back(std::stoi(name), ppid);
  }
  std::vector<pid_t> below = {root}, renderers;
  for (size_t i = 0; i < below.size(); i++) {
    for (const auto& [pid, ppid] : parents) {
      if (ppid != below[i]) continue;
      below.push_back(pid);
      std::string cmdline = ReadFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
      if (cmdline.find("--type=renderer") != std::string::npos) renderers.push_back(pid);
    }
  }
  return renderers;
}

struct Outcome {
  int status = -1;
  std::string err;
  std::chrono::milliseconds after_kill{0};
  int frames = -1;       // as ffprobe decodes them
  bool plays = false;    // ffmpeg decodes the whole file without a complaint
  int said_frames = -1;  // "the page crashed after N frames"
};

class CrashEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(BrowserPath().c_str(), X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0) return;
    signal(SIGPIPE, SIG_IGN);  // the program's input is ours to write
    dir_ = new fs::path(fs::temp_directory_path() / base::Format("qel_crash_e2e_%d", getpid()));
    fs::create_directories(*dir_);
    images_ = new std::string(
        Capture("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 60 "
                "-f image2pipe -c:v png -"));
  }
  static void TearDownTestSuite() {
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    delete images_;
    dir_ = nullptr;
    images_ = nullptr;
  }
  void SetUp() override {
    if (!dir_ || images_->empty()) GTEST_SKIP() << "needs the browser, ffmpeg and ffprobe";
  }

  // A browser started by the test, for a run to attach to; its renderers
  // are below `pid`.
  struct Attached {
    pid_t pid = 0;
    std::string url;
    ~Attached() {
      if (pid > 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  };
  static void StartAttached(Attached& a) {
    const fs::path profile = *dir_ / "profile";
    fs::remove_all(profile);
    fs::create_directories(profile);
    a.pid = fork();
    if (a.pid == 0) {
      setpgid(0, 0);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      setenv("TMPDIR", profile.c_str(), 1);
      const std::string dir = "--user-data-dir=" + profile.string();
      execl(BrowserPath().c_str(), BrowserPath().c_str(), "--headless=new", "--no-sandbox",
            "--remote-debugging-port=0", dir.c_str(), "about:blank", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400 && a.url.empty(); i++) {
      std::this_thread::sleep_for(50ms);
      std::istringstream lines(ReadFile(profile / "DevToolsActivePort"));
      std::string port, path;
      if (std::getline(lines, port) && std::getline(lines, path)) {
        a.url = "ws://127.0.0.1:" + port + path;
      }
    }
  }

  // Runs the program with `args`, its input the test's images over and over
  // for as long as it reads; once the recording has reached the output,
  // sends `sig` to every renderer below `renderers_of` (the program itself
  // when 0, whose own browser is below it).
  Outcome KillMidRun(const std::string& args, int sig, const std::string& attached_url = "",
                     pid_t renderers_of = 0) {
    Outcome o;
    const fs::path out = *dir_ / "out.webm", err = *dir_ / "err";
    fs::remove(out);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return o;
    base::child_process::ChildRequest request;
    request.argv = {BuildDir() + "/qel-encoder"};
    std::istringstream split(args);
    for (std::string w; split >> w;) request.argv.push_back(w);
    request.env["VIREON_PATH"] = BrowserPath();
    if (!attached_url.empty()) request.env["QEL_BROWSER_WS_URL"] = attached_url;
    request.stdin_fd = in[0];
    request.stdout_path = out.string();
    request.stderr_path = err.string();
    base::child_process::Child child(request);
    close(in[0]);
    const pid_t pid = child.pid();
    if (pid < 0) {
      close(in[1]);
      return o;
    }
    std::atomic<bool> stop_writing{false};
    std::thread writer([&] {
      // Until the program stops reading (a broken pipe), or the test gives up.
      while (!stop_writing) {
        for (size_t at = 0; at < images_->size() && !stop_writing;) {
          const ssize_t n = write(in[1], images_->data() + at, images_->size() - at);
          if (n <= 0) return;
          at += static_cast<size_t>(n);
        }
      }
    });
    // Mid-run: the recording has reached the output (on a busy host the
    // browser's start alone can take seconds).
    for (int i = 0; i < 600; i++) {
      std::error_code ec;
      if (fs::file_size(out, ec) > 100000 && !ec) break;
      std::this_thread::sleep_for(50ms);
    }
    const std::vector<pid_t> renderers = RenderersBelow(renderers_of > 0 ? renderers_of : pid);
    EXPECT_FALSE(renderers.empty());
    const auto killed_at = std::chrono::steady_clock::now();
    for (pid_t r : renderers) kill(r, sig);
    // A hang guard only, well inside the 30 s that a frame's call waits: the
    // run ends within a second or so of the kill (0.1 to 1 s measured), and
    // the run that waited out its calls took 45 s. A renderer killed by
    // SIGSEGV first runs its crash handler, which on a loaded host delays
    // the browser's news of the crash by seconds.
    const base::child_process::ChildResult ended = child.Wait(10s);
    o.after_kill = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killed_at);
    EXPECT_FALSE(ended.timed_out) << "still running 10 s after the renderer's kill";
    stop_writing = true;
    close(in[1]);
    writer.join();
    o.status = ended.exited ? ended.status : -1;
    o.err = ReadFile(err);
    std::smatch m;
    static const std::regex said(R"(the page crashed after (\d+) frames)");
    if (std::regex_search(o.err, m, said)) o.said_frames = std::stoi(m[1]);
    const std::string probe = Capture(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames -of csv=p=0 " +
        out.string() + " 2>/dev/null");
    if (!probe.empty()) o.frames = std::atoi(probe.c_str());
    o.plays = Capture("ffmpeg -v error -i " + out.string() + " -f null - 2>&1").empty();
    return o;
  }

  static inline fs::path* dir_ = nullptr;
  static inline std::string* images_ = nullptr;
};

// Both encoders of the program's own browser (over its pipe), and an
// attached browser (over its WebSocket): the run ends at once with one
// line, status 1, and a file that plays the frames encoded before.
TEST_F(CrashEndToEnd, AKilledRendererEndsTheRunWithTheFramesBefore) {
  struct Case {
    const char* args;
    int sig;
    bool attached;
  };
  const Case cases[] = {
      {"--frame-rate=30", SIGKILL, false},
      {"--frame-rate=30", SIGSEGV, false},
      {"", SIGKILL, false},
      {"", SIGSEGV, false},
      {"--frame-rate=30", SIGKILL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Format("%q, signal %d%s", c.args, c.sig, c.attached ? ", attached" : ""));
    Attached attached;
    if (c.attached) {
      StartAttached(attached);
      ASSERT_FALSE(attached.url.empty());
    }
    const Outcome o = KillMidRun(c.args, c.sig, attached.url, attached.pid);
    EXPECT_EQ(o.status, 1) << o.err;
    RecordProperty(base::Format("ms_after_kill_%d", &c - cases),
                   static_cast<int>(o.after_kill.count()));
    // The media recorder's stream may end inside an element, which the
    // writer says too; the crash is said once.
    const std::regex said(R"((^|\n)ERROR: logging before zorvex\.Init: E[^\n]*\] webm recorder: )"
                          R"(the page crashed after \d+ frames\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(o.err.begin(), o.err.end(), said),
                            std::sregex_iterator()),
              1)
        << o.err;
    EXPECT_EQ(o.err.find("deadline"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("timeout"), std::string::npos) << o.err;
    EXPECT_TRUE(o.plays) << o.err;
    EXPECT_GT(o.frames, 0) << o.err;
    // The page's encoder acknowledges a frame as its chunk comes back, so
    // the file holds exactly the frames said; the media recorder's last
    // second of output dies with the page.
    if (std::string(c.args).find("frame-rate") != std::string::npos && !c.attached) {
      EXPECT_EQ(o.frames, o.said_frames) << o.err;
    } else {
      EXPECT_LE(o.frames, o.said_frames) << o.err;
    }
  }
}

// Parallel tabs: a crashed one ends the run as any failing segment does.
TEST_F(CrashEndToEnd, ACrashedTabEndsAParallelRun) {
  const Outcome o = KillMidRun("--frame-rate=30 --jobs=2 --segment-frames=30", SIGKILL);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("] webm recorder: the page crashed after "), std::string::npos) << o.err;
  EXPECT_TRUE(o.plays) << o.err;
}

}  // namespace
