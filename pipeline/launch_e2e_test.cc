// End-to-end tests of the private browser's start and end: the built binary
// against real Chromium, with the temporary directory, the home directory
// and the browser's path as a user may set them. Outputs are checked with
// ffprobe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/format.h"
#include "base/core/io.h"
#include "base/testing/child_process.h"
#include "base/testing/shell.h"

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

struct Probed {
  int frames = 0;
  double duration = 0;  // of the file, as its header gives it
};

Probed Probe(const std::string& webm) {
  const fs::path file =
      fs::temp_directory_path() / base::Format("qel_launch_e2e_%d.webm", getpid());
  std::ofstream(file, std::ios::binary) << webm;
  std::istringstream probed(
      Capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
              "stream=nb_read_frames:format=duration -of default=nw=1:nk=1 " +
              file.string()));
  fs::remove(file);
  Probed p;
  probed >> p.frames >> p.duration;
  return p;
}

int CountFrames(const std::string& webm) { return Probe(webm).frames; }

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
// A `wrapper` command (unshare, prlimit) runs it when given; with
// `input_pipe`, standard input is a pipe that the test feeds instead.
class Encoder {
 public:
  Encoder(const std::string& input, const std::vector<std::string>& env,
          std::vector<std::string> args = {"--frame-rate=30"},
          std::vector<std::string> wrapper = {}, bool input_pipe = false)
      : dir_(fs::temp_directory_path() /
             base::Format("qel_launch_e2e_%d_%d", getpid(), ++counter_)) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "in", std::ios::binary) << input;
    base::child_process::ChildRequest req;
    req.env["VIREON_PATH"] = BrowserPath();
    for (const std::string& set : env) {
      const size_t eq = set.find('=');
      const std::string name = set.substr(0, eq);
      if (eq == std::string::npos) {
        req.env.erase(name);
        req.unset.push_back(name);
      } else {
        std::erase(req.unset, name);
        req.env[name] = set.substr(eq + 1);
      }
    }
    int in_pipe[2] = {-1, -1};
    if (input_pipe && pipe2(in_pipe, O_CLOEXEC) == 0) {
      req.stdin_fd = in_pipe[0];
      input_ = in_pipe[1];
    } else {
      req.stdin_path = dir_ / "in";
    }
    req.stdout_path = dir_ / "out";
    req.stderr_path = dir_ / "err";
    req.argv = std::move(wrapper);
    req.argv.push_back(BuildDir() + "/qel-encoder");
    for (std::string& a : args) req.argv.push_back(std::move(a));
    child_.emplace(req);
    if (in_pipe[0] >= 0) close(in_pipe[0]);
  }
  ~Encoder() {
    CloseInput();
    child_.reset();  // killed first if still running
    fs::remove_all(dir_);
  }

  pid_t pid() const { return child_->pid(); }

  // With `input_pipe`: feeds the run's standard input, or ends it.
  bool Feed(const std::string& bytes) { return base::WriteAll(input_, bytes) == 0; }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  RunResult Wait(std::chrono::seconds limit = 60s) {
    CloseInput();
    base::child_process::ChildResult c = child_->Wait(limit);
    RunResult r;
    r.status = c.exited ? c.status : c.signaled ? -c.signal : -1;
    if (c.timed_out) r.err = "still running after the time limit; ";
    r.err += c.err + ReadFile(dir_ / "err");
    r.out = ReadFile(dir_ / "out");
    return r;
  }

 private:
  static inline int counter_ = 0;
  const fs::path dir_;
  std::optional<base::child_process::Child> child_;
  int input_ = -1;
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
  // Writable by all and not sticky: another user could swap the profile.
  char open_to_all[] = "/tmp/qel_launch_e2e_open.XXXXXX";
  ASSERT_NE(mkdtemp(open_to_all), nullptr);
  chmod(open_to_all, 0777);
  struct Case {
    std::vector<std::string> env;
    std::string err;  // a regular expression over all of standard error
  } cases[] = {
      {{"TMPDIR=" + missing},
       "qel-encoder: mkdtemp " + missing + "/[^\n]*: No such file or directory" + tmp_hint},
      {{"TMPDIR=/proc"}, "qel-encoder: mkdtemp /proc/[^\n]*" + tmp_hint},
      {{"TMPDIR=" + std::string(open_to_all)},
       "qel-encoder: " + std::string(open_to_all) +
           " is writable by every user but not sticky, so another user could replace the "
           "profile" +
           tmp_hint},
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
  EXPECT_TRUE(fs::is_empty(open_to_all));
  fs::remove_all(open_to_all);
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
    // "/" is shared with whatever else runs meanwhile: the profiles there
    // of runs other than `ours` are theirs.
    auto listing = [&](pid_t ours) {
      std::vector<std::string> names = Listing(tmp);
      if (length == 1) {
        std::erase_if(names, [&](const std::string& n) {
          return n.starts_with("qel_encoder_") &&
                 !ReadFile(tmp / n / "owner").starts_with(std::to_string(ours) + " ");
        });
      }
      return names;
    };
    const std::vector<std::string> before = listing(-1);
    Encoder enc(input, {"TMPDIR=" + tmp.string()});
    const pid_t pid = enc.pid();
    RunResult r = enc.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountFrames(r.out), 10);
    EXPECT_EQ(listing(pid), before);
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

