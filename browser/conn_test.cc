/*
 * Tests the connection's calls, events and closing over an in-memory transport, with no socket.
 * The connection's writer puts request texts into one channel and its reader takes incoming texts
 * from another, while the test plays the remote endpoint from the far ends of both. Since a call
 * blocks until it has an outcome, most tests run it on a second thread, read the request to learn
 * its number, then push the reply. Reading the request first also proves that the call is already
 * registered, so the reply cannot come too early. Waits for a message, a call or an event are
 * bounded, so most faults show up as failures.
 */
#include "browser/conn.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/core/channel.h"
#include "base/core/format.h"
#include "browser/json_wire.h"

namespace browser {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // no wait in these tests may hang

// The test's side of an in-memory transport.
struct Peer {
  // Far more room than any test here uses, so neither side is held up by a full channel.
  base::Chan<std::string> to_client = base::MakeChannel<std::string>(1000);
  base::Chan<std::string> from_client = base::MakeChannel<std::string>(1000);
  // Closed by the transport's Close; it wakes a Read that is blocked on an empty `to_client`,
  // which lets the reader thread finish.
  base::Signal closed;
  // Guards `send_err` and `close_err`. `send_gate` is read without it, so a test sets the gate
  // before it makes the call that will meet it.
  std::mutex mu;
  base::Error send_err;                     // what the next Send gives
  base::Error close_err;                    // what Close gives
  std::shared_ptr<base::Signal> send_gate;  // Send waits for it when set
  // Counts only the messages that went through; a Send that gives `send_err` leaves it unchanged.
  std::atomic<int> sends{0};

  // A failed ASSERT here returns from Push only: the test is marked as failed but runs on.
  void Push(std::string text) { ASSERT_TRUE(to_client->Send(std::move(text))); }

  // The next message the client sent, or "" after the bound.
  std::string Next() {
    base::Context deadline = base::Context::WithTimeout(kBound);
    std::string item;
    if (from_client->ReceiveOr(&item, &deadline.Done()) != base::ReceiveStatus::kItem) {
      ADD_FAILURE() << "no message from the client";
      return "";
    }
    return item;
  }
};

class MemTransport final : public Transport {
 public:
  explicit MemTransport(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}

  base::Error Send(OutgoingMessage& message) override {
    // Waits before taking the lock, so a test can still use `mu` while the writer is stuck here.
    if (auto gate = peer_->send_gate) gate->WaitFor(kBound);
    std::lock_guard lock(peer_->mu);
    // The error stays in force for each later Send until the test resets it.
    if (peer_->send_err) return peer_->send_err;
    peer_->sends++;
    // The payload is copied because the connection may reuse the message's buffer for another
    // request once Send returns.
    peer_->from_client->Send(std::string(message.payload()));
    return base::Error();
  }

  base::Error Read(std::string* out) override {
    // Gives one pushed text per Read, unchanged, so a single Push can carry several JSON values or
    // a broken one.
    switch (peer_->to_client->ReceiveOr(out, &peer_->closed)) {
      case base::ReceiveStatus::kItem:
        return base::Error();
      case base::ReceiveStatus::kClosed:
        return base::Error("websocket: close 1000 (normal)");
      case base::ReceiveStatus::kStopped:
        break;
    }
    // Reached only after the connection closed its own side. The reader passes this error to
    // CloseWith, which ignores it because the connection is already closed.
    return base::Error("use of closed network connection");
  }

  base::Error Close() override {
    peer_->closed.Close();
    std::lock_guard lock(peer_->mu);
    return peer_->close_err;
  }

