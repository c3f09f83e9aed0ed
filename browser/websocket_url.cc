/*
 * Splits a WebSocket URL with Boost.URL's generic parser, then narrows the result to what a dial
 * can use.
 */
#include "browser/websocket_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace browser {

base::Result<WebSocketUrl> ParseWebSocketUrl(std::string_view text) {
  const base::Error malformed("malformed ws or wss URL");
  auto r = boost::urls::parse_uri(text);
  if (!r) return malformed;
  // The view borrows text, so the fields of p have to be copies.
  boost::urls::url_view u = *r;
  WebSocketUrl p;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    p.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    return malformed;
  }
  if (u.has_userinfo() || !u.has_authority() || u.encoded_host().empty()) return malformed;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      p.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipvfuture:
      return malformed;
    default:
      p.host = u.host();
      break;
  }
  p.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : p.tls ? "443" : "80";
  p.host_header = u.encoded_host_and_port();
  p.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  // A bare "?" is kept, while a fragment is dropped: "/a?#b" gives "/a?".
  if (u.has_query()) {
    p.target += '?';
    p.target += u.encoded_query();
  }
  return p;
}

}  // namespace browser
