// The WebSocket client's frame reading: a server on 127.0.0.1 answers the
// opening handshake and then sends the input's bytes as they are. With
// compression off, the messages the client reads must be exactly those of a
// reference reading of RFC 6455 frames, up to where the reference stops (end
// of the bytes, a close frame or a protocol violation), and the stream must
// end with an error of the same kind. With compression on, any bytes must
// end the stream without a crash or a hang.
//
// Input: 1 byte of mode (bit 0: permessage-deflate, bit 1: the frames follow
// the handshake reply in the same write); the rest is what the server sends.
//
// A frame may declare up to 2^63-1 payload bytes; the client's buffer grows
// only with the bytes that arrive, so any declaration is fuzzed (findings.md,
// finding 2).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/core/context.h"
#include "browser/testing/fake_endpoint.h"
#include "browser/transport.h"
#include "browser/websocket.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/input.h"

namespace {

int Listener(int* port) {
  static int fd = -1, bound_port = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
      fuzz::Fail(__FILE__, __LINE__, "cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_port = ntohs(addr.sin_port);
  }
  *port = bound_port;
  return fd;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client has gone: fine
    s.remove_prefix(n);
  }
}

// One connection: handshake, the bytes, then the end of what it sends; it
// reads (and drops) what the client sends until the client closes.
void Serve(int listen_fd, bool deflate, bool together, std::string bytes) {
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, n);
  }
  std::string key;
  if (size_t at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
    at += std::strlen("Sec-WebSocket-Key: ");
    key = request.substr(at, request.find("\r\n", at) - at);
  }
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      browser::testing::WebSocketAccept(key) + "\r\n";
  if (deflate) {
    reply +=
        "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
        "client_no_context_takeover\r\n";
  }
  reply += "\r\n";
  if (together) {
    WriteAll(fd, reply + bytes);
  } else {
    WriteAll(fd, reply);
    WriteAll(fd, bytes);
  }
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

enum class End { kEOF, kClose, kProtocol };

struct Reading {
  std::vector<std::string> messages;
  End end = End::kEOF;
};

uint64_t Length(std::string_view s, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// RFC 6455 framing as a client reads it, with no extension.
Reading Reference(std::string_view s, bool deflate) {
  Reading r;
  std::string message;
  bool started = false;
  size_t pos = 0;
  for (;;) {
    if (s.size() - pos < 2) return r;
    const auto b0 = static_cast<uint8_t>(s[pos]), b1 = static_cast<uint8_t>(s[pos + 1]);
    const bool fin = b0 & 0x80, rsv1 = b0 & 0x40;
    const uint8_t opcode = b0 & 0x0f;
    auto violation = [&] {
      r.end = End::kProtocol;
      return r;
    };
    if (b0 & 0x30) return violation();
    if (b1 & 0x80) return violation();
    const size_t extra = (b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0;
    if (s.size() - pos < 2 + extra) return r;
    const uint64_t len = extra ? Length(s, pos + 2, extra) : (b1 & 0x7f);
    if (len >> 63) return violation();
    pos += 2 + extra;
    if (opcode >= 8) {
      if (!fin || len > 125 || rsv1) return violation();
      // The client reads a control frame's payload before it looks at the
      // opcode: a reserved one cut short ends as the end of the stream.
      if (s.size() - pos < len) return r;
      if (opcode > 10) return violation();
      if (opcode == 8) {
        if (len == 1) return violation();
        r.end = End::kClose;
        return r;
      }
      pos += len;
      continue;
    }
    if (opcode == 0) {
      if (!started || rsv1) return violation();
    } else if (opcode == 1 || opcode == 2) {
      if (started || (rsv1 && !deflate)) return violation();
      started = true;
    } else {
      return violation();
    }
    if (s.size() - pos < len) return r;
    message.append(s.substr(pos, len));
    pos += len;
    if (fin) {
      r.messages.push_back(std::move(message));
      message.clear();
      started = false;
    }
  }
}

}  // namespace

QEL_FUZZ_TARGET(websocket) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const bool deflate = mode & 1, together = mode & 2;
  const std::string bytes(in.Rest());

  const Reading want = Reference(bytes, deflate);
  // With deflate, compressed frames may inflate to anything; the reference
  // does not follow them, so only the end is checked.

  int port = 0;
  const int listen_fd = Listener(&port);
  std::thread server(Serve, listen_fd, deflate, together, bytes);

  const base::Context ctx = base::Context::WithTimeout(std::chrono::seconds(20));
  auto ws = browser::DialWebSocket(
      ctx, "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/f", {.compression = deflate});
  if (!ws.ok()) {
    server.join();
    fuzz::Fail(__FILE__, __LINE__, "the handshake failed: " + ws.error().message());
  }
  std::vector<std::string> got;
  base::Error end;
  for (;;) {
    std::string msg;
    end = (*ws)->Read(&msg);
    if (end) break;
    got.push_back(std::move(msg));
    FUZZ_CHECK(got.size() <= bytes.size(), "more messages than bytes");
  }
  (void)(*ws)->Close();
  ws->reset();
  server.join();
  FUZZ_CHECK(!ctx.Err(), "reading hung until the bound");

  const std::string& text = end.message();
  if (deflate) return 0;
  FUZZ_CHECK(got == want.messages, "messages differ from the reference reading (" +
                                       std::to_string(got.size()) + " vs " +
                                       std::to_string(want.messages.size()) + "), end: " + text);
  switch (want.end) {
    case End::kEOF:
      FUZZ_CHECK(!text.starts_with("websocket:"), "want the end of the stream, got " + text);
      break;
    case End::kClose:
      FUZZ_CHECK(text.starts_with("websocket: close "), "want a close, got " + text);
      break;
    case End::kProtocol:
      FUZZ_CHECK(text.starts_with("websocket: protocol error: "),
                 "want a protocol error, got " + text);
      break;
  }
  return 0;
}
