/*
 * Serves WebSocket connections on a loopback port so that a client can be tested against good and
 * bad peers. The accept thread makes a Session for each connection, and the session's own thread
 * runs the handshake, then reads frames, joins them into messages and calls the handler. Tests
 * send from other threads: write_mu_ keeps frames whole, while the session's mu_ and cv_ cover
 * what was received. WaitSession takes the endpoint's mu_ before a session's, so no code may take
 * them the other way round. Broken protocol rules are noted in violation() and reading goes on.
 */
#include "browser/testing/fake_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "browser/websocket_frame.h"

// The server side here (the accept key, base64 by OpenSSL, framing,
// unmasking, deflate and inflate with zlib alone) is an independent copy of
// what the client does, on purpose: a fault in the client cannot hide behind
// the same fault in the fake it is tested against. So it shares none of the
// client's helpers but the masking XOR, which websocket_frame_test pins to
// the protocol's own example rather than to this fake.
namespace browser::testing {
namespace {

// The end of a zlib sync flush, which permessage-deflate leaves off the wire. The length is given
// because the text begins with NULs.
constexpr std::string_view kTail("\x00\x00\xff\xff", 4);

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of header `name` (lower case) in a raw request, "" if absent.
std::string HeaderValue(std::string_view request, std::string_view name) {
  // Starting at the first line break skips the request line. Each round then begins on the break
  // that ended the line before.
  size_t pos = request.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    size_t end = request.find("\r\n", pos);
    // Two breaks in a row are the blank line that ends the headers.
    if (end == std::string_view::npos || end == pos) break;
    std::string_view line = request.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == name) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return "";
}

std::string Deflate(std::string_view in) {
  z_stream z{};
  // Negative window bits give raw deflate, without zlib's header and checksum, as the extension
  // wants. A new stream for each message means that no context carries over.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The extra bytes leave room for the flush marker, as the code calls deflate just once.
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (out.size() >= 4 && std::string_view(out).substr(out.size() - 4) == kTail)
    out.resize(out.size() - 4);
  return out;
}

// Inflates one message; false on corrupt data.
bool Inflate(std::string in, std::string* out) {
  // Puts back the tail the sender left off; without it the last block may not come out in full.
  in.append(kTail);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  char chunk[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof(chunk);
    rc = inflate(&z, Z_SYNC_FLUSH);
    out->append(chunk, sizeof(chunk) - z.avail_out);
    // Input used up with room left in the chunk means that all output is out. A full chunk calls
    // for another round: 100 KiB comes out as 64 and then 36.
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  // Z_BUF_ERROR only says that no progress was possible, as when the output filled the last chunk
  // exactly. Z_STREAM_END comes from a sender that closed its deflate stream.
  return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
}

void Unmask(std::string* data, std::string_view key) {
  // Masking is an XOR, so applying it again removes it. The key must hold four bytes.
  Mask(data->data(), data->size(), reinterpret_cast<const unsigned char*>(key.data()));
}

}  // namespace

std::string WebSocketAccept(std::string_view key) {
  std::string text(key);
  // The fixed text that the WebSocket protocol has every server append to the key.
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  // The 20 digest bytes become 28 characters. The count leaves out the NUL that OpenSSL also
  // writes, and 64 bytes hold both.
  const int n = EVP_EncodeBlock(out, digest, sizeof(digest));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// ---- Session ----------------------------------------------------------------

FakeEndpoint::Session::Session(FakeEndpoint* owner, int fd) : owner_(owner), fd_(fd) {}

FakeEndpoint::Session::~Session() {
  // The shutdown wakes a reader blocked in recv, so the join can end. The descriptor is closed
  // after that, unless Run closed it already.
  Drop();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string FakeEndpoint::Session::request() const {
  base::MutexLock lock(mu_);
  return request_;
}

std::string FakeEndpoint::Session::target() const {
  base::MutexLock lock(mu_);
  return target_;
}

bool FakeEndpoint::Session::deflate() const {
  base::MutexLock lock(mu_);
  return deflate_;
}

std::string FakeEndpoint::Session::violation() const {
  base::MutexLock lock(mu_);
  return violation_;
}

void FakeEndpoint::Session::Violation(std::string what) {
  base::MutexLock lock(mu_);
  // Keeps the first fault, as later ones often only follow from it.
  if (violation_.empty()) violation_ = std::move(what);
}

bool FakeEndpoint::Session::Write(std::string_view bytes) {
  // Held over all partial sends, so a pong from the reader thread cannot land inside a frame the
  // test is sending.
  base::MutexLock lock(write_mu_);
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a client that has gone gives an error here instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes the header in the shortest length form, high byte first: 300 bytes give 126, 0x01, 0x2c.
// The mask bit stays clear, as a server does not mask its frames.
bool FakeEndpoint::Session::SendFrame(uint8_t first_byte, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(first_byte));
  const uint64_t n = payload.size();
  if (n <= 125) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  frame.append(payload);
  return Write(frame);
}

// Compresses when told to, whatever the handshake agreed, so a test can also send what the client
// did not accept.
bool FakeEndpoint::Session::SendText(std::string_view text, bool compress, size_t fragment) {
  std::string body = compress ? Deflate(text) : std::string(text);
  const size_t step = fragment == 0 ? std::max<size_t>(body.size(), 1) : fragment;
  size_t pos = 0;
  bool first = true;
  // Ten bytes with fragment = 4 go out as 4, 4 and 2, with first bytes 0x01, 0x00 and 0x80. The
  // body runs at least once, so an empty text still sends one final frame.
  do {
    const size_t n = std::min(step, body.size() - pos);
    const bool fin = pos + n == body.size();
    uint8_t b0 = first ? 1 : 0;
    // RSV1 marks the whole message as compressed and belongs on its first frame only.
    if (first && compress) b0 |= 0x40;
    if (fin) b0 |= 0x80;
    if (!SendFrame(b0, std::string_view(body).substr(pos, n))) return false;
    pos += n;
    first = false;
  } while (pos < body.size());
  return true;
}

bool FakeEndpoint::Session::SendBinary(std::string_view data) { return SendFrame(0x82, data); }

bool FakeEndpoint::Session::SendPing(std::string_view payload) { return SendFrame(0x89, payload); }

bool FakeEndpoint::Session::SendClose(int code, std::string_view reason) {
  std::string body;
  // A negative code sends a close frame with no body, and the reason is then ignored. Code 1000 is
  // sent as 0x03, 0xe8.
  if (code >= 0) {
    body.push_back(static_cast<char>(code >> 8));
    body.push_back(static_cast<char>(code));
    body.append(reason);
  }
  return SendFrame(0x88, body);
}

bool FakeEndpoint::Session::SendRaw(std::string_view bytes) { return Write(bytes); }

void FakeEndpoint::Session::Drop() {
  base::MutexLock lock(write_mu_);
  // Only shut down, not closed: the reader may be inside recv, and a closed number could be reused
  // by another socket. Run closes it once reading has ended.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  dropped_ = true;
}

namespace {
template <typename Pred>
bool WaitOn(base::Mutex& mu, std::condition_variable& cv, std::chrono::milliseconds timeout,
            Pred pred) {
  // The predicate runs with mu held, so it may read what mu guards but must not lock it again.
  base::MutexLock lock(mu);
  return cv.wait_for(lock.native(), timeout, pred);
}
}  // namespace

bool FakeEndpoint::Session::WaitMessages(size_t n, std::chrono::milliseconds timeout) {
  // Counts recorded messages, so with the record option off this runs into its timeout for any n
  // above 0.
  return WaitOn(mu_, cv_, timeout, [&]() REQUIRES(mu_) { return messages_.size() >= n; });
}

std::vector<Message> FakeEndpoint::Session::messages() const {
  base::MutexLock lock(mu_);
  return messages_;
}

std::optional<Message> FakeEndpoint::Session::WaitMessage(size_t i,
                                                          std::chrono::milliseconds timeout) {
  // Index i needs i + 1 messages. The list only grows, so the element is still there when the lock
  // is taken again.
  if (!WaitMessages(i + 1, timeout)) return std::nullopt;
  base::MutexLock lock(mu_);
  return messages_[i];
}

bool FakeEndpoint::Session::WaitPongs(size_t n, std::chrono::milliseconds timeout) {
  return WaitOn(mu_, cv_, timeout, [&]() REQUIRES(mu_) { return pongs_.size() >= n; });
}

std::vector<std::string> FakeEndpoint::Session::pongs() const {
  base::MutexLock lock(mu_);
  return pongs_;
}

std::vector<std::string> FakeEndpoint::Session::closes() const {
  base::MutexLock lock(mu_);
  return closes_;
}

bool FakeEndpoint::Session::WaitGone(std::chrono::milliseconds timeout) {
  return WaitOn(mu_, cv_, timeout, [&]() REQUIRES(mu_) { return gone_; });
}

void FakeEndpoint::Session::Run() {
  if (Handshake()) ReadFrames();
  {
    // The session is over: the client sees the end of the stream. After a
    // drop the socket is closed for good, so that whatever the client still
    // writes meets a reset.
    base::MutexLock lock(write_mu_);
    ::shutdown(fd_, SHUT_RDWR);
    if (dropped_) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  {
    base::MutexLock lock(mu_);
    gone_ = true;
    // Set here too, so that WaitSession does not sit out its timeout on a connection that ended
    // before its handshake was done.
    ready_ = true;
  }
  cv_.notify_all();
  NotifyOwner();
}

// Makes at least n unread bytes available after rpos_; false on end of stream or error. What recv
// brings beyond n stays buffered for the next Take.
bool FakeEndpoint::Session::Fill(size_t n) {
  while (rbuf_.size() - rpos_ < n) {
    char chunk[64 * 1024];
    const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    rbuf_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

bool FakeEndpoint::Session::Take(size_t n, std::string* out) {
  if (!Fill(n)) return false;
  out->assign(rbuf_, rpos_, n);
  rpos_ += n;
  return true;
}

void FakeEndpoint::Session::Forget() {
  // Moves every offset into rbuf_, so a frame_start taken earlier is no longer valid after this.
  rbuf_.erase(0, rpos_);
  rpos_ = 0;
}

void FakeEndpoint::Session::NotifyOwner() {
  { base::MutexLock lock(owner_->mu_); }  // a waiter is either before its check or asleep
  // WaitSession sleeps on the endpoint's cv_ but checks ready_, which the session's mu_ guards;
  // hence the empty lock above. Call this without the session's mu_, or it can deadlock with
  // WaitSession.
  owner_->cv_.notify_all();
}

bool FakeEndpoint::Session::Handshake() {
  size_t end;
  for (;;) {
    end = rbuf_.find("\r\n\r\n");
    if (end != std::string::npos) break;
    // Nothing is consumed yet, so asking for one byte more than is buffered means waiting for new
    // data.
    if (!Fill(rbuf_.size() + 1)) return false;
  }
  const std::string request = rbuf_.substr(0, end + 4);
  // Bytes after the blank line stay buffered, so a frame sent right behind the request is not
  // lost.
  rpos_ = end + 4;
  const std::string key = HeaderValue(request, "sec-websocket-key");
  const bool offered =
      HeaderValue(request, "sec-websocket-extensions").find("permessage-deflate") !=
      std::string::npos;
  std::string target;
  {
    const size_t sp1 = request.find(' ');
    const size_t sp2 = request.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos)
      target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  }

  const Options& opts = owner_->options_;
  std::string response;
  bool deflate = false;
  if (opts.respond) {
    // The test's own response replaces the whole answer, and deflate is then judged from its text.
    // An empty one sends nothing.
    response = opts.respond(key);
    deflate = response.find("permessage-deflate") != std::string::npos;
  } else if (!opts.stall_handshake) {
    std::string ext;
    if (opts.extensions) {
      // Sent even if the client offered no extension, so a test can check how it takes an unasked
      // one.
      ext = *opts.extensions;
    } else if (offered && opts.deflate) {
      ext = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
    }
    deflate = ext.find("permessage-deflate") != std::string::npos;
    response =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        WebSocketAccept(key) + "\r\n";
    if (!ext.empty()) response += "Sec-WebSocket-Extensions: " + ext + "\r\n";
    response += "\r\n";
  }
  {
    // Stored before the response goes out, so that once the client sees the handshake done,
    // target() and deflate() are settled.
    base::MutexLock lock(mu_);
    request_ = request;
    target_ = target;
    deflate_ = deflate;
  }
  const bool ok = response.empty() || Write(response);
  {
    base::MutexLock lock(mu_);
    // Set only after the write, so that a frame sent by a caller of WaitSession cannot overtake
    // the response.
    ready_ = true;
  }
  cv_.notify_all();
  NotifyOwner();
  // 300 rounds of 100 ms make 30 seconds. Drop ends the wait within about one round.
  if (opts.stall_handshake) {
    // Hold the socket open, but not for ever: a client that ignores its
    // deadline then fails instead of hanging the test.
    for (int i = 0; i < 300; ++i) {
      {
        base::MutexLock lock(write_mu_);
        if (dropped_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  return ok;
}

bool FakeEndpoint::Session::ReadFrames() {
  Message msg;
  bool in_message = false;
  std::string payload;
  const bool keep_wire = owner_->options_.keep_wire;
  for (;;) {
    const size_t frame_start = rpos_;
    std::string head;
    if (!Take(2, &head)) return false;
    const auto b0 = static_cast<uint8_t>(head[0]);
    const auto b1 = static_cast<uint8_t>(head[1]);
    FrameInfo f;
    f.fin = b0 & 0x80;
    f.rsv1 = b0 & 0x40;
    f.rsv2 = b0 & 0x20;
    f.rsv3 = b0 & 0x10;
    f.opcode = b0 & 0x0f;
    f.masked = b1 & 0x80;
    f.length = b1 & 0x7f;
    // 126 means that two length bytes follow and 127 means eight, high byte first: 0x01, 0x2c
    // gives 300.
    if (f.length >= 126) {
      std::string ext;
      if (!Take(f.length == 126 ? 2 : 8, &ext)) return false;
      f.length = 0;
      for (char c : ext) f.length = f.length << 8 | static_cast<uint8_t>(c);
    }
    std::string key;
    if (f.masked && !Take(4, &key)) return false;
    if (!f.masked) Violation("unmasked frame");
    if (!Take(f.length, &payload)) return false;
    if (f.masked) Unmask(&payload, key);
    std::string wire;
    // Cut from rbuf_, where the bytes are still masked; only the copy in payload was unmasked.
    if (keep_wire) wire = rbuf_.substr(frame_start, rpos_ - frame_start);

    // Clearing after more than 1 MiB, not after each frame, saves moving the buffer every time. It
    // must come after the wire copy, which needs frame_start.
    if (rpos_ > (1u << 20)) Forget();
    // Control frames may come between the fragments of a message, so they leave msg and in_message
    // alone. A ping is answered with its own payload; a close is only recorded, and the test
    // decides whether to answer.
    if (f.opcode >= 8) {
      if (f.opcode == 9) SendFrame(0x8a, payload);
      {
        base::MutexLock lock(mu_);
        if (f.opcode == 10) pongs_.push_back(payload);
        if (f.opcode == 8) closes_.push_back(payload);
      }
      cv_.notify_all();
      continue;
    }
    if (f.opcode == 0 && !in_message) Violation("continuation without a message");
    if ((f.opcode == 1 || f.opcode == 2) && in_message)
      Violation("new message inside a fragmented one");
    if (f.opcode > 2) Violation("bad opcode");
    if (f.rsv1 && !deflate()) Violation("RSV1 without deflate");
    if (!in_message) {
      // The message keeps the opcode of its first frame, as continuations carry 0.
      msg = Message{};
      msg.opcode = f.opcode;
      in_message = true;
    }
    msg.frames.push_back(f);
    msg.data += payload;
    msg.wire += wire;
    if (!f.fin) continue;
    in_message = false;
    // The fragments form one deflate stream, so they are inflated only once joined.
    if (msg.frames.front().rsv1) {
      std::string inflated;
      if (!Inflate(std::move(msg.data), &inflated)) Violation("corrupt deflate data");
      msg.data = std::move(inflated);
    }
    // When recording, msg moves into messages_ below, so the handler needs its own copy.
    std::string data = owner_->options_.record ? msg.data : std::move(msg.data);
    if (owner_->options_.record) {
      base::MutexLock lock(mu_);
      messages_.push_back(std::exchange(msg, Message{}));
    }
    cv_.notify_all();
    // Runs on the reader thread without a lock. Until it returns no further frame is read, so
    // pings go unanswered too.
    if (Handler h = owner_->handler()) h(*this, data);
  }
}

// ---- FakeEndpoint -----------------------------------------------------------

FakeEndpoint::FakeEndpoint(Options options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake endpoint: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, which getsockname then reads back, so tests running
  // side by side do not clash.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake endpoint: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The socket is listening already, so a client may connect as soon as the constructor returns,
  // even before this thread runs.
  accept_thread_ = std::thread([this] { Accept(); });
}

FakeEndpoint::~FakeEndpoint() {
  {
    base::MutexLock lock(mu_);
    // A connection accepted just as the endpoint ends is then closed by Accept instead of getting
    // a session.
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::unique_ptr<Session>> sessions;
  {
    base::MutexLock lock(mu_);
    // Taken out of the lock's reach first: the session threads lock mu_ to notify and to fetch the
    // handler, so joining them with it held would deadlock.
    sessions.swap(sessions_);
  }
  sessions.clear();  // each drops its socket and joins its reader
}

std::string FakeEndpoint::Url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeEndpoint::SetHandler(Handler handler) {
  base::MutexLock lock(mu_);
  // Looked up anew for each message, so a change also reaches sessions that are already open.
  handler_ = std::move(handler);
}

FakeEndpoint::Handler FakeEndpoint::handler() const {
  base::MutexLock lock(mu_);
  return handler_;
}

size_t FakeEndpoint::session_count() const {
  base::MutexLock lock(mu_);
  return sessions_.size();
}

FakeEndpoint::Session* FakeEndpoint::WaitSession(size_t i, std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  const bool ok = cv_.wait_for(lock.native(), timeout, [&]() REQUIRES(mu_) {
    // Sessions are numbered from 0 in the order accepted and keep their place after they end, so
    // the one returned may already be gone.
    if (sessions_.size() <= i) return false;
    base::MutexLock session_lock(sessions_[i]->mu_);
    return sessions_[i]->ready_;
  });
  return ok ? sessions_[i].get() : nullptr;
}

void FakeEndpoint::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED is a client that gave up before it was accepted, which must not stop the
      // others. Other errors, such as after the destructor's shutdown, end the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Without this, small frames could be held back to be sent together, which would upset timing
    // in tests.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    base::MutexLock lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto session = std::unique_ptr<Session>(new Session(this, fd));
    Session* s = session.get();
    sessions_.push_back(std::move(session));
    // Started with mu_ held, so thread_ is set before WaitSession can hand the session out.
    s->thread_ = std::thread([s] { s->Run(); });
  }
}

}  // namespace browser::testing