// A private namespace's stand-in for the outside world: a DNS server on
// 127.0.0.1:53 that answers every name with 127.0.0.2, and listeners on
// 127.0.0.2:80 and :443. Each query and each connection is a line of the
// log.
class FakeOutside {
 public:
  // "" once every socket is bound, else what failed.
  std::string Open() {
    udp_ = Bind(SOCK_DGRAM, "127.0.0.1", 53);
    dns_tcp_ = Bind(SOCK_STREAM, "127.0.0.1", 53);
    http_ = Bind(SOCK_STREAM, "127.0.0.2", 80);
    https_ = Bind(SOCK_STREAM, "127.0.0.2", 443);
    for (int fd : {udp_, dns_tcp_, http_, https_}) {
      if (fd < 0) return std::string("bind: ") + std::strerror(errno);
    }
    return "";
  }

  // Serves for at most `wait`.
  void Serve(std::chrono::milliseconds wait) {
    pollfd fds[] = {
        {udp_, POLLIN, 0}, {dns_tcp_, POLLIN, 0}, {http_, POLLIN, 0}, {https_, POLLIN, 0}};
    if (poll(fds, 4, static_cast<int>(wait.count())) <= 0) return;
    if (fds[0].revents & POLLIN) Answer();
    for (int i = 1; i < 4; i++) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) close(c);
      log_ += i == 1 ? "connection to 127.0.0.1:53\n"
                     : base::Format("connection to 127.0.0.2:%d\n", i == 2 ? 80 : 443);
    }
  }

  const std::string& log() const { return log_; }

 private:
  static int Bind(int type, const char* address, int port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 64) != 0)) {
      return -1;
    }
    return fd;
  }

  // One query: logged by name and type; an A query gets 127.0.0.2, any
  // other an empty answer.
  void Answer() {
    unsigned char q[512];
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(udp_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 12) return;
    std::string name;
    size_t at = 12;
    while (at < static_cast<size_t>(n) && q[at] != 0 && at + q[at] < static_cast<size_t>(n)) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(q) + at + 1, q[at]);
      at += q[at] + 1u;
    }
    if (at + 5 > static_cast<size_t>(n)) return;
    const int type = q[at + 1] << 8 | q[at + 2];
    log_ += base::Format("query %s type %d\n", name, type);
    std::string reply(reinterpret_cast<const char*>(q), at + 5);  // header and question
    reply[2] = '\x81';
    reply[3] = '\x80';
    reply.replace(6, 6, std::string(6, '\0'));  // no answers, authority, additional
    if (type == 1) {
      reply[7] = 1;
      reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x02", 16);
    }
    sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }

  int udp_ = -1, dns_tcp_ = -1, http_ = -1, https_ = -1;
  std::string log_;
};

