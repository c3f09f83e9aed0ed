// The ws:// and wss:// URLs a WebSocket client dials.
#ifndef QEL_BROWSER_WEBSOCKET_URL_H_
#define QEL_BROWSER_WEBSOCKET_URL_H_

#include <string>
#include <string_view>

#include "base/core/error.h"

namespace browser {

// A WebSocket URL taken apart for dialing.
struct WebSocketUrl {
  bool tls = false;         // wss
  std::string host;         // for connecting: no brackets around an IPv6 address
  std::string port;         // the URL's, else 80 (ws) or 443 (wss)
  std::string host_header;  // host and port as written in the URL
  std::string target;       // path and query, "/" when the path is empty
};

// Parses "ws://host[:port]/path?query" or "wss://..." (the scheme in any
// case). Anything else fails with "malformed ws or wss URL": another scheme,
// user information, no host, a relative reference.
base::Result<WebSocketUrl> ParseWebSocketUrl(std::string_view text);

}  // namespace browser

#endif  // QEL_BROWSER_WEBSOCKET_URL_H_
