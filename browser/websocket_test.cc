#include "browser/websocket.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/core/format.h"
#include "browser/testing/fake_endpoint.h"

extern char** environ;

namespace browser {
namespace {

using testing::FakeEndpoint;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kTooLarge =
    "message too large (increase write buffer size or enable compression)";
constexpr auto kBound = std::chrono::seconds(10);

std::unique_ptr<Transport> Dial(const FakeEndpoint& endpoint, WebSocketOptions options = {},
                                std::string_view path = "/devtools/browser/fake") {
  auto ws = DialWebSocket(base::Context::Background(), endpoint.Url(path), options);
  EXPECT_TRUE(ws.ok()) << ws.error().message();
  return ws.ok() ? std::move(*ws) : nullptr;
}

base::Error Send(Transport& ws, std::string_view text) {
  OutgoingMessage m;
  m.buffer() += text;
  return ws.Send(m);
}

// Read, with a bound: a Read that does not return in time is failed and
// the transport closed, which must wake it.
base::Error ReadFor(Transport& ws, std::string* out) {
  auto read = std::async(std::launch::async, [&] { return ws.Read(out); });
  if (read.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "Read did not return";
    (void)ws.Close();
  }
  return read.get();
}

// The request's header lines, name (as sent) to value.
std::vector<std::pair<std::string, std::string>> HeaderLines(const std::string& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::istringstream in(request);
  std::string line;
  std::getline(in, line);  // request line
  while (std::getline(in, line) && line != "\r") {
    const size_t colon = line.find(':');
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
  EXPECT_EQ(sa->target(), "/");
  EXPECT_NE(HeaderLines(sa->request())[3].second, HeaderLines(sb->request())[3].second);
}

std::string Accepting(std::string_view key, std::string_view extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         testing::WebSocketAccept(key) + "\r\n" + std::string(extra) + "\r\n";
}

TEST(WebSocketHandshakeTest, ResponseChecks) {
  struct Case {
    const char* name;
    std::function<std::string(std::string_view key)> respond;
    const char* want_error;  // "" for success
  };
  const std::string accept_of_other_key = testing::WebSocketAccept("AAAAAAAAAAAAAAAAAAAAAA==");
  const Case cases[] = {
      {"accepted", [](auto key) { return Accepting(key); }, ""},
      {"tokens and names in any case",
       [](auto key) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer + (c.offer ? " (offered)" : " (not offered)"));
    FakeEndpoint endpoint({.extensions = c.answer});
    auto ws = DialWebSocket(base::Context::Background(), endpoint.Url(), {.compression = c.offer});
    if (*c.want_error != '\0') {
      EXPECT_EQ(ws.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    ASSERT_FALSE(Send(**ws, "{\"id\":1}"));
    FakeEndpoint::Session* s = endpoint.WaitSession(0);
    ASSERT_NE(s, nullptr);
    auto m = s->WaitMessage(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "{\"id\":1}");
    EXPECT_EQ(m->frames[0].rsv1, !c.answer.empty());
    EXPECT_EQ(s->violation(), "");
  }
}

TEST(WebSocketDialTest, RefusesOtherSchemesAndUserInformation) {
  for (const char* url :
       {"http://127.0.0.1:9222/x", "https://127.0.0.1/x", "ftp://127.0.0.1/",
        "ws://user@127.0.0.1:9222/x", "ws://user:pw@127.0.0.1:9222/x", "wss://user@example.com/",
        "ws:///no-host", "ws:opaque", "not a url", "/devtools/browser/x", ""}) {
    SCOPED_TRACE(url);
    auto ws = DialWebSocket(base::Context::Background(), url, {});
    EXPECT_EQ(ws.error().message(), "malformed ws or wss URL");
  }
}

TEST(WebSocketDialTest, SchemeIsCaseInsensitive) {
  FakeEndpoint endpoint;
  std::string url = endpoint.Url("/x");
  url.replace(0, 2, "WS");
  auto ws = DialWebSocket(base::Context::Background(), url, {});
  EXPECT_TRUE(ws.ok()) << ws.error().message();
}

TEST(WebSocketDialTest, StopsWhenTheContextEnds) {
  FakeEndpoint endpoint({.stall_handshake = true});
  auto timed =
      DialWebSocket(base::Context::WithTimeout(std::chrono::milliseconds(50)), endpoint.Url(), {});
  EXPECT_EQ(timed.error().message(), "context deadline exceeded");

  base::Context ctx = base::Context::WithCancel();
  auto dial =
      std::async(std::launch::async, [&] { return DialWebSocket(ctx, endpoint.Url(), {}); });
  ASSERT_NE(endpoint.WaitSession(1), nullptr);  // the request has arrived
  ctx.Cancel();
  ASSERT_EQ(dial.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(dial.get().error().message(), "context canceled");

  EXPECT_EQ(DialWebSocket(ctx, endpoint.Url(), {}).error().message(), "context canceled");
}

// A TLS server on 127.0.0.1 with a fresh self-signed certificate, which no
// trusted root vouches for. It takes one connection and records the server
// name the client asked for.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      SSL_accept(ssl);  // the client gives up on our certificate
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      server_name_.set_value(sni ? sni : "");
      SSL_free(ssl);
      ::close(conn);
    });
  }
  ~UntrustedTlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::future<std::string> server_name() { return server_name_.get_future(); }

 private:
  SSL_CTX* ctx_;
  int fd_;
  int port_;
  std::promise<std::string> server_name_;
  std::thread thread_;
};

TEST(WebSocketDialTest, WssVerifiesTheServerAndNamesTheHost) {
  struct Case {
    const char* host;
    const char* want_sni;  // address literals are not sent as names
  };
  for (const Case c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
    SCOPED_TRACE(c.host);
    UntrustedTlsServer server;
    auto sni = server.server_name();
    const std::string url = base::Format("wss://%s:%d/devtools/browser/x", c.host, server.port());
    auto ws = DialWebSocket(base::Context::WithTimeout(kBound), url, {});
    EXPECT_THAT(ws.error().message(), HasSubstr("certificate verify failed"));
    ASSERT_EQ(sni.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(sni.get(), c.want_sni);
  }
}

TEST(WebSocketSendTest, EachMessageIsOneMaskedTextFrame) {
  FakeEndpoint endpoint({.keep_wire = true});
  auto ws = Dial(endpoint, {.write_buffer_size = 1 << 20});
  ASSERT_TRUE(ws);
  // Sizes around each length encoding: 7 bits, 16 bits, 64 bits.
  const size_t sizes[] = {0, 5, 125, 126, 65535, 65536, 300000};
  std::vector<std::string> texts;
  for (size_t n : sizes) {
    std::string& text = texts.emplace_back(n, 'x');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
    ASSERT_FALSE(Send(*ws, text));
  }
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WaitMessages(std::size(sizes)));
  std::set<std::string> keys;
  auto messages = s->messages();
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const testing::Message& m = messages[i];
    ASSERT_EQ(m.frames.size(), 1u);
    const testing::FrameInfo& f = m.frames[0];
    EXPECT_TRUE(f.fin);
    EXPECT_TRUE(f.masked);
    EXPECT_FALSE(f.rsv1 || f.rsv2 || f.rsv3);
    EXPECT_EQ(f.opcode, 1);
    EXPECT_EQ(m.data, texts[i]);
    // The shortest length form, then the 4-byte key.
    const size_t header = sizes[i] <= 125 ? 6 : sizes[i] <= 65535 ? 8 : 14;
    EXPECT_EQ(m.wire.size(), header + sizes[i]);
    keys.insert(m.wire.substr(header - 4, 4));
  }
  EXPECT_GT(keys.size(), std::size(sizes) - 2) << "masking keys repeat";
  EXPECT_EQ(s->violation(), "");
}

TEST(WebSocketSendTest, ConcurrentSendsNeverInterleave) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint, {.write_buffer_size = 1 << 20});
  ASSERT_TRUE(ws);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(Send(*ws, std::string(1000 + 7919 * i % 70000, static_cast<char>('A' + t))));
      }
    });
  }
  for (auto& t : threads) t.join();
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WaitMessages(kThreads * kEach));
  for (const auto& m : s->messages()) {
    ASSERT_EQ(m.frames.size(), 1u);
    EXPECT_EQ(m.data.find_first_not_of(m.data[0]), std::string::npos);
  }
  EXPECT_EQ(s->violation(), "");
}

