// The protocol connection and the session over a real WebSocket, against a
// fake endpoint on 127.0.0.1.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "base/core/channel.h"
#include "base/core/format.h"
#include "browser/conn.h"
#include "browser/session.h"
#include "browser/testing/async_call.h"
#include "browser/testing/fake_endpoint.h"

namespace browser {
namespace {

using browser::testing::AsyncCall;
using browser::testing::FakeEndpoint;
using namespace std::chrono_literals;

// at() and to_number() throw instead of giving a default, so a request without a numeric id can't
// be answered as if it had one.
uint64_t IdOf(std::string_view request) {
  return boost::json::parse(request).as_object().at("id").to_number<uint64_t>();
}

// The result is pasted in as it stands and must itself be valid JSON: Ok(1) gives
// {"id":1,"result":{}}.
std::string Ok(uint64_t id, std::string_view result = "{}") {
  return base::Format(R"({"id":%d,"result":%s})", id, result);
}

void ReplyOk(FakeEndpoint::Session& s, std::string_view msg) { s.SendText(Ok(IdOf(msg))); }

// Each use starts a new ten-second deadline, so a step that hangs fails on its own and doesn't eat
// into the time of the next one.
base::Context Bounded() { return base::Context::WithTimeout(10s); }

TEST(ConnWebSocketTest, RequestsGoOutCompressedInOneTextFrameEach) {
  FakeEndpoint endpoint;
  endpoint.SetHandler(ReplyOk);
  auto session = OpenSession(Bounded(), endpoint.Url());
  ASSERT_TRUE(session.ok()) << session.error().message();
  // A base::Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
  // succeeded.
  ASSERT_FALSE((*session)->Client().Runtime().Enable(Bounded()));
  ASSERT_TRUE((*session)->CreateHiddenTarget(Bounded(), "about:blank").ok());

  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->deflate());
  EXPECT_EQ(s->target(), "/devtools/browser/fake");
  auto msgs = s->messages();
  // Exactly two messages shows that opening the session sent no request of its own, which is why
  // Enable below has id 1.
  ASSERT_EQ(msgs.size(), 2u);
  // The newline is part of the message, and a method without parameters has no "params" member at
  // all.
  EXPECT_EQ(msgs[0].data, "{\"id\":1,\"method\":\"Runtime.enable\"}\n");
  EXPECT_EQ(msgs[1].data,
            "{\"id\":2,\"method\":\"Target.createTarget\",\"params\":{\"url\":\"about:blank\","
            "\"background\":true,\"hidden\":true}}\n");
  for (const auto& m : msgs) {
    // Opcode 1 is a text frame. The WebSocket protocol requires frames from a client to be masked.
    EXPECT_EQ(m.opcode, 1);
    ASSERT_EQ(m.frames.size(), 1u);
    EXPECT_TRUE(m.frames[0].fin);
    EXPECT_TRUE(m.frames[0].rsv1);  // deflated
    EXPECT_TRUE(m.frames[0].masked);
  }
  EXPECT_EQ(s->violation(), "");
  EXPECT_FALSE((*session)->Close());
}

TEST(ConnWebSocketTest, ALargeCallArgumentGoesOutWhole) {
  FakeEndpoint endpoint;
  endpoint.SetHandler(ReplyOk);
  auto session = OpenSession(Bounded(), endpoint.Url());
  ASSERT_TRUE(session.ok());
  const std::string payload(6 * 1024 * 1024, 'Q');
  cdp::CallArgument arg;
  // The writer produces a complete JSON string literal, quotes included. It captures the payload
  // by reference, so the payload must outlive the call.
  arg.write_value = [&](std::string& out) {
    out.append("\"data:image/png;base64,").append(payload).append("\"");
  };
  ASSERT_FALSE((*session)->Client().Runtime().CallFunctionOn(Bounded(), {"f", "o", {arg}}).error());
  auto msg = endpoint.WaitSession(0)->WaitMessage(0);
  ASSERT_TRUE(msg);
  // Even 6 MiB must leave as one frame, not as a fragmented message.
  EXPECT_EQ(msg->frames.size(), 1u);
  const std::string want =
      R"({"id":1,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f",)"
      R"("objectId":"o","arguments":[{"value":"data:image/png;base64,)" +
      payload + "\"}]}}\n";
  // EXPECT_EQ would print both 6 MiB strings on a mismatch; this prints the first 200 bytes.
  EXPECT_TRUE(msg->data == want) << msg->data.substr(0, 200);
}