// In a network namespace of its own whose DNS answers every name, a run's
// browser asks for no name and calls nobody: it reaches only the frame
// server. (With the resolver rules off, the same run asks for
// update.googleapis.com and start.duckduckgo.com and connects to both.)
TEST_F(LaunchEndToEnd, TheBrowserLooksUpNoNameAndCallsNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  const std::string input = Frames(90, 160);
  char templ[] = "/tmp/qel_launch_net.XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string resolv = std::string(templ) + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\n";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The namespace, the run and the fake outside, in this child alone; its
    // report goes to the parent as lines.
    close(report[0]);
    std::string out;
    auto setup = [&]() -> std::string {
      if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("unshare: ") + strerror(errno);
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        return std::string("mount: ") + strerror(errno);
      }
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, "lo");
      if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return "no loopback";
      ifr.ifr_flags |= IFF_UP;
      if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return std::string("lo up: ") + strerror(errno);
      close(fd);
      return "";
    };
    FakeOutside outside;
    std::string failed = setup();
    if (failed.empty()) failed = outside.Open();
    if (!failed.empty()) {
      out = "skip " + failed + "\n";
    } else {
      Encoder enc(input, {});
      siginfo_t info{};
      while (waitid(P_PID, enc.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == 0) {
        outside.Serve(50ms);
      }
      outside.Serve(200ms);  // anything still on its way
      RunResult r = enc.Wait();
      out = base::Format("status %d\nframes %d\n", r.status, CountFrames(r.out)) + outside.log();
      if (r.status != 0) out += r.err;
    }
    (void)base::WriteAll(report[1], out);
    _exit(0);
  }
  close(report[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(report[0]);
  waitpid(child, nullptr, 0);
  fs::remove_all(templ);
  if (got.starts_with("skip ")) GTEST_SKIP() << got;
  EXPECT_EQ(got, "status 0\nframes 90\n");
}

// A run in a PID namespace of its own records a pid that names another
// process here (its own 1): the lock it holds on its record, not the pid,
// keeps a run outside from sweeping its live profile away.
TEST_F(LaunchEndToEnd, ARunInAnotherPidNamespaceKeepsItsProfile) {
  if (std::system("unshare -p -f --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no PID namespace can be made here";
  }
  signal(SIGPIPE, SIG_IGN);  // a run that dies must fail the test, not end it
  char templ[] = "/tmp/qel_launch_pidns.XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string tmp = templ;
  const std::string half = Frames(30);
  Encoder inside("", {"TMPDIR=" + tmp}, {"--frame-rate=30"},
                 {"unshare", "-p", "-f", "--kill-child", "--mount-proc"}, /*input_pipe=*/true);
  ASSERT_TRUE(inside.Feed(half));
  // Its profile, once its browser runs there.
  std::string profile;
  for (int i = 0; i < 1000 && ProcessesMentioning(tmp) == 0; i++) std::this_thread::sleep_for(20ms);
  for (const auto& e : fs::directory_iterator(tmp)) profile = e.path();
  ASSERT_FALSE(profile.empty()) << "the run in the namespace made no profile";
  const std::string owner = ReadFile(fs::path(profile) / "owner");
  ASSERT_TRUE(owner.starts_with("1 ")) << owner;  // its pid in its namespace

  RunResult outside = Encoder(Frames(5), {"TMPDIR=" + tmp}).Wait();
  EXPECT_EQ(outside.status, 0) << outside.err;
  // The live run's profile after the other run's sweep.
  EXPECT_EQ(ReadFile(fs::path(profile) / "owner"), owner);
  EXPECT_TRUE(fs::is_directory(fs::path(profile) / "home"));
  EXPECT_TRUE(fs::is_directory(fs::path(profile) / "Default"));

  EXPECT_TRUE(inside.Feed(half));
  RunResult r = inside.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CountFrames(r.out), 60);
  EXPECT_EQ(Listing(tmp), std::vector<std::string>());
  fs::remove_all(tmp);
}

// Under a file-size limit (ulimit -S -f) the output stops at the limit as on
// a full disk: status 1, the error named, the frames that fit playable with
// their duration, and nothing left behind. The browser is not held to the
// limit, so a run whose output fits works.
TEST_F(LaunchEndToEnd, AFileSizeLimitBindsTheOutputNotTheBrowser) {
  constexpr size_t kLimit = 100 * 1024;  // the browser's profile alone is larger
  const struct {
    const char* name;
    int frames, size;
    std::vector<std::string> args;
    bool fits;
  } cases[] = {
      {"the output over the limit", 300, 320, {"--frame-rate=30"}, false},
      {"over it on two tabs", 300, 320, {"--frame-rate=30", "--jobs=2"}, false},
      {"an output within it", 10, 64, {"--frame-rate=30"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char templ[] = "/tmp/qel_launch_fsize.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    RunResult r = Encoder(Frames(c.frames, c.size), {"TMPDIR=" + std::string(templ)}, c.args,
                          {"prlimit", base::Format("--fsize=%d:", kLimit)})
                      .Wait();
    const Probed probed = Probe(r.out);
    if (c.fits) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(probed.frames, c.frames);
    } else {
      EXPECT_EQ(r.status, 1) << r.err;  // not killed by SIGXFSZ
      EXPECT_EQ(r.err, "qel-encoder: writing standard output: File too large\n");
      EXPECT_LE(r.out.size(), kLimit);
      EXPECT_GT(probed.frames, 10);
      EXPECT_LT(probed.frames, c.frames);
      EXPECT_NEAR(probed.duration, probed.frames / 30.0, 0.001);
    }
    EXPECT_EQ(Listing(templ), std::vector<std::string>()) << "the profile is removed";
    fs::remove_all(templ);
  }
}

}  // namespace
