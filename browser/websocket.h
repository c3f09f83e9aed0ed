// A WebSocket client (RFC 6455, with permessage-deflate of RFC 7692) as the
// transport under a protocol connection.
//
// The client is shaped by what the browser's remote-debugging endpoint needs
// and tolerates:
//  - every outgoing message is one masked text frame, never fragmented, so a
//    whole image (as a data URL) goes out in one frame of at most the write
//    buffer size, written with one write call from the caller's own buffer;
//  - incoming messages of any size and any fragmentation are reassembled;
//  - Close drops the TCP connection without a closing handshake.
//
// The client ties together its parts, each in a file of its own: the URL
// (websocket_url.h), the opening handshake and the negotiation of
// compression (websocket_handshake.h), frames (websocket_frame.h) and
// permessage-deflate (websocket_deflate.h).
#ifndef QEL_BROWSER_WEBSOCKET_H_
#define QEL_BROWSER_WEBSOCKET_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/core/context.h"
#include "base/core/error.h"
#include "browser/transport.h"

namespace browser {

struct WebSocketOptions {
  // No single write of a frame (header included) may exceed this; a larger
  // message fails to send with "message too large (increase write buffer
  // size or enable compression)". 0 means the default.
  size_t write_buffer_size = 4096;
  // Offer permessage-deflate. When the server accepts, compressed incoming
  // messages are inflated, and outgoing messages are deflated (level 1, no
  // context kept between messages) when small or when only deflating makes
  // them fit the write buffer size; others, such as images, go out as they
  // are (see ShouldDeflate in websocket_deflate.h).
  bool compression = false;
};

// Opens a WebSocket to `url` ("ws://host[:port]/path?query" or "wss://...";
// wss verifies the server against the system's trusted roots). No proxy is
// ever used. The context bounds the opening only (TCP connect, TLS, opening
// handshake): when it ends first the dial gives the context's error.
//
// Errors of its own: "malformed ws or wss URL" (another scheme, user
// information, no host), "websocket: bad handshake" (the server refused or
// answered wrongly), "websocket: invalid compression negotiation" (the server
// named permessage-deflate without both no-context-takeover parameters, or
// named it although it was not offered).
//
// The transport: Send is safe from any thread (one frame at a time); after
// any failed Send every later Send fails at once with the same error while
// Read goes on. Read (one reader thread) gives one whole data message per
// call; a ping is answered with a pong; a close frame from the peer ends the
// stream with "websocket: close CODE (NAME)[: REASON]" (it is answered with
// a close frame, and later Sends fail with the same error); violations
// end it with "websocket: protocol error: ...". Close shuts the socket down
// at once from any thread and wakes a blocked Read; from then on Read and
// Send give "use of closed network connection".
base::Result<std::unique_ptr<Transport>> DialWebSocket(const base::Context& ctx,
                                                       std::string_view url,
                                                       const WebSocketOptions& options);

}  // namespace browser

#endif  // QEL_BROWSER_WEBSOCKET_H_
