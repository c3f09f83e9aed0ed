#include "recording/pump.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <exception>
#include <utility>

#include "base/core/scope_exit.h"
#include "browser/json_wire.h"
#include "base/core/base64.h"

namespace recording {
namespace {

namespace json = boost::json;

class ZdpBindingStream final : public BindingStream {
 public:
  explicit ZdpBindingStream(std::unique_ptr<browser::cdp::BindingCalledStream> s)
      : stream_(std::move(s)) {}
  const base::Waitable& Ready() const override { return stream_->Ready(); }
  base::Result<browser::cdp::BindingCalled> Receive() override { return stream_->Receive(); }

 private:
  std::unique_ptr<browser::cdp::BindingCalledStream> stream_;
};

void RunBindingWatcher(base::TaskCounter& counter, const base::Chan<std::string>& payloads,
                       BindingStream& stream, const std::string& binding_name,
                       const base::Signal& stop) {
  base::ScopeExit lower([&] { counter.Done(); });
  base::ScopeExit close_payloads([&] { payloads->Close(); });
  for (;;) {
    if (base::WaitAny({&stop, &stream.Ready()}) == 0) return;
    base::Result<browser::cdp::BindingCalled> event = stream.Receive();
    if (!event.ok()) return;
    if (event->name != binding_name) continue;
    if (payloads->SendOr(std::move(event->payload), &stop) != base::SendStatus::kSent) return;
  }
}

void RunChunkPump(base::TaskCounter& counter, const PumpOutputs& out,
                  const base::Chan<std::string>& payloads, const base::Signal& stop) {
  base::ScopeExit lower([&] { counter.Done(); });
  base::ScopeExit close_chunks([&] { out.chunks->Close(); });
  base::ScopeExit close_finished([&] { out.finished->Close(); });
  base::ScopeExit close_acks([&] { out.acks->Close(); });
  for (;;) {
    std::string payload;
    if (payloads->ReceiveOr(&payload, &stop) != base::ReceiveStatus::kItem || stop.closed()) {
      return;
    }
    base::Result<webmMessage> msg = DecodeWebmMessage(payload);
    if (!msg.ok()) return;
    if (!msg->data.empty()) {
      base::Result<std::string> chunk = base::DecodeBase64(msg->data);
      if (!chunk.ok()) return;
      if (out.chunks->SendOr(std::move(*chunk), &stop) != base::SendStatus::kSent) return;
    } else if (!msg->done) {
      FrameAck ack;
      out.acks->TrySend(ack);
    }
    if (msg->done) {
      out.lost->store(msg->lost);
      out.ended_on_done->store(true);
      return;
    }
  }
}

}  // namespace

std::shared_ptr<BindingStream> WrapBindingStream(
    std::unique_ptr<browser::cdp::BindingCalledStream> stream) {
  return std::make_shared<ZdpBindingStream>(std::move(stream));
}

base::Result<webmMessage> DecodeWebmMessage(std::string_view payload) {
  json::value v;
  try {
    v = json::parse(payload);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
  // Lenient, as replies are: names in any letter case, other members
  // ignored, a missing member (or null) keeps its default.
  base::Result<const json::object*> obj = browser::DecodeObject(&v, "webmMessage");
  if (!obj.ok()) return obj.error();
  webmMessage msg;
  if (*obj == nullptr) return msg;
  if (base::Error err = browser::DecodeString(**obj, "data", &msg.data)) return err;
  if (base::Error err = browser::DecodeBool(**obj, "done", &msg.done)) return err;
  if (base::Error err = browser::DecodeInt64(**obj, "lost", &msg.lost)) return err;
  return msg;
}

void StartBindingWatcher(std::shared_ptr<base::TaskCounter> counter,
                         base::Chan<std::string> payloads, std::shared_ptr<BindingStream> stream,
                         std::string binding_name, std::shared_ptr<base::Signal> stop) {
  counter->Add(1);
  base::StartTask([counter, payloads, stream, name = std::move(binding_name), stop] {
    RunBindingWatcher(*counter, payloads, *stream, name, *stop);
  });
}

void StartChunkPump(std::shared_ptr<base::TaskCounter> counter, PumpOutputs out,
                    base::Chan<std::string> payloads, std::shared_ptr<base::Signal> stop) {
  counter->Add(1);
  base::StartTask([counter, out = std::move(out), payloads, stop] {
    RunChunkPump(*counter, out, payloads, *stop);
  });
}

}  // namespace recording
