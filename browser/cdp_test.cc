/*
 * Checks the typed client against a scripted peer in place of a browser: the exact request text,
 * the error prefixes, the decoding of replies and the stream of binding calls. The fixture opens a
 * session whose dialer leads to the peer; the tests call through the session's client, and the
 * peer records the requests and answers with what its handler returns. Tests that need a
 * particular answer set the handler before the first call, and events are sent with Push. Some
 * cases use CreateHiddenTarget of the session, whose errors carry no domain prefix.
 */
#include "browser/cdp.h"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/core/format.h"
#include "browser/session.h"
#include "browser/test_stream.h"

namespace browser::cdp {
namespace {

using browser::testing::ScriptedPeer;
using namespace std::chrono_literals;

// gtest builds a new fixture for each test, so the peer starts with no recorded requests and the
// request ids start again at 1.
class CdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = OpenSession(ctx_, "ws://unused", peer_->MakeDialer(peer_));
    ASSERT_TRUE(h.ok()) << h.error().message();
    session_ = *h;
  }
  // The last test has already closed the session when this runs, so the result of a second close
  // is not checked.
  void TearDown() override { (void)Close(session_.get()); }

  Client& client() { return session_->Client(); }

  base::Context ctx_ = base::Context::WithTimeout(10s);  // every call is bounded
  std::shared_ptr<ScriptedPeer> peer_ = std::make_shared<ScriptedPeer>();
  std::shared_ptr<Session> session_;
};

TEST_F(CdpTest, EachMethodWritesItsMembersInOrder) {
  std::string big(100000, 'A');
  struct Case {
    std::function<base::Error()> call;
    std::string want;  // after {"id":N,
  } cases[] = {
      {[&] { return client().Runtime().Enable(ctx_); }, R"("method":"Runtime.enable"})"},
      {[&] { return session_->CreateHiddenTarget(ctx_, "about:blank").error(); },
       R"("method":"Target.createTarget","params":{"url":"about:blank","background":true,"hidden":true}})"},
      {[&] { return client().Target().ActivateTarget(ctx_, {"T1"}); },
       R"("method":"Target.activateTarget","params":{"targetId":"T1"}})"},
      {[&] { return client().Target().CloseTarget(ctx_, {"T1"}).error(); },
       R"("method":"Target.closeTarget","params":{"targetId":"T1"}})"},
      {[&] { return client().Runtime().AddBinding(ctx_, {"sendWebMChunk"}); },
       R"("method":"Runtime.addBinding","params":{"name":"sendWebMChunk"}})"},
      {[&] { return client().Runtime().Evaluate(ctx_, {"(() => 1 < 2 && true)()"}).error(); },
       R"js("method":"Runtime.evaluate","params":{"expression":"(() =\u003e 1 \u003c 2 \u0026\u0026 true)()","returnByValue":false}})js"},
      {[&] {
         return client().Runtime().CallFunctionOn(ctx_, {"function(){}", "O1", {}}).error();
       },
       R"("method":"Runtime.callFunctionOn","params":{"functionDeclaration":"function(){}","objectId":"O1"}})"},
      {[&] {
         // The value is JSON text, so the quotes belong to the raw string; without them the
         // argument would not be valid JSON.
         return client()
             .Runtime()
             .CallFunctionOn(ctx_,
                             {"function(u){}", "O1", {{R"("data:image/png;base64,AAAA")", {}}}})
             .error();
       },
       R"("method":"Runtime.callFunctionOn","params":{"functionDeclaration":"function(u){}","objectId":"O1","arguments":[{"value":"data:image/png;base64,AAAA"}]}})"},
      {[&] {
         CallArgument written;
         // The writer has to append the quotes itself, as it supplies a whole JSON value. It
         // refers to big, which outlives the call.
         written.write_value = [&](std::string& out) { out.append("\"").append(big).append("\""); };
         return client()
             .Runtime()
             .CallFunctionOn(ctx_, {"f", "O2", {written, {"[1, {\"a\":\"<\"}]", {}}}})
             .error();
       },
       R"("method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f","objectId":"O2","arguments":[{"value":")" +
           big + R"("},{"value":[1,{"a":"\u003c"}]}]}})"},
      {[&] { return client().Runtime().ReleaseObject(ctx_, {"O1"}); },
       R"("method":"Runtime.releaseObject","params":{"objectId":"O1"}})"},
      {[&] { return client().HeapProfiler().CollectGarbage(ctx_); },
       R"("method":"HeapProfiler.collectGarbage"})"},
  };
  int id = 0;
  for (const Case& c : cases) {
    // Each case must cost exactly one request, so the id is also the count of requests so far. The
    // third case, for example, expects id 3 with Target.activateTarget. A case that sent two
    // requests would shift the ids of those after it.
    ++id;
    ASSERT_FALSE(c.call()) << c.want;
    ASSERT_EQ(peer_->requests().size(), size_t(id));
    EXPECT_EQ(peer_->requests().back(), base::Format("{\"id\":%d,", id) + c.want + "\n");
  }
}

