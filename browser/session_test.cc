/*
 * Checks how sessions are opened, closed and lost, and how a page's URL is made from the
 * browser's. Most session tests dial a ScriptedPeer in memory, whose handler decides what each
 * request gets back. Where a test depends on work done by another thread, it polls in 1 ms steps
 * or waits on a signal, with a time limit on the waits that could otherwise hang.
 */
#include "browser/session.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/core/channel.h"
#include "browser/test_stream.h"

namespace browser {
namespace {

using browser::testing::ScriptedPeer;
using namespace std::chrono_literals;

// The cases cover a URL with no path, a query and fragment that must survive, user info, and an
// IPv6 host whose brackets must stay.
TEST(BrowserWSToPageWSTest, ReplacesOnlyThePath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/abc", "ws://127.0.0.1:9222/devtools/page/1A2B"},
      {"ws://127.0.0.1:9222", "ws://127.0.0.1:9222/devtools/page/1A2B"},
      {"ws://127.0.0.1:9222/devtools/browser/abc?token=x#frag",
       "ws://127.0.0.1:9222/devtools/page/1A2B?token=x#frag"},
      {"wss://user:pw@example.com/b", "wss://user:pw@example.com/devtools/page/1A2B"},
      {"ws://[::1]:9/x", "ws://[::1]:9/devtools/page/1A2B"},
  };
  for (const Case& c : cases) {
    auto got = BrowserWSToPageWS(c.in, "1A2B");
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Characters a path cannot hold are percent-encoded.
  EXPECT_EQ(*BrowserWSToPageWS("ws://h:1/x", "a b?c"), "ws://h:1/devtools/page/a%20b%3Fc");

  // A raw space, an unclosed bracket and a percent sign without hex digits each fail in the
  // parser, so OpenPageSession returns before it dials and needs no server.
  for (std::string bad : {"ws://h:1/x y", "ws://[zz/", "%zz"}) {
    EXPECT_FALSE(BrowserWSToPageWS(bad, "T").ok()) << bad;
    EXPECT_FALSE(OpenPageSession(base::Context::Background(), bad, "T").ok()) << bad;
  }
}

TEST(SessionOpenTest, DialFailuresAreWrapped) {
  // This dialer fails at once with a fixed text, so the whole wrapped message can be compared.
  Dialer refusing = [](const base::Context&,
                       std::string_view) -> base::Result<std::unique_ptr<ByteStream>> {
    return base::Error("connection refused");
  };
  EXPECT_EQ(OpenSession(base::Context::Background(), "ws://x", refusing).error().message(),
            "dial ZDP WebSocket endpoint: connection refused");

  // Without a dialer: a WebSocket to a port where nothing listens.
  auto h = OpenSession(base::Context::WithTimeout(10s), "ws://127.0.0.1:1/devtools/browser/x");
  ASSERT_FALSE(h.ok());
  // rfind with position 0 matches only at the start, which makes this a prefix check. The cause
  // after it depends on the system and is only printed on failure.
  EXPECT_EQ(h.error().message().rfind("dial ZDP WebSocket endpoint: ", 0), 0u)
      << h.error().message();
  EXPECT_EQ(OpenSession(base::Context::Background(), "http://127.0.0.1:1/x").error().message(),
            "dial ZDP WebSocket endpoint: malformed ws or wss URL");
}

TEST(SessionTest, CloseEndsWaitingCallsAndGivesTheClosingErrorTheSecondTime) {
  // An empty reply sends nothing back, so the Evaluate below stays waiting until Close ends it.
  auto peer = std::make_shared<ScriptedPeer>([](const std::string&, uint64_t) { return ""; });
  auto session = OpenSession(base::Context::Background(), "ws://x", peer->MakeDialer(peer));
  ASSERT_TRUE(session.ok());
  EXPECT_TRUE((*session)->IsHealthy());

  // The thread stores err before it closes the signal, and err is read only after the join.
  base::Signal returned;
  base::Error err;
  std::thread waiting([&] {
    err = (*session)->Client().Runtime().Evaluate(base::Context::WithTimeout(10s), {"1"}).error();
    returned.Close();
  });
  while (peer->requests().empty() && !returned.closed()) std::this_thread::sleep_for(1ms);
  // The loop above ends once the peer has the request, so Close meets a call that is really under
  // way. It also ends if the call returned early, so a failure cannot hang it.
  EXPECT_FALSE((*session)->Close());
  ASSERT_TRUE(returned.WaitFor(10s));
  waiting.join();
  EXPECT_EQ(err.message(), "zdp.Runtime: Evaluate: the connection is closing");
  EXPECT_TRUE(peer->closed());
  EXPECT_FALSE((*session)->IsHealthy());

  EXPECT_EQ((*session)->Close().message(), "the connection is closing");
  // The typed client puts its domain and method before the error, as in the Evaluate check above;
  // CreateHiddenTarget gives the bare text.
  EXPECT_EQ(
      (*session)->CreateHiddenTarget(base::Context::Background(), "about:blank").error().message(),
      "the connection is closing");
  EXPECT_FALSE(Close(nullptr));
}

TEST(SessionTest, BrowserGoneClosesWithTheCause) {
  auto peer = std::make_shared<ScriptedPeer>();
  auto session = OpenSession(base::Context::Background(), "ws://x", peer->MakeDialer(peer));
  ASSERT_TRUE(session.ok());
  peer->Hangup();
  // The hang-up is noticed on another thread, so health is polled up to 10000 times, about ten
  // seconds or a little more.
  for (int i = 0; i < 10000 && (*session)->IsHealthy(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE((*session)->IsHealthy());
  // Even the first Close gives an error here, because the connection had already ended. The "EOF"
  // is what ScriptedStream::Read returns once the peer's channel is closed.
  EXPECT_EQ((*session)->Close().message(), "the connection is closing: EOF");
  EXPECT_EQ((*session)->Client().Runtime().Enable(base::Context::Background()).message(),
            "zdp.Runtime: Enable: the connection is closing: EOF");
}

TEST(SessionTest, TheOpeningContextDoesNotBoundTheConnection) {
  auto peer = std::make_shared<ScriptedPeer>();
  base::Context ctx = base::Context::WithCancel();
  auto session = OpenSession(ctx, "ws://x", peer->MakeDialer(peer));
  ASSERT_TRUE(session.ok());
  // The opening context is cancelled only after the session is open. The call below has a context
  // of its own, so it would fail only if the connection still hung on the first one.
  ctx.Cancel();
  EXPECT_FALSE((*session)->Client().Runtime().Enable(base::Context::WithTimeout(10s)));
  // A clean first close shows that the cancel had not closed the connection already.
  EXPECT_FALSE((*session)->Close());
}

}  // namespace
}  // namespace browser
