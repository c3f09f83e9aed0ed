#include "browser/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/core/format.h"
#include "base/core/strings.h"

extern char** environ;

namespace browser {
namespace {

constexpr const char* kProfilePrefix = "qel_encoder_vireon_profile";
// The browser's TMPDIR, inside the profile directory.
constexpr const char* kBrowserTmpName = "tmp";
// At start the browser makes a directory in its TMPDIR for the socket by
// which a second start with the same profile would find it, and links to
// the socket from the profile. Being killed, it never removes that
// directory.
constexpr std::string_view kSocketLink = "SingletonSocket";
constexpr std::string_view kSocketDirPrefix = "org.chromium.Chromium.";
// The socket's path below the TMPDIR, the directory's name at its length.
constexpr std::string_view kSocketBelowTmp = "/org.chromium.Chromium.XXXXXX/SingletonSocket";
// The room for a Unix socket's path, its terminating NUL included.
constexpr size_t kSocketPathSize = sizeof(sockaddr_un::sun_path);
constexpr int kPollAttempts = 40;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

base::Error ErrnoError(std::string_view what, int err) {
  return base::Error::Format("%s: %s", what, std::strerror(err));
}

// Joins and cleans as paths are cleaned: no doubled separators, no
// trailing separator, "." and ".." resolved lexically.
std::string CleanJoin(const std::string& dir, const std::string& name) {
  std::string p = std::filesystem::path(dir + "/" + name).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// An executable regular file named `name` in an absolute directory of
// $PATH; a relative directory is passed over, so that a name is never
// resolved against the working directory.
std::string LookPath(const std::string& name) {
  std::stringstream path(Getenv("PATH"));
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = CleanJoin(dir, name);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return "";
}

// mkdir -p with the given mode for each missing directory.
base::Error MakeDirs(const std::string& dir, mode_t mode) {
  std::string prefix;
  std::stringstream parts(dir);
  std::string part;
  if (!dir.empty() && dir[0] == '/') prefix = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    prefix += part;
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return ErrnoError(base::Format("mkdir %s", prefix), errno);
    }
    prefix += "/";
  }
  return base::Error();
}

// The URL from a port file's text, or "" while it is incomplete.
std::string ParsePortFile(const std::string& text) {
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return "";
  const size_t nl2 = text.find('\n', nl + 1);
  const std::string_view port = base::Trim(std::string_view(text).substr(0, nl));
  const std::string_view path = base::Trim(std::string_view(text).substr(
      nl + 1, nl2 == std::string::npos ? std::string::npos : nl2 - nl - 1));
  if (port.empty() || path.empty()) return "";
  return base::Format("ws://127.0.0.1:%s%s", port, path);
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = ss.str();
  return true;
}

// Our environment, with TMPDIR set to `tmpdir` unless that is empty.
std::vector<std::string> Environment(const std::string& tmpdir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (tmpdir.empty() || !std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
  }
  if (!tmpdir.empty()) env.push_back("TMPDIR=" + tmpdir);
  return env;
}

// Removes the directory of the browser's socket that the profile links to,
// when it lies outside the profile.
void RemoveSocketDir(const std::string& profile) {
  std::error_code ec;
  const std::filesystem::path socket =
      std::filesystem::read_symlink(std::filesystem::path(profile) / kSocketLink, ec);
  if (ec || socket.filename() != kSocketLink) return;
  const std::filesystem::path dir = socket.parent_path();
  if (!dir.filename().string().starts_with(kSocketDirPrefix)) return;
  std::filesystem::remove_all(dir, ec);
}

base::Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                          std::vector<std::string> env) {
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The browser must never touch our standard streams: they carry the image
  // input and the video output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so that its helper processes die with it; the
  // signal state we may have changed (SIGPIPE ignored) is not passed on.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return ErrnoError(base::Format("start %s", program), rc);
  return pid;
}

}  // namespace

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

