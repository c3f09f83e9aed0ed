// WebSocket frames (RFC 6455 section 5) as a client writes and reads them.
//
// Writing: a client frame is masked and its header goes in front of the
// payload, so a message built behind OutgoingMessage::kHeadroom bytes is
// framed and masked where it lies, never copied.
//
// Reading: FrameReader takes frames from a byte source through a small
// buffer of its own (large payloads go straight to their destination) and
// puts the data frames of one message back together, handing the control
// frames that arrive between them to the caller.
#ifndef QEL_BROWSER_WEBSOCKET_FRAME_H_
#define QEL_BROWSER_WEBSOCKET_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/error.h"

namespace browser {

enum WebSocketOpcode : uint8_t {
  kContinuationFrame = 0,
  kTextFrame = 1,
  kBinaryFrame = 2,
  kCloseFrame = 8,
  kPingFrame = 9,
  kPongFrame = 10,
};

inline constexpr uint8_t kFinBit = 0x80;
inline constexpr uint8_t kRsv1Bit = 0x40;  // the message is compressed

// XORs the `n` bytes at `p` with the 4-byte masking key, in place; masking
// and unmasking are the same operation.
void Mask(char* p, size_t n, const unsigned char key[4]);

// The size of a masked client frame header for `payload` bytes: the shortest
// length form (7, 16 or 64 bits) and the 4-byte key; 6 to 14 bytes.
size_t ClientHeaderSize(size_t payload);

// Frames the `size` bytes at `payload` as one masked client frame: writes
// the header with `first_byte` (FIN, RSV bits, opcode) into the
// ClientHeaderSize(size) bytes before `payload` and masks the payload in
// place with `key`. Gives the frame's first byte.
char* FrameInPlace(char* payload, size_t size, uint8_t first_byte, uint32_t key);

// "websocket: protocol error: WHAT".
base::Error ProtocolError(std::string_view what);

// The text of the error a close frame with this payload (none, or a 2-byte
// code and a reason) ends the stream with:
// "websocket: close CODE (NAME)[: REASON]", the name only for known codes.
std::string CloseFrameText(std::string_view payload);

struct FrameHeader {
  bool fin = false;
  bool rsv1 = false;
  uint8_t opcode = 0;
  uint64_t length = 0;
};

class FrameReader {
 public:
  // Reads some bytes, at least one, into dst[0, max) and sets *got; an
  // error ends the stream.
  using ReadSome = std::function<base::Error(char* dst, size_t max, size_t* got)>;
  // Given each control frame (ping, pong, close), whole and checked; an
  // error it gives ends the message with it.
  using OnControl = std::function<base::Error(uint8_t opcode, std::string_view payload)>;

  explicit FrameReader(ReadSome read_some);

  // Bytes that arrived before the reader took over (behind the handshake's
  // response); false when they do not fit its buffer.
  bool Preload(std::string_view bytes);

  // Reads the next data message whole, its fragments put back together.
  // Its payload replaces *out, or, when its first frame had RSV1 (allowed
  // only when `compression` was negotiated), replaces *deflated, and
  // *compressed says which. Violations fail with ProtocolError: a masked
  // server frame, RSV2 or RSV3, RSV1 on a control or continuation frame, an
  // unknown opcode, a control frame that is fragmented or longer than 125
  // bytes, a close frame of one byte, a continuation without a message, a
  // new message inside a fragmented one. The buffer grows with the bytes
  // that arrive, so a header that declares more than ever comes costs only
  // what came.
  base::Error ReadMessage(bool compression, const OnControl& on_control, std::string* out,
                          std::string* deflated, bool* compressed);

 private:
  base::Error Need(size_t n);
  base::Error ReadFull(char* dst, size_t n);
  base::Error ReadHeader(FrameHeader* h);

  ReadSome read_some_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;  // unread bytes are buf_[pos_, end_)
};

}  // namespace browser

#endif  // QEL_BROWSER_WEBSOCKET_FRAME_H_
