/*
 * Table tests for ParseWebSocketUrl: one list of inputs must fail with the same message, and one
 * table compares the fields of each parsed result with literal values.
 */
#include "browser/websocket_url.h"

#include <gtest/gtest.h>

namespace browser {
namespace {

TEST(WebSocketUrlTest, RefusesOtherSchemesAndUserInformation) {
  for (const char* url :
       {"http://127.0.0.1:9222/x", "https://127.0.0.1/x", "ftp://127.0.0.1/",
        "ws://user@127.0.0.1:9222/x", "ws://user:pw@127.0.0.1:9222/x", "wss://user@example.com/",
        "ws:///no-host", "ws:opaque", "not a url", "/devtools/browser/x", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ParseWebSocketUrl(url).error().message(), "malformed ws or wss URL");
  }
}

// What the dial connects to, what the Host header and the request line
// carry; the scheme in any case.
TEST(WebSocketUrlTest, TakesTheUrlApart) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  // Escapes stay encoded in target, as "%20" shows; the IPv6 address loses its brackets in host
  // only.
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/x", false, "127.0.0.1", "9222", "127.0.0.1:9222",
       "/devtools/browser/x"},
      {"WS://127.0.0.1:9222/x", false, "127.0.0.1", "9222", "127.0.0.1:9222", "/x"},
      {"wss://example.com/a?b=c%20d", true, "example.com", "443", "example.com", "/a?b=c%20d"},
      {"WsS://example.com", true, "example.com", "443", "example.com", "/"},
      {"ws://localhost", false, "localhost", "80", "localhost", "/"},
      {"ws://[::1]:9222/x", false, "::1", "9222", "[::1]:9222", "/x"},
      {"ws://host:/x", false, "host", "80", "host:", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ParseWebSocketUrl(c.url);
    // A failure ends the test here, since the lines below dereference the result.
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->host_header, c.host_header);
    EXPECT_EQ(url->target, c.target);
  }
}

}  // namespace
}  // namespace browser
