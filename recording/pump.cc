#include "recording/pump.h"

#include <utility>

#include "base/core/base64.h"
#include "base/core/scope_exit.h"

namespace recording {
namespace {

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
    base::Result<WebMMessage> msg = DecodeWebMMessage(payload);
    if (!msg.ok()) return;
    if (msg->AcknowledgesFrame()) {
      FrameAck ack;
      out.acks->TrySend(ack);
      if (out.frames_done) out.frames_done->fetch_add(1);
      if (out.on_ack) out.on_ack();
      continue;
    }
    if (!msg->data.empty()) {
      base::Result<std::string> chunk = base::DecodeBase64(msg->data);
      if (!chunk.ok()) return;
      if (out.chunks->SendOr(std::move(*chunk), &stop) != base::SendStatus::kSent) return;
    }
    if (msg->done) {
      out.lost->store(msg->lost);
      msg->data.clear();
      *out.last = std::move(*msg);
      out.ended_on_done->store(true);
      return;
    }
  }
}

}  // namespace

void StartChunkPump(std::shared_ptr<base::TaskCounter> counter, PumpOutputs out,
                    base::Chan<std::string> payloads, std::shared_ptr<base::Signal> stop) {
  counter->Add(1);
  base::StartTask([counter, out = std::move(out), payloads, stop] {
    RunChunkPump(*counter, out, payloads, *stop);
  });
}

}  // namespace recording