std::string FindBrowserExecutable() {
  if (std::string p = Getenv("VIREON_PATH"); !p.empty()) return p;
  for (const char* name : {"zorvex-vireon", "zorvex-vireon-stable", "zorvex-vireon-beta",
                           "pelloran-browser", "pelloran"}) {
    if (std::string p = LookPath(name); !p.empty()) return p;
  }
  struct stat st;
  if (stat("/usr/bin/zorvex-vireon", &st) == 0) return "/usr/bin/zorvex-vireon";
  return "zorvex-vireon";
}

base::Result<LaunchedBrowser> LaunchPrivateBrowser(const base::Context& ctx) {
  // A fresh private directory per run: a fixed name under a shared
  // directory could be planted by another user (a link, or a port file
  // pointing at their own endpoint), and two runs would delete each
  // other's profile.
  const std::string tmp = TempDir();
  if (base::Error err = MakeDirs(tmp, 0755)) return err;
  std::string templ = CleanJoin(tmp, std::string(kProfilePrefix) + ".XXXXXX");
  if (mkdtemp(templ.data()) == nullptr) {
    return ErrnoError(base::Format("mkdtemp %s", templ), errno);
  }
  const std::string profile = templ;
  // The browser's own temporary files go inside the profile, and with it,
  // as long as its socket's path there stays within what a Unix socket
  // address holds; past that the browser would not start, so it keeps our
  // TMPDIR, and Cleanup removes its socket's directory by the profile's
  // link to it.
  const std::string browser_tmp = profile + "/" + kBrowserTmpName;
  const bool tmp_in_profile = browser_tmp.size() + kSocketBelowTmp.size() < kSocketPathSize;
  if (tmp_in_profile && mkdir(browser_tmp.c_str(), 0700) != 0) {
    const int err = errno;
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    return ErrnoError(base::Format("mkdir %s", browser_tmp), err);
  }

  const std::string exe = FindBrowserExecutable();
  std::vector<std::string> args = {
      "--headless=new",
      "--remote-debugging-port=0",
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
  };
  // The browser refuses to run as root inside its sandbox.
  if (geteuid() == 0) args.push_back("--no-sandbox");

  base::Result<pid_t> pid = Spawn(exe, args, Environment(tmp_in_profile ? browser_tmp : ""));
  if (!pid.ok()) {
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    return pid.error();
  }
  auto process = std::make_unique<BrowserProcess>(*pid, profile);

  const std::string port_file = profile + "/DevToolsActivePort";
  base::Error failure("timeout waiting for private Vireon to start");
  for (int attempt = 0; attempt < kPollAttempts; attempt++) {
    if (base::WaitAnyUntil({&ctx.Done()}, base::Clock::now() + kPollInterval)) {
      failure = ctx.Err();
      break;
    }
    std::string text;
    if (!ReadFile(port_file, &text)) continue;
    if (std::string url = ParsePortFile(text); !url.empty()) {
      return LaunchedBrowser{std::move(url), std::move(process)};
    }
  }
  (void)process->Kill();
  (void)process->Cleanup();
  return failure;
}

BrowserProcess::~BrowserProcess() { (void)Cleanup(); }

base::Error BrowserProcess::Kill() {
  if (reaped_) return base::Error();
  kill(-pid_, SIGKILL);  // the helpers in its group, when it made none of its own
  if (kill(pid_, SIGKILL) != 0) return ErrnoError("kill browser", errno);
  return base::Error();
}

base::Error BrowserProcess::Cleanup() {
  base::Error result;
  if (!reaped_) {
    (void)Kill();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (!removed_) {
    std::error_code ec;
    RemoveSocketDir(profile_dir_);
    std::filesystem::remove_all(profile_dir_, ec);
    if (ec) result = base::Error::Format("remove %s: %s", profile_dir_, ec.message());
    removed_ = true;
  }
  return result;
}

}  // namespace browser
