// End-to-end tests of the two roads an image takes to the page: fetched from
// the program's frame server (its own browser) or inside the call as a data
// URL (an attached browser, QEL_BROWSER_WS_URL). The built binary runs
// against real Chromium, its output is a file, and ffprobe counts frames.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
using namespace std::chrono_literals;

// A PNG of 16-bit RGBA written without ffmpeg: all zeros stored uncompressed
// (`noise` false), or random bytes deflated at the fastest level, so that
// its size is about 8 bytes a pixel either way.
const char kPNGWriter[] = R"(
import os, struct, sys, zlib
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
w, h, noise = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == 'noise'
row = 1 + w * 8
if noise:
    raw = bytearray(os.urandom(row * h))
    raw[0::row] = bytes(h)
    data = zlib.compress(bytes(raw), 1)
else:
    data = zlib.compress(bytes(row * h), 0)
sys.stdout.buffer.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 16, 6, 0, 0, 0))
                        + chunk(b'IDAT', data) + chunk(b'IEND', b''))
)";

struct Probe {
  int width = 0, height = 0, frames = 0;
};

Probe ProbeFile(const fs::path& file) {
  Probe p;
  std::string out = Capture(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=width,height,nb_read_frames -of csv=p=0 " +
      file.string() + " 2>/dev/null");
  std::sscanf(out.c_str(), "%d,%d,%d", &p.width, &p.height, &p.frames);
  return p;
}

struct RunResult {
  int status = -1;
  std::string err;
  Probe probe;
};

class ServedEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(BrowserPath().c_str(), X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0 ||
        access("/usr/bin/python3", X_OK) != 0) {
      return;
    }
    dir_ = new fs::path(fs::temp_directory_path() / base::Format("qel_served_e2e_%d", getpid()));
    fs::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    StopAttached();
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "needs the browser, ffprobe and python3";
  }

  static fs::path Path(const std::string& name) { return *dir_ / name; }

  // Writes `input` for a run, once per name.
  static fs::path Input(const std::string& name, const std::string& shell_producer) {
    fs::path p = Path(name);
    if (!fs::exists(p)) {
      EXPECT_EQ(std::system(("(" + shell_producer + ") > " + p.string()).c_str()), 0);
    }
    return p;
  }
  static std::string Frames(int width, int height, int count, const std::string& filter = "") {
    return base::Format(
        "ffmpeg -v error -f lavfi -i testsrc2=size=%dx%d:rate=30%s -frames:v %d -f image2pipe "
        "-c:v png -",
        width, height, filter, count);
  }
  static std::string LargePNG(int width, int height, bool noise) {
    fs::path script = Path("png.py");
    if (!fs::exists(script)) std::ofstream(script) << kPNGWriter;
    return base::Format("python3 %s %d %d %s", script.string(), width, height,
                        noise ? "noise" : "flat");
  }

  // A browser started by the test, which runs attach to.
  static std::string AttachedURL() {
    if (!attached_url_.empty()) return attached_url_;
    fs::path profile = Path("profile");
    fs::create_directories(profile);
    attached_pid_ = fork();
    if (attached_pid_ == 0) {
      setpgid(0, 0);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      // Its own temporary files (the socket of its profile lock) go with
      // the profile, which the suite removes.
      setenv("TMPDIR", profile.c_str(), 1);
      std::string dir = "--user-data-dir=" + profile.string();
      execl(BrowserPath().c_str(), BrowserPath().c_str(), "--headless=new", "--no-sandbox",
            "--remote-debugging-port=0", dir.c_str(), "about:blank", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && attached_url_.empty(); i++) {
      std::this_thread::sleep_for(50ms);
      std::istringstream lines(ReadFile(profile / "DevToolsActivePort"));
      std::string port, path;
      if (std::getline(lines, port) && std::getline(lines, path)) {
        attached_url_ = "ws://127.0.0.1:" + port + path;
      }
    }
    return attached_url_;
  }
  static void StopAttached() {
    if (attached_pid_ > 0) {
      kill(-attached_pid_, SIGKILL);
      waitpid(attached_pid_, nullptr, 0);
      attached_pid_ = 0;
    }
    attached_url_.clear();
  }

  // Runs the program on `input` with `args`, its output a file.
  RunResult Encode(const fs::path& input, const std::string& args, bool attached = false) {
    RunResult r;
    const fs::path out = Path("out.webm"), err = Path("err");
    fs::remove(out);
    std::string env = "VIREON_PATH=" + BrowserPath();
    if (attached) {
      const std::string url = AttachedURL();
      EXPECT_FALSE(url.empty());
      env += " QEL_BROWSER_WS_URL=" + url;
    }
    const std::string command =
        base::Format("env %s timeout -s KILL 120 %s/qel-encoder %s < %s > %s 2> %s", env,
                     BuildDir(), args, input.string(), out.string(), err.string());
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = ReadFile(err);
    r.probe = ProbeFile(out);
    return r;
  }

  static inline fs::path* dir_ = nullptr;
  static inline pid_t attached_pid_ = 0;
  static inline std::string attached_url_;
};

