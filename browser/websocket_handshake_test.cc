/*
 * Checks the request a client sends and how it judges a range of server answers, over connections
 * to a FakeEndpoint. The endpoint keeps the raw request for inspection, and its answer can be
 * replaced whole through `respond` or only in its extension header through `extensions`. The
 * response tests are tables of cases, each with a fresh endpoint and the exact error text
 * expected, where an empty text means that dialing succeeds.
 */
#include "browser/websocket_handshake.h"

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/testing/fake_endpoint.h"
#include "browser/testing/websocket_helpers.h"

namespace browser {
namespace {

using testing::Dial;
using testing::FakeEndpoint;
using testing::Send;
using ::testing::StartsWith;

// The request's header lines, name (as sent) to value.
std::vector<std::pair<std::string, std::string>> HeaderLines(const std::string& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::istringstream in(request);
  std::string line;
  std::getline(in, line);  // request line
  // getline removes only the "\n", so the blank line that ends the header shows up as "\r".
  while (std::getline(in, line) && line != "\r") {
    const size_t colon = line.find(':');
    // Skips the colon and the space and drops the trailing "\r". For "Host: a\r" the size is 8 and
    // the colon is at 4, so the value starts at 6 and is 1 long.
    headers.emplace_back(line.substr(0, colon), line.substr(colon + 2, line.size() - colon - 3));
  }
  return headers;
}

TEST(WebSocketHandshakeTest, RequestCarriesExactlyTheUpgradeHeaders) {
  for (bool compression : {false, true}) {
    SCOPED_TRACE(compression ? "compression" : "no compression");
    FakeEndpoint endpoint;
    auto ws = Dial(endpoint, {.compression = compression}, "/devtools/browser/x?a=b%20c");
    ASSERT_TRUE(ws);
    FakeEndpoint::Session* s = endpoint.WaitSession(0);
    ASSERT_NE(s, nullptr);
    const std::string request = s->request();
    EXPECT_THAT(request, StartsWith("GET /devtools/browser/x?a=b%20c HTTP/1.1\r\n"));
    auto headers = HeaderLines(request);
    // Compared as an ordered list, so an extra, missing or moved header fails. The key is random
    // and can't be known ahead; it is copied from the request, if there are enough headers, and
    // its form is checked separately below.
    std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "127.0.0.1:" + std::to_string(endpoint.port())},
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Key", headers.size() > 3 ? headers[3].second : ""},
        {"Sec-WebSocket-Version", "13"},
    };
    if (compression) {
      want.emplace_back(
          "Sec-WebSocket-Extensions",
          "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
    }
    EXPECT_EQ(headers, want);
    // 16 bytes in base64: 22 characters and two pad signs.
    ASSERT_GT(headers.size(), 3u);
    EXPECT_EQ(headers[3].second.size(), 24u);
    // A remainder of one byte after five groups of three is what leaves two pad signs.
    EXPECT_EQ(headers[3].second.substr(22), "==");
  }
}

TEST(WebSocketHandshakeTest, KeysDifferAndEmptyPathBecomesSlash) {
  FakeEndpoint endpoint;
  auto a = Dial(endpoint, {}, "");
  auto b = Dial(endpoint, {}, "");
  ASSERT_TRUE(a && b);
  FakeEndpoint::Session* sa = endpoint.WaitSession(0);
  FakeEndpoint::Session* sb = endpoint.WaitSession(1);
  ASSERT_TRUE(sa && sb);
  // A request line needs a target, so an empty path has to be sent as "/".
  EXPECT_EQ(sa->target(), "/");
  // Index 3 is the place of Sec-WebSocket-Key in the order the test above pins down.
  EXPECT_NE(HeaderLines(sa->request())[3].second, HeaderLines(sb->request())[3].second);
}

// A correct answer to `key`. `extra` is put in just before the blank line, so each header line in
// it must bring its own "\r\n".
std::string Accepting(std::string_view key, std::string_view extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         testing::WebSocketAccept(key) + "\r\n" + std::string(extra) + "\r\n";
}

TEST(WebSocketHandshakeTest, ResponseChecks) {
  struct Case {
    const char* name;
    // Gets the key the client really sent, since the right accept value can only be worked out
    // from it.
    std::function<std::string(std::string_view key)> respond;
    const char* want_error;  // "" for success
  };
  // Well formed but belonging to another key, so only comparing the value itself can tell that it
  // is wrong.
  const std::string accept_of_other_key = testing::WebSocketAccept("AAAAAAAAAAAAAAAAAAAAAA==");
  const Case cases[] = {
      {"accepted", [](auto key) { return Accepting(key); }, ""},
      {"tokens and names in any case",
       [](auto key) {
         // Also shows that the reason phrase doesn't matter and that "upgrade" may stand anywhere
         // in the Connection list.
         return "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, UPGRADE\r\n"
                "sec-websocket-accept: " +
                testing::WebSocketAccept(key) + "\r\n\r\n";
       },
       ""},
      {"refused",
       [](auto) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
       "websocket: bad handshake"},
      {"status 200",
       [](auto key) {
         // Swaps the status line and keeps the correct headers, so the status is the only thing
         // left to refuse.
         std::string r = Accepting(key);
         return "HTTP/1.1 200 OK" + r.substr(r.find("\r\n"));
       },
       "websocket: bad handshake"},
      {"no upgrade header",
       [](auto key) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Accept: " +
                testing::WebSocketAccept(key) + "\r\n\r\n";
       },
       "websocket: bad handshake"},
      {"connection without upgrade",
       [](auto key) {
         // Connection is present here but lacks the token, so a check for the header alone would
         // let it through.
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                "keep-alive\r\n"
                "Sec-WebSocket-Accept: " +
                testing::WebSocketAccept(key) + "\r\n\r\n";
       },
       "websocket: bad handshake"},
      {"wrong accept",
       [&](auto) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                accept_of_other_key + "\r\n\r\n";
       },
       "websocket: bad handshake"},
      {"no accept",
       [](auto) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
             "Upgrade\r\n\r\n");
       },
       "websocket: bad handshake"},
      {"not HTTP", [](auto) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); },
       "websocket: bad handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint endpoint({.respond = c.respond});
    // Calls DialWebSocket itself because the test needs the error it returns.
    auto ws = DialWebSocket(base::Context::Background(), endpoint.Url(), {});
    if (*c.want_error == '\0') {
      EXPECT_TRUE(ws.ok()) << ws.error().message();
    } else {
      EXPECT_EQ(ws.error().message(), c.want_error);
    }
  }
}