TEST(WebSocketSendTest, WriteLimitCountsTheHeader) {
  struct Case {
    size_t limit;        // as configured
    size_t largest_fit;  // payload bytes
  };
  const Case cases[] = {
      {0, 4096 - 8},  // the default
      {4096, 4096 - 8},    {100, 100 - 6},
      {70000, 70000 - 14}, {103809024, 103809010},  // 99 MiB, the session's connections
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    FakeEndpoint endpoint;
    auto ws = Dial(endpoint, {.write_buffer_size = c.limit});
    ASSERT_TRUE(ws);
    FakeEndpoint::Session* s = endpoint.WaitSession(0);
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(Send(*ws, std::string(c.largest_fit, 'a')));
    ASSERT_TRUE(s->WaitMessages(1, std::chrono::seconds(60)));  // 99 MiB take a while
    EXPECT_EQ(Send(*ws, std::string(c.largest_fit + 1, 'b')).message(), kTooLarge);
    // From now on nothing is sent, but reading goes on.
    EXPECT_EQ(Send(*ws, "{}").message(), kTooLarge);
    ASSERT_TRUE(s->SendText("still reading"));
    std::string got;
    ASSERT_FALSE(ReadFor(*ws, &got));
    EXPECT_EQ(got, "still reading");
    s->Drop();
    ASSERT_TRUE(s->WaitGone());
    EXPECT_EQ(s->messages().size(), 1u);
  }
}