 private:
  std::shared_ptr<Peer> peer_;
};

uint64_t IdOf(const std::string& request) {
  // The newline that ends a request is plain whitespace to the parser. Text that is not a JSON
  // object with an "id" throws.
  return json::parse(request).as_object().at("id").to_number<uint64_t>();
}

// A call running on a thread of its own; its outcome once it returned.
class AsyncCall {
 public:
  AsyncCall(std::shared_ptr<Conn> conn, base::Context ctx, std::string method,
            ResultDecoder decode = nullptr) {
    // The thread starts in the constructor's body, when all members exist, and holds copies of the
    // arguments, including its own reference to the connection. Dropping the test's reference
    // therefore does not close the connection while the call runs.
    thread_ = std::thread([=, this] {
      err_ = conn->Call(ctx, method, nullptr, decode);
      done_.Close();
    });
  }
  ~AsyncCall() {
    // Joins without a bound, so a call must have been given a reply, an ended context or a closed
    // connection before this object goes away.
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.closed(); }
  // The call's error; fails the test when it has not returned in time.
  base::Error Wait() {
    // On a timeout the thread is left for the destructor to join. After a successful wait it is
    // joined here, so Wait works once per object: a second join would throw.
    if (!done_.WaitFor(kBound)) {
      ADD_FAILURE() << "call did not return";
      return base::Error("hung");
    }
    thread_.join();
    return err_;
  }

 private:
  base::Signal done_;
  base::Error err_;
  std::thread thread_;
};

class ConnTest : public ::testing::Test {
 protected:
  ConnTest()
      : peer_(std::make_shared<Peer>()),
        conn_(Conn::Start(std::make_unique<MemTransport>(peer_))) {}

