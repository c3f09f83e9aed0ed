// Fault injection against the protocol connection over a real WebSocket: a
// fake endpoint on 127.0.0.1 misbehaves while calls wait and events sit
// unread. Whatever the peer does, every call ends within its bound, the
// events that arrived before the failure are all kept in order, and the
// connection ends with the cause in its closing error.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/format.h"
#include "browser/conn.h"
#include "browser/testing/async_call.h"
#include "browser/testing/fake_endpoint.h"

namespace {

using browser::Conn;
using browser::testing::AsyncCall;
using browser::testing::FakeEndpoint;
using namespace std::chrono_literals;

// Generous: sanitizer builds run the same tests several times slower.
base::Context Bounded() { return base::Context::WithTimeout(20s); }

uint64_t IdOf(std::string_view request) {
  return boost::json::parse(request).as_object().at("id").to_number<uint64_t>();
}

void ReplyOk(FakeEndpoint::Session& s, std::string_view msg) {
  s.SendText(base::Format(R"({"id":%d,"result":{}})", IdOf(msg)));
}

std::string Event(int n) { return base::Format(R"({"method":"E.x","params":{"n":%d}})", n); }

// Receives every kept event and the end; checks they are 0..n-1 in order.
void ExpectEventsThenEnd(browser::Subscription& sub, int n, const std::string& end_prefix) {
  for (int i = 0; i < n; ++i) {
    auto ev = sub.Receive();
    ASSERT_TRUE(ev.ok()) << "event " << i << ": " << ev.error().message();
    ASSERT_EQ(ev->as_object().at("n").to_number<int>(), i);
  }
  auto end = sub.Receive();
  ASSERT_FALSE(end.ok()) << "an event beyond the " << n << " sent";
  EXPECT_TRUE(end.error().message().starts_with(end_prefix)) << end.error().message();
}

// Signed, since the resident memory can also shrink between two readings.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

std::string Frame(uint8_t b0, std::string_view payload) {
  std::string f(1, static_cast<char>(b0));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  }
  return f.append(payload);
}