TEST(WebSocketSendTest, CompressionLetsALargeMessageFit) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint, {.compression = true});
  ASSERT_TRUE(ws);
  const std::string big = "{\"data\":\"" + std::string(200 << 10, 'A') + "\"}";
  ASSERT_FALSE(Send(*ws, big));
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  auto m = s->WaitMessage(0);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->frames[0].rsv1);
  EXPECT_LE(m->frames[0].length + 14, 4096u);
  EXPECT_EQ(m->data, big);
}

TEST(WebSocketSendTest, BrokenSocketStopsSending) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint, {.write_buffer_size = 8 << 20});
  ASSERT_TRUE(ws);
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  s->Drop();
  ASSERT_TRUE(s->WaitGone());
  // The first writes may still land in the socket buffer; soon one fails.
  base::Error first;
  for (int i = 0; i < 100 && !first; ++i) first = Send(*ws, std::string(1 << 20, 'x'));
  ASSERT_TRUE(first);
  EXPECT_EQ(Send(*ws, "{}").message(), first.message());
  std::string got;
  EXPECT_TRUE(ReadFor(*ws, &got));
}

TEST(WebSocketReadTest, ReassemblesAndInflatesMessages) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint, {.compression = true});
  ASSERT_TRUE(ws);
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->deflate());
  std::string big(5 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>("0123456789abcdef"[(i * 7 + i / 3) % 16]);
  struct Case {
    bool compress;
    size_t fragment;
    std::string text;
  };
  const Case cases[] = {
      {false, 0, "plain"},
      {false, 3, "in three-byte pieces"},
      {true, 0, "deflated"},
      {true, 2, "deflated, then cut into pieces"},
      {false, 0, ""},
      {false, 0, big},
      {true, 0, big},
      {true, 100000, big},
      {false, 0, "\xff\xfe not UTF-8"},
  };
  // Sent while the client reads: megabytes do not fit in the socket buffers.
  auto sender = std::async(std::launch::async, [&] {
    for (const Case& c : cases) {
      if (!s->SendText(c.text, c.compress, c.fragment)) return false;
    }
    return s->SendBinary(std::string("\0\1\2", 3));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    std::string got;
    ASSERT_FALSE(ReadFor(*ws, &got));
    EXPECT_EQ(got, c.text);
  }
  std::string got;
  ASSERT_FALSE(ReadFor(*ws, &got));
  EXPECT_EQ(got, std::string("\0\1\2", 3));
  EXPECT_TRUE(sender.get());
}

TEST(WebSocketReadTest, AnswersPingsEvenBetweenFragments) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint);
  ASSERT_TRUE(ws);
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SendPing("one"));
  ASSERT_TRUE(
      s->SendRaw(std::string("\x01\x02"
                             "ab",
                             4)));  // text, not final
  ASSERT_TRUE(
      s->SendRaw(std::string("\x89\x03"
                             "two",
                             5)));  // ping in between
  ASSERT_TRUE(
      s->SendRaw(std::string("\x8a\x01"
                             "x",
                             3)));  // an unasked pong
  ASSERT_TRUE(
      s->SendRaw(std::string("\x80\x02"
                             "cd",
                             4)));  // final continuation
  std::string got;
  ASSERT_FALSE(ReadFor(*ws, &got));
  EXPECT_EQ(got, "abcd");
  ASSERT_TRUE(s->WaitPongs(2));
  EXPECT_EQ(s->pongs(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(s->violation(), "");  // the pongs were masked
}

TEST(WebSocketReadTest, CloseFrameEndsTheStream) {
  struct Case {
    int code;
    const char* reason;
    const char* want;
  };
  const Case cases[] = {
      {1000, "bye", "websocket: close 1000 (normal): bye"},
      {1001, "", "websocket: close 1001 (going away)"},
      {-1, "", "websocket: close 1005 (no status)"},
      {4000, "custom", "websocket: close 4000: custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeEndpoint endpoint;
    auto ws = Dial(endpoint);
    ASSERT_TRUE(ws);
    FakeEndpoint::Session* s = endpoint.WaitSession(0);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->SendText("before"));
    ASSERT_TRUE(s->SendClose(c.code, c.reason));
    std::string got;
    ASSERT_FALSE(ReadFor(*ws, &got));
    EXPECT_EQ(got, "before");
    EXPECT_EQ(ReadFor(*ws, &got).message(), c.want);
    EXPECT_EQ(ReadFor(*ws, &got).message(), c.want);  // the stream stays ended
    EXPECT_EQ(Send(*ws, "{}").message(), c.want);
  }
}

TEST(WebSocketReadTest, ProtocolViolationsEndTheStream) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"masked server frame", std::string("\x81\x82\x01\x02\x03\x04\x60\x60", 8)},
      {"RSV2", std::string("\xa1\x01x", 3)},
      {"RSV1 without compression", std::string("\xc1\x01x", 3)},
      {"reserved opcode", std::string("\x83\x01x", 3)},
      {"reserved control opcode", std::string("\x8b\x00", 2)},
      {"fragmented ping", std::string("\x09\x01x", 3)},
      {"long ping", std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p')},
      {"continuation first", std::string("\x80\x01x", 3)},
      {"text inside a fragmented text", std::string("\x01\x01x\x81\x01y", 6)},
      {"one-byte close", std::string("\x88\x01x", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint endpoint;
    auto ws = Dial(endpoint);
    ASSERT_TRUE(ws);
    FakeEndpoint::Session* s = endpoint.WaitSession(0);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->SendRaw(c.bytes));
    std::string got;
    EXPECT_THAT(ReadFor(*ws, &got).message(), StartsWith("websocket: protocol error: "));
  }
}