TEST_F(CdpTest, ErrorsNameTheDomainAndOperation) {
  // Every request fails in the same way, so the texts compared below differ in their prefix alone.
  // The id is echoed to match the reply to its call.
  peer_->SetHandler([](const std::string&, uint64_t id) {
    return base::Format(R"({"id":%d,"error":{"code":-32000,"message":"M"}})", id);
  });
  const std::string rpc = "rpc error: M (code = -32000)";
  struct Case {
    std::function<base::Error()> call;
    std::string prefix;
  } cases[] = {
      {[&] { return client().Target().ActivateTarget(ctx_, {"T"}); },
       "zdp.Target: ActivateTarget: "},
      {[&] { return client().Target().CloseTarget(ctx_, {"T"}).error(); },
       "zdp.Target: CloseTarget: "},
      {[&] { return client().Runtime().Enable(ctx_); }, "zdp.Runtime: Enable: "},
      {[&] { return client().Runtime().AddBinding(ctx_, {"b"}); }, "zdp.Runtime: AddBinding: "},
      {[&] { return client().Runtime().Evaluate(ctx_, {"1"}).error(); }, "zdp.Runtime: Evaluate: "},
      {[&] {
         return client().Runtime().CallFunctionOn(ctx_, {"f", "o", {}}).error();
       },
       "zdp.Runtime: CallFunctionOn: "},
      {[&] { return client().Runtime().ReleaseObject(ctx_, {"o"}); },
       "zdp.Runtime: ReleaseObject: "},
      {[&] { return client().HeapProfiler().CollectGarbage(ctx_); },
       "zdp.HeapProfiler: CollectGarbage: "},
      // Target creation goes to the connection directly: no prefix.
      {[&] { return session_->CreateHiddenTarget(ctx_, "about:blank").error(); }, ""},
  };
  // Equality also shows that the cause is kept unchanged behind the prefix, as in "zdp.Runtime:
  // Enable: rpc error: M (code = -32000)".
  for (const Case& c : cases) EXPECT_EQ(c.call().message(), c.prefix + rpc);
}

TEST_F(CdpTest, RepliesDecodeWithoutRegardToCase) {
  peer_->SetHandler([](const std::string& req, uint64_t id) -> std::string {
    // TARGETID must still fill target_id, and the unknown member "other" must be passed over.
    if (req.find("Target.createTarget") != std::string::npos) {
      return base::Format(R"({"id":%d,"result":{"TARGETID":"T9","other":{}}})", id);
    }
    if (req.find("Target.closeTarget") != std::string::npos) {
      return base::Format(R"({"id":%d,"result":{"success":true}})", id);
    }
    // Only the Evaluate call below has the string "1" in its request, as its expression; ids are
    // written without quotes and do not match.
    if (req.find("\"1\"") != std::string::npos) {
      return base::Format(R"({"id":%d,"result":{"Result":{"type":"object","ObjectId":"O7"}}})", id);
    }
    // What is left is CallFunctionOn: a result without objectId, and a thrown error.
    return base::Format(
        R"({"id":%d,"result":{"result":{"type":"object"},"exceptionDetails":{"text":"x","exception":{"description":"Error: boom"}}}})",
        id);
  });
  auto target = session_->CreateHiddenTarget(ctx_, "about:blank");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target->target_id, "T9");
  auto closed = client().Target().CloseTarget(ctx_, {"T9"});
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(closed->success);

  auto ok = client().Runtime().Evaluate(ctx_, {"1"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->result.object_id, "O7");
  EXPECT_FALSE(ok->exception_details);

  auto threw = client().Runtime().CallFunctionOn(ctx_, {"f", "O7", {}});
  ASSERT_TRUE(threw.ok());
  EXPECT_FALSE(threw->result.object_id);
  ASSERT_TRUE(threw->exception_details);
  ASSERT_TRUE(threw->exception_details->exception);
  EXPECT_EQ(threw->exception_details->exception->description, "Error: boom");
}

