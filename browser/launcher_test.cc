#include "browser/launcher.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/qlt.XXXXXX";  // short: see TheBrowsersTemporaryFilesGoWithTheProfile
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/tmp");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in browser: records its arguments, its TMPDIR and where its
  // standard streams go, makes its socket's directory in TMPDIR with a link
  // to it from its user data directory, writes `port_file` (printf escapes)
  // there, and stays running like a browser.
  std::string FakeBrowser(const std::string& port_file) {
    std::string path = dir_ + "/bin/fake-browser";
    WriteExecutable(path,
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) "
                    "d=\"${a#--user-data-dir=}\";; esac; done\n"
                    "printf '%s\\n' \"$@\" > " +
                        dir_ +
                        "/args\n"
                        "f=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                        "echo \"$f\" > " +
                        dir_ +
                        "/fds\n"
                        "printf '%s\\n' \"$TMPDIR\" > " +
                        dir_ +
                        "/tmpdir\n"
                        // The socket's directory in TMPDIR, as the browser makes it.
                        "mkdir \"$TMPDIR/org.chromium.Chromium.Ab12Cd\"\n"
                        ": > \"$TMPDIR/org.chromium.Chromium.Ab12Cd/SingletonSocket\"\n"
                        "ln -s \"$TMPDIR/org.chromium.Chromium.Ab12Cd/SingletonSocket\" "
                        "\"$d/SingletonSocket\"\n"
                        "printf '" +
                        port_file +
                        "' > \"$d/DevToolsActivePort\"\n"
                        "exec sleep 1000\n");
    return path;
  }

  std::vector<std::string> ProfileDirs() {
    std::vector<std::string> dirs;
    for (const auto& e : fs::directory_iterator(dir_ + "/tmp")) dirs.push_back(e.path().string());
    return dirs;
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
  EXPECT_EQ(FindBrowserExecutable(),
            fs::exists("/usr/bin/zorvex-vireon") ? "/usr/bin/zorvex-vireon" : "zorvex-vireon");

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

TEST_F(LauncherTest, StartsWithTheSwitchesAndReadsThePortFile) {
  struct Case {
    std::string port_file;
  } cases[] = {
      {"9222\\n/devtools/browser/abc\\n"},
      {"9222\\r\\n  /devtools/browser/abc \\r\\nignored\\n"},
      {"9222\\n/devtools/browser/abc"},
  };
  for (const Case& c : cases) {
    env_.Set("VIREON_PATH", FakeBrowser(c.port_file));
    env_.Set("TMPDIR", dir_ + "/tmp//");  // cleaned: no doubled separator
    auto launched = LaunchPrivateBrowser();
    ASSERT_TRUE(launched.ok()) << launched.error().message();
    EXPECT_EQ(launched->ws_url, "ws://127.0.0.1:9222/devtools/browser/abc");

    const std::string profile = launched->process->profile_dir();
    EXPECT_EQ(profile.rfind(dir_ + "/tmp/qel_encoder_vireon_profile.", 0), 0u) << profile;
    struct stat st;
    ASSERT_EQ(stat(profile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string want_args =
        "--headless=new\n--remote-debugging-port=0\n--user-data-dir=" + profile +
        "\n--no-first-run\n--no-default-browser-check\n--disable-background-timer-throttling\n"
        "--disable-backgrounding-occluded-windows\n--disable-renderer-backgrounding\n";
    if (geteuid() == 0) want_args += "--no-sandbox\n";
    EXPECT_EQ(ReadAll(dir_ + "/args"), want_args);
    EXPECT_EQ(ReadAll(dir_ + "/fds"), "/dev/null\n/dev/null\n/dev/null\n");
    // The browser's temporary files go inside the profile, and with it.
    EXPECT_EQ(ReadAll(dir_ + "/tmpdir"), profile + "/tmp\n");
    ASSERT_EQ(stat((profile + "/tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    const pid_t pid = launched->process->pid();
    EXPECT_FALSE(launched->process->Kill());
    EXPECT_FALSE(launched->process->Cleanup());
    EXPECT_FALSE(launched->process->Cleanup());  // once is enough
    EXPECT_NE(kill(pid, 0), 0);                  // reaped: not even a zombie
    EXPECT_FALSE(fs::exists(profile));
  }
}

// The browser's TMPDIR is inside the profile while its socket's path there
// fits a Unix socket address; with a TMPDIR too long for that it keeps
// ours, and the socket's directory there goes at Cleanup.
TEST_F(LauncherTest, TheBrowsersTemporaryFilesGoWithTheProfile) {
  struct Case {
    std::string tmpdir;
    bool in_profile;
  } cases[] = {
      {dir_ + "/tmp", true},
      {dir_ + "/a-temporary-directory-whose-name-is-too-long", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    fs::create_directories(c.tmpdir);
    env_.Set("TMPDIR", c.tmpdir);
    env_.Set("VIREON_PATH", FakeBrowser("9222\\n/x\\n"));
    auto launched = LaunchPrivateBrowser();
    ASSERT_TRUE(launched.ok()) << launched.error().message();
    const std::string profile = launched->process->profile_dir();
    EXPECT_EQ(ReadAll(dir_ + "/tmpdir"), (c.in_profile ? profile + "/tmp" : c.tmpdir) + "\n");
    EXPECT_EQ(fs::exists(c.tmpdir + "/org.chromium.Chromium.Ab12Cd"), !c.in_profile);
    EXPECT_FALSE(launched->process->Cleanup());
    EXPECT_TRUE(fs::is_empty(c.tmpdir)) << "left behind in TMPDIR";
  }
}

TEST_F(LauncherTest, StartFailureLeavesNothingBehind) {
  env_.Set("TMPDIR", dir_ + "/tmp");
  env_.Set("VIREON_PATH", dir_ + "/no-such-browser");
  auto launched = LaunchPrivateBrowser();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().message(),
            "start " + dir_ + "/no-such-browser: No such file or directory");

  env_.Set("VIREON_PATH", std::nullopt);
  env_.Set("PATH", dir_ + "/bin");
  EXPECT_EQ(LaunchPrivateBrowser().error().message(),
            "start zorvex-vireon: No such file or directory");
  EXPECT_TRUE(ProfileDirs().empty());
}

TEST_F(LauncherTest, AProfileDirectoryThatCannotBeMadeIsTheError) {
  WriteExecutable(dir_ + "/file", "");
  env_.Set("TMPDIR", dir_ + "/file/sub");
  env_.Set("VIREON_PATH", FakeBrowser("9222\\n/x\\n"));
  auto launched = LaunchPrivateBrowser();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().message(), "mkdir " + dir_ + "/file/sub: Not a directory");
  EXPECT_FALSE(fs::exists(dir_ + "/args"));  // nothing was started
}

// A browser that never finishes its port file: the launch gives up after
// its polls, or when its context is cancelled (an interrupted run), and
// either way kills, reaps and removes what it started.
TEST_F(LauncherTest, AStartThatNeverFinishesLeavesNothingBehind) {
  env_.Set("TMPDIR", dir_ + "/tmp");
  env_.Set("VIREON_PATH", FakeBrowser("9222\\n"));
  EXPECT_EQ(LaunchPrivateBrowser().error().message(),
            "timeout waiting for private Vireon to start");
  EXPECT_TRUE(ProfileDirs().empty());

  const base::Context ctx = base::Context::WithCancel();
  std::thread interrupt([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto launched = LaunchPrivateBrowser(ctx);
  interrupt.join();
  ASSERT_FALSE(launched.ok());
  EXPECT_TRUE(launched.error().Is(base::ContextCanceled())) << launched.error().message();
  EXPECT_TRUE(ProfileDirs().empty());
}

}  // namespace
}  // namespace browser