TEST(WebSocketHandshakeTest, CompressionNegotiation) {
  struct Case {
    bool offer;
    std::string answer;  // the server's Sec-WebSocket-Extensions ("" for none)
    const char* want_error;
  };
  // The cases with only one no-context-takeover parameter fail, as both are required. The quoted
  // "9" loses its quotes and lies within 8 to 15, while 7 is just below that range. In the last
  // case a comma, not a semicolon, separates the two halves, so the extension is named twice.
  const Case cases[] = {
      {true, "permessage-deflate; server_no_context_takeover; client_no_context_takeover", ""},
      // What Chromium answers.
      {true,
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
       "client_max_window_bits=15",
       ""},
      {true, "", ""},  // declined: nothing is compressed
      {true, "permessage-deflate", "websocket: invalid compression negotiation"},
      {true, "permessage-deflate; server_no_context_takeover",
       "websocket: invalid compression negotiation"},
      {true, "permessage-deflate; client_no_context_takeover",
       "websocket: invalid compression negotiation"},
      {false, "permessage-deflate; server_no_context_takeover; client_no_context_takeover",
       "websocket: invalid compression negotiation"},
      // A smaller window for our compressor; quoted values as RFC 7692 allows.
      {true,
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
       "client_max_window_bits=\"9\"; server_max_window_bits=10",
       ""},
      {true,
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
       "client_max_window_bits=7",
       "websocket: invalid compression negotiation"},
      {true,
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
       "unknown_parameter",
       "websocket: invalid compression negotiation"},
      {true,
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover, "
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover",
       "websocket: invalid compression negotiation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer + (c.offer ? " (offered)" : " (not offered)"));
    // The endpoint sends this answer whether or not the client offered anything, which is how the
    // case with `offer` false gets an extension it never asked for.
    FakeEndpoint endpoint({.extensions = c.answer});
    auto ws = DialWebSocket(base::Context::Background(), endpoint.Url(), {.compression = c.offer});
    if (*c.want_error != '\0') {
      EXPECT_EQ(ws.error().message(), c.want_error);
      // A refused handshake leaves no connection to send on.
      continue;
    }
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    // A successful dial alone doesn't show which mode was agreed on, so one message is sent and
    // its frame examined.
    ASSERT_FALSE(Send(**ws, "{\"id\":1}"));
    FakeEndpoint::Session* s = endpoint.WaitSession(0);
    ASSERT_NE(s, nullptr);
    auto m = s->WaitMessage(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "{\"id\":1}");
    // In the cases that get this far, an answer means that compression was agreed on. RSV1 must
    // then be set even for this 8-byte message, and must be clear when the server declined.
    EXPECT_EQ(m->frames[0].rsv1, !c.answer.empty());
    EXPECT_EQ(s->violation(), "");
  }
}

}  // namespace
}  // namespace browser