// One large image never costs the frames around it: on the served road it
// becomes a frame; on the attached one, whose calls cannot carry it, it is
// skipped, named, and the rest is kept.
TEST_F(ServedEndToEnd, ALargeImageCostsNoOtherFrame) {
  struct Case {
    std::string name;
    int side;
    bool noise;
  };
  for (const Case& c : {Case{"300 MB", 6124, false}, Case{"80 MB of noise", 3162, true}}) {
    const fs::path input = Input("large" + std::to_string(c.side),
                                 Frames(320, 240, 30) + "; " + LargePNG(c.side, c.side, c.noise) +
                                     "; " + Frames(320, 240, 30, ",hflip"));
    for (bool attached : {false, true}) {
      SCOPED_TRACE(c.name + (attached ? ", attached" : ", served"));
      const RunResult r = Encode(input, "--frame-rate=30", attached);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.probe.width, 320);
      EXPECT_EQ(r.probe.frames, attached ? 60 : 61) << r.err;
      if (attached) {
        EXPECT_NE(r.err.find("skipped 1 of 61 images"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("too large to send to an attached browser"), std::string::npos);
      } else {
        // Only what the recording changes about it is said: scaled to the
        // first image's size.
        EXPECT_EQ(r.err.find("qel-encoder:"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("frame loop: image 31 (at input byte "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(base::Format(") is %dx%d, the video 320x240", c.side, c.side)),
                  std::string::npos)
            << r.err;
      }
    }
    fs::remove(input);
  }
}

// On either road, input that gives no frame fails (one the page cannot
// decode included), with the line that says why; empty input succeeds.
TEST_F(ServedEndToEnd, NoFrameFromTheInputFailsOnBothRoads) {
  const struct {
    const char* name;
    std::string producer;
    int status;
    const char* err;  // how standard error ends
  } cases[] = {
      {"empty", "true", 0, ""},
      {"echo hello", "echo hello", 1, "qel-encoder: no PNG image in the input (6 bytes)\n"},
      // A whole header, then nonsense up to the end chunk.
      {"an image the page cannot decode",
       "(" + Frames(16, 16, 1) + ") | head -c 33; printf 'zzzzzzzzzzzzzzzzzzzzIEND\\256B`\\202'", 1,
       "qel-encoder: skipped 1 of 1 images (not readable, or too large); it began at input byte "
       "0\n"},
  };
  for (const auto& c : cases) {
    std::string name = std::string("noframe-") + c.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    const fs::path input = Input(name, c.producer);
    for (bool attached : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (attached ? ", attached" : ", own browser"));
      const RunResult r = Encode(input, "", attached);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.probe.frames, 0);
      EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
      if (*c.err == '\0') {
        EXPECT_EQ(r.err, "");
      }
    }
  }
}

