/*
 * Reads payloads one by one in a single task and sorts each into an acknowledgement, an encoder
 * config, an encoded frame, a segment end or ready-made WebM data. Encoded frames go through
 * EncodedStream, which holds the config, the current muxer and the bytes not yet handed on;
 * ready-made data skips it and goes straight to the chunk queue. The config must come before the
 * first frame. Whatever path ends the loop, scope guards close the outputs, so a reader tells a
 * full recording from a broken one by ended_on_done.
 */
#include "recording/pump.h"

#include <optional>
#include <utility>

#include "base/core/base64.h"
#include "base/core/scope_exit.h"
#include "recording/webm/chunk_muxer.h"

namespace recording {
namespace {

// The encoder's frames, muxed as they come.
class EncodedStream {
 public:
  base::Error SetConfig(const EncoderConfig& config) {
    // A config holds for the whole recording, across segments, so a second one is refused even if
    // equal.
    if (config_) return base::Error("a second encoder config");
    config_ = config;
    return base::Error();
  }

  base::Error Add(const EncodedChunk& chunk) {
    base::Result<std::string> data = base::DecodeBase64(chunk.data);
    if (!data.ok()) return data.error();
    // Made only at a segment's first frame, since an AV1 track without a description takes its
    // codec private data from that frame's bytes.
    if (!muxer_) {
      if (!config_) return base::Error("an encoded frame before the encoder config");
      base::Result<webm::ChunkMuxer> muxer = MakeMuxer(*data);
      if (!muxer.ok()) return muxer.error();
      muxer_.emplace(std::move(*muxer));
    }
    if (base::Error err = muxer_->Add(*data, chunk.key)) return err;
    pending_ += muxer_->Take();
    return base::Error();
  }

  base::Error Finish() {
    // No frame has come since the start or the last segment end: there is nothing to close, and
    // that is no error.
    if (!muxer_) return base::Error();
    if (base::Error err = muxer_->Finish()) return err;
    pending_ += muxer_->Take();
    return base::Error();
  }

  // Ends the stream so far; the next frame begins another, of the same
  // config, with a header of its own.
  base::Error EndSegment() {
    base::Error err = Finish();
    muxer_.reset();
    return err;
  }

  // What is muxed and not yet handed on, when there is at least `min` of it.
  std::optional<std::string> Take(size_t min) {
    // Even with `min` 0, nothing pending gives no piece, as an empty chunk would read as
    // kSegmentEndChunk.
    if (pending_.empty() || pending_.size() < min) return std::nullopt;
    return std::exchange(pending_, std::string());
  }

 private:
  base::Result<webm::ChunkMuxer> MakeMuxer(std::string_view first_frame) const {
    const EncoderConfig& c = *config_;
    webm::ChunkTrack track;
    track.codec = c.codec.starts_with("av01") ? webm::Codec::kAV1 : webm::Codec::kVP9;
    if (track.codec == webm::Codec::kVP9 && !c.codec.starts_with("vp09")) {
      return base::Error::Format("an encoder of %q", c.codec);
    }
    // Checked before the casts to 32 bits, which would cut a larger side: 2^32 + 64 would become
    // 64.
    constexpr uint64_t kMaxSide = uint64_t{1} << 31;
    if (c.width >= kMaxSide || c.height >= kMaxSide) {
      return base::Error::Format("a video of %dx%d", c.width, c.height);
    }
    track.width = static_cast<uint32_t>(c.width);
    track.height = static_cast<uint32_t>(c.height);
    track.frame_rate = {c.frame_rate_num, c.frame_rate_den};
    track.colour = webm::WebCodecsColour(c.matrix, c.primaries, c.transfer, c.full_range);
    if (!c.description.empty()) {
      base::Result<std::string> description = base::DecodeBase64(c.description);
      if (!description.ok()) return description.error();
      track.codec_private = std::move(*description);
    } else if (track.codec == webm::Codec::kAV1) {
      base::Result<std::string> record = webm::Av1CodecPrivate(c.codec, first_frame);
      if (!record.ok()) return record.error();
      track.codec_private = std::move(*record);
    }
    return webm::ChunkMuxer::Create(track);
  }

  std::optional<EncoderConfig> config_;
  std::optional<webm::ChunkMuxer> muxer_;
  std::string pending_;
};

void RunChunkPump(base::TaskCounter& counter, const PumpOutputs& out,
                  const base::Chan<std::string>& payloads, const base::Signal& stop) {
  // The guards run last to first, so their order here sets the closing order: once the chunk queue
  // is seen closed, `finished` is closed too and the flags are final.
  base::ScopeExit lower([&] { counter.Done(); });
  base::ScopeExit close_chunks([&] { out.chunks->Close(); });
  base::ScopeExit close_finished([&] { out.finished->Close(); });
  base::ScopeExit close_acks([&] { out.acks->Close(); });
  EncodedStream encoded;
  auto send = [&](std::optional<std::string> piece) {
    return !piece || out.chunks->SendOr(std::move(*piece), &stop) == base::SendStatus::kSent;
  };
  for (;;) {
    std::string payload;
    const base::ReceiveStatus got = payloads->ReceiveOr(&payload, &stop);
    if (got == base::ReceiveStatus::kClosed && !stop.closed()) {
      if (!encoded.Finish()) (void)send(encoded.Take(0));
      return;
    }
    if (got != base::ReceiveStatus::kItem || stop.closed()) return;
    base::Result<WebMMessage> msg = DecodeWebMMessage(payload);
    if (!msg.ok()) return;
    if (msg->AcknowledgesFrame()) {
      FrameAck ack;
      out.acks->TrySend(ack);
      out.acknowledged->fetch_add(1);
      if (out.frames_done) out.frames_done->fetch_add(1);
      if (out.on_ack) out.on_ack();
      continue;
    }
    if (msg->config) {
      if (encoded.SetConfig(*msg->config)) return;
      *out.config = *msg->config;
      continue;
    }
    if (msg->chunk) {
      if (encoded.Add(*msg->chunk)) return;
      out.muxed->fetch_add(1);
      if (!send(encoded.Take(kMuxedPieceSize))) return;
      continue;
    }
    if (msg->segment_end) {
      // The marker goes out after the segment's last bytes, and even when the segment had no
      // frames, so a reader can cut the stream at it.
      if (encoded.EndSegment() || !send(encoded.Take(0)) || !send(std::string(kSegmentEndChunk))) {
        return;
      }
      continue;
    }
    // No `continue` after this, because one message may carry both the last data and done.
    if (!msg->data.empty()) {
      base::Result<std::string> chunk = base::DecodeBase64(msg->data);
      if (!chunk.ok()) return;
      if (out.chunks->SendOr(std::move(*chunk), &stop) != base::SendStatus::kSent) return;
    }
    if (msg->done) {
      // A muxed stream that cannot be ended is a recording that did not
      // come back to its end.
      if (encoded.Finish() || !send(encoded.Take(0))) return;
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
  // Raised before the task starts; raised inside it, a Wait() just after this call could find 0
  // and return early.
  counter->Add(1);
  base::StartTask([counter, out = std::move(out), payloads, stop] {
    RunChunkPump(*counter, out, payloads, *stop);
  });
}

}  // namespace recording