TEST(WebSocketCloseTest, WakesABlockedReadAndStopsSending) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint);
  ASSERT_TRUE(ws);
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    return ws->Read(&got);
  });
  // Give the reader time to block; Close must wake it either way.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(ws->Close());
  if (reader.wait_for(kBound) != std::future_status::ready) {
    s->Drop();  // lets the reader go
    FAIL() << "Close did not wake the reader";
  }
  EXPECT_EQ(reader.get().message(), "use of closed network connection");
  EXPECT_FALSE(ws->Close());  // later closes give no error
  EXPECT_TRUE(Send(*ws, "{}"));
  ASSERT_TRUE(s->WaitGone());
  EXPECT_TRUE(s->closes().empty()) << "Close sent a close frame";
}

TEST(WebSocketReadTest, EndOfStreamIsAnError) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint);
  ASSERT_TRUE(ws);
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  s->Drop();
  std::string got;
  EXPECT_TRUE(ReadFor(*ws, &got));
}

// The scripted mode other tests rely on: a handler answers each request by
// its number, on every connection at once, here out of order.
TEST(FakeEndpointTest, ScriptedRepliesOnSeveralConnections) {
  FakeEndpoint endpoint;
  std::mutex mu;
  std::vector<int64_t> held;  // ids of the first connection, answered late
  endpoint.SetHandler([&](FakeEndpoint::Session& s, std::string_view message) {
    const int64_t id = boost::json::parse(message).as_object().at("id").as_int64();
    if (s.target() == "/devtools/page/p") {
      s.SendText(base::Format("{\"id\":%d,\"result\":{\"page\":true}}", id), s.deflate());
      return;
    }
    std::lock_guard lock(mu);
    held.push_back(id);
    if (held.size() == 2) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        s.SendText(base::Format("{\"id\":%d,\"result\":{}}", *it));
      }
    }
  });
  auto browser = Dial(endpoint, {.compression = true}, "/devtools/browser/b");
  auto page = Dial(endpoint, {.compression = true}, "/devtools/page/p");
  ASSERT_TRUE(browser && page);
  ASSERT_FALSE(Send(*browser, "{\"id\":1,\"method\":\"A\"}"));
  ASSERT_FALSE(Send(*page, "{\"id\":1,\"method\":\"B\"}"));
  ASSERT_FALSE(Send(*browser, "{\"id\":2,\"method\":\"C\"}"));
  std::string got;
  ASSERT_FALSE(ReadFor(*page, &got));
  EXPECT_EQ(got, "{\"id\":1,\"result\":{\"page\":true}}");
  ASSERT_FALSE(ReadFor(*browser, &got));
  EXPECT_EQ(got, "{\"id\":2,\"result\":{}}");
  ASSERT_FALSE(ReadFor(*browser, &got));
  EXPECT_EQ(got, "{\"id\":1,\"result\":{}}");
  EXPECT_EQ(endpoint.session_count(), 2u);
}