// The average PSNR of `file`'s frames against the images of `input`, frame
// k against image k whatever their time stamps, in RGB (the images' own
// colour form); 0 when ffmpeg cannot tell.
double PSNRAgainst(const fs::path& file, const fs::path& input) {
  const std::string out = Capture(
      "ffmpeg -v info -i " + file.string() + " -f image2pipe -c:v png -i " + input.string() +
      " -lavfi '[0:v]setpts=N/(30*TB),format=gbrp[a];[1:v]setpts=N/(30*TB),format=gbrp[b];"
      "[a][b]psnr=shortest=1' -f null - 2>&1");
  const size_t at = out.find("average:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 8);
}

// The program's own browser (over its pipe, images served) and an attached
// one (WebSocket, data URLs) give the same frames: as many, of the same
// size, the same pictures in the same order, an undecodable image skipped
// in the same place.
TEST_F(ServedEndToEnd, BothRoadsGiveTheSameFrames) {
  const fs::path good = Input("same-good", Frames(320, 240, 40));
  const fs::path input =
      Input("same", Frames(320, 240, 20) + "; printf '\\211PNG\\r\\n\\032\\n0000IHDRxxxx'; " +
                        Frames(320, 240, 20, ",trim=start_frame=20,setpts=PTS-STARTPTS"));
  for (const std::string args : {"", "--frame-rate=30"}) {
    double psnr[2] = {0, 0};
    for (bool attached : {false, true}) {
      SCOPED_TRACE(args + (attached ? " attached" : " own browser"));
      const RunResult r = Encode(input, args, attached);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.probe.frames, 40) << r.err;
      EXPECT_EQ(r.probe.width, 320);
      EXPECT_EQ(r.probe.height, 240);
      psnr[attached] = PSNRAgainst(Path("out.webm"), good);
    }
    SCOPED_TRACE(args);
    // 24 to 28 dB at the browser's default rates; shifted by one frame,
    // testsrc2's pictures score near 19.
    EXPECT_GT(psnr[0], 22) << psnr[0];
    EXPECT_GT(psnr[1], 22) << psnr[1];
  }
}

// Every segment's canvas takes the run's first size, as one tab's does.
TEST_F(ServedEndToEnd, MixedSizesInParallelAsInOneTab) {
  const fs::path input =
      Input("mixed", Frames(320, 240, 12) + "; " + Frames(640, 360, 12) + "; " +
                         Frames(160, 120, 12) + "; " + Frames(320, 240, 12, ",vflip"));
  for (const std::string args :
       {"--frame-rate=30", "--frame-rate=30 --jobs=4 --segment-frames=5"}) {
    SCOPED_TRACE(args);
    const RunResult r = Encode(input, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.probe.frames, 48);
    EXPECT_EQ(r.probe.width, 320);
    EXPECT_EQ(r.probe.height, 240);
  }
}

// The private browser's child of `parent` (the launcher puts it in a process
// group of its own), or 0.
pid_t BrowserOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return 0;
}

// The browser's whole process group stopped for 10 s mid-run, then let go:
// the page must not take its own standing still for lost frames.
TEST_F(ServedEndToEnd, AStoppedBrowserLosesNoFrame) {
  const fs::path input = Input("stop", Frames(640, 480, 900));
  constexpr int kRuns = 8, kAtOnce = 4;
  std::vector<RunResult> results(kRuns);
  auto one = [&](int k) {
    const fs::path out = Path(base::Format("stop%d.webm", k)),
                   err = Path(base::Format("stop%d.err", k));
    const std::string command =
        base::Format("exec env VIREON_PATH=%s %s/qel-encoder --frame-rate=30 < %s > %s 2> %s",
                     BrowserPath(), BuildDir(), input.string(), out.string(), err.string());
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Mid-run: once the recording has reached the output (on a busy host
    // the browser's start alone can take seconds), and a little after.
    for (int i = 0; i < 300; i++) {
      std::error_code ec;
      if (fs::file_size(out, ec) > 0 && !ec) break;
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
    const pid_t browser = BrowserOf(pid);
    const pid_t group = browser > 0 ? getpgid(browser) : -1;
    EXPECT_GT(group, 1);
    if (group > 1) {
      kill(-group, SIGSTOP);
      std::this_thread::sleep_for(10s);
      kill(-group, SIGCONT);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    results[k].status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    results[k].err = ReadFile(err);
    results[k].probe = ProbeFile(out);
  };
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<std::thread> runs;
    for (int k = first; k < first + kAtOnce; k++) runs.emplace_back(one, k);
    for (std::thread& t : runs) t.join();
  }
  for (int k = 0; k < kRuns; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(results[k].status, 0) << results[k].err;
    EXPECT_EQ(results[k].probe.frames, 900) << results[k].err;
  }
}

// The port of the TCP listener on 127.0.0.1 that process `pid` holds, or 0:
// its socket's inode matched in /proc/net/tcp.
uint16_t ListenerOf(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(base::Format("/proc/%d/fd", pid), ec)) {
    const std::string link = fs::read_symlink(fd.path(), ec).string();
    if (!ec && link.starts_with("socket:[")) inodes.push_back(link.substr(8, link.size() - 9));
  }
  std::istringstream table(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state != "0A" || !local.starts_with("0100007F:")) continue;
    for (const std::string& mine : inodes) {
      if (mine == inode) return static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16));
    }
  }
  return 0;
}

