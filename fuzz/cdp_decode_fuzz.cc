// Reply and event decoding of the typed protocol client: a peer answers the
// typed calls with any `result` or `error` text, and sends binding-call
// events with any `params`. Every call must end (decoded, or with an error
// that names its operation), and a decoded binding-call record must carry
// exactly the strings that were sent.
//
// Input: 1 byte picks the call, 1 byte the envelope; the rest is the JSON
// text placed in it.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/format.h"
#include "browser/cdp.h"
#include "browser/conn.h"
#include "browser/json_wire.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/input.h"

namespace json = boost::json;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// Answers each request with the reply the input describes.
class AnsweringTransport final : public browser::Transport {
 public:
  AnsweringTransport(uint8_t envelope, std::string text)
      : envelope_(envelope), text_(std::move(text)) {}

  base::Error Send(browser::OutgoingMessage& message) override {
    const json::value req = json::parse(message.payload());
    const uint64_t id = req.at("id").to_number<uint64_t>();
    std::string reply;
    switch (envelope_ % 4) {
      case 0:
        reply = base::Format(R"({"id":%d,"result":%s})", id, text_);
        break;
      case 1:
        reply = base::Format(R"({"id":%d,"error":%s})", id, text_);
        break;
      case 2:
        reply = base::Format(R"({"result":%s,"id":%d})", text_, id);
        break;
      default:
        reply = base::Format(R"({"id":%d,%s)", id, text_);
        break;  // members of its own
    }
    // Then the peer goes away: a reply cut short ends the call with the
    // closing error instead of leaving it to its deadline.
    Push(std::move(reply));
    Hangup();
    return base::Error();
  }
  base::Error Read(std::string* out) override {
    switch (incoming_->ReceiveOr(out, &closed_)) {
      case base::ReceiveStatus::kItem:
        return base::Error();
      case base::ReceiveStatus::kClosed:
        return base::Error("EOF");
      case base::ReceiveStatus::kStopped:
        return base::Error("use of closed connection");
    }
    return base::Error();
  }
  base::Error Close() override {
    closed_.Close();
    return base::Error();
  }
  void Push(std::string text) { (void)incoming_->TrySend(text); }
  void Hangup() {
    std::lock_guard lock(mu_);
    if (!incoming_->closed()) incoming_->Close();
  }

 private:
  const uint8_t envelope_;
  const std::string text_;
  std::mutex mu_;  // the channel has one closer at a time
  base::Chan<std::string> incoming_ = base::MakeChannel<std::string>(64);
  base::Signal closed_;
};

void CheckWrapped(const base::Error& err, std::string_view prefix) {
  FUZZ_CHECK(err.message().starts_with(prefix),
             "error \"" + err.message() + "\" lacks " + std::string(prefix));
}

}  // namespace

static void AnswerOneCall(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t call = in.Byte();
  const uint8_t envelope = in.Byte();
  const std::string text(in.Rest());

  auto owned = std::make_unique<AnsweringTransport>(envelope, text);
  AnsweringTransport* transport = owned.get();
  auto conn = browser::Conn::Start(std::move(owned));
  browser::cdp::Client client(conn);
  const base::Context ctx = base::Context::WithTimeout(kBound);

  switch (call % 5) {
    case 0: {
      browser::cdp::EvaluateArgs args;
      args.expression = "1";
      auto r = client.Runtime().Evaluate(ctx, args);
      if (!r.ok()) CheckWrapped(r.error(), "zdp.Runtime: Evaluate: ");
      break;
    }
    case 1: {
      browser::cdp::CallFunctionOnArgs args;
      args.function_declaration = "function(){}";
      args.object_id = "o";
      auto r = client.Runtime().CallFunctionOn(ctx, args);
      if (!r.ok()) CheckWrapped(r.error(), "zdp.Runtime: CallFunctionOn: ");
      break;
    }
    case 2: {
      auto r = client.Target().CloseTarget(ctx, {.target_id = "t"});
      if (!r.ok()) CheckWrapped(r.error(), "zdp.Target: CloseTarget: ");
      break;
    }
    case 3: {
      if (base::Error err = client.Runtime().Enable(ctx))
        CheckWrapped(err, "zdp.Runtime: Enable: ");
      break;
    }
    default: {
      auto stream = client.Runtime().BindingCalled(ctx);
      FUZZ_CHECK(stream.ok(), "subscribing failed on an open connection");
      transport->Push(R"({"method":"Runtime.bindingCalled","params":)" + text + "}");
      transport->Hangup();
      auto ev = (*stream)->Receive();
      if (!ev.ok()) {
        CheckWrapped(ev.error(), "zdp.Runtime: BindingCalled Recv: ");
        break;
      }
      // What was decoded must be what was sent, member names in any case.
      json::error_code ec;
      const json::value params = json::parse(text, ec);
      // (text that closes the object early and goes on is a stream of its own)
      if (!ec && params.is_object()) {
        std::string name, payload;
        (void)browser::DecodeString(params.as_object(), "name", &name);
        (void)browser::DecodeString(params.as_object(), "payload", &payload);
        FUZZ_CHECK(ev->name == name && ev->payload == payload, "binding call decoded wrongly");
      }
      break;
    }
  }
  FUZZ_CHECK(!ctx.Err(), "a typed call hung until the bound");
  (void)conn->Close();
}

QEL_FUZZ_TARGET(cdp_decode) {
  AnswerOneCall(data, size);
  fuzz::ExpectNoTasksLeft();
  return 0;
}