// ---- Against the real browser ----------------------------------------------

// A headless browser with a fresh profile, killed and removed at the end.
class Browser {
 public:
  static std::string Executable() {
    const char* env = std::getenv("VIREON_PATH");
    return env && *env ? env : "/usr/bin/chromium";
  }

  ~Browser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The browser endpoint's URL, or "" when it did not come up in time.
  std::string Start() {
    char tmpl[] = "/tmp/qel_ws_test_XXXXXX";
    if (!::mkdtemp(tmpl)) return "";
    dir_ = tmpl;
    std::vector<std::string> args = {Executable(), "--headless=new", "--remote-debugging-port=0",
                                     "--user-data-dir=" + dir_, "--no-first-run"};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      return "";
    }
    for (int i = 0; i < 300; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream in(dir_ + "/DevToolsActivePort");
      std::string port, path;
      if (std::getline(in, port) && std::getline(in, path) && !path.empty()) {
        return "ws://127.0.0.1:" + port + path;
      }
    }
    return "";
  }

 private:
  pid_t pid_ = 0;
  std::string dir_;
};

// Reads messages until the reply to request `id`.
std::string ReplyTo(Transport& ws, int id) {
  const std::string want = "\"id\":" + std::to_string(id) + ",";
  std::string got;
  for (int i = 0; i < 100; ++i) {
    if (base::Error err = ReadFor(ws, &got)) return "read failed: " + err.message();
    if (got.find(want) != std::string::npos) return got;
  }
  return "no reply";
}

TEST(WebSocketBrowserTest, TalksToTheBrowserWithCompression) {
  if (::access(Browser::Executable().c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no browser at " << Browser::Executable();
  }
  Browser browser;
  const std::string url = browser.Start();
  ASSERT_FALSE(url.empty()) << "the browser did not write DevToolsActivePort";
  auto ws = DialWebSocket(base::Context::WithTimeout(std::chrono::seconds(10)), url,
                          {.compression = true});
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  ASSERT_FALSE(Send(**ws, "{\"id\":1,\"method\":\"Browser.getVersion\"}"));
  EXPECT_THAT(ReplyTo(**ws, 1), HasSubstr("\"product\""));
  // Far over the 4096-byte write limit before compression, far under after:
  // only a negotiated deflate lets it through, and the browser inflates it.
  const std::string padded =
      "{\"id\":2,\"method\":\"Browser.getVersion\"" + std::string(50000, ' ') + "}";
  ASSERT_FALSE(Send(**ws, padded));
  EXPECT_THAT(ReplyTo(**ws, 2), HasSubstr("\"product\""));
  EXPECT_FALSE((*ws)->Close());
}

}  // namespace
}  // namespace browser
