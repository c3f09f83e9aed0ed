/*
 * Drives a FrameServer from outside over plain TCP sockets and checks the status, headers and
 * bytes that come back and when connections close. Client wraps one socket; Exchange and Get send
 * one request over a fresh Client and return the raw text, which Status, Body and Answers pick
 * apart. The end of an answer is read from the server closing the connection, not from its length.
 * Each test starts its own server, so no images or connections carry over. OtherUser is a forked
 * process that connects under another uid, takes its orders over a pipe, and has to exist before
 * its test starts a server.
 */
#include "recording/handover/frame_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace recording::handover {
namespace {

using namespace std::chrono_literals;

// A plain socket, as a hostile local process would use one.
class Client {
 public:
  // A successful connect only means the kernel queued the connection on the listener; the server
  // may not have accepted it yet, and may still close it. Tests that depend on acceptance sleep a
  // little after this.
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error instead of a
  // SIGPIPE that would end the test process. The result is ignored because some tests write after
  // the close on purpose.
  void Write(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (or 5 s pass): "" when it closed
  // without a word.
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // End of stream, the receive timeout and a reset all end the loop alike, so the caller gets
      // whatever arrived before and cannot tell which of them it was.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // True when the server closed the connection within `within`.
  bool ClosedWithin(std::chrono::milliseconds within) {
    // The timeout is split into whole seconds and the remainder in microseconds: 2500 ms becomes 2
    // s and 500000 us. A `within` of zero would switch the timeout off and block without bound.
    timeval tv{static_cast<time_t>(within.count() / 1000),
               static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // Just an orderly end of stream gives 0. A byte of answer, a timeout and a reset all count as
    // not closed, so this suits clients whose sent bytes the server has read.
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // True when the server closed the connection within `within` without a
  // byte of answer, unread requests and all (which a reset tells).
  bool RefusedWithin(std::chrono::milliseconds within) {
    timeval tv{static_cast<time_t>(within.count() / 1000),
               static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    // Closing a socket that still has unread input makes the kernel send a reset instead of an
    // orderly end, so a refused client that already wrote its request may see either. A timeout
    // leaves another errno and gives false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
  bool connected_ = false;
};

int Status(const std::string& response) {
  if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(response.substr(9, 3));
}

// Takes everything after the first blank line, so it is the body only when `response` holds a
// single answer.
std::string Body(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Returns once the server closes, so a request that leaves the connection open costs the 5 s
// receive timeout before its answer is handed back.
std::string Exchange(uint16_t port, const std::string& request) {
  Client c(port);
  EXPECT_TRUE(c.connected());
  c.Write(request);
  return c.ReadAll();
}

std::string Get(uint16_t port, const std::string& path) {
  return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// The PNG signature followed by plain text: the tests expect image/png for it, so the media type
// has to come from the leading bytes and not from a decodable image.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "not really pixels";

TEST(FrameServerTest, ServesThePageAndHeldImagesAndRefusesTheRest) {
  auto server = FrameServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  FrameServer& s = **server;
  const uint16_t port = s.port();
  ASSERT_EQ(s.token().size(), 32u);
  const std::string t = "/" + s.token();
  const uint64_t png = s.Put(kPNG);
  const uint64_t jpeg = s.Put("\xff\xd8\xff\xe0 jpeg");
  std::string other_token = s.token();
  // Changes the last digit only, so a comparison that stopped short of the full 32 digits would
  // let this token through.
  other_token[31] = other_token[31] == '0' ? '1' : '0';
  // Longer than the default max_header_bytes of 8192, so this one header is enough to get a 431.
  const std::string big_header(9000, 'a');

  struct Case {
    std::string name, request;
    int status;
    std::string type;
  };
  // Ids start at 0, so "/frames/0x0" and "/frames/0?a" both begin with the id of a held image: a
  // parser that stopped at the first non-digit would serve it. The "dot dot" and "absolute form"
  // cases name the page in ways that would work only if the server normalised the request target.
  const std::vector<Case> cases = {
      {"page", "GET " + t + "/ HTTP/1.1\r\nConnection: close\r\n\r\n", 200, "text/html"},
      {"png",
       "GET " + t + "/frames/" + std::to_string(png) + " HTTP/1.1\r\nConnection: close\r\n\r\n",
       200, "image/png"},
      {"jpeg",
       "GET " + t + "/frames/" + std::to_string(jpeg) + " HTTP/1.1\r\nConnection: close\r\n\r\n",
       200, "image/jpeg"},
      {"wrong token", "GET /" + other_token + "/ HTTP/1.1\r\nConnection: close\r\n\r\n", 404, ""},
      {"short token", "GET " + t.substr(0, 20) + "/ HTTP/1.1\r\nConnection: close\r\n\r\n", 404,
       ""},
      {"no token", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 404, ""},
      {"token without slash", "GET " + t + " HTTP/1.1\r\nConnection: close\r\n\r\n", 404, ""},
      {"frame never put", "GET " + t + "/frames/77 HTTP/1.1\r\nConnection: close\r\n\r\n", 404, ""},
      {"frame not a number", "GET " + t + "/frames/0x0 HTTP/1.1\r\nConnection: close\r\n\r\n", 404,
       ""},
      {"frame with query", "GET " + t + "/frames/0?a HTTP/1.1\r\nConnection: close\r\n\r\n", 404,
       ""},
      {"unknown path", "GET " + t + "/etc/passwd HTTP/1.1\r\nConnection: close\r\n\r\n", 404, ""},
      {"dot dot", "GET " + t + "/../" + t + "/ HTTP/1.1\r\nConnection: close\r\n\r\n", 404, ""},
      {"absolute form", "GET http://127.0.0.1" + t + "/ HTTP/1.1\r\nConnection: close\r\n\r\n", 404,
       ""},
      {"post", "POST " + t + "/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405, ""},
      {"head", "HEAD " + t + "/ HTTP/1.1\r\n\r\n", 405, ""},
      {"put", "PUT " + t + "/frames/9 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 405, ""},
      {"headers over 8 KiB", "GET " + t + "/ HTTP/1.1\r\nX: " + big_header + "\r\n\r\n", 431, ""},
      {"get with a body", "GET " + t + "/ HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 400, ""},
      {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       400, ""},
      {"bad version", "GET " + t + "/ HTTP/9.9\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = Exchange(port, c.request);
    EXPECT_EQ(Status(response), c.status) << response.substr(0, 200);
    // Checked for the refusals as well as the 200s, including the 400 answers to input that is not
    // valid HTTP.
    EXPECT_NE(response.find("Cache-Control: no-store"), std::string::npos);
    if (!c.type.empty()) {
      EXPECT_NE(response.find("Content-Type: " + c.type), std::string::npos);
    }
    if (c.status != 200) {
      EXPECT_EQ(response.find(kPNG), std::string::npos);
    }
  }
  EXPECT_EQ(Body(Get(port, t + "/frames/" + std::to_string(png))), kPNG);
  EXPECT_NE(Body(Get(port, t + "/")).find("<html>"), std::string::npos);
}

TEST(FrameServerTest, DroppedImagesAreGoneAndTheRestStay) {
  auto server = FrameServer::Start();
  ASSERT_TRUE(server.ok());
  FrameServer& s = **server;
  // The two images differ in their last byte, so the body comparison below would show a Drop that
  // removed the wrong one.
  const uint64_t a = s.Put(kPNG + "a"), b = s.Put(kPNG + "b");
  EXPECT_NE(a, b);
  EXPECT_EQ(s.held(), 2u);
  s.Drop(a);
  s.Drop(a);      // twice: no harm
  s.Drop(12345);  // never put
  EXPECT_EQ(s.held(), 1u);
  const std::string prefix = "/" + s.token() + "/frames/";
  EXPECT_EQ(Status(Get(s.port(), prefix + std::to_string(a))), 404);
  EXPECT_EQ(Body(Get(s.port(), prefix + std::to_string(b))), kPNG + "b");
  // The address the recording hands to the page names the same image.
  EXPECT_EQ(s.FrameURL(b), s.Origin() + prefix + std::to_string(b));
}

// The number of answers in `all`.
int Answers(const std::string& all) {
  // Counts status line prefixes in the raw text. That works because the bodies served in these
  // tests do not contain "HTTP/1.1 " themselves.
  int n = 0;
  for (size_t at = all.find("HTTP/1.1 "); at != std::string::npos;
       at = all.find("HTTP/1.1 ", at + 1)) {
    n++;
  }
  return n;
}

TEST(FrameServerTest, KeepsAConnectionAliveForSeveralRequests) {
  auto server = FrameServer::Start();
  ASSERT_TRUE(server.ok());
  const std::string t = "/" + (*server)->token();
  const uint64_t id = (*server)->Put(kPNG);
  Client c((*server)->port());
  // Three requests go out in one write, so the server has to keep the bytes after the first
  // request and answer them in turn. The last one asks for the close that lets ReadAll return
  // without waiting for its timeout.
  c.Write("GET " + t + "/ HTTP/1.1\r\n\r\nGET " + t + "/frames/" + std::to_string(id) +
          " HTTP/1.1\r\n\r\nGET " + t + "/ HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string all = c.ReadAll();
  EXPECT_EQ(Answers(all), 3) << all;
  EXPECT_EQ(all.find("HTTP/1.1 404"), std::string::npos);
  EXPECT_NE(all.find(kPNG), std::string::npos);
}

// A 404 ends the connection: whatever comes after it on the same connection
// is never read, whether it was sent with the first request or after its
// answer.
TEST(FrameServerTest, ClosesTheConnectionAfterA404) {
  FrameServerOptions options;
  options.frame_fault = [](uint64_t id) {
    // Image 0 is served, 1 gets a 404 and 2 a hang-up. The fault is chosen by id, which is why the
    // ids given by Put are asserted to be 0, 1 and 2 below.
    return id == 1 ? FrameFault::kNotFound : id == 2 ? FrameFault::kHangUp : FrameFault::kNone;
  };
  auto server = FrameServer::Start(options);
  ASSERT_TRUE(server.ok());
  FrameServer& s = **server;
  const std::string t = "/" + s.token();
  ASSERT_EQ(s.Put(kPNG), 0u);
  ASSERT_EQ(s.Put(kPNG), 1u);
  ASSERT_EQ(s.Put(kPNG), 2u);
  std::string other_token = s.token();
  other_token[0] = other_token[0] == 'a' ? 'b' : 'a';
  // Asks for an image that is held and has no fault, so its bytes would turn up in the output if
  // the server read on after the refusal.
  const std::string good = "GET " + t + "/frames/0 HTTP/1.1\r\n\r\n";
  struct Case {
    std::string name, first;
    // A hang-up leaves nothing to read, and Status gives 0 for an empty response, so the same
    // comparison covers both kinds of case.
    int status;  // of the one answer; 0: none
  };
  const std::vector<Case> cases = {
      {"wrong token", "GET /" + other_token + "/frames/0 HTTP/1.1\r\n\r\n", 404},
      {"no token", "GET /frames/0 HTTP/1.1\r\n\r\n", 404},
      {"unknown path", "GET " + t + "/favicon.ico HTTP/1.1\r\n\r\n", 404},
      {"frame never put", "GET " + t + "/frames/99 HTTP/1.1\r\n\r\n", 404},
      {"frame refused (a test's fault)", "GET " + t + "/frames/1 HTTP/1.1\r\n\r\n", 404},
      {"frame hung up on (a test's fault)", "GET " + t + "/frames/2 HTTP/1.1\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    for (bool pipelined : {true, false}) {
      SCOPED_TRACE(c.name + (pipelined ? ", pipelined" : ", after the answer"));
      Client client(s.port());
      std::string all;
      if (pipelined) {
        client.Write(c.first + good);
        all = client.ReadAll();
      } else {
        client.Write(c.first);
        // The answer comes whole before the server closes.
        all = client.ReadAll();
        // The server has closed by now, so this write may fail; the second ReadAll then adds
        // nothing and the count of answers stays as it was.
        client.Write(good);
        all += client.ReadAll();
      }
      EXPECT_EQ(Answers(all), c.status == 0 ? 0 : 1) << all;
      EXPECT_EQ(Status(all), c.status) << all;
      EXPECT_EQ(all.find(kPNG), std::string::npos);
    }
  }
  // A fresh connection still gets image 0: a refusal ends its own connection but leaves the image
  // and the server as they were.
  EXPECT_EQ(Body(Get(s.port(), t + "/frames/0")), kPNG);
}

TEST(FrameServerTest, ClosesIdleAndHalfSentConnections) {
  FrameServerOptions options;
  options.idle_timeout = 200ms;
  auto server = FrameServer::Start(options);
  ASSERT_TRUE(server.ok());
  Client idle((*server)->port());
  Client half((*server)->port());
  // The header block never ends, so there is no request to answer. ClosedWithin fails on any byte
  // received, so the server has to close this connection without an answer, just like the silent
  // one.
  half.Write("GET /" + (*server)->token() + "/ HTTP/1.1\r\nHost:");
  EXPECT_TRUE(idle.ClosedWithin(3s));
  EXPECT_TRUE(half.ClosedWithin(3s));
}

TEST(FrameServerTest, RefusesConnectionsOverTheLimit) {
  FrameServerOptions options;
  options.max_connections = 32;
  auto server = FrameServer::Start(options);
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 32; i++) held.push_back(std::make_unique<Client>((*server)->port()));
  // The server sees a connection once it has accepted it: give it the time.
  std::this_thread::sleep_for(200ms);
  // The kernel completes this connect although the limit is reached; the refusal shows only when
  // the server accepts the connection and closes it.
  Client extra((*server)->port());
  EXPECT_TRUE(extra.ClosedWithin(2s));
  // One of the 32 still gets its answer, and once one leaves there is room.
  held[0]->Write("GET /" + (*server)->token() + "/ HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(held[0]->ReadAll()), 200);
  held[0].reset();
  // Gives the server time to notice that the connection is gone and free its place before the next
  // one arrives.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Status(Get((*server)->port(), "/" + (*server)->token() + "/")), 200);
}

// A client process of another user (needs root). It is forked before any
// server thread runs (a child forked while another thread holds a lock of
// the allocator or a sanitizer's runtime could wait on it for ever), and
// waits for its orders.
class OtherUser {
 public:
  // Opens one pipe for orders and one for results, then forks; the child enters Serve and never
  // returns. If a pipe cannot be made, the descriptors stay -1 and Connect gives -1.
  explicit OtherUser(uid_t uid) {
    int orders[2], result[2];
    if (pipe(orders) != 0 || pipe(result) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      // The child has to give up its copy of the write end. Otherwise its read would never see the
      // end of the orders and the destructor would wait for ever.
      close(orders[1]);
      close(result[0]);
      Serve(uid, orders[0], result[1]);
    }
    close(orders[0]);
    close(result[1]);
    orders_ = orders[1];
    result_ = result[0];
  }
  ~OtherUser() {
    // Closing the orders pipe ends the child's read and makes it exit, so this has to come before
    // waitpid.
    close(orders_);
    close(result_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }

  // Connects `count` times to `port`, sends each `request`, and gives how
  // many got a byte of answer or were still open after 3 s; -1 when the
  // child could not become its user.
  int Connect(uint16_t port, const std::string& request, int count) {
    const std::string order = std::to_string(port) + " " + std::to_string(count) + " " + request;
    // A pipe carries a byte stream without message borders, so the length goes first and tells the
    // child how much to read.
    const uint32_t size = static_cast<uint32_t>(order.size());
    if (write(orders_, &size, sizeof size) != sizeof size ||
        write(orders_, order.data(), size) != static_cast<ssize_t>(size)) {
      return -1;
    }
    int served = -1;
    // Blocks until the child has checked its connections one after another, which takes up to 3 s
    // for each one still open.
    if (read(result_, &served, sizeof served) != sizeof served) return -1;
    return served;
  }

 private:
  [[noreturn]] static void Serve(uid_t uid, int orders, int result) {
    // The group is changed first, because a process that has given up root can no longer change
    // it.
    const bool became = setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
    for (;;) {
      uint32_t size = 0;
      // End of file means the parent has closed its end. _exit leaves without running the exit
      // handlers and test teardown inherited from the parent.
      if (read(orders, &size, sizeof size) != sizeof size) _exit(0);
      std::string order(size, '\0');
      if (read(orders, order.data(), size) != static_cast<ssize_t>(size)) _exit(0);
      // Only the first two spaces separate fields, as the request has spaces of its own. For "8080
      // 40 GET /", a is 4 and b is 7, giving port 8080, count 40 and the request from position 8.
      const size_t a = order.find(' '), b = order.find(' ', a + 1);
      const auto port = static_cast<uint16_t>(std::stoi(order.substr(0, a)));
      const int count = std::stoi(order.substr(a + 1, b - a - 1));
      const std::string request = order.substr(b + 1);
      int served = -1;
      if (became) {
        served = 0;
        std::vector<std::unique_ptr<Client>> held;
        // All connections are opened and kept before any is checked, so they are present together
        // and would use up the server's limit if they counted.
        for (int i = 0; i < count; i++) {
          held.push_back(std::make_unique<Client>(port));
          held.back()->Write(request);
        }
        for (auto& c : held) {
          // A failed connect counts as served too, so a result of 0 means that each client did
          // connect and was then refused.
          if (!c->connected() || !c->RefusedWithin(3s)) served++;
        }
      }
      if (write(result, &served, sizeof served) != sizeof served) _exit(0);
    }
  }

  pid_t child_ = -1;
  int orders_ = -1, result_ = -1;
};

// Another user's connections are closed at once, unanswered even with the
// token, and never take the place of our own: all 32 of ours are served
// after 40 of theirs.
TEST(FrameServerTest, ClosesOtherUsersConnectionsAtOnceAndDoesNotCountThem) {
  std::optional<OtherUser> other;
  // Comes before Start because the constructor forks. Without root `other` stays empty and the
  // part that needs it is skipped below.
  if (geteuid() == 0) other.emplace(65534);
  auto server = FrameServer::Start();
  ASSERT_TRUE(server.ok());
  FrameServer& s = **server;
  const std::string request = "GET /" + s.token() + "/ HTTP/1.1\r\n\r\n";

  // Where socket diagnostics say every peer is another user's, as they
  // would of a client of another uid: this runs as any user.
  FrameServerOptions options;
  options.socket_owner = [](const SocketId& id) -> base::Result<uint32_t> {
    // A dport of 0 marks the question about the listener, which has no other end. It must name our
    // own uid, or Start would treat the diagnostics as unavailable and serve everyone.
    return id.dport == 0 ? static_cast<uint32_t>(geteuid()) : geteuid() + 1;
  };
  auto strict = FrameServer::Start(options);
  ASSERT_TRUE(strict.ok());
  {
    std::vector<std::unique_ptr<Client>> theirs;
    for (int i = 0; i < 40; i++) {
      theirs.push_back(std::make_unique<Client>((*strict)->port()));
      theirs.back()->Write("GET /" + (*strict)->token() + "/ HTTP/1.1\r\n\r\n");
    }
    for (auto& c : theirs) EXPECT_TRUE(c->RefusedWithin(3s));
  }

  // Placed after the part with the injected lookup, so that part runs for any user.
  if (!other) GTEST_SKIP() << "a client of another uid needs root";
  EXPECT_EQ(other->Connect(s.port(), request, 40), 0);
  std::vector<std::unique_ptr<Client>> ours;
  for (int i = 0; i < 32; i++) {
    ours.push_back(std::make_unique<Client>(s.port()));
    ours.back()->Write(request);
  }
  for (auto& c : ours) {
    char buf[12];
    // Waits for exactly the 12 bytes of "HTTP/1.1 200". The request leaves the connection open, so
    // reading to the end would run into the timeout.
    EXPECT_EQ(recv(c->fd(), buf, sizeof buf, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
  }
}

// Without socket diagnostics (or with some that cannot be trusted) the
// server says so once and serves every connection, as before.
TEST(FrameServerTest, WithoutSocketDiagnosticsSaysSoAndServes) {
  struct Case {
    const char* name;
    std::function<base::Result<uint32_t>(const SocketId&)> owner;
    std::string why;
  };
  // The lookup either fails or answers with a wrong owner for our own listener. For uid 1000 the
  // second reason reads "reads as 1001, not 1000".
  const std::vector<Case> cases = {
      {"none",
       [](const SocketId&) -> base::Result<uint32_t> {
         return base::Error("socket diagnostics: Protocol not supported");
       },
       "socket diagnostics: Protocol not supported"},
      {"a listener owned by somebody else",
       [](const SocketId&) -> base::Result<uint32_t> { return geteuid() + 1; },
       "the listener's owner reads as " + std::to_string(geteuid() + 1) + ", not " +
           std::to_string(geteuid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameServerOptions options;
    options.socket_owner = c.owner;
    ::testing::internal::CaptureStderr();
    // Start itself logs the WARNING, so stderr is captured from before this call.
    auto server = FrameServer::Start(options);
    ASSERT_TRUE(server.ok());
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(Status(Get((*server)->port(), "/" + (*server)->token() + "/")), 200);
    (*server)->Stop();
    // Read after Stop has joined the server's threads, so none of them can still add to the
    // output.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // One newline across the start, three connections and the stop: the warning belongs to the
    // server, not to each connection.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("frame server: no socket diagnostics (" + c.why +
                       "): connections of other local users are served as our own"),
              std::string::npos)
        << err;
  }
}

TEST(FrameServerTest, StopClosesEveryConnectionAndTheListener) {
  auto server = FrameServer::Start();
  ASSERT_TRUE(server.ok());
  const uint16_t port = (*server)->port();
  Client open(port);
  // Lets the server accept `open`, so that Stop has an accepted connection to close and not just
  // one waiting in the listener's queue.
  std::this_thread::sleep_for(100ms);
  (*server)->Put(kPNG);
  (*server)->Stop();
  EXPECT_TRUE(open.ClosedWithin(2s));
  EXPECT_EQ((*server)->held(), 0u);
  Client late(port);
  // With the listener closed nothing takes connections at the port, so the connect itself fails.
  EXPECT_FALSE(late.connected());
  (*server)->Stop();  // twice: no harm
}

TEST(FrameServerTest, HoldsBackThePageWhenAsked) {
  FrameServerOptions options;
  options.page_delay = 300ms;
  auto server = FrameServer::Start(options);
  ASSERT_TRUE(server.ok());
  // Taken before the connect, so the measured time covers the whole exchange. Only the lower bound
  // is checked, as a loaded machine may add to it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Status(Get((*server)->port(), "/" + (*server)->token() + "/")), 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(FrameServerTest, ServesDocumentsUnderGoodNamesOnly) {
  auto server = FrameServer::Start();
  ASSERT_TRUE(server.ok());
  auto url = (*server)->PutDocument("worker.js", "text/javascript", "onmessage = () => {};");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, (*server)->Origin() + "/" + (*server)->token() + "/worker.js");
  const std::string r = Get((*server)->port(), "/" + (*server)->token() + "/worker.js");
  EXPECT_EQ(Status(r), 200);
  EXPECT_NE(r.find("Content-Type: text/javascript"), std::string::npos);
  // "frames" would clash with the image paths, and ".." is refused although its characters are
  // allowed. The others are empty, hold a second segment, or use a space or a percent escape.
  for (std::string_view bad : {"", "frames", "..", "a/b", "a b", "a%2f"}) {
    EXPECT_FALSE((*server)->PutDocument(bad, "text/plain", "x").ok()) << bad;
  }
}

}  // namespace
}  // namespace recording::handover