  // Shared with the transport, because the reader and writer threads can outlive the fixture for a
  // moment after the connection is dropped.
  std::shared_ptr<Peer> peer_;
  std::shared_ptr<Conn> conn_;
  base::Context bg_ = base::Context::Background();
};

TEST_F(ConnTest, RequestsAreNumberedFromOnePerConnectionInTheWireForm) {
  AsyncCall first(conn_, bg_, "Runtime.enable");
  EXPECT_EQ(peer_->Next(), "{\"id\":1,\"method\":\"Runtime.enable\"}\n");
  peer_->Push(R"({"id":1,"result":{}})");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call's outcome means
  // that the call succeeded.
  EXPECT_FALSE(first.Wait());

  // A plain thread, since AsyncCall has no way to pass params.
  std::thread second([&] {
    EXPECT_FALSE(conn_->Call(
        bg_, "A.b",
        [](std::string& out) {
          out.append("{\"x\":1}");
          return base::Error();
        },
        nullptr));
  });
  EXPECT_EQ(peer_->Next(), "{\"id\":2,\"method\":\"A.b\",\"params\":{\"x\":1}}\n");
  peer_->Push(R"({"id":2,"result":{}})");
  second.join();

  // Another connection counts on its own.
  auto other_peer = std::make_shared<Peer>();
  auto other = Conn::Start(std::make_unique<MemTransport>(other_peer));
  AsyncCall call(other, bg_, "X.y");
  EXPECT_EQ(IdOf(other_peer->Next()), 1u);
  other_peer->Push(R"({"id":1,"result":{}})");
  EXPECT_FALSE(call.Wait());
}

TEST_F(ConnTest, RepliesInAnyOrderReachTheirOwnCallers) {
  std::string got_a, got_b;
  auto decoder = [](std::string* got) {
    return [got](const json::value* v) {
      *got = json::serialize(*v);
      return base::Error();
    };
  };
  AsyncCall a(conn_, bg_, "A.a", decoder(&got_a));
  // Taking the first request off the channel before making the second call ties each number to its
  // caller.
  const uint64_t id_a = IdOf(peer_->Next());
  AsyncCall b(conn_, bg_, "B.b", decoder(&got_b));
  const uint64_t id_b = IdOf(peer_->Next());
  // Both replies in one message, the later request's first.
  peer_->Push(
      base::Format(R"({"id":%d,"result":{"r":"b"}} {"id":%d,"result":{"r":"a"}})", id_b, id_a));
  EXPECT_FALSE(b.Wait());
  EXPECT_FALSE(a.Wait());
  // Safe to read here: the decoders ran on the call threads, which Wait has joined.
  EXPECT_EQ(got_a, R"({"r":"a"})");
  EXPECT_EQ(got_b, R"({"r":"b"})");
}

// The first call builds its request slowly; the second, made once the first
// has begun building, is written after it all the same. A call whose
// context ends while it waits for its turn gives way to the one after it.
TEST_F(ConnTest, RequestsAreWrittenInTheOrderOfTheirNumbers) {
  base::Signal first_building, second_built;
  std::thread first([&] {
    EXPECT_FALSE(conn_->Call(
        bg_, "First.call",
        [&](std::string& out) {
          first_building.Close();
          // The first call already holds number 1 while it is blocked here, so the second is bound
          // to get number 2 and to finish its text first.
          EXPECT_TRUE(second_built.WaitFor(kBound));
          std::this_thread::sleep_for(20ms);  // the second would be written by now
          out.append("{}");
          return base::Error();
        },
        nullptr));
  });
  ASSERT_TRUE(first_building.WaitFor(kBound));
  base::Context gives_up = base::Context::WithCancel();
  std::thread second([&] {
    EXPECT_EQ(conn_
                  ->Call(
                      gives_up, "Second.call",
                      [&](std::string& out) {
                        out.append("{}");
                        // From here the second call has only its turn to wait for, which the first
                        // still holds; the cancel below is meant to end that wait.
                        second_built.Close();
                        return base::Error();
                      },
                      nullptr)
                  .message(),
              "context canceled");
  });
  ASSERT_TRUE(second_built.WaitFor(kBound));
  gives_up.Cancel();
  second.join();  // gave up while the first still held its turn
  // Takes number 3 and waits on the turn of number 2. That one was given up, so the wait moves on
  // through its `before` to the turn of number 1.
  AsyncCall third(conn_, bg_, "Third.call");

  EXPECT_EQ(IdOf(peer_->Next()), 1u);
  EXPECT_EQ(IdOf(peer_->Next()), 3u);  // the second was never written
  peer_->Push(R"({"id":1,"result":{}} {"id":3,"result":{}})");
  first.join();
  EXPECT_FALSE(third.Wait());
  EXPECT_EQ(peer_->sends.load(), 2);
}

TEST_F(ConnTest, ReplyOutcomes) {
  // The cases share one connection, so a failure left over from one would spoil the next. They
  // cover an error reply winning over a decoder, member names in another letter case, and a
  // missing result (the decoder gets nullptr and fails) as against a null one (accepted).
  struct Case {
    std::string reply;  // %d stands for the request's id
    bool decode;
    std::string want;  // "" for success
  } cases[] = {
      {R"({"id":%d,"error":{"code":-32000,"message":"No target"}})", false,
       "rpc error: No target (code = -32000)"},
      {R"({"id":%d,"error":{"code":-32602,"message":"Bad","data":"more"}})", true,
       "rpc error: Bad (code = -32602, data = more)"},
      {R"({"ID":%d,"ERROR":{"Code":1,"MESSAGE":"cased"}})", false, "rpc error: cased (code = 1)"},
      {R"({"id":%d})", true, "decoding M.m: unexpected end of JSON input"},
      {R"({"id":%d})", false, ""},
      {R"({"id":%d,"result":null})", true, ""},
      {R"({"Id":%d,"Result":{"ok":true},"extra":[1]})", true, ""},
      {R"({"id":%d,"result":[1]})", true, "decoding M.m: cannot decode array into R"},
  };
  for (const Case& c : cases) {
    ResultDecoder decode;
    if (c.decode) {
      // Only the error of the decoded Result matters; "R" is the type name that appears in its
      // message.
      decode = [](const json::value* v) { return DecodeObject(v, "R").error(); };
    }
    AsyncCall call(conn_, bg_, "M.m", decode);
    peer_->Push(base::Format(c.reply, IdOf(peer_->Next())));
    EXPECT_EQ(call.Wait().message(), c.want) << c.reply;
  }
  // Neither an error reply nor a failed decode is a fault of the stream, so the connection stays
  // open.
  EXPECT_TRUE(conn_->IsOpen());
}

TEST_F(ConnTest, ContextEndingStopsTheCallAndTheLateReplyIsDropped) {
  struct Case {
    base::Context (*make)();  // made when used: a deadline must not pass before the call
    std::string want;
  } cases[] = {
      {[] { return base::Context::WithCancel(); }, "context canceled"},
      {[] { return base::Context::WithTimeout(200ms); }, "context deadline exceeded"},
  };
  for (Case& c : cases) {
    const base::Context ctx = c.make();
    AsyncCall call(conn_, ctx, "Slow.call");
    // The request must have been written before the context ends: a call that stops earlier is
    // never sent, and this would wait in vain.
    const uint64_t id = IdOf(peer_->Next());
    // Only the context without a deadline is cancelled by hand; the other runs out by itself.
    if (!ctx.Deadline()) ctx.Cancel();
    EXPECT_EQ(call.Wait().message(), c.want);
    peer_->Push(base::Format(R"({"id":%d,"result":{}})", id));  // late: dropped
  }
  // The connection goes on, and the numbers stayed used.
  AsyncCall next(conn_, bg_, "Next.call");
  const uint64_t id = IdOf(peer_->Next());
  // The two stopped calls used 1 and 2, and a number is not given out again.
  EXPECT_EQ(id, 3u);
  peer_->Push(base::Format(R"({"id":%d,"result":{}})", id));
  EXPECT_FALSE(next.Wait());
}

TEST_F(ConnTest, DeadlineEndsTheWaitWhileTheRequestIsStillBeingWritten) {
  auto gate = std::make_shared<base::Signal>();  // Send blocks until it opens
  peer_->send_gate = gate;
  base::Context ctx = base::Context::WithTimeout(50ms);
  EXPECT_EQ(conn_->Call(ctx, "Stuck.write", nullptr, nullptr).message(),
            "context deadline exceeded");
  // Releases the writer thread now; otherwise it would sit in Send for the whole bound.
  gate->Close();
}

TEST_F(ConnTest, EventsAreKeptInOrderUntilReceivedAndOnlyForTheirName) {
  // An event before the subscription is not delivered; the reply after it
  // shows the reader has handled it.
  peer_->Push(R"({"method":"Page.x","params":{"n":0}})");
  // Incoming values are handled strictly in order, so once this reply has arrived the event pushed
  // before it has been dealt with. Other tests use the same device.
  AsyncCall sync(conn_, bg_, "Sync.call");
  peer_->Push(base::Format(R"({"id":%d,"result":{}})", IdOf(peer_->Next())));
  ASSERT_FALSE(sync.Wait());

  auto sub = conn_->Subscribe(bg_, "Page.x");
  ASSERT_TRUE(sub.ok());
  EXPECT_FALSE((*sub)->Ready());
  // A value with a method is an event even when it carries an id; events of
  // other names are dropped.
  peer_->Push(R"({"method":"Page.x","params":{"n":1}}{"method":"Other","params":{}})");
  peer_->Push(R"({"id":99,"method":"Page.x","params":{"n":2}})");
  peer_->Push(R"({"Method":"Page.x","Params":{"n":3}})");
  for (int n = 1; n <= 3; n++) {
    // Index 0 is the subscription; reaching the bound would give no index and fail the test
    // instead of blocking in Receive.
    ASSERT_EQ(base::WaitAnyUntil({sub->get()}, base::Clock::now() + kBound), 0u);
    base::Result<json::value> ev = (*sub)->Receive();
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    EXPECT_EQ(ev->as_object().at("n").as_int64(), n);
  }
  // Until the next event, nothing is ready.
  AsyncCall sync2(conn_, bg_, "Sync.call");
  peer_->Push(base::Format(R"({"id":%d,"result":{}})", IdOf(peer_->Next())));
  ASSERT_FALSE(sync2.Wait());
  // Means something only after the second sync: the reader has by now handled everything pushed,
  // and "Other" left nothing in the queue.
  EXPECT_FALSE((*sub)->Ready());
}

TEST_F(ConnTest, ReadinessStaysUntilTheLastKeptEventIsReceived) {
  auto sub = conn_->Subscribe(bg_, "E");
  ASSERT_TRUE(sub.ok());
  // All three are queued before the first check, thanks to the sync call, so readiness is tested
  // as a lasting state and not as one wake-up per event.
  peer_->Push(R"({"method":"E","params":1}{"method":"E","params":2}{"method":"E","params":3})");
  AsyncCall sync(conn_, bg_, "Sync.call");
  peer_->Push(base::Format(R"({"id":%d,"result":{}})", IdOf(peer_->Next())));
  ASSERT_FALSE(sync.Wait());
  for (int n = 1; n <= 3; n++) {
    EXPECT_TRUE((*sub)->Ready()) << n;
    EXPECT_EQ((*sub)->Receive()->as_int64(), n);
  }
  EXPECT_FALSE((*sub)->Ready());
}

TEST_F(ConnTest, CloseFailsWaitingCallsAndEndsSubscriptionsAfterTheirKeptEvents) {
  auto sub = conn_->Subscribe(bg_, "E");
  ASSERT_TRUE(sub.ok());
  peer_->Push(R"({"method":"E","params":{"k":1}})");
  AsyncCall waiting(conn_, bg_, "Wait.call");
  (void)peer_->Next();
  // The event must be in the queue before Close, because one that arrives after the subscription
  // has ended is discarded.
  ASSERT_EQ(base::WaitAnyUntil({sub->get()}, base::Clock::now() + kBound), 0u);

  EXPECT_FALSE(conn_->Close());
  EXPECT_EQ(waiting.Wait().message(), "the connection is closing");
  EXPECT_FALSE(conn_->IsOpen());
  EXPECT_TRUE((*sub)->Receive().ok());
  EXPECT_EQ((*sub)->Receive().error().message(), "the connection is closing");
  EXPECT_TRUE((*sub)->Ready());
  // Closing the connection already ended the subscription, so even the first End counts as a
  // repeated one.
  EXPECT_EQ((*sub)->End().message(), "the stream is already closed");

  EXPECT_EQ(conn_->Close().message(), "the connection is closing");
  EXPECT_EQ(conn_->Call(bg_, "After.close", nullptr, nullptr).message(),
            "the connection is closing");
  EXPECT_EQ(conn_->Subscribe(bg_, "E").error().message(), "the connection is closing");
}

TEST_F(ConnTest, SocketCloseFailureIsGivenOnceThenWrappedInTheClosingError) {
  // The first Close gives the socket's error bare, then stores it wrapped; later closes return the
  // stored form.
  peer_->close_err = base::Error("close: bad file descriptor");
  EXPECT_EQ(conn_->Close().message(), "close: bad file descriptor");
  EXPECT_EQ(conn_->Close().message(), "the connection is closing: close: bad file descriptor");
}

TEST(ConnIncomingTest, AFailingStreamClosesTheConnectionWithItsCause) {
  struct Case {
    std::string incoming;  // "" closes the peer's side (a close frame)
    std::string cause;
  } cases[] = {
      {"", "websocket: close 1000 (normal)"},
      {R"({"method":5})", "cannot decode number into field method of type string"},
      {R"({"id":"one","result":{}})", "cannot decode string into field id of type uint64"},
      {R"({"id":1,"error":{"code":"x"}})", "cannot decode string into field code of type int64"},
      {"[1,2]", "cannot decode array into a protocol message"},
      {"{\"id\":1}}", "syntax error"},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh connection, since a closed one cannot be opened again.
    auto peer = std::make_shared<Peer>();
    auto conn = Conn::Start(std::make_unique<MemTransport>(peer));
    auto sub = conn->Subscribe(base::Context::Background(), "E");
    ASSERT_TRUE(sub.ok());
    AsyncCall waiting(conn, base::Context::Background(), "Wait.call");
    // Makes sure that call 1 is waiting when the bad input arrives. The reply with the bad "code"
    // carries that id, yet decoding fails before the call is taken from the table, so it ends with
    // the closing error like the others.
    EXPECT_EQ(IdOf(peer->Next()), 1u);
    if (c.incoming.empty()) {
      peer->to_client->Close();
    } else {
      // A reply that matches no call comes first and is dropped quietly.
      peer->Push(R"({"id":77,"result":{}})");
      peer->Push(c.incoming);
    }
    const std::string want = "the connection is closing: " + c.cause;
    if (c.incoming == "{\"id\":1}}") {
      // The first value completes the call; the stray brace then fails.
      EXPECT_FALSE(waiting.Wait());
    } else {
      EXPECT_EQ(waiting.Wait().message(), want) << c.incoming;
    }
    ASSERT_EQ(base::WaitAnyUntil({sub->get()}, base::Clock::now() + kBound), 0u);
    EXPECT_EQ((*sub)->Receive().error().message(), want);
    // Needs a wait: the reader thread fails the calls and ends the subscriptions first, and closes
    // the transport only afterwards.
    EXPECT_TRUE(peer->closed.WaitFor(kBound));
    // The stream's failure remains the stored cause, so an explicit Close repeats it.
    EXPECT_EQ(conn->Close().message(), want);
  }
}

TEST_F(ConnTest, AFailedWriteFailsEveryLaterRequestWhileRepliesStillArrive) {
  AsyncCall sent(conn_, bg_, "Sent.first");
  // The first request must be through before the error is set, so that exactly one send succeeds.
  const uint64_t id = IdOf(peer_->Next());
  const std::string too_large =
      "message too large (increase write buffer size or enable compression)";
  {
    std::lock_guard lock(peer_->mu);
    peer_->send_err = base::Error(too_large);
  }
  EXPECT_EQ(conn_->Call(bg_, "Big.call", nullptr, nullptr).message(), too_large);
  {
    std::lock_guard lock(peer_->mu);
    peer_->send_err = base::Error();  // the transport would take it now: we must not try
  }
  // Fails on the write error the connection remembers, before a number is taken or the writer is
  // involved.
  EXPECT_EQ(conn_->Call(bg_, "Small.call", nullptr, nullptr).message(), too_large);
  EXPECT_EQ(peer_->sends.load(), 1);
  // A failed write stops the sending side only, so the first call can still get its reply.
  peer_->Push(base::Format(R"({"id":%d,"result":{}})", id));
  EXPECT_FALSE(sent.Wait());
  EXPECT_TRUE(conn_->IsOpen());
}

TEST_F(ConnTest, EndingASubscription) {
  auto sub = conn_->Subscribe(bg_, "E");
  ASSERT_TRUE(sub.ok());
  EXPECT_FALSE((*sub)->End());
  EXPECT_TRUE((*sub)->Ready());
  EXPECT_EQ((*sub)->Receive().error().message(), "the stream is closing");
  EXPECT_EQ((*sub)->End().message(), "the stream is already closed");
}

TEST_F(ConnTest, ASubscriptionEndsWithItsContextAndSaysSoAtOnce) {
  base::Context ctx = base::Context::WithCancel();
  auto sub = conn_->Subscribe(ctx, "E");
  ASSERT_TRUE(sub.ok());
  peer_->Push(R"({"method":"E","params":{}})");
  // Without a kept event, the check below could not show that the context's error comes first.
  ASSERT_EQ(base::WaitAnyUntil({sub->get()}, base::Clock::now() + kBound), 0u);
  std::thread cancel([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  // Ready already (an event waits); after the cancel, the context's error
  // comes before the kept event.
  cancel.join();
  EXPECT_EQ((*sub)->Receive().error().message(), "context canceled");

  // A receiver blocked on an empty subscription wakes when its context ends.
  base::Context ctx2 = base::Context::WithCancel();
  auto sub2 = conn_->Subscribe(ctx2, "E2");
  ASSERT_TRUE(sub2.ok());
  std::thread cancel2([&] {
    std::this_thread::sleep_for(10ms);
    ctx2.Cancel();
  });
  // No event and no deadline can wake this wait; it relies on the task that Subscribe starts,
  // which ends the subscription once the context is done.
  EXPECT_EQ(base::WaitAnyUntil({sub2->get()}, base::Clock::now() + kBound), 0u);
  EXPECT_EQ((*sub2)->Receive().error().message(), "context canceled");
  cancel2.join();
}

}  // namespace
}  // namespace browser
