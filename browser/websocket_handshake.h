// The opening handshake of a WebSocket client (RFC 6455 section 4) and the
// negotiation of permessage-deflate (RFC 7692) in it: the request the client
// writes and the check of the server's answer. No I/O here.
#ifndef QEL_BROWSER_WEBSOCKET_HANDSHAKE_H_
#define QEL_BROWSER_WEBSOCKET_HANDSHAKE_H_

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "base/core/error.h"
#include "browser/websocket_url.h"

namespace browser {

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string NewHandshakeKey();

// The Sec-WebSocket-Accept value a server answers `key` with.
std::string HandshakeAccept(std::string_view key);

// The whole request, blank line included: GET of the URL's target with Host,
// Upgrade, Connection, Sec-WebSocket-Key and Sec-WebSocket-Version, and, when
// `offer_compression`, permessage-deflate with both no-context-takeover
// parameters (so each message is compressed on its own in both directions).
std::string HandshakeRequest(const WebSocketUrl& url, std::string_view key, bool offer_compression);

// What the server agreed to.
struct Negotiated {
  bool deflate = false;
  // The window the client's compressor may use (client_max_window_bits).
  int client_window_bits = 15;
};

// Checks the server's response header to the request made with `key`.
// "websocket: bad handshake" unless it is 101 with Upgrade: websocket,
// Connection: upgrade (tokens and names in any case) and the right accept
// value; "websocket: invalid compression negotiation" when it names
// permessage-deflate although it was not offered, names it twice, leaves out
// either no-context-takeover parameter, or adds a parameter unknown or out of
// range. A server that leaves the extension out declines it.
base::Result<Negotiated> CheckHandshakeResponse(
    const boost::beast::http::response_header<>& response, std::string_view key,
    bool offered_compression);

}  // namespace browser

#endif  // QEL_BROWSER_WEBSOCKET_HANDSHAKE_H_