TEST_F(CdpTest, ReplyThatDoesNotDecodeNamesTheMethod) {
  peer_->SetHandler([](const std::string& req, uint64_t id) -> std::string {
    if (req.find("Target.createTarget") != std::string::npos) {
      return base::Format(R"({"id":%d})", id);  // neither result nor error
    }
    return base::Format(R"({"id":%d,"result":{"result":{"objectId":5}}})", id);
  });
  EXPECT_EQ(client().Runtime().Evaluate(ctx_, {"1"}).error().message(),
            "zdp.Runtime: Evaluate: decoding Runtime.evaluate: cannot decode number into field "
            "objectId of type string");
  // The decoding part is there as for Evaluate, but no domain and operation precede it.
  EXPECT_EQ(session_->CreateHiddenTarget(ctx_, "about:blank").error().message(),
            "decoding Target.createTarget: unexpected end of JSON input");
}

TEST_F(CdpTest, InvalidCallArgumentIsNotSent) {
  base::Error err =
      client().Runtime().CallFunctionOn(ctx_, {"f", "o", {{"{not json", {}}}}).error();
  // Only the start is compared, since what follows is the cause in the JSON code's own wording.
  EXPECT_EQ(err.message().rfind("zdp.Runtime: CallFunctionOn: invalid call argument: ", 0), 0u)
      << err.message();
  // Holds only because opening the session records no request either.
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(CdpTest, BindingCallsComeInOrderThenTheClosingErrorWrapped) {
  auto stream = client().Runtime().BindingCalled(ctx_);
  ASSERT_TRUE(stream.ok());
  for (int i = 1; i <= 3; i++) {
    // Payload and context id both follow i (p1 with 11, p2 with 12, p3 with 13), so a swapped or
    // lost event shows up below.
    peer_->Push(base::Format(
        R"({"method":"Runtime.bindingCalled","params":{"name":"sendWebMChunk","payload":"p%d","executionContextId":%d}})",
        i, i + 10));
  }
  for (int i = 1; i <= 3; i++) {
    // Zero stands for the first and only waitable. The deadline turns a missing event into a
    // failure instead of a hang.
    ASSERT_EQ(base::WaitAnyUntil({&(*stream)->Ready()}, base::Clock::now() + 10s), 0u);
    auto ev = (*stream)->Receive();
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    EXPECT_EQ(ev->name, "sendWebMChunk");
    EXPECT_EQ(ev->payload, base::Format("p%d", i));
    EXPECT_EQ(ev->execution_context_id, i + 10);
  }
  peer_->Push(R"({"method":"Runtime.bindingCalled","params":{"name":"n","payload":"last"}})");
  // A reply after the event shows it has been read before the close.
  ASSERT_FALSE(client().Runtime().Enable(ctx_));
  EXPECT_FALSE(session_->Close());
  EXPECT_TRUE((*stream)->Ready().Ready());
  // The kept event comes out first and the closing error only after it.
  EXPECT_EQ((*stream)->Receive()->payload, "last");
  EXPECT_EQ((*stream)->Receive().error().message(),
            "zdp.Runtime: BindingCalled Recv: the connection is closing");
  // Closing the session has ended the stream already, so this counts as the second end.
  EXPECT_EQ((*stream)->End().message(), "the stream is already closed");
  // Subscribing on a closed connection is not wrapped.
  EXPECT_EQ(client().Runtime().BindingCalled(ctx_).error().message(), "the connection is closing");
}

}  // namespace
}  // namespace browser::cdp
