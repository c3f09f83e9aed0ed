// The two tasks that carry the recording from the page back to its reader.
//
// The binding watcher takes the binding-call events of the page, keeps
// those of the recorder's binding and passes their payloads on through the
// payload queue. The chunk pump decodes each payload as a binding message
// (binding_message.h), hands the WebM bytes of a non-empty `data` to the
// chunk queue, turns each acknowledgement into one item on the ack queue
// (without ever waiting), and ends on the last message. A page that sends
// encoded frames (config and chunk messages) has them muxed here
// (webm/chunk_muxer.h): the chunk queue then carries that WebM stream, in
// pieces of about kMuxedPieceSize, and its end with the last message. A
// chunk before the config, or one the muxer refuses, ends the pump as a
// payload that is not a binding message does. A segment-end message ends
// the muxed stream so far and is passed on as kSegmentEndChunk; the next
// frame begins a new stream.
//
// Both tasks end when the stop signal closes, and on their own ends (the
// stream failing, a payload that is not a binding message); neither logs.
// Each lowers the task counter by 1 as its very last act. When the page has
// crashed, the watcher passes on the events that came before the crash and
// ends; the pump then ends the muxed stream, so that what came back of the
// recording is still a whole file.
#ifndef QEL_RECORDING_PUMP_H_
#define QEL_RECORDING_PUMP_H_

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/channel.h"
#include "base/core/error.h"
#include "base/core/scope_exit.h"
#include "base/core/task.h"
#include "base/core/waitable.h"
#include "browser/cdp.h"
#include "recording/binding_message.h"

namespace recording {

// The muxed stream goes to the chunk queue in pieces of at least this size
// (and what is left at the end).
inline constexpr size_t kMuxedPieceSize = size_t{64} << 10;
// What the chunk queue carries for a segment-end message, after the
// segment's stream: a chunk is never empty otherwise.
inline constexpr std::string_view kSegmentEndChunk = "";

// Everything the chunk pump produces; it alone closes the queues and the
// signal.
struct PumpOutputs {
  base::Chan<std::string> chunks;          // WebM chunks, in arrival order
  std::shared_ptr<base::Signal> finished;  // closed as the pump ends
  // Frame acknowledgements. An item that finds the queue full is dropped:
  // the page never owes more acknowledgements than the feeding loop allows
  // frames ahead, which is the capacity to give it.
  base::Chan<FrameAck> acks;
  // Set before `finished` closes when the pump ended on the message whose
  // done is true, that is, the recording came back to its end.
  std::shared_ptr<std::atomic<bool>> ended_on_done;
  // That message's count of lost frames, set with `ended_on_done`.
  std::shared_ptr<std::atomic<int64_t>> lost = std::make_shared<std::atomic<int64_t>>(0);
  // That message itself (its recorder error, its skipped images), written
  // before `ended_on_done` is set: read it only once that reads true.
  std::shared_ptr<WebMMessage> last = std::make_shared<WebMMessage>();
  // The page's video encoder's config, when it sent one (it encoded on the
  // video's own clock); read it only once `finished` is closed.
  std::shared_ptr<std::optional<EncoderConfig>> config =
      std::make_shared<std::optional<EncoderConfig>>();
  // Raised once per acknowledgement, when set.
  std::shared_ptr<std::atomic<int64_t>> frames_done = nullptr;
  // The acknowledgements taken, whoever else counts them, and the encoded
  // frames muxed (each sent just before its acknowledgement).
  std::shared_ptr<std::atomic<int64_t>> acknowledged = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> muxed = std::make_shared<std::atomic<int64_t>>(0);
  // Called once per acknowledgement as it arrives, when set: the page is
  // done with that frame's image.
  std::function<void()> on_ack = nullptr;
};

// What the binding watcher reads: the page connection's subscription
// (browser::cdp::BindingCalledStream), or a test's own. Ready() is ready
// while an event waits, and for good once the stream has ended; Receive()
// gives the next event, or an error once the stream has ended or failed.
template <typename S>
concept BindingCallStream = requires(S& s) {
  { s.Ready() } -> std::convertible_to<const base::Waitable&>;
  { s.Receive() } -> std::same_as<base::Result<browser::cdp::BindingCalled>>;
};

// Raises `counter` by 1 and starts the binding watcher. It closes
// `payloads` as it ends. Once `crashed` (when given) closes, it passes on
// the events already received, and ends: the page's events arrive in
// order, so those sent before the crash are there by the time it is known.
template <BindingCallStream Stream>
void StartBindingWatcher(std::shared_ptr<base::TaskCounter> counter,
                         base::Chan<std::string> payloads, std::shared_ptr<Stream> stream,
                         std::string binding_name, std::shared_ptr<base::Signal> stop,
                         std::shared_ptr<base::Signal> crashed = nullptr) {
  if (!crashed) crashed = std::make_shared<base::Signal>();
  counter->Add(1);
  base::StartTask([counter, payloads, stream, name = std::move(binding_name), stop, crashed] {
    base::ScopeExit lower([&] { counter->Done(); });
    base::ScopeExit close_payloads([&] { payloads->Close(); });
    for (;;) {
      const size_t ready = base::WaitAny({stop.get(), &stream->Ready(), crashed.get()});
      if (ready == 0) return;
      if (ready == 2 && !stream->Ready().Ready()) return;  // all passed on
      base::Result<browser::cdp::BindingCalled> event = stream->Receive();
      if (!event.ok()) return;
      if (event->name != name) continue;
      if (payloads->SendOr(std::move(event->payload), stop.get()) != base::SendStatus::kSent) {
        return;
      }
    }
  });
}

// Raises `counter` by 1 and starts the chunk pump. As it ends it closes, in
// this order, `out.acks`, `out.finished` and `out.chunks`, then lowers the
// counter. A chunk that waits for room when `stop` closes is dropped. When
// the payload queue closes before the last message (the page went away,
// or crashed), a muxed stream is ended and its last piece handed on: the
// frames that came back make a whole file.
void StartChunkPump(std::shared_ptr<base::TaskCounter> counter, PumpOutputs out,
                    base::Chan<std::string> payloads, std::shared_ptr<base::Signal> stop);

}  // namespace recording

#endif  // QEL_RECORDING_PUMP_H_