// What the other user's client saw, in memory it shares with the test.
struct Attack {
  std::atomic<uint64_t> connections{0};  // made
  std::atomic<uint64_t> answered{0};     // bytes of answer received
};

// Holds 40 idle connections to 127.0.0.1:`port` open for ever, as the user
// `uid`, making one again at once when it closes, and sends a wrong-token
// request on a connection of its own once a second.
[[noreturn]] void HoldConnections(uid_t uid, uint16_t port, Attack* attack) {
  if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
  constexpr int kHeld = 40;
  const std::string guess(
      "GET /00000000000000000000000000000000/frames/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  int fds[kHeld + 1];
  std::fill(std::begin(fds), std::end(fds), -1);
  for (int round = 0;; round++) {
    for (int i = 0; i <= kHeld; i++) {
      if (fds[i] >= 0) {
        char buf[4096];
        const ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) attack->answered += static_cast<uint64_t>(n);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          close(fds[i]);
          fds[i] = -1;
        }
      }
      if (fds[i] < 0 && (i < kHeld || round % 100 == 0)) {
        fds[i] = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          attack->connections++;
          if (i == kHeld) (void)!send(fds[i], guess.data(), guess.size(), MSG_NOSIGNAL);
        }
      }
    }
    usleep(10000);
  }
}

// Another local user watches for the run's frame server and holds 40
// connections to it from the moment it listens (before the page loads):
// they are closed as they come, never take the browser's place, and the run
// keeps every frame.
TEST_F(ServedEndToEnd, AnotherUsersConnectionsCostNoFrame) {
  if (geteuid() != 0) GTEST_SKIP() << "a client of another uid needs root";
  const fs::path input = Input("other-user", Frames(320, 240, 150));
  for (const std::string args : {"--frame-rate=30", ""}) {
    SCOPED_TRACE(args);
    auto* attack = static_cast<Attack*>(
        mmap(nullptr, sizeof(Attack), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(attack, MAP_FAILED);
    new (attack) Attack;
    const fs::path out = Path("other-user.webm"), err = Path("other-user.err");
    const std::string command = base::Format(
        "exec env VIREON_PATH=%s timeout -s KILL 120 %s/qel-encoder %s < %s > %s 2> %s",
        BrowserPath(), BuildDir(), args, input.string(), out.string(), err.string());
    const pid_t run = fork();
    if (run == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // `timeout` runs the program as its child.
    pid_t program = 0;
    uint16_t port = 0;
    for (int i = 0; i < 20000 && port == 0; i++) {
      if (program <= 0) program = BrowserOf(run);
      if (program > 0) port = ListenerOf(program);
      if (port == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(port, 0);
    pid_t other = -1;
    if (port != 0) {
      other = fork();
      if (other == 0) HoldConnections(65534, port, attack);
    }
    int raw = 0;
    waitpid(run, &raw, 0);
    if (other > 0) {
      kill(other, SIGKILL);
      int ignored;
      waitpid(other, &ignored, 0);
    }
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const std::string log = ReadFile(err);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(ProbeFile(out).frames, 150) << log;
    EXPECT_EQ(log, "");
    // It did reach the server, and got nothing.
    EXPECT_GE(attack->connections.load(), 40u);
    EXPECT_EQ(attack->answered.load(), 0u);
    munmap(attack, sizeof(Attack));
  }
}

}  // namespace