TEST(ConnWebSocketTest, ValuesSpanMessagesAndRepliesComeInAnyOrder) {
  FakeEndpoint endpoint;
  std::mutex mu;
  std::vector<uint64_t> held;
  endpoint.SetHandler([&](FakeEndpoint::Session& s, std::string_view msg) {
    std::lock_guard lock(mu);
    held.push_back(IdOf(msg));
    // The first request gets no answer yet, so its call is still pending when the second one
    // arrives.
    if (held.size() < 2) return;
    // The second reply first, the first split over two messages and a
    // fragmented one.
    const std::string first = Ok(held[0], R"({"who":"first"})");
    // With id 1 the cut falls right after {"id":1, inside what could still be a longer number, so
    // the reader has to carry its parser state into the next message.
    s.SendText(Ok(held[1], R"({"who":"second"})") + "\n" + first.substr(0, 7));
    s.SendText(first.substr(7), false, 3);
  });
  auto conn = Conn::Open(Bounded(), endpoint.Url(), {});
  ASSERT_TRUE(conn.ok());
  // Makes a result callback that stores the "who" member in the given string. The strings are read
  // only after both calls have been waited for.
  auto who = [&](std::string* out) {
    return [out](const boost::json::value* v) {
      *out = std::string(v->as_object().at("who").as_string());
      return base::Error();
    };
  };
  std::string a, b;
  AsyncCall first([&] { return (*conn)->Call(Bounded(), "A.a", nullptr, who(&a)); });
  // The second call may start only once the first request has arrived. Otherwise held[0] could be
  // the id of B.b and the expected names would be swapped.
  endpoint.WaitSession(0)->WaitMessages(1);
  AsyncCall second([&] { return (*conn)->Call(Bounded(), "B.b", nullptr, who(&b)); });
  EXPECT_FALSE(first.Wait());
  EXPECT_FALSE(second.Wait());
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, "second");
}

TEST(ConnWebSocketTest, CancelledCallThenLateReplyThenTheConnectionGoesOn) {
  FakeEndpoint endpoint;
  auto conn = Conn::Open(Bounded(), endpoint.Url(), {});
  ASSERT_TRUE(conn.ok());
  base::Context ctx = base::Context::WithCancel();
  AsyncCall cancelled([&] { return (*conn)->Call(ctx, "Slow.call", nullptr, nullptr); });
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  // Cancelling before the request has arrived could end the call with nothing sent, and there
  // would be no late reply to test.
  ASSERT_TRUE(s->WaitMessages(1));
  ctx.Cancel();
  EXPECT_EQ(cancelled.Wait().message(), "context canceled");
  // No handler is set up to here, so request 1 is still unanswered. This reply finds no waiting
  // caller and must not be taken for the answer to Next.call.
  s->SendText(Ok(1));
  endpoint.SetHandler(ReplyOk);
  EXPECT_FALSE((*conn)->Call(Bounded(), "Next.call", nullptr, nullptr));
  EXPECT_EQ(IdOf(s->messages().back().data), 2u);
}

TEST(ConnWebSocketTest, EventsKeptInOrderWhileNobodyReceives) {
  FakeEndpoint endpoint;
  endpoint.SetHandler(ReplyOk);
  auto session = OpenSession(Bounded(), endpoint.Url());
  ASSERT_TRUE(session.ok());
  // The subscription has to exist before the first event is sent, and its context must not expire
  // while the events queue up.
  auto stream = (*session)->Client().Runtime().BindingCalled(base::Context::Background());
  ASSERT_TRUE(stream.ok());
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  constexpr int kEvents = 500;
  for (int i = 0; i < kEvents; i++) {
    // Even events are compressed and odd ones are not, so both kinds alternate on one connection.
    s->SendText(
        base::Format(
            R"({"method":"Runtime.bindingCalled","params":{"name":"b","payload":"%d","executionContextId":1}})",
            i),
        /*compress=*/i % 2 == 0);
  }
  // The reader went on with the events queued: a call still gets its reply.
  ASSERT_FALSE((*session)->Client().Runtime().Enable(Bounded()));
  for (int i = 0; i < kEvents; i++) {
    auto ev = (*stream)->Receive();
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    // The payload is the event's own index, so one comparison catches loss, duplicates and
    // reordering.
    ASSERT_EQ(ev->payload, std::to_string(i));
  }
  EXPECT_FALSE((*stream)->Ready().Ready());
}

