// The binding message and its base64, through the chunk pump: a run of
// payloads (any text) goes in; the chunks that come out must be exactly the
// decoded data of the leading well-formed messages, in order, up to the first
// message that does not decode or is done. Base64 is checked against a
// reference decoder and by the round trip of the raw input. Once an
// encoder's message (config, chunk) comes, the pump muxes, and only its
// ending is checked: no hang, everything closed, no task left. A segment's
// end passes on as its mark (an empty chunk).
//
// Input: payloads, each one byte of length and then its text.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/base64.h"
#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/task.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/input.h"
#include "recording/pump.h"

namespace {

constexpr size_t kAckRoom = 3;

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64; `loose_tail` tells whether the last group had
// bits set below its last byte, which decoders may take or refuse.
std::optional<std::string> ReferenceBase64(std::string_view s, bool* loose_tail) {
  *loose_tail = false;
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int x = Sextet(s[i + k]);
      if (x < 0) return std::nullopt;
      v = v << 6 | x;
    }
    v <<= 6 * pad;
    if (pad == 2 && (v & 0xffff)) *loose_tail = true;
    if (pad == 1 && (v & 0xff)) *loose_tail = true;
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8));
    if (pad < 1) out.push_back(static_cast<char>(v));
  }
  return out;
}

void CheckBase64(std::string_view text) {
  bool loose = false;
  const std::optional<std::string> want = ReferenceBase64(text, &loose);
  const base::Result<std::string> got = base::DecodeBase64(text);
  if (!loose) {
    FUZZ_CHECK(got.ok() == want.has_value(),
               "base64 acceptance differs from the reference for \"" + std::string(text) + "\"");
  }
  if (got.ok() && want) FUZZ_CHECK(*got == *want, "base64 decoded wrongly");
  if (!got.ok()) {
    FUZZ_CHECK(got.error().message().starts_with("illegal base64 data at input byte "),
               "unexpected base64 error " + got.error().message());
  }

  std::string encoded;
  base::AppendBase64(encoded, text);
  FUZZ_CHECK(encoded.size() == base::Base64EncodedSize(text.size()), "encoded size");
  const base::Result<std::string> back = base::DecodeBase64(encoded);
  FUZZ_CHECK(back.ok() && *back == text, "base64 does not round-trip");
}

}  // namespace

QEL_FUZZ_TARGET(binding) {
  CheckBase64(fuzz::AsText(data, size));

  fuzz::Input in(data, size);
  std::vector<std::string> payloads;
  while (!in.empty()) payloads.emplace_back(in.Piece());

  // What the pump must deliver.
  std::vector<std::string> want_chunks;
  size_t want_acks = 0;
  bool want_done = false;
  int64_t want_lost = 0;
  bool encoded = false;  // an encoder's message came: the muxer's output is not modelled
  for (const std::string& p : payloads) {
    base::Result<recording::WebMMessage> msg = recording::DecodeWebMMessage(p);
    if (!msg.ok()) break;
    if (msg->config || msg->chunk) {
      encoded = true;
      break;
    }
    if (msg->segment_end) {  // its mark, whatever else the message holds
      want_chunks.push_back(std::string(recording::kSegmentEndChunk));
      continue;
    }
    if (!msg->data.empty()) {
      CheckBase64(msg->data);
      base::Result<std::string> chunk = base::DecodeBase64(msg->data);
      if (!chunk.ok()) break;
      want_chunks.push_back(*chunk);
    } else if (msg->AcknowledgesFrame()) {
      ++want_acks;
    }
    if (msg->done) {
      want_done = true;
      want_lost = msg->lost;
      break;
    }
  }

  auto incoming = base::MakeChannel<std::string>(payloads.size() + 1);
  for (std::string& p : payloads) incoming->Send(std::move(p));
  incoming->Close();
  recording::PumpOutputs out{
      .chunks = base::MakeChannel<std::string>(1),
      .finished = std::make_shared<base::Signal>(),
      .acks = base::MakeChannel<recording::FrameAck>(kAckRoom),
      .ended_on_done = std::make_shared<std::atomic<bool>>(false),
  };
  auto counter = std::make_shared<base::TaskCounter>();
  auto stop = std::make_shared<base::Signal>();
  recording::StartChunkPump(counter, out, incoming, stop);

  const base::Context bound = base::Context::WithTimeout(std::chrono::seconds(20));
  std::vector<std::string> got;
  std::string chunk;
  while (out.chunks->ReceiveOr(&chunk, &bound.Done()) == base::ReceiveStatus::kItem) {
    got.push_back(std::move(chunk));
  }
  FUZZ_CHECK(!bound.Err(), "the chunk pump hung");
  counter->Wait();
  FUZZ_CHECK(out.finished->closed(), "the pump ended without closing its finished signal");
  if (encoded) {
    FUZZ_CHECK(out.chunks->closed() && out.acks->closed(), "the pump left a queue open");
    fuzz::ExpectNoTasksLeft();
    return 0;
  }
  FUZZ_CHECK(got == want_chunks, "chunks lost, added or reordered");
  FUZZ_CHECK(out.ended_on_done->load() == want_done, "wrong ended_on_done");
  FUZZ_CHECK(out.lost->load() == want_lost, "wrong count of lost frames");
  FUZZ_CHECK(out.acks->size() == std::min(want_acks, kAckRoom), "wrong number of acknowledgements");
  fuzz::ExpectNoTasksLeft();
  return 0;
}
