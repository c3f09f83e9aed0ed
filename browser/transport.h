// The link under a protocol connection: a WebSocket to a remote-debugging
// endpoint, a pair of pipes to a browser we started (pipe_transport.h), or a
// plain byte stream from a caller-supplied dialer.
#ifndef QEL_BROWSER_TRANSPORT_H_
#define QEL_BROWSER_TRANSPORT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/error.h"

namespace browser {

// A message being built for sending. The payload is appended after a fixed
// headroom, so a WebSocket can write its frame header in front of it and
// mask it in place: a large request (an image as a data URL) is never
// copied between building and the socket.
class OutgoingMessage {
 public:
  static constexpr size_t kHeadroom = 14;  // the largest client frame header

  OutgoingMessage() : buf_(kHeadroom, '\0') {}

  // Append the payload here; the first kHeadroom bytes belong to the transport.
  std::string& buffer() { return buf_; }
  std::string_view payload() const { return std::string_view(buf_).substr(kHeadroom); }
  size_t payload_size() const { return buf_.size() - kHeadroom; }
  // Empties the payload, keeping the allocation for the next message.
  void Clear() { buf_.resize(kHeadroom); }

 private:
  std::string buf_;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one message. Safe from any thread; messages never interleave. The
  // transport may change the buffer (it frames and masks in place).
  virtual base::Error Send(OutgoingMessage& message) = 0;

  // Blocks until bytes arrive and puts them in *out (replacing its content):
  // one whole message for a WebSocket, whatever one read gave for a byte
  // stream. Called from one reader thread only. An error ends the stream: a
  // close frame from the peer, a protocol violation, a failed socket, Close().
  virtual base::Error Read(std::string* out) = 0;

  // True when every Read gives exactly one JSON message (a pipe record), so
  // that a message which is not one whole value ends the stream; false when
  // the messages are parts of one continuous JSON stream.
  virtual bool WholeMessages() const { return false; }

  // Drops the connection at once, without a closing handshake; a blocked
  // Read returns with an error. The first call gives the socket's failure,
  // if any; later calls give no error.
  virtual base::Error Close() = 0;
};

// A plain byte-stream connection, as a caller-supplied dialer gives it.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes into `buf`; 0 bytes only with an error (end of stream included).
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Error Write(std::string_view bytes) = 0;
  virtual base::Error Close() = 0;
};

using Dialer = std::function<base::Result<std::unique_ptr<ByteStream>>(const base::Context& ctx,
                                                                       std::string_view url)>;

}  // namespace browser

#endif  // QEL_BROWSER_TRANSPORT_H_
