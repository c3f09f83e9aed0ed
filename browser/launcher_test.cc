#include "browser/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/core/unique_fd.h"

namespace browser {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts them back after it.
class EnvGuard {
 public:
  ~EnvGuard() {
    // Newest first, so that a name set twice ends as it was before both.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [name, old] = *it;
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteExecutable(const std::string& path, const std::string& text, mode_t mode = 0755) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// The text of a file that another process writes, once it is there (at
// most 2 s).
std::string ReadWhenWritten(const std::string& path) {
  std::string text;
  for (int i = 0; i < 100 && (text = ReadAll(path)).empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return text;
}

// The start time of process `pid` (field 22 of its stat), or "".
std::string StartTimeOf(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; i++) rest >> field;
  return field;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/qlt.XXXXXX";  // short: the browser's sockets fit inside the profile
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/tmp");
    env_.Set("TMPDIR", dir_ + "/tmp");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in browser: records its arguments, its environment and its open
  // descriptors in dir_, then runs `body` (shell), by default staying
  // running like a browser. `$d` is its user data directory.
  std::string FakeBrowser(const std::string& body = "exec sleep 1000\n") {
    const std::string path = dir_ + "/bin/fake-browser";
    WriteExecutable(
        path,
        "#!/bin/sh\n"
        "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) "
        "d=\"${a#--user-data-dir=}\";; esac; done\n"
        "cd " +
            dir_ +
            "\n"
            "printf '%s\\n' \"$@\" > args\n"

            "printf '%s\\n' \"$TMPDIR\" \"$HOME\" \"$XDG_CONFIG_HOME\" \"$XDG_CACHE_HOME\" "
            "\"$XDG_DATA_HOME\" \"$XDG_RUNTIME_DIR\" > env\n" +
            body);
    return path;
  }

  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  EnvGuard env_;
};

TEST_F(LauncherTest, ExecutableCandidatesInOrder) {
  const std::string bin = dir_ + "/bin";
  env_.Set("VIREON_PATH", "/does/not/exist");
  env_.Set("PATH", bin);
  EXPECT_EQ(FindBrowserExecutable(), "/does/not/exist");  // taken unchanged

  env_.Set("VIREON_PATH", "");
  const bool system_vireon = fs::exists("/usr/bin/zorvex-vireon");
  EXPECT_EQ(FindBrowserExecutable(), system_vireon ? "/usr/bin/zorvex-vireon" : "zorvex-vireon");
  // Debian's names come after the known ones, chromium first.
  WriteExecutable(bin + "/chromium-browser", "#!/bin/sh\n");
  if (!system_vireon) {
    EXPECT_EQ(FindBrowserExecutable(), bin + "/chromium-browser");
  }
  WriteExecutable(bin + "/chromium", "#!/bin/sh\n");
  if (!system_vireon) {
    EXPECT_EQ(FindBrowserExecutable(), bin + "/chromium");
  }

  WriteExecutable(bin + "/pelloran", "#!/bin/sh\n");
  EXPECT_EQ(FindBrowserExecutable(), bin + "/pelloran");
  WriteExecutable(bin + "/zorvex-vireon-beta", "#!/bin/sh\n");
  EXPECT_EQ(FindBrowserExecutable(), bin + "/zorvex-vireon-beta");
  // Not executable, or a directory: passed over.
  WriteExecutable(bin + "/zorvex-vireon", "#!/bin/sh\n", 0644);
  fs::create_directories(bin + "/zorvex-vireon-stable");
  EXPECT_EQ(FindBrowserExecutable(), bin + "/zorvex-vireon-beta");
  // Earlier PATH directories win; an empty or relative entry is not searched.
  fs::create_directories(dir_ + "/bin2");
  WriteExecutable(dir_ + "/bin2/pelloran-browser", "#!/bin/sh\n");
  env_.Set("PATH", ":bin:" + dir_ + "/bin2:" + bin);
  EXPECT_EQ(FindBrowserExecutable(), bin + "/zorvex-vireon-beta");
}

TEST_F(LauncherTest, TempDirectory) {
  env_.Set("TMPDIR", "");
  EXPECT_EQ(TempDir(), "/tmp");
  env_.Set("TMPDIR", std::nullopt);
  EXPECT_EQ(TempDir(), "/tmp");
  env_.Set("TMPDIR", "/var/tmp/");
  EXPECT_EQ(TempDir(), "/var/tmp/");
}

// The pipe form: the browser gets the two pipes as its 3 and 4, /dev/null
// for 0 and 1, our capture for 2, and nothing else of ours.
TEST_F(LauncherTest, PipeLaunchHandsOverTheProtocolPipes) {
  env_.Set("VIREON_PATH", FakeBrowser(
                              // One record each way.
                              "printf 'ready\\000' >&4\n"
                              "read -r line <&3; printf '%s\\n' \"$line\" > got\n"
                              "exec sleep 1000\n"));
  env_.Set("TMPDIR", dir_ + "/tmp//");  // cleaned: no doubled separator
  auto launched = LaunchPrivateBrowser();
  ASSERT_TRUE(launched.ok()) << launched.error().message();
  EXPECT_TRUE(launched->ws_url.empty());
  for (int fd : {launched->to_browser.get(), launched->from_browser.get()}) {
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "ours must not reach other children";
  }
  char got[6] = {};
  ASSERT_EQ(read(launched->from_browser.get(), got, sizeof got), 6);
  EXPECT_EQ(std::string(got, 6), std::string("ready\0", 6));
  ASSERT_EQ(write(launched->to_browser.get(), "ping\n", 5), 5);
  EXPECT_EQ(ReadWhenWritten(dir_ + "/got"), "ping\n");

  const std::string profile = launched->process->profile_dir();
  EXPECT_EQ(profile.rfind(dir_ + "/tmp/qel_encoder_vireon_profile.", 0), 0u) << profile;
  struct stat st;
  ASSERT_EQ(stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string want_args =
      "--headless=new\n--remote-debugging-pipe\n--user-data-dir=" + profile +
      "\n--no-first-run\n--no-default-browser-check\n--disable-background-timer-throttling\n"
      "--disable-backgrounding-occluded-windows\n--disable-renderer-backgrounding\n";
  want_args.append(kNoNamesSwitch).append("\n");
  for (std::string_view quiet : kNoOutsideTrafficSwitches) want_args.append(quiet).append("\n");
  if (geteuid() == 0) want_args += "--no-sandbox\n";
  EXPECT_EQ(ReadAll(dir_ + "/args"), want_args);

  // Its descriptors, once it is the `sleep` it ends as. The kernel shows
  // the new program's command line a moment before it closes the
  // close-on-exec descriptors, so the listing is taken again until it
  // settles (100 rounds: a hang guard).
  const std::string proc = "/proc/" + std::to_string(launched->process->pid());
  const std::map<int, std::string> want = {
      {0, "/dev/"}, {1, "/dev/"}, {2, "pipe:"}, {3, "pipe:"}, {4, "pipe:"}};
  std::map<int, std::string> open;
  for (int i = 0; i < 100; i++) {
    const bool exec_done = ReadAll(proc + "/cmdline").starts_with("sleep");
    open.clear();
    for (const auto& e : fs::directory_iterator(proc + "/fd")) {
      std::error_code ec;  // a descriptor closed since the listing
      const fs::path target = fs::read_symlink(e.path(), ec);
      if (!ec) open[std::stoi(e.path().filename())] = target.string().substr(0, 5);
    }
    if (exec_done && open == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(open, want);

  // Its HOME and XDG directories, and its temporary files, are in the profile.
  const std::string home = profile + "/home";
  EXPECT_EQ(ReadAll(dir_ + "/env"), profile + "/tmp\n" + home + "\n" + home + "/.config\n" + home +
                                        "/.cache\n" + home + "/.local/share\n" + profile +
                                        "/tmp\n");
  EXPECT_TRUE(fs::is_directory(profile + "/tmp") && fs::is_directory(home));
  // The record of its owner, for the sweep of a later run, locked by us
  // for the run's life (not by the browser: it holds none of our files).
  EXPECT_EQ(ReadAll(profile + "/owner"),
            std::to_string(getpid()) + " " + StartTimeOf(getpid()) + "\n");
  EXPECT_EQ(Entries(profile), (std::vector<std::string>{"home", "owner", "tmp"}));
  {
    const int owner = ::open((profile + "/owner").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(owner, 0);
    EXPECT_NE(flock(owner, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(owner);
  }

  const pid_t pid = launched->process->pid();
  EXPECT_EQ(launched->process->DescribeExit(), std::nullopt);  // still running
  EXPECT_FALSE(launched->process->Kill());
  EXPECT_FALSE(launched->process->Cleanup());
  EXPECT_FALSE(launched->process->Cleanup());                  // once is enough
  EXPECT_EQ(launched->process->DescribeExit(), std::nullopt);  // our kill is no exit of its own
  EXPECT_NE(kill(pid, 0), 0);                                  // reaped: not even a zombie
  EXPECT_FALSE(fs::exists(profile));
}

// With a TMPDIR too long for the browser's socket below the profile, its
// temporary files and sockets go to a short private directory in /tmp,
// which goes with the profile.
TEST_F(LauncherTest, ALongTemporaryDirectoryGetsAShortSocketDirectory) {
  const std::string long_tmp = dir_ + "/" + std::string(150, 'x');
  fs::create_directories(long_tmp);
  env_.Set("TMPDIR", long_tmp);
  env_.Set("VIREON_PATH", FakeBrowser());
  auto launched = LaunchPrivateBrowser();
  ASSERT_TRUE(launched.ok()) << launched.error().message();
  const std::string sockets = launched->process->socket_dir();
  EXPECT_EQ(sockets.rfind("/tmp/qel_encoder_vireon_sockets.", 0), 0u) << sockets;
  EXPECT_LT(sockets.size() + std::string("/org.chromium.Chromium.XXXXXX/SingletonSocket").size(),
            sizeof(sockaddr_un::sun_path));
  std::istringstream env(ReadWhenWritten(dir_ + "/env"));
  std::string tmpdir;
  std::getline(env, tmpdir);
  EXPECT_EQ(tmpdir, sockets);
  struct stat st;
  ASSERT_EQ(stat(sockets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(sockets + "/owner"));
  EXPECT_FALSE(launched->process->Cleanup());
  EXPECT_FALSE(fs::exists(sockets));
  EXPECT_TRUE(fs::is_empty(long_tmp));
}

// The failures before the browser runs say which kind they are, and leave
// nothing: a missing TMPDIR is not made.
TEST_F(LauncherTest, FailuresSayTheirKindAndLeaveNothing) {
  WriteExecutable(dir_ + "/file", "");
  WriteExecutable(dir_ + "/not-executable", "#!/bin/sh\n", 0644);
  const std::string tmp = dir_ + "/tmp";
  // Anyone could swap the profile for a link there while the browser starts.
  const std::string open_to_all = dir_ + "/open";
  fs::create_directories(open_to_all);
  chmod(open_to_all.c_str(), 0777);
  struct Case {
    std::string tmpdir;
    std::optional<std::string> browser;  // VIREON_PATH; nullopt: unset, PATH empty of browsers
    LaunchFailure kind;
    std::string error;
  } cases[] = {
      {dir_ + "/missing/sub", "/bin/true", LaunchFailure::kTempDir,
       "mkdtemp " + dir_ +
           "/missing/sub/qel_encoder_vireon_profile.XXXXXX: No such file or directory"},
      {"/proc", "/bin/true", LaunchFailure::kTempDir,
       "mkdtemp /proc/qel_encoder_vireon_profile.XXXXXX: No such file or directory"},
      {dir_ + "/file", "/bin/true", LaunchFailure::kTempDir,
       "mkdtemp " + dir_ + "/file/qel_encoder_vireon_profile.XXXXXX: Not a directory"},
      {open_to_all, "/bin/true", LaunchFailure::kTempDir,
       open_to_all + " is writable by every user but not sticky, so another user could replace the "
                     "profile"},
      {tmp, dir_ + "/no-such-browser", LaunchFailure::kBrowser,
       "start " + dir_ + "/no-such-browser: No such file or directory"},
      {tmp, dir_ + "/not-executable", LaunchFailure::kBrowser,
       "start " + dir_ + "/not-executable: Permission denied"},
      {tmp, std::nullopt, LaunchFailure::kBrowser,
       "start zorvex-vireon: No such file or directory"},
  };
  env_.Set("PATH", dir_ + "/bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    env_.Set("TMPDIR", c.tmpdir);
    env_.Set("VIREON_PATH", c.browser);
    for (DebugLink link : {DebugLink::kPipe, DebugLink::kPort}) {
      LaunchFailure kind = LaunchFailure::kNone;
      auto launched = LaunchPrivateBrowser(base::Context::Background(), {.link = link}, &kind);
      ASSERT_FALSE(launched.ok());
      EXPECT_EQ(launched.error().message(), c.error);
      EXPECT_EQ(kind, c.kind);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_TRUE(fs::is_empty(open_to_all));
  // Sticky, as /tmp is, it is fine.
  chmod(open_to_all.c_str(), 01777);
  env_.Set("TMPDIR", open_to_all);
  env_.Set("VIREON_PATH", FakeBrowser());
  auto launched = LaunchPrivateBrowser();
  ASSERT_TRUE(launched.ok()) << launched.error().message();
  EXPECT_FALSE(launched->process->Cleanup());
}

// A file-size limit set for the run's output (ulimit -f) does not bind the
// browser as far as its hard limit allows, and it does not die of SIGXFSZ
// past that; nor does it inherit our ignored SIGPIPE.
TEST_F(LauncherTest, TheBrowserGetsNoFileSizeLimitOfOurs) {
  env_.Set("VIREON_PATH",
           FakeBrowser("{ ulimit -S -f; ulimit -H -f; grep '^SigIgn:' /proc/$$/status; } "
                       "> limits.new && mv limits.new limits\n"
                       "exec sleep 1000\n"));
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 1 << 20);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
  void (*old_xfsz)(int) = signal(SIGXFSZ, SIG_DFL);
  auto launched = LaunchPrivateBrowser();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGPIPE, old_pipe);
  signal(SIGXFSZ, old_xfsz);
  ASSERT_TRUE(launched.ok()) << launched.error().message();

  std::istringstream limits(ReadWhenWritten(dir_ + "/limits"));
  std::string soft, hard, ign_label, ignored;
  limits >> soft >> hard >> ign_label >> ignored;
  EXPECT_EQ(soft, hard);
  if (saved.rlim_max == RLIM_INFINITY) {
    EXPECT_EQ(soft, "unlimited");
  }
  const unsigned long mask = std::stoul(ignored, nullptr, 16);
  EXPECT_NE(mask & (1ul << (SIGXFSZ - 1)), 0u) << ignored;
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0u) << ignored;
  EXPECT_FALSE(launched->process->Cleanup());
}

// The port form watches the browser while it waits: an exit ends the wait
// at once and is told with its status and last lines of standard error.
TEST_F(LauncherTest, PortLaunchSeesTheBrowserExit) {
  env_.Set("VIREON_PATH", FakeBrowser("for i in 1 2 3 4 5 6 7; do echo \"line $i\" >&2; done\n"
                                      "echo 'last words' >&2\nexit 3\n"));
  LaunchFailure kind = LaunchFailure::kNone;
  const auto start = std::chrono::steady_clock::now();
  auto launched =
      LaunchPrivateBrowser(base::Context::Background(), {.link = DebugLink::kPort}, &kind);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().message(),
            "private Vireon exited with status 3 at start: "
            "line 4 | line 5 | line 6 | line 7 | last words");
  EXPECT_EQ(kind, LaunchFailure::kBrowser);
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
}

// In the pipe form the launch does not wait; the caller whose first call
// failed asks how the browser ended.
TEST_F(LauncherTest, DescribeExitTellsHowTheBrowserEnded) {
  env_.Set("VIREON_PATH",
           FakeBrowser("read -r line <&3\necho \"bad: $line\" >&2\nkill -TERM $$\n"));
  auto launched = LaunchPrivateBrowser();
  ASSERT_TRUE(launched.ok()) << launched.error().message();
  EXPECT_EQ(launched->process->DescribeExit(), std::nullopt);
  ASSERT_EQ(write(launched->to_browser.get(), "stop\n", 5), 5);
  EXPECT_EQ(launched->process->DescribeExit("at start", std::chrono::seconds(2)),
            "private Vireon was killed by signal 15 (Terminated) at start: bad: stop");
  EXPECT_EQ(launched->process->StderrLines(), "bad: stop");
  EXPECT_FALSE(launched->process->Cleanup());
}

// A browser that never finishes its port file: the launch gives up after
// its polls, or when its context is cancelled (an interrupted run), and
// either way kills, reaps and removes what it started.
TEST_F(LauncherTest, APortStartThatNeverFinishesLeavesNothingBehind) {
  env_.Set("VIREON_PATH", FakeBrowser("printf '9222\\n' > \"$d/DevToolsActivePort\"\n"
                                      "exec sleep 1000\n"));
  const LaunchOptions port{.link = DebugLink::kPort};
  EXPECT_EQ(LaunchPrivateBrowser(base::Context::Background(), port).error().message(),
            "timeout waiting for private Vireon to start");
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));

  const base::Context ctx = base::Context::WithCancel();
  std::thread interrupt([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  LaunchFailure kind = LaunchFailure::kNone;
  auto launched = LaunchPrivateBrowser(ctx, port, &kind);
  interrupt.join();
  ASSERT_FALSE(launched.ok());
  EXPECT_TRUE(launched.error().Is(base::ContextCanceled())) << launched.error().message();
  EXPECT_EQ(kind, LaunchFailure::kCanceled);
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
}

TEST_F(LauncherTest, PortLaunchReadsThePortFile) {
  for (const std::string port_file :
       {"9222\\n/devtools/browser/abc\\n", "9222\\r\\n  /devtools/browser/abc \\r\\nignored\\n",
        "9222\\n/devtools/browser/abc"}) {
    env_.Set("VIREON_PATH", FakeBrowser("printf '" + port_file +
                                        "' > \"$d/DevToolsActivePort\"\nexec sleep 1000\n"));
    auto launched = LaunchPrivateBrowser(base::Context::Background(), {.link = DebugLink::kPort});
    ASSERT_TRUE(launched.ok()) << launched.error().message();
    EXPECT_EQ(launched->ws_url, "ws://127.0.0.1:9222/devtools/browser/abc");
    EXPECT_FALSE(launched->to_browser.valid());
    EXPECT_NE(ReadAll(dir_ + "/args").find("\n--remote-debugging-port=0\n"), std::string::npos);
  }
}

// A launch first removes what killed runs left: only real directories of
// ours, of our user, whose run has ended: its record's lock is free (and the
// process it names is gone). A run whose pid means nothing here (it ran in
// another PID namespace) holds its lock, and is kept.
TEST_F(LauncherTest, LeftoversOfEndedRunsAreRemovedAndNothingElse) {
  const std::string tmp = dir_ + "/tmp";
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  const std::string dead_start = StartTimeOf(dead);  // a zombie keeps its stat
  ASSERT_FALSE(dead_start.empty());
  waitpid(dead, nullptr, 0);
  const std::string gone = std::to_string(dead) + " " + dead_start + "\n";
  const std::string me = std::to_string(getpid());
  auto leftover = [&](const std::string& name, const std::string& owner) {
    fs::create_directories(tmp + "/" + name + "/Default");
    std::ofstream(tmp + "/" + name + "/Default/Preferences") << "{}";
    if (!owner.empty()) std::ofstream(tmp + "/" + name + "/owner") << owner;
  };
  struct Case {
    std::string name, owner;
    bool locked;  // its run holds the record's lock
    bool kept;
  } cases[] = {
      {"qel_encoder_vireon_profile.dead01", gone, false, false},
      {"qel_encoder_vireon_sockets.reused", me + " 1\n", false, false},  // our pid, another start
      {"qel_encoder_vireon_profile.held01", gone, true, true},  // a live run's pid elsewhere
      {"qel_encoder_vireon_profile.noown1", "", false, true},
      // A run that took no lock, alive.
      {"qel_encoder_vireon_profile.alive1", me + " " + StartTimeOf(getpid()) + "\n", false, true},
      {"qel_encoder_vireon_profile.junk01", "not a pid\n", false, true},
      {"someone_elses.dead01", gone, false, true},
  };
  std::vector<base::UniqueFd> locks;
  std::vector<std::string> want;
  for (const Case& c : cases) {
    leftover(c.name, c.owner);
    if (c.locked) {
      locks.emplace_back(open((tmp + "/" + c.name + "/owner").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(flock(locks.back().get(), LOCK_EX), 0);
    }
    if (c.kept) want.push_back(c.name);
  }
  // A FIFO as the record: kept, and not waited on.
  leftover("qel_encoder_vireon_profile.fifo01", "");
  ASSERT_EQ(mkfifo((tmp + "/qel_encoder_vireon_profile.fifo01/owner").c_str(), 0600), 0);
  want.push_back("qel_encoder_vireon_profile.fifo01");
  // A link of our prefix to a gone run's directory elsewhere: neither goes.
  fs::create_directories(dir_ + "/elsewhere");
  std::ofstream(dir_ + "/elsewhere/owner") << gone;
  fs::create_directory_symlink(dir_ + "/elsewhere", tmp + "/qel_encoder_vireon_profile.link01");
  want.push_back("qel_encoder_vireon_profile.link01");
  if (geteuid() == 0) {
    // Another user's, as root can make it.
    leftover("qel_encoder_vireon_profile.other1", gone);
    ASSERT_EQ(chown((tmp + "/qel_encoder_vireon_profile.other1").c_str(), 12345, 12345), 0);
    want.push_back("qel_encoder_vireon_profile.other1");
  }
  std::sort(want.begin(), want.end());

  env_.Set("VIREON_PATH", FakeBrowser());
  auto launched = LaunchPrivateBrowser();
  ASSERT_TRUE(launched.ok()) << launched.error().message();
  EXPECT_FALSE(launched->process->Cleanup());
  EXPECT_EQ(Entries(tmp), want);
  EXPECT_TRUE(fs::exists(dir_ + "/elsewhere/owner"));

  // Once the runs holding them end, their directories go at the next launch.
  locks.clear();
  launched = LaunchPrivateBrowser();
  ASSERT_TRUE(launched.ok()) << launched.error().message();
  EXPECT_FALSE(launched->process->Cleanup());
  EXPECT_FALSE(fs::exists(tmp + "/qel_encoder_vireon_profile.held01"));
}

}  // namespace
}  // namespace browser
