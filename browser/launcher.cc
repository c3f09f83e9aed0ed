#include "browser/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/core/format.h"
#include "base/core/io.h"
#include "base/core/mutex.h"
#include "base/core/scope_exit.h"
#include "base/core/strings.h"
#include "base/core/thread_annotations.h"

extern char** environ;

namespace browser {
namespace {

// Every directory this program makes in a temporary directory starts so;
// the leftover sweep looks only at those.
constexpr std::string_view kOurPrefix = "qel_encoder_vireon_";
constexpr const char* kProfilePrefix = "qel_encoder_vireon_profile";
constexpr const char* kSocketDirPrefix = "qel_encoder_vireon_sockets";
// In each such directory: "<pid> <start time>\n" of the run that made it,
// on which that run holds an exclusive flock(2) for as long as it lives.
constexpr const char* kOwnerFile = "owner";
// The record while it is written: it becomes kOwnerFile once locked, so that
// a sweep never finds a record whose lock is not yet taken.
constexpr const char* kOwnerFileNew = "owner.new";
// Where the short socket directory goes when the profile's path is too long.
constexpr const char* kShortTmp = "/tmp";
// The browser's TMPDIR and HOME, inside the profile directory.
constexpr const char* kBrowserTmpName = "tmp";
constexpr const char* kBrowserHomeName = "home";
// The socket by which a second start with the same profile would find the
// browser, below the browser's TMPDIR, at its length: the one Unix socket it
// binds there.
constexpr std::string_view kSocketBelowTmp = "/org.chromium.Chromium.XXXXXX/SingletonSocket";
// The room for a Unix socket's path, its terminating NUL included.
constexpr size_t kSocketPathSize = sizeof(sockaddr_un::sun_path);
constexpr int kPollAttempts = 40;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How long an exit's account waits for the last of its standard error.
constexpr auto kStderrDrain = std::chrono::milliseconds(300);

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

// Field 22 of /proc/<pid>/stat, the process's start time in clock ticks
// since boot: with the pid, it names one process for good. "" when there is
// no such process.
std::string StartTime(const std::string& pid) {
  std::string text;
  if (!ReadFile("/proc/" + pid + "/stat", &text)) return "";
  // The command name (field 2) may hold spaces and parentheses: count from
  // its closing one, after which field 3 starts.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; i++) {
    if (!(rest >> field)) return "";
  }
  return field;
}

const std::string& OwnerText() {
  static const std::string* const text = [] {
    const std::string pid = std::to_string(getpid());
    return new std::string(pid + " " + StartTime(pid) + "\n");
  }();
  return *text;
}

// Whether the run that wrote `owner` (OwnerText's form) has ended.
bool OwnerGone(const std::string& owner) {
  std::istringstream in(owner);
  std::string pid, start;
  if (!(in >> pid >> start) || pid.find_first_not_of("0123456789") != std::string::npos) {
    return false;  // not ours to judge
  }
  return StartTime(pid) != start;
}

// A directory of this run's, with the lock on its owner record.
struct OwnedDir {
  std::string path;
  base::UniqueFd lock;
};

// Makes a fresh private directory `<dir>/<prefix>.XXXXXX` with our owner
// record in it, locked.
base::Result<OwnedDir> MakeOwnedDir(const std::string& dir, const char* prefix) {
  const std::string name = CleanJoin(dir, std::string(prefix) + ".XXXXXX");
  std::string templ = name;  // a failed mkdtemp may have filled it in
  if (mkdtemp(templ.data()) == nullptr) {
    return ErrnoError(base::Format("mkdtemp %s", name), errno);
  }
  const std::string fresh = templ + "/" + kOwnerFileNew;
  const std::string owner = templ + "/" + kOwnerFile;
  base::UniqueFd fd(
      open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  int err = fd.valid() ? 0 : errno;
  if (err == 0 && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) err = errno;
  if (err == 0) err = base::WriteAll(fd.get(), OwnerText());
  if (err == 0 && rename(fresh.c_str(), owner.c_str()) != 0) err = errno;
  if (err != 0) {
    std::error_code ec;
    std::filesystem::remove_all(templ, ec);
    return ErrnoError(base::Format("write %s", owner), err);
  }
  return OwnedDir{std::move(templ), std::move(fd)};
}

// Refuses a temporary directory that every user may write to but that is
// not sticky: any of them could rename our profile away and put a link in
// its place while the browser starts. "" when it is fine, or cannot be
// looked at (making the profile there then says why).
std::string SharedDirFault(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  if ((st.st_mode & S_IWOTH) == 0 || (st.st_mode & S_ISVTX) != 0) return "";
  return base::Format(
      "%s is writable by every user but not sticky, so another user could replace the profile",
      dir);
}

// Whether the directory `sub` (a descriptor) holds the record of a run that
// has ended: there is a record, a regular file, and its lock is free (the
// kernel drops it when the owner dies, in whatever PID namespace it ran).
// The record's process must be gone too, which spares the directories of
// runs that took no lock. A directory judged ended stays locked by us
// through `lock` while it is removed.
bool OwnerEnded(int sub, base::UniqueFd* lock) {
  // Not blocking on a FIFO planted as the record.
  base::UniqueFd owner(openat(sub, kOwnerFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!owner.valid() || fstat(owner.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (flock(owner.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its run lives
  char buf[128];
  const ssize_t n = read(owner.get(), buf, sizeof buf);
  if (n <= 0 || !OwnerGone(std::string(buf, static_cast<size_t>(n)))) return false;
  *lock = std::move(owner);
  return true;
}

// Removes the directories of earlier runs in `dir` that have ended: a run
// killed by SIGKILL cannot remove its own. Only real directories of our
// prefix, of our user, with an owner record, are looked at; one whose owner
// holds its lock, or whose record cannot be read, stays.
void RemoveLeftovers(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::pair<std::string, base::UniqueFd>> ended;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (!name.starts_with(kOurPrefix)) continue;
    struct stat st;
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid()) {
      continue;
    }
    const base::UniqueFd sub(
        openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    base::UniqueFd lock;
    if (sub.valid() && OwnerEnded(sub.get(), &lock)) ended.emplace_back(name, std::move(lock));
  }
  closedir(d);
  for (const auto& [name, lock] : ended) {
    // remove_all never follows a link, so this stays inside what was ours
    // even if the entry changed since.
    std::error_code ec;
    std::filesystem::remove_all(CleanJoin(dir, name), ec);
  }
}

}  // namespace

// The last bytes the browser wrote on its standard error, kept by a thread
// that reads the pipe until its end of file or until told to stop.
class StderrTail {
 public:
  static constexpr size_t kBytes = 2048;
  static constexpr int kLines = 5;

  // Takes the read end `fd`.
  explicit StderrTail(base::UniqueFd fd) : fd_(std::move(fd)) {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      stop_read_.Reset(p[0]);
      stop_write_.Reset(p[1]);
    }
    reader_ = std::thread([this] { Run(); });
  }
  ~StderrTail() {
    if (stop_write_.valid()) (void)!write(stop_write_.get(), "x", 1);
    reader_.join();
  }

  // Waits at most `limit` for the end of file.
  void WaitEnd(std::chrono::milliseconds limit) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    cv_.wait_for(lock.native(), limit, [&]() REQUIRES(mu_) { return ended_; });
  }

  std::string Lines() const EXCLUDES(mu_) {
    std::string text;
    {
      base::MutexLock lock(mu_);
      text.assign(tail_.begin(), tail_.end());
    }
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = base::Trim(rest.substr(0, nl));
      if (!line.empty()) lines.push_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    std::string out;
    const size_t first = lines.size() > kLines ? lines.size() - kLines : 0;
    for (size_t i = first; i < lines.size(); i++) {
      if (!out.empty()) out += " | ";
      out += lines[i];
    }
    return out;
  }

 private:
  void Run() EXCLUDES(mu_) {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (poll(fds, stop_read_.valid() ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents == 0) break;  // told to stop
      const ssize_t n = read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      base::MutexLock lock(mu_);
      tail_.insert(tail_.end(), buf, buf + n);
      if (tail_.size() > kBytes) tail_.erase(tail_.begin(), tail_.end() - kBytes);
    }
    base::MutexLock lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  const base::UniqueFd fd_;
  base::UniqueFd stop_read_, stop_write_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<char> tail_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  std::thread reader_;
};

namespace {

struct ChildSetup {
  const char* path;
  char** argv;
  char** envp;
  pid_t parent;
  int null_fd;
  int stderr_fd;
  int reads_fd;   // becomes the child's 3, or -1
  int writes_fd;  // becomes the child's 4, or -1
  int report_fd;  // close-on-exec: gets errno if the exec fails
};

[[noreturn]] void ChildFail(int report_fd) {
  const int err = errno;
  (void)!write(report_fd, &err, sizeof err);
  _exit(127);
}

// Between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void RunChild(const ChildSetup& s) {
  // Its own process group, so that its helper processes die with it.
  if (setpgid(0, 0) != 0) ChildFail(s.report_fd);
  // Killed with us, however we end; if we already ended before this took
  // effect, the parent is another process now.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(s.report_fd);
  if (getppid() != s.parent) _exit(127);
  // The signal state we may have changed (SIGPIPE ignored, interrupts held)
  // is not passed on.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // A file-size limit set for our output (ulimit -f) is not the browser's:
  // its profile, caches and shared-memory regions would die of it. Its soft
  // limit goes up to the hard one, as far as an unprivileged process may.
  // Past a hard limit a write of its fails (EFBIG) rather than killing the
  // process: under a hard 4 MB the browser then still ran, where SIGXFSZ
  // killed it.
  rlimit fsize;
  if (getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != fsize.rlim_max) {
    fsize.rlim_cur = fsize.rlim_max;
    (void)setrlimit(RLIMIT_FSIZE, &fsize);
  }
  signal(SIGXFSZ, SIG_IGN);

  // The targets 0 to 4 may hold the sources: move them all above first.
  constexpr int kHigh = 10;
  const int sources[5] = {s.null_fd, s.null_fd, s.stderr_fd, s.reads_fd, s.writes_fd};
  int moved[5];
  for (int i = 0; i < 5; i++) {
    moved[i] = sources[i] >= 0 ? fcntl(sources[i], F_DUPFD, kHigh) : -1;
    if (sources[i] >= 0 && moved[i] < 0) ChildFail(s.report_fd);
  }
  int report = fcntl(s.report_fd, F_DUPFD_CLOEXEC, kHigh + 5);
  if (report < 0) ChildFail(s.report_fd);
  for (int i = 0; i < 5; i++) {
    if (moved[i] >= 0 && dup2(moved[i], i) < 0) ChildFail(report);
  }
  // Nothing else of ours reaches the browser: close all above 4 but the
  // report pipe, which the exec closes.
  for (int i = 0; i < 5; i++) {
    if (moved[i] >= 0) close(moved[i]);
  }
  if (report > 5) syscall(SYS_close_range, 5u, static_cast<unsigned>(report - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  execve(s.path, s.argv, s.envp);
  ChildFail(report);
}

struct Spawned {
  pid_t pid;
  base::UniqueFd stderr_read;
};

base::Result<Spawned> Spawn(const std::string& program, const std::vector<std::string>& args,
                            std::vector<std::string> env, int reads_fd, int writes_fd) {
  // A bare name is found on PATH here, not in the child.
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    path = LookPath(program);
    if (path.empty()) return ErrnoError(base::Format("start %s", program), ENOENT);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The browser must never touch our standard streams: they carry the image
  // input and the video output. Its standard error comes to us, for the
  // account of an exit.
  base::UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return ErrnoError("open /dev/null", errno);
  int err_pipe[2], report_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  base::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (pipe2(report_pipe, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  base::UniqueFd report_read(report_pipe[0]), report_write(report_pipe[1]);

  const ChildSetup setup{path.c_str(), argv.data(),   envp.data(),
                         getpid(),     null_fd.get(), err_write.get(),
                         reads_fd,     writes_fd,     report_write.get()};
  const pid_t pid = fork();
  if (pid < 0) return ErrnoError(base::Format("start %s", program), errno);
  if (pid == 0) RunChild(setup);
  report_write.Reset();
  err_write.Reset();
  int child_errno = 0;
  ssize_t n;
  while ((n = read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ErrnoError(base::Format("start %s", program), child_errno);
  }
  return Spawned{pid, std::move(err_read)};
}

// Our environment, with the browser's TMPDIR, HOME and XDG directories in
// its own places: it writes settings and caches there, which must go with
// the profile, not into the user's home.
std::vector<std::string> Environment(const std::vector<std::string>& own) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& o : own) {
      replaced = replaced || entry.starts_with(o.substr(0, o.find('=') + 1));
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

// The port form: waits for the browser to write where it listens.
base::Result<std::string> AwaitPortFile(const base::Context& ctx, BrowserProcess& process,
                                        LaunchFailure* failure) {
  const std::string port_file = process.profile_dir() + "/DevToolsActivePort";
  for (int attempt = 0; attempt < kPollAttempts; attempt++) {
    if (base::WaitAnyUntil({&ctx.Done()}, base::Clock::now() + kPollInterval)) {
      *failure = LaunchFailure::kCanceled;
      return ctx.Err();
    }
    std::string text;
    if (ReadFile(port_file, &text)) {
      if (std::string url = ParsePortFile(text); !url.empty()) return url;
    }
    if (std::optional<std::string> exit = process.DescribeExit("at start")) {
      return base::Error(*exit);
    }
  }
  return base::Error("timeout waiting for private Vireon to start");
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
  // Debian's names for the same browser.
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (std::string p = LookPath(name); !p.empty()) return p;
  }
  return "zorvex-vireon";
}

base::Result<LaunchedBrowser> LaunchPrivateBrowser(const base::Context& ctx,
                                                   const LaunchOptions& options,
                                                   LaunchFailure* failure) {
  LaunchFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = LaunchFailure::kTempDir;

  const std::string tmp = TempDir();
  if (std::string fault = SharedDirFault(tmp); !fault.empty()) return base::Error(fault);
  RemoveLeftovers(tmp);
  // A fresh private directory per run: a fixed name under a shared
  // directory could be planted by another user (a link, or a port file
  // pointing at their own endpoint), and two runs would delete each
  // other's profile.
  base::Result<OwnedDir> made = MakeOwnedDir(tmp, kProfilePrefix);
  if (!made.ok()) return made.error();
  std::string profile = std::move(made->path);
  std::vector<base::UniqueFd> owner_locks;
  owner_locks.push_back(std::move(made->lock));
  std::string socket_dir;
  // Until the browser's process owns them, every way out removes the
  // directories made here.
  base::ScopeExit remove_dirs([&] {
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    if (!socket_dir.empty()) std::filesystem::remove_all(socket_dir, ec);
  });

  // The browser's temporary files go inside the profile, and with it, as
  // long as the socket it binds there fits a Unix socket address; past that
  // it would not start, so they go to a short private directory of ours.
  std::string browser_tmp = profile + "/" + kBrowserTmpName;
  if (browser_tmp.size() + kSocketBelowTmp.size() >= kSocketPathSize) {
    if (std::string fault = SharedDirFault(kShortTmp); !fault.empty()) return base::Error(fault);
    if (CleanJoin(tmp, ".") != kShortTmp) RemoveLeftovers(kShortTmp);
    base::Result<OwnedDir> short_dir = MakeOwnedDir(kShortTmp, kSocketDirPrefix);
    if (!short_dir.ok()) return short_dir.error();
    socket_dir = browser_tmp = std::move(short_dir->path);
    owner_locks.push_back(std::move(short_dir->lock));
  }
  const std::string home = profile + "/" + kBrowserHomeName;
  for (const std::string& dir : {browser_tmp, home}) {
    if (dir != socket_dir && mkdir(dir.c_str(), 0700) != 0) {
      const int err = errno;
      return ErrnoError(base::Format("mkdir %s", dir), err);
    }
  }
  *failure = LaunchFailure::kBrowser;

  const std::string exe = FindBrowserExecutable();
  std::vector<std::string> args = {
      "--headless=new",
      options.link == DebugLink::kPipe ? "--remote-debugging-pipe" : "--remote-debugging-port=0",
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
  };
  args.emplace_back(kNoNamesSwitch);
  args.insert(args.end(), kNoOutsideTrafficSwitches.begin(), kNoOutsideTrafficSwitches.end());
  // The browser refuses to run as root inside its sandbox.
  if (geteuid() == 0) args.push_back("--no-sandbox");

  // The protocol pipes: the browser reads the first, writes the second.
  base::UniqueFd browser_reads, to_browser, from_browser, browser_writes;
  if (options.link == DebugLink::kPipe) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) {
      const int err = errno;
      return ErrnoError("pipe", err);
    }
    browser_reads.Reset(down[0]);
    to_browser.Reset(down[1]);
    if (pipe2(up, O_CLOEXEC) != 0) {
      const int err = errno;
      return ErrnoError("pipe", err);
    }
    from_browser.Reset(up[0]);
    browser_writes.Reset(up[1]);
  }

  base::Result<Spawned> spawned = Spawn(
      exe, args,
      Environment({"TMPDIR=" + browser_tmp, "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                   "XDG_CACHE_HOME=" + home + "/.cache", "XDG_DATA_HOME=" + home + "/.local/share",
                   "XDG_RUNTIME_DIR=" + browser_tmp}),
      browser_reads.get(), browser_writes.get());
  if (!spawned.ok()) return spawned.error();
  remove_dirs.Dismiss();  // the process removes them from here on
  browser_reads.Reset();
  browser_writes.Reset();
  auto process = std::make_unique<BrowserProcess>(
      spawned->pid, profile, socket_dir,
      std::make_shared<StderrTail>(std::move(spawned->stderr_read)), std::move(owner_locks));

  LaunchedBrowser launched;
  if (options.link == DebugLink::kPort) {
    base::Result<std::string> url = AwaitPortFile(ctx, *process, failure);
    if (!url.ok()) {
      (void)process->Kill();
      (void)process->Cleanup();
      return url.error();
    }
    launched.ws_url = std::move(*url);
  }
  *failure = LaunchFailure::kNone;
  launched.process = std::move(process);
  launched.from_browser = std::move(from_browser);
  launched.to_browser = std::move(to_browser);
  return launched;
}

BrowserProcess::BrowserProcess(pid_t pid, std::string profile_dir, std::string socket_dir,
                               std::shared_ptr<StderrTail> stderr_tail,
                               std::vector<base::UniqueFd> owner_locks)
    : pid_(pid),
      profile_dir_(std::move(profile_dir)),
      socket_dir_(std::move(socket_dir)),
      stderr_tail_(std::move(stderr_tail)),
      owner_locks_(std::move(owner_locks)) {}

BrowserProcess::~BrowserProcess() { (void)Cleanup(); }

base::Error BrowserProcess::Kill() {
  base::MutexLock lock(mu_);
  if (reaped_) return base::Error();
  return KillLocked();
}

base::Error BrowserProcess::KillLocked() {
  killed_ = true;
  kill(-pid_, SIGKILL);  // the helpers in its group
  if (kill(pid_, SIGKILL) != 0) return ErrnoError("kill browser", errno);
  return base::Error();
}

base::Error BrowserProcess::Cleanup() {
  base::MutexLock lock(mu_);
  base::Error result;
  if (!reaped_) {
    (void)KillLocked();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  } else if (!killed_) {
    kill(-pid_, SIGKILL);  // helpers the browser left when it exited
  }
  if (!removed_) {
    std::error_code ec;
    if (!socket_dir_.empty()) std::filesystem::remove_all(socket_dir_, ec);
    std::filesystem::remove_all(profile_dir_, ec);
    if (ec) result = base::Error::Format("remove %s: %s", profile_dir_, ec.message());
    removed_ = true;
    owner_locks_.clear();  // held until the directories are gone
  }
  return result;
}

std::optional<std::string> BrowserProcess::DescribeExit(std::string_view when,
                                                        std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    base::MutexLock lock(mu_);
    if (ReapIfEndedLocked()) return DescribeEndLocked(when);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Not holding the lock meanwhile: an end of the run may come.
    lock.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool BrowserProcess::ReapIfEndedLocked() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r != pid_) return false;
  reaped_ = true;
  status_ = status;
  return true;
}

std::optional<std::string> BrowserProcess::DescribeEndLocked(std::string_view when) {
  if (killed_ || !status_) return std::nullopt;
  std::string text = ExitText(*status_);
  if (!when.empty()) text.append(" ").append(when);
  if (stderr_tail_) {
    // What it wrote just before it ended may still be in the pipe.
    stderr_tail_->WaitEnd(kStderrDrain);
    if (std::string lines = stderr_tail_->Lines(); !lines.empty()) text += ": " + lines;
  }
  return text;
}

std::string BrowserProcess::ExitText(int status) const {
  if (WIFEXITED(status)) {
    return base::Format("private Vireon exited with status %d", WEXITSTATUS(status));
  }
  const int sig = WTERMSIG(status);
  return base::Format("private Vireon was killed by signal %d (%s)", sig, strsignal(sig));
}

std::string BrowserProcess::StderrLines() const {
  return stderr_tail_ ? stderr_tail_->Lines() : "";
}

}  // namespace browser
