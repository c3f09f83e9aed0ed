// Against the real browser: launch, both connections, a hidden tab, a few
// page calls, and a clean end with no process and no profile left; and the
// protocol over the launcher's pipes.
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/core/format.h"
#include "browser/launcher.h"
#include "browser/session.h"

namespace browser {
namespace {

using namespace std::chrono_literals;

std::string BrowserPath() {
  if (const char* p = std::getenv("VIREON_PATH"); p && *p) return p;
  return std::filesystem::exists("/usr/bin/chromium") ? "/usr/bin/chromium" : "";
}

// The processes whose command line mentions `needle` (the private profile).
std::vector<std::string> PidsMentioning(const std::string& needle) {
  std::vector<std::string> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(needle) != std::string::npos) pids.push_back(name);
  }
  return pids;
}

// One whole run; failures are reported through gtest from any thread.
void RunOnce(const std::string& tag) {
  base::Context ctx = base::Context::WithTimeout(30s);
  auto launched = LaunchPrivateBrowser(ctx, {.link = DebugLink::kPort});
  ASSERT_TRUE(launched.ok()) << launched.error().message();
  const std::string profile = launched->process->profile_dir();
  EXPECT_EQ(launched->ws_url.rfind("ws://127.0.0.1:", 0), 0u) << launched->ws_url;

  {
    auto browser = OpenSession(ctx, launched->ws_url);
    ASSERT_TRUE(browser.ok()) << browser.error().message();
    auto target = (*browser)->CreateHiddenTarget(ctx, "about:blank");
    ASSERT_TRUE(target.ok()) << target.error().message();
    ASSERT_FALSE(target->target_id.empty());

    auto page = OpenPageSession(ctx, launched->ws_url, target->target_id);
    ASSERT_TRUE(page.ok()) << page.error().message();
    cdp::RuntimeDomain& rt = (*page)->Client().Runtime();
    ASSERT_FALSE(rt.Enable(ctx));

    // A script with => and < goes out escaped and runs as written.
    auto obj = rt.Evaluate(ctx, {"(() => ({ok: 1 < 2, tag: '" + tag + "'}))()"});
    ASSERT_TRUE(obj.ok()) << obj.error().message();
    EXPECT_FALSE(obj->exception_details);
    ASSERT_TRUE(obj->result.object_id);

    auto threw = rt.Evaluate(ctx, {"throw new Error('boom & <bust>')"});
    ASSERT_TRUE(threw.ok()) << threw.error().message();
    ASSERT_TRUE(threw->exception_details && threw->exception_details->exception);
    EXPECT_NE(threw->exception_details->exception->description->find("boom & <bust>"),
              std::string::npos);

    // The binding round trip, with a large argument written straight into
    // the request.
    ASSERT_FALSE(rt.AddBinding(ctx, {"sendWebMChunk"}));
    auto calls = rt.BindingCalled(ctx);
    ASSERT_TRUE(calls.ok());
    const std::string big(3 * 1024 * 1024, 'B');
    cdp::CallArgument arg;
    arg.write_value = [&](std::string& out) { out.append("\"").append(big).append("\""); };
    auto called =
        rt.CallFunctionOn(ctx, {"function(s) { sendWebMChunk(this.tag + ':' + s.length); }",
                                *obj->result.object_id,
                                {arg}});
    ASSERT_TRUE(called.ok()) << called.error().message();
    ASSERT_EQ(base::WaitAnyUntil({&(*calls)->Ready()}, base::Clock::now() + 20s), 0u);
    auto ev = (*calls)->Receive();
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    EXPECT_EQ(ev->name, "sendWebMChunk");
    EXPECT_EQ(ev->payload, tag + ":" + std::to_string(big.size()));

    EXPECT_FALSE(rt.ReleaseObject(ctx, {*obj->result.object_id}));
    auto closed = (*browser)->Client().Target().CloseTarget(ctx, {target->target_id});
    EXPECT_TRUE(closed.ok()) << closed.error().message();
    (void)(*page)->Close();
    EXPECT_FALSE((*browser)->Close());
  }

  EXPECT_FALSE(launched->process->Kill());
  EXPECT_FALSE(launched->process->Cleanup());
  EXPECT_FALSE(std::filesystem::exists(profile));
  // Helper processes go down with the browser; allow them a moment.
  for (int i = 0; i < 100 && !PidsMentioning(profile).empty(); i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(PidsMentioning(profile).empty());
}

class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = BrowserPath();
    if (path.empty() || !std::filesystem::exists(path)) GTEST_SKIP() << "no browser here";
    setenv("VIREON_PATH", path.c_str(), 1);
  }
};

TEST_F(ChromiumTest, LaunchCallAndEndCleanly) { RunOnce("one"); }

TEST_F(ChromiumTest, TwoLaunchesAtTheSameTime) {
  std::thread a([] { RunOnce("a"); });
  std::thread b([] { RunOnce("b"); });
  a.join();
  b.join();
}

// Sends one raw record and reads the NUL-terminated reply (the first
// record in, at most 10 s).
std::string RoundTrip(const LaunchedBrowser& launched, std::string_view request) {
  std::string record(request);
  record.push_back('\0');
  if (write(launched.to_browser.get(), record.data(), record.size()) !=
      static_cast<ssize_t>(record.size())) {
    return "write failed";
  }
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reply.find('\0') == std::string::npos) {
    pollfd p{launched.from_browser.get(), POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 100) < 0) return "no reply";
    if (p.revents == 0) continue;
    char buf[4096];
    const ssize_t n = read(launched.from_browser.get(), buf, sizeof buf);
    if (n <= 0) return "end of file";
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply.substr(0, reply.find('\0'));
}

// The socket inodes of TCP sockets in the listening state (0A).
std::set<std::string> ListeningInodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A") inodes.insert(inode);
    }
  }
  return inodes;
}

TEST_F(ChromiumTest, TheProtocolGoesOverThePipesAndNoPortListens) {
  auto launched = LaunchPrivateBrowser();
  ASSERT_TRUE(launched.ok()) << launched.error().message();
  const std::string reply = RoundTrip(*launched, R"({"id":1,"method":"Browser.getVersion"})");
  EXPECT_EQ(reply.rfind(R"({"id":1,"result":{)", 0), 0u) << reply;
  EXPECT_NE(reply.find("\"product\":"), std::string::npos) << reply;

  // Renderers and helpers are up by now; none of them may listen on TCP.
  const std::string profile = launched->process->profile_dir();
  const std::set<std::string> listening = ListeningInodes();
  const std::vector<std::string> pids = PidsMentioning(profile);
  EXPECT_FALSE(pids.empty());
  for (const std::string& pid : pids) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
      const std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!link.starts_with("socket:[")) continue;
      const std::string inode = link.substr(8, link.size() - 9);
      EXPECT_EQ(listening.count(inode), 0u) << "process " << pid << " listens on TCP";
    }
  }

  // Our closing the pipe is an end of file the browser sees; Cleanup then
  // leaves nothing.
  launched->to_browser.Reset();
  EXPECT_FALSE(launched->process->Cleanup());
  for (int i = 0; i < 100 && !PidsMentioning(profile).empty(); i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(PidsMentioning(profile).empty());
  EXPECT_FALSE(std::filesystem::exists(profile));
}

}  // namespace
}  // namespace browser
