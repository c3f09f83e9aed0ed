/*
 * Turns payloads into masked client frames and rebuilds whole messages from a stream of server
 * frames. On the way out, ClientHeaderSize tells how much room the header needs, and FrameInPlace
 * fills that room and masks the payload behind it. On the way in, ReadMessage loops over
 * ReadHeader and ReadFull, which share one buffer, so bytes read ahead for one frame are kept for
 * the next. Control frames are passed on as they come, while data frames pile up until one carries
 * FIN. Compressed payloads are gathered here but not inflated.
 */
#include "browser/websocket_frame.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "base/core/format.h"

namespace browser {
namespace {

constexpr size_t kBufferSize = 64 * 1024;
// The first step by which an incoming message's buffer grows.
constexpr size_t kGrowStep = 1 << 20;

// Gives nullptr for a code it doesn't list, such as 4000, and CloseFrameText then leaves out the
// parentheses.
const char* CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    default:
      return nullptr;
  }
}

}  // namespace

// Eight bytes at a time: a message may be a hundred megabytes.
void Mask(char* p, size_t n, const unsigned char key[4]) {
  // The key is doubled to fill one word. Loading and storing through memcpy makes alignment and
  // the host's byte order irrelevant.
  unsigned char key8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  uint64_t k;
  std::memcpy(&k, key8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k;
    std::memcpy(p + i, &w, 8);
  }
  // i is a multiple of 8 here, so i & 3 carries on at the right key byte.
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

// Two fixed bytes and the key make 6; the longer length forms add 2 or 8, so 125 bytes need 6 and
// 126 need 8. FrameInPlace must branch at the same limits, or its header would not end where the
// payload starts.
size_t ClientHeaderSize(size_t payload) { return payload <= 125 ? 6 : payload <= 0xffff ? 8 : 14; }

char* FrameInPlace(char* payload, size_t size, uint8_t first_byte, uint32_t key32) {
  unsigned char key[4];
  std::memcpy(key, &key32, 4);
  char* h = payload - ClientHeaderSize(size);
  char* p = h;
  *p++ = static_cast<char>(first_byte);
  if (size <= 125) {
    *p++ = static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    *p++ = static_cast<char>(0x80 | 126);
    *p++ = static_cast<char>(size >> 8);
    *p++ = static_cast<char>(size);
  } else {
    *p++ = static_cast<char>(0x80 | 127);
    // Most significant byte first: 65536 becomes 00 00 00 00 00 01 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<char>(size >> shift);
  }
  std::memcpy(p, key, 4);
  Mask(payload, size, key);
  return h;
}

base::Error ProtocolError(std::string_view what) {
  return base::Error::Format("websocket: protocol error: %s", what);
}

std::string CloseFrameText(std::string_view payload) {
  int code = 1005;
  std::string_view reason;
  if (payload.size() >= 2) {
    // Big-endian: 03 e8 gives 1000. The casts keep a byte such as e8 from being sign-extended
    // where char is signed.
    code = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
    reason = payload.substr(2);
  }
  std::string text = base::Format("websocket: close %d", code);
  if (const char* name = CloseCodeName(code)) base::FormatTo(text, " (%s)", name);
  if (!reason.empty()) base::FormatTo(text, ": %s", reason);
  return text;
}

FrameReader::FrameReader(ReadSome read_some)
    : read_some_(std::move(read_some)), buf_(std::make_unique<char[]>(kBufferSize)) {}

bool FrameReader::Preload(std::string_view bytes) {
  if (bytes.size() > kBufferSize - end_) return false;
  std::memcpy(buf_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  return true;
}

// Makes sure n (at most a frame header's worth) unread bytes are buffered.
base::Error FrameReader::Need(size_t n) {
  if (end_ - pos_ >= n) return base::Error();
  // Moving the unread bytes to the front keeps the n bytes contiguous and leaves room for them, as
  // n is far below the buffer size.
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < n) {
    size_t got;
    if (base::Error err = read_some_(buf_.get() + end_, kBufferSize - end_, &got)) return err;
    end_ += got;
  }
  return base::Error();
}

base::Error FrameReader::ReadFull(char* dst, size_t n) {
  const size_t have = std::min(n, end_ - pos_);
  std::memcpy(dst, buf_.get() + pos_, have);
  pos_ += have;
  dst += have;
  n -= have;
  while (n > 0) {
    if (n >= kBufferSize / 2) {
      // Large payloads go straight to their destination.
      size_t got;
      // Asking for no more than n leaves the next frame's bytes in the source.
      if (base::Error err = read_some_(dst, n, &got)) return err;
      dst += got;
      n -= got;
      continue;
    }
    // With n still above 0 the buffer is used up, so it can be refilled from its start; what the
    // refill brings beyond n stays for the next header.
    pos_ = end_ = 0;
    if (base::Error err = Need(1)) return err;
    const size_t take = std::min(n, end_);
    std::memcpy(dst, buf_.get(), take);
    pos_ = take;
    dst += take;
    n -= take;
  }
  return base::Error();
}

base::Error FrameReader::ReadHeader(FrameHeader* h) {
  if (base::Error err = Need(2)) return err;
  const auto b0 = static_cast<uint8_t>(buf_[pos_]);
  const auto b1 = static_cast<uint8_t>(buf_[pos_ + 1]);
  h->fin = b0 & kFinBit;
  h->rsv1 = b0 & kRsv1Bit;
  h->opcode = b0 & 0x0f;
  if (b0 & 0x30) return ProtocolError("reserved bits set");
  if (b1 & 0x80) return ProtocolError("masked frame from the server");
  const size_t extra = (b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0;
  // This may move the buffered bytes, so p is taken only afterwards, and pos_ stays on the
  // header's first byte until the whole header is there.
  if (base::Error err = Need(2 + extra)) return err;
  const auto* p = reinterpret_cast<const uint8_t*>(buf_.get() + pos_ + 2);
  h->length = b1 & 0x7f;
  if (extra > 0) {
    h->length = 0;
    for (size_t i = 0; i < extra; ++i) h->length = h->length << 8 | p[i];
    if (h->length >> 63) return ProtocolError("frame length out of range");
  }
  pos_ += 2 + extra;
  return base::Error();
}

base::Error FrameReader::ReadMessage(bool compression, const OnControl& on_control,
                                     std::string* out, std::string* deflated, bool* compressed) {
  out->clear();
  deflated->clear();
  *compressed = false;
  bool started = false;
  for (;;) {
    FrameHeader h;
    if (base::Error err = ReadHeader(&h)) return err;
    if (h.opcode >= 8) {
      if (!h.fin) return ProtocolError("fragmented control frame");
      if (h.length > 125) return ProtocolError("control frame longer than 125 bytes");
      if (h.rsv1) return ProtocolError("reserved bits set on a control frame");
      // The view given to on_control points into this array, so it is valid only during the call.
      char payload[125];
      if (base::Error err = ReadFull(payload, h.length)) return err;
      if (h.opcode != kPingFrame && h.opcode != kPongFrame && h.opcode != kCloseFrame) {
        return ProtocolError(base::Format("unknown opcode %d", h.opcode));
      }
      if (h.opcode == kCloseFrame && h.length == 1) return ProtocolError("close frame of 1 byte");
      if (base::Error err = on_control(h.opcode, std::string_view(payload, h.length))) return err;
      continue;
    }
    if (h.opcode == kContinuationFrame) {
      if (!started) return ProtocolError("continuation frame without a message");
      if (h.rsv1) return ProtocolError("reserved bits set on a continuation frame");
    } else if (h.opcode == kTextFrame || h.opcode == kBinaryFrame) {
      if (started) return ProtocolError("new message inside a fragmented one");
      if (h.rsv1 && !compression) return ProtocolError("compressed frame without compression");
      started = true;
      *compressed = h.rsv1;
    } else {
      return ProtocolError(base::Format("unknown opcode %d", h.opcode));
    }
    // The first frame alone sets *compressed, so all fragments of a message land in the same
    // string.
    std::string* dst = *compressed ? deflated : out;
    for (uint64_t left = h.length; left > 0;) {
      const size_t old = dst->size();
      // Doubles from 1 MiB on: a message of one 5 MiB frame grows to 1, 2, 4 and then 5 MiB.
      const size_t step = static_cast<size_t>(std::min<uint64_t>(left, std::max(kGrowStep, old)));
      try {
        dst->resize(old + step);
      } catch (const std::exception& e) {
        return base::Error::Format("websocket: message of %d bytes: %s", h.length, e.what());
      }
      if (base::Error err = ReadFull(dst->data() + old, step)) return err;
      left -= step;
    }
    if (h.fin) return base::Error();
  }
}

}  // namespace browser