// The peer fails in one way while three calls wait and ten events are kept
// unread.
TEST(FaultTest, AFailingPeerEndsEveryWaitingCallAndKeepsEveryEvent) {
  const std::string cut_reply = Frame(0x81, R"({"id":1,"result":{"a":"0123456789"}})");
  struct Case {
    const char* name;
    std::function<void(FakeEndpoint::Session&)> fail;
    std::string cause;  // the closing error begins with this
  } cases[] = {
      {"close frame", [](auto& s) { s.SendClose(1001, "going away"); },
       "the connection is closing: websocket: close 1001 (going away): going away"},
      {"dropped socket", [](auto& s) { s.Drop(); }, "the connection is closing: "},
      {"frame cut in the middle",
       [&](auto& s) {
         s.SendRaw(std::string_view(cut_reply).substr(0, cut_reply.size() / 2));
         s.Drop();
       },
       "the connection is closing: "},
      {"invalid UTF-8", [](auto& s) { s.SendText("{\"id\":1,\"result\":{\"s\":\"\xff\xfe\"}}"); },
       "the connection is closing: "},
      {"invalid JSON", [](auto& s) { s.SendText(R"({"id":1,"result":{]})"); },
       "the connection is closing: "},
      {"a value that is no message", [](auto& s) { s.SendText("[1,2]"); },
       "the connection is closing: cannot decode array into a protocol message"},
      {"a frame declaring 2^63-1 bytes",
       [](auto& s) {
         s.SendRaw(std::string("\x81\x7f\x7f\xff\xff\xff\xff\xff\xff\xffsome", 14));
         s.Drop();
       },
       "the connection is closing: "},
      {"a protocol violation", [](auto& s) { s.SendRaw(std::string("\x83\x00", 2)); },
       "the connection is closing: websocket: protocol error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint endpoint;
    auto conn = Conn::Open(Bounded(), endpoint.Url(), {});
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    auto sub = (*conn)->Subscribe(base::Context::Background(), "E.x");
    ASSERT_TRUE(sub.ok());
    std::vector<std::unique_ptr<AsyncCall>> calls;
    for (int i = 0; i < 3; ++i) {
      calls.push_back(std::make_unique<AsyncCall>(
          [&] { return (*conn)->Call(Bounded(), "Wait.forever", nullptr, nullptr); }));
    }
    FakeEndpoint::Session* s = endpoint.WaitSession(0);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->WaitMessages(3));
    for (int i = 0; i < 10; ++i) s->SendText(Event(i));
    c.fail(*s);

    const auto start = std::chrono::steady_clock::now();
    for (auto& call : calls) {
      const std::string err = call->Wait().message();
      EXPECT_TRUE(err.starts_with(c.cause)) << err;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the calls ended late";
    ExpectEventsThenEnd(**sub, 10, c.cause);
    EXPECT_FALSE((*conn)->IsOpen());
    // Later calls fail at once with the same closing error.
    const base::Error later = (*conn)->Call(Bounded(), "After.close", nullptr, nullptr);
    EXPECT_TRUE(later.message().starts_with(c.cause)) << later.message();
  }
}

TEST(FaultTest, AReplyThatNeverComesEndsWithTheDeadlineAndTheConnectionGoesOn) {
  FakeEndpoint endpoint;
  endpoint.SetHandler([](FakeEndpoint::Session& s, std::string_view msg) {
    if (msg.find("Never.answered") == std::string_view::npos) ReplyOk(s, msg);
  });
  auto conn = Conn::Open(Bounded(), endpoint.Url(), {});
  ASSERT_TRUE(conn.ok());
  const base::Error err =
      (*conn)->Call(base::Context::WithTimeout(200ms), "Never.answered", nullptr, nullptr);
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE((*conn)->IsOpen());
  EXPECT_FALSE((*conn)->Call(Bounded(), "Answered", nullptr, nullptr));
}

// Nobody receives while the peer floods: the reader keeps going (a call in
// the middle is answered), memory grows with the kept events, and every one
// of them comes out afterwards, in order.
TEST(FaultTest, AFloodOfUnreadEventsLosesAndReordersNothing) {
  constexpr int kEvents = 50000;
  FakeEndpoint endpoint;
  endpoint.SetHandler(ReplyOk);
  auto conn = Conn::Open(Bounded(), endpoint.Url(), {});
  ASSERT_TRUE(conn.ok());
  auto sub = (*conn)->Subscribe(base::Context::Background(), "E.x");
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE((*conn)->Call(Bounded(), "First", nullptr, nullptr));
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  const long rss_before = RssKiB();
  const std::string padding(200, 'p');
  for (int i = 0; i < kEvents; ++i) {
    s->SendText(base::Format(R"({"method":"E.x","params":{"n":%d,"pad":"%s"}})", i, padding));
    if (i == kEvents / 2) {
      AsyncCall middle([&] { return (*conn)->Call(Bounded(), "Middle", nullptr, nullptr); });
      EXPECT_FALSE(middle.Wait());
    }
  }
  // A reply sent after the flood arrives after every event: all are kept.
  ASSERT_FALSE((*conn)->Call(Bounded(), "Last", nullptr, nullptr));
  const long rss_after = RssKiB();
  RecordProperty("events", kEvents);
  RecordProperty("rss_growth_kib", static_cast<int>(rss_after - rss_before));
  std::printf("flood: %d unread events of ~250 bytes kept, resident memory grew by %ld KiB\n",
              kEvents, rss_after - rss_before);
  (void)(*conn)->Close();
  ExpectEventsThenEnd(**sub, kEvents, "the connection is closing");
}

// The peer stops reading: a large request blocks in the socket. Callers
// still stop at their deadlines, and once the peer reads again the
// connection goes on.
TEST(FaultTest, APeerThatStopsReadingCostsOnlyTheDeadline) {
  FakeEndpoint endpoint;
  base::Signal resume;
  endpoint.SetHandler([&](FakeEndpoint::Session& s, std::string_view msg) {
    if (msg.find("Stall") != std::string_view::npos) {
      resume.WaitFor(30s);  // the session's reader: nothing more is read
      return;
    }
    ReplyOk(s, msg);
  });
  browser::ConnSettings settings;
  settings.write_buffer_size = 103809024;
  auto conn = Conn::Open(Bounded(), endpoint.Url(), settings);
  ASSERT_TRUE(conn.ok());
  AsyncCall stall(
      [&] { return (*conn)->Call(base::Context::WithTimeout(300ms), "Stall", nullptr, nullptr); });
  ASSERT_TRUE(endpoint.WaitSession(0)->WaitMessages(1));
  // More than the socket buffers of both ends hold (a few MiB each).
  const std::string big(32 << 20, 'x');
  auto params = [&](std::string& out) {
    out.append("{\"s\":\"").append(big).append("\"}");
    return base::Error();
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ((*conn)->Call(base::Context::WithTimeout(300ms), "Big", params, nullptr).message(),
            "context deadline exceeded");
  EXPECT_EQ((*conn)->Call(base::Context::WithTimeout(300ms), "Queued", nullptr, nullptr).message(),
            "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(stall.Wait().message(), "context deadline exceeded");
  resume.Close();
  EXPECT_FALSE((*conn)->Call(Bounded(), "After", nullptr, nullptr));
  EXPECT_TRUE((*conn)->IsOpen());
}

// A frame that declares far more than it brings, then the peer goes: the
// connection ends, and what the declaration cost in memory is printed (the
// whole declared length today: fuzz/findings.md).
TEST(FaultTest, ALyingFrameLengthEndsTheConnection) {
  FakeEndpoint endpoint;
  auto conn = Conn::Open(Bounded(), endpoint.Url(), {});
  ASSERT_TRUE(conn.ok());
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  const long before = RssKiB();
  // 64 MiB declared, 4 bytes sent.
  s->SendRaw(
      std::string("\x81\x7f\x00\x00\x00\x00\x04\x00\x00\x00"
                  "abcd",
                  14));
  s->Drop();
  const base::Error err = (*conn)->Call(Bounded(), "After.drop", nullptr, nullptr);
  EXPECT_TRUE(err.message().starts_with("the connection is closing")) << err.message();
  std::printf("lying frame: 64 MiB declared, 4 bytes sent, resident memory grew by %ld KiB\n",
              RssKiB() - before);
}

// A single message far over any sane size (64 MiB) is read whole.
TEST(FaultTest, AHugeMessageArrivesWhole) {
  FakeEndpoint endpoint;
  auto conn = Conn::Open(Bounded(), endpoint.Url(), {});
  ASSERT_TRUE(conn.ok());
  auto sub = (*conn)->Subscribe(base::Context::Background(), "E.big");
  ASSERT_TRUE(sub.ok());
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  const std::string payload(64 << 20, 'b');
  ASSERT_TRUE(s->SendText(R"({"method":"E.big","params":{"s":")" + payload + "\"}}"));
  auto ev = (*sub)->Receive();
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->as_object().at("s").as_string().size(), payload.size());
}

}  // namespace