TEST(ConnWebSocketTest, OverTheWriteLimitNothingIsSentAndLaterRequestsFailToo) {
  FakeEndpoint endpoint;
  endpoint.SetHandler(ReplyOk);
  auto conn = Conn::Open(Bounded(), endpoint.Url(), {});  // 4096 bytes, no compression
  ASSERT_TRUE(conn.ok());
  // The parameters alone come to 5008 bytes, past the 4096 limit before the id and method are
  // added.
  const std::string big(5000, 'x');
  auto params = [&](std::string& out) {
    out.append("{\"s\":\"").append(big).append("\"}");
    return base::Error();
  };
  const std::string want = "message too large (increase write buffer size or enable compression)";
  EXPECT_EQ((*conn)->Call(Bounded(), "Big.call", params, nullptr).message(), want);
  // This request would fit by itself. The same error shows that the first failed write sticks,
  // although the connection still reports itself open below.
  EXPECT_EQ((*conn)->Call(Bounded(), "Small.call", nullptr, nullptr).message(), want);
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->messages().empty());
  EXPECT_TRUE((*conn)->IsOpen());
}

TEST(ConnWebSocketTest, RefusedHandshakesAreDialErrors) {
  FakeEndpoint::Options refuse, half_deflate, stall;
  refuse.respond = [](std::string_view) { return std::string("HTTP/1.1 400 Bad Request\r\n\r\n"); };
  // The reply accepts the extension but gives none of its parameters, and the client refuses that
  // as a negotiation.
  half_deflate.extensions = "permessage-deflate";
  stall.stall_handshake = true;
  struct Case {
    FakeEndpoint::Options options;
    std::string want;
  } cases[] = {
      {refuse, "dial ZDP WebSocket endpoint: websocket: bad handshake"},
      {half_deflate, "dial ZDP WebSocket endpoint: websocket: invalid compression negotiation"},
  };
  for (Case& c : cases) {
    FakeEndpoint endpoint(c.options);
    EXPECT_EQ(OpenSession(Bounded(), endpoint.Url()).error().message(), c.want);
  }
  // The opening context bounds a handshake that never ends.
  FakeEndpoint stalled(stall);
  auto h = OpenSession(base::Context::WithTimeout(50ms), stalled.Url());
  EXPECT_EQ(h.error().message(), "dial ZDP WebSocket endpoint: context deadline exceeded");
}

TEST(ConnWebSocketTest, TheBrowserEndingTheStreamClosesTheConnectionWithTheCause) {
  // Only a prefix of the cause is fixed, since the rest can be parser or socket text.
  struct Case {
    std::function<void(FakeEndpoint::Session&)> end;
    std::string cause_prefix;
  } cases[] = {
      {[](FakeEndpoint::Session& s) { s.SendText("{\"id\": nope}"); },
       "the connection is closing: "},
      {[](FakeEndpoint::Session& s) { s.SendClose(1001, "going away"); },
       "the connection is closing: websocket: close 1001"},
      {[](FakeEndpoint::Session& s) { s.Drop(); }, "the connection is closing: "},
  };
  for (Case& c : cases) {
    FakeEndpoint endpoint;
    auto session = OpenSession(Bounded(), endpoint.Url());
    ASSERT_TRUE(session.ok());
    auto stream = (*session)->Client().Runtime().BindingCalled(base::Context::Background());
    ASSERT_TRUE(stream.ok());
    // The endpoint has no handler, so this call stays pending until the stream is ended under it.
    AsyncCall waiting([&] { return (*session)->Client().Runtime().Enable(Bounded()); });
    FakeEndpoint::Session* s = endpoint.WaitSession(0);
    ASSERT_TRUE(s->WaitMessages(1));
    c.end(*s);
    const std::string err = waiting.Wait().message();
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test.
    EXPECT_EQ(err.rfind("zdp.Runtime: Enable: " + c.cause_prefix, 0), 0u) << err;
    // Something must follow the prefix: an empty cause would pass the check above.
    EXPECT_GT(err.size(), std::string("zdp.Runtime: Enable: the connection is closing: ").size());
    // The stream and Close() must report the same cause as the pending call, each without that
    // call's "Enable" prefix.
    EXPECT_EQ((*stream)->Receive().error().message(),
              "zdp.Runtime: BindingCalled Recv: " + err.substr(strlen("zdp.Runtime: Enable: ")));
    EXPECT_FALSE((*session)->IsHealthy());
    EXPECT_EQ((*session)->Close().message(), err.substr(strlen("zdp.Runtime: Enable: ")));
  }
}

}  // namespace
}  // namespace browser
