#include "browser/websocket.h"

#include <fcntl.h>
#include <signal.h>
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
#include "browser/launcher.h"
#include "browser/testing/fake_endpoint.h"
#include "browser/testing/websocket_helpers.h"

namespace browser {
namespace {

using testing::Dial;
using testing::FakeEndpoint;
using ::testing::HasSubstr;
using testing::kBound;
using testing::ReadFor;
using testing::Send;

TEST(WebSocketDialTest, StopsWhenTheContextEnds) {
  FakeEndpoint endpoint({.stall_handshake = true});
  auto timed =
      DialWebSocket(base::Context::WithTimeout(std::chrono::milliseconds(50)), endpoint.Url(), {});
  EXPECT_EQ(timed.error().message(), "context deadline exceeded");

  // A second endpoint, so that its first session is this dial's whether or
  // not the timed dial above got as far as connecting.
  FakeEndpoint stalled({.stall_handshake = true});
  base::Context ctx = base::Context::WithCancel();
  auto dial = std::async(std::launch::async, [&] { return DialWebSocket(ctx, stalled.Url(), {}); });
  ASSERT_NE(stalled.WaitSession(0), nullptr);  // the request has arrived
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
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 4) != 0) {
      ADD_FAILURE() << "the TLS server cannot listen on 127.0.0.1";
    }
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

// A headless browser started as the program starts it, on a port: its
// profile and temporary files go with it at the end.
class Browser {
 public:
  static std::string Executable() {
    const char* env = std::getenv("VIREON_PATH");
    return env && *env ? env : "/usr/bin/chromium";
  }

  // The browser endpoint's URL, or "" when it did not come up.
  std::string Start() {
    setenv("VIREON_PATH", Executable().c_str(), 1);
    auto launched = LaunchPrivateBrowser(base::Context::Background(), {.link = DebugLink::kPort});
    if (!launched.ok()) {
      ADD_FAILURE() << launched.error().message();
      return "";
    }
    launched_ = std::move(*launched);
    return launched_.ws_url;
  }

 private:
  LaunchedBrowser launched_;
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
