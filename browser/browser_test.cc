// The Browser and its pages over both links, against the fake browser: the
// same script runs on the WebSocket and on the pipe.
#include "browser/browser.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/core/format.h"
#include "browser/pipe_transport.h"
#include "browser/testing/async_call.h"
#include "browser/testing/fake_browser.h"

namespace browser {
namespace {

namespace json = boost::json;
using testing::AsyncCall;
using testing::FakeBrowser;
using testing::Link;
using namespace std::chrono_literals;

// The deadline a test's calls share, so that a lost reply shows as a failure and not as a hang.
base::Context Bounded() { return base::Context::WithTimeout(10s); }

// Runs each test against its own fake browser on the link given by the parameter. A handler that
// Open's calls should meet has to be set before Open.
class BrowserTest : public ::testing::TestWithParam<Link> {
 protected:
  // A connected browser with `n` pages, on targets T1..Tn.
  void Open(int n) {
    auto b = fake_.Connect(ctx_);
    ASSERT_TRUE(b.ok()) << b.error().message();
    browser_ = *b;
    for (int i = 0; i < n; i++) {
      auto target = browser_->CreateHiddenTarget(ctx_, "about:blank");
      ASSERT_TRUE(target.ok()) << target.error().message();
      auto page = browser_->OpenPage(ctx_, target->target_id);
      ASSERT_TRUE(page.ok()) << page.error().message();
      pages_.push_back(*page);
    }
  }
  bool pipe() const { return GetParam() == Link::kPipe; }

  // Declared first and so destroyed last: the pages and the browser let go of their links while
  // the fake still exists.
  FakeBrowser fake_{GetParam()};
  base::Context ctx_ = Bounded();
  std::shared_ptr<Browser> browser_;
  std::vector<std::shared_ptr<Session>> pages_;
};

TEST_P(BrowserTest, APageIsASessionOnTheLinkOrAConnectionOfItsOwn) {
  Open(1);
  // An Error is true when it holds a failure, so ASSERT_FALSE here demands that the call succeeds.
  ASSERT_FALSE(pages_[0]->Client().Runtime().Enable(ctx_));
  EXPECT_TRUE(pages_[0]->IsHealthy());
  EXPECT_EQ(browser_->over_pipe(), pipe());

  std::vector<FakeBrowser::Request> reqs = fake_.Requests();
  ASSERT_FALSE(reqs.empty());
  const FakeBrowser::Request& enable = reqs.back();
  EXPECT_EQ(enable.method, "Runtime.enable");
  EXPECT_EQ(enable.target, "T1");
  if (pipe()) {
    // On the pipe the three requests share one connection and so one count of ids: createTarget is
    // 1, attachToTarget 2, Runtime.enable 3. The page's own request also carries the session id
    // that the attach returned.
    EXPECT_EQ(fake_.Methods(),
              (std::vector<std::string>{"Target.createTarget", "Target.attachToTarget",
                                        "Runtime.enable"}));
    EXPECT_EQ(
        reqs[1].text,
        R"({"id":2,"method":"Target.attachToTarget","params":{"targetId":"T1","flatten":true}})");
    EXPECT_EQ(enable.text, R"({"id":3,"sessionId":"S1","method":"Runtime.enable"})");
    EXPECT_EQ(pages_[0]->session_id(), "S1");
  } else {
    // Today's wire, unchanged: no session ids, a connection per page.
    EXPECT_EQ(enable.text, "{\"id\":1,\"method\":\"Runtime.enable\"}\n");
    EXPECT_EQ(pages_[0]->session_id(), "");
  }
}

// Checks routing by session. The handler sends strays with the right request id and event name but
// a foreign session id, ahead of the real ones, so a client matching on id or name alone would
// return "WRONG" or deliver "stray".
TEST_P(BrowserTest, EventsAndRepliesReachOnlyTheirOwnPage) {
  fake_.SetHandler([](FakeBrowser::Page& page, const FakeBrowser::Request& req) {
    // False leaves the request to the fake's own answer, which Open relies on to create and attach
    // its targets.
    if (req.method != "Runtime.evaluate") return false;
    // A reply with this id for a session nobody has, and an event of the
    // same name there: both dropped. Then the page's own.
    page.Send(
        json::object{{"id", req.id},
                     {"sessionId", "S-unknown"},
                     {"result", json::object{{"result", json::object{{"objectId", "WRONG"}}}}}});
    page.Send(json::object{{"method", "Runtime.bindingCalled"},
                           {"sessionId", "S-unknown"},
                           {"params", json::object{{"name", "b"}, {"payload", "stray"}}}});
    page.EmitBindingCalled("b", "for " + page.target_id());
    page.Reply(req.id, json::serialize(json::object{
                           {"result", json::object{{"objectId", "obj-" + page.target_id()}}}}));
    return true;
  });
  Open(2);
  // Both pages subscribe before either evaluates, because the handler emits the event while it
  // answers. An event sent to the wrong page would then find a stream to land in.
  std::vector<std::unique_ptr<cdp::BindingCalledStream>> streams;
  for (auto& page : pages_) {
    auto s = page->Client().Runtime().BindingCalled(ctx_);
    ASSERT_TRUE(s.ok());
    streams.push_back(std::move(*s));
  }
  for (int i = 0; i < 2; i++) {
    auto r = pages_[i]->Client().Runtime().Evaluate(ctx_, {"x", false});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Page 0 is on T1, so i = 0 expects "obj-T1" and, below, the payload "for T1".
    EXPECT_EQ(r->result.object_id, base::Format("obj-T%d", i + 1));
  }
  for (int i = 0; i < 2; i++) {
    auto ev = streams[i]->Receive();
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    EXPECT_EQ(ev->payload, base::Format("for T%d", i + 1));
    EXPECT_FALSE(streams[i]->Ready().Ready());  // the other page's and the stray one stayed out
  }
}

TEST_P(BrowserTest, ClosingOnePageLeavesTheLinkAndTheOtherPage) {
  Open(2);
  auto stream = pages_[0]->Client().Runtime().BindingCalled(ctx_);
  ASSERT_TRUE(stream.ok());
  // The first close reports no failure; the second, below, reports that the connection is already
  // closing.
  EXPECT_FALSE(pages_[0]->Close());
  EXPECT_FALSE(pages_[0]->IsHealthy());
  EXPECT_EQ((*stream)->Receive().error().message(),
            "zdp.Runtime: BindingCalled Recv: the connection is closing");
  EXPECT_FALSE(pages_[0]->Client().Runtime().Enable(ctx_).ok());
  EXPECT_EQ(pages_[0]->Close().message(), "the connection is closing");

  EXPECT_FALSE(pages_[1]->Client().Runtime().Enable(ctx_));
  EXPECT_TRUE(pages_[1]->IsHealthy());
  EXPECT_TRUE(browser_->IsHealthy());
  if (pipe()) {
    // Closing a pipe page must detach its session at the browser, and just that one: the other
    // page's stays attached.
    EXPECT_EQ(fake_.tally().detached, 1);
  }
}

// The error text tells who ended the session: "detached" when the browser did, "the connection is
// closing" when the client closed the page.
TEST_P(BrowserTest, TheBrowserDetachingAPageEndsItsSession) {
  if (!pipe()) GTEST_SKIP() << "sessions are the pipe's";
  Open(2);
  auto stream = pages_[0]->Client().Runtime().BindingCalled(ctx_);
  ASSERT_TRUE(stream.ok());
  // Closing the target: the browser announces the end of its session.
  auto closed = browser_->Client().Target().CloseTarget(ctx_, {"T1"});
  ASSERT_TRUE(closed.ok());
  // The stream's error shows that the detach has arrived, so it is read before the page's health
  // is checked.
  EXPECT_EQ((*stream)->Receive().error().message(),
            "zdp.Runtime: BindingCalled Recv: the session has been detached");
  EXPECT_FALSE(pages_[0]->IsHealthy());
  EXPECT_EQ(pages_[0]->Client().Runtime().Enable(ctx_).message(),
            "zdp.Runtime: Enable: the session has been detached");
  EXPECT_TRUE(pages_[1]->IsHealthy());
}

TEST_P(BrowserTest, TheBrowserGoingAwayEndsEverythingPromptly) {
  fake_.SetHandler([](FakeBrowser::Page&, const FakeBrowser::Request& req) {
    // True claims the request without a reply, which keeps the call in flight until the link
    // drops.
    return req.method == "Runtime.evaluate";  // never answered
  });
  Open(1);
  AsyncCall call([&] {
    return pages_[0]->Client().Runtime().Evaluate(ctx_, {"x", false}).error();
  });
  // The drop must wait until the request has reached the browser; otherwise it could hit a call
  // that was not yet in flight.
  ASSERT_TRUE(fake_.WaitRequests("Runtime.evaluate", 1));
  const auto t0 = std::chrono::steady_clock::now();
  fake_.Drop();
  const base::Error err = call.Wait();
  // Two seconds is well below the context's ten, so passing means the drop ended the call and not
  // the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(err.message().starts_with("zdp.Runtime: Evaluate: the connection is closing: "))
      << err.message();
  EXPECT_FALSE(pages_[0]->IsHealthy());
  // Over the WebSocket the browser's connection is separate from the page's and may notice the
  // drop later, so its health is polled for about a second (100 times 10 ms).
  for (int i = 0; i < 100 && browser_->IsHealthy(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(browser_->IsHealthy());
}

// Events without a subscriber must neither block the link nor push out what follows them. The
// reply is read before the event that was sent ahead of it, so the event also has to be kept for
// its stream.
TEST_P(BrowserTest, AFloodOfUnreadEventsLosesNothingElse) {
  fake_.SetHandler([](FakeBrowser::Page& page, const FakeBrowser::Request& req) {
    if (req.method != "Runtime.evaluate") return false;
    for (int i = 0; i < 20000; i++) page.Emit("Page.nobodyListens", R"({"n":1})");
    page.EmitBindingCalled("b", "after the flood");
    page.Reply(req.id, R"({"result":{"objectId":"C9"}})");
    return true;
  });
  Open(1);
  auto stream = pages_[0]->Client().Runtime().BindingCalled(ctx_);
  ASSERT_TRUE(stream.ok());
  auto r = pages_[0]->Client().Runtime().Evaluate(ctx_, {"x", false});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->result.object_id, "C9");
  auto ev = (*stream)->Receive();
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->payload, "after the flood");
}

// Bad bytes from the browser: the link ends with a clear error, the event
// that came before them still arrives, the call in flight fails at once.
TEST_P(BrowserTest, BadInputEndsTheLinkWithAClearErrorAndLosesNothingBefore) {
  struct Case {
    const char* name;
    std::string text;  // one message (a record, a text frame) ...
    std::string raw;   // ... or bytes as they are, then the end of the link
    std::string want;  // in the error; empty: the case is the pipe's only
    std::string want_ws;
  };
  // In "end of file mid-record" the bytes {"id":1 number seven, as the expected error says. In
  // "end of file mid-frame", 0x81 opens a final text frame and 0x10 announces 16 payload bytes, of
  // which only five follow. The oversized record is one byte past the limit.
  const std::vector<Case> cases = {
      {"not JSON", "{\"id\":]", "", "syntax error", "syntax error"},
      {"not UTF-8", "{\"method\":\"\xff\"}", "", "syntax error", "syntax error"},
      {"two values in one record", "{}{}", "", "record: extra data", ""},
      {"end of file mid-record", "", "{\"id\":1", "end of file in the middle of a record (7 bytes)",
       ""},
      {"end of file mid-frame", "", "\x81\x10{\"id\"", "", "EOF"},
      {"a record over the limit", "", std::string(kMaxPipeRecord + 1, 'x'),
       "pipe: record longer than 103809024 bytes", ""},
  };
  for (const Case& c : cases) {
    const std::string& want = pipe() ? c.want : c.want_ws;
    // An empty expectation skips the case on this link: the mid-frame case runs on the WebSocket
    // alone, the two-values case on the pipe alone.
    if (want.empty()) continue;
    SCOPED_TRACE(c.name);
    // Each case ends its link, so each needs a fresh fake.
    FakeBrowser fake(GetParam());
    fake.SetHandler([](FakeBrowser::Page&, const FakeBrowser::Request& req) {
      return req.method == "Runtime.evaluate";  // never answered
    });
    auto b = fake.Connect(ctx_);
    ASSERT_TRUE(b.ok());
    // Uses the browser-level session, so the bad input arrives on the connection that also carries
    // the call and the stream.
    cdp::Client& client = (*b)->session()->Client();
    auto stream = client.Runtime().BindingCalled(ctx_);
    ASSERT_TRUE(stream.ok());
    AsyncCall call([&] { return client.Runtime().Evaluate(ctx_, {"x", false}).error(); });
    ASSERT_TRUE(fake.WaitRequests("Runtime.evaluate", 1));
    fake.BrowserSide().EmitBindingCalled("b", "before");
    if (!c.text.empty()) {
      fake.SendText(c.text);
    } else {
      fake.SendRaw(c.raw);
      // Raw bytes that stop partway become an error only when the link ends, hence the drop right
      // after them.
      fake.Drop();
    }
    const base::Error err = call.Wait();
    EXPECT_NE(err.message().find(want), std::string::npos) << err.message();
    // The event sent before the bad input comes out first; only the next Receive gives the link's
    // error, with the same cause as the failed call.
    auto ev = (*stream)->Receive();
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    EXPECT_EQ(ev->payload, "before");
    auto end = (*stream)->Receive();
    EXPECT_NE(end.error().message().find(want), std::string::npos) << end.error().message();
    EXPECT_FALSE((*b)->IsHealthy());
  }
}

// Instantiates the suite once for each link, with the link's name as the suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Links, BrowserTest, ::testing::Values(Link::kWebSocket, Link::kPipe),
                         [](const auto& info) { return testing::LinkName(info.param); });

}  // namespace
}  // namespace browser
