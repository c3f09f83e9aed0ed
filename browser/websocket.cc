// The framing of RFC 6455 and RFC 7692 is written here by hand rather than
// taken from Beast's websocket::stream: that stream fragments compressed
// messages and copies the payload to mask it, while the browser's endpoint
// must get each request, however large, as one frame masked in the caller's
// buffer. Beast serves only to parse the handshake response.
//
// Threads: each connection owns an io_context run by one thread of its own.
// Every socket operation is started on that thread and the calling thread
// waits for its completion, so a TLS stream never sees two threads at once,
// a read and a write may be outstanding together, and Close (also posted to
// that thread) cancels whatever is pending.
#include "browser/websocket.h"

#include <libdeflate.h>
#include <zlib.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/core/channel.h"
#include "base/core/waitable.h"

namespace browser {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kMalformedUrl = "malformed ws or wss URL";
constexpr std::string_view kBadHandshake = "websocket: bad handshake";
constexpr std::string_view kBadCompression = "websocket: invalid compression negotiation";
constexpr std::string_view kTooLarge =
    "message too large (increase write buffer size or enable compression)";
constexpr std::string_view kClosedConn = "use of closed network connection";
constexpr std::string_view kKeyGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// What a sync flush leaves at the end of a deflate stream: RFC 7692 strips
// it from each message and the receiver puts it back before inflating.
constexpr std::string_view kDeflateTail("\x00\x00\xff\xff", 4);

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

constexpr size_t kHeadroom = OutgoingMessage::kHeadroom;
constexpr size_t kDefaultWriteBufferSize = 4096;
// The first step by which an incoming message's buffer grows.
constexpr size_t kGrowStep = 1 << 20;
constexpr size_t kReadBufferSize = 64 * 1024;

std::string Base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string AcceptFor(std::string_view key) {
  std::string text(key);
  text.append(kKeyGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64(digest, sizeof(digest));
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(sep);
    parts.push_back(Trim(s.substr(0, i)));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

// True when some header `name` has `token` in its comma-separated list.
template <typename Fields>
bool HasToken(const Fields& fields, http::field name, std::string_view token) {
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    for (std::string_view t : Split(it->value(), ',')) {
      if (EqualFold(t, token)) return true;
    }
  }
  return false;
}

// What the server's Sec-WebSocket-Extensions says about permessage-deflate.
struct DeflateAnswer {
  bool named = false;
  bool valid = false;
  int client_window_bits = 15;
};

template <typename Fields>
DeflateAnswer ReadDeflateAnswer(const Fields& fields) {
  DeflateAnswer answer;
  for (auto [it, end] = fields.equal_range(http::field::sec_websocket_extensions); it != end;
       ++it) {
    for (std::string_view ext : Split(it->value(), ',')) {
      std::vector<std::string_view> params = Split(ext, ';');
      if (!EqualFold(params[0], "permessage-deflate")) continue;
      if (answer.named) return DeflateAnswer{true, false};  // named twice
      answer.named = true;
      bool server_nct = false, client_nct = false, bad = false;
      for (size_t i = 1; i < params.size(); ++i) {
        std::string_view p = params[i];
        size_t eq = p.find('=');
        std::string_view key = Trim(p.substr(0, eq));
        std::string_view value = eq == std::string_view::npos ? "" : Trim(p.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        if (EqualFold(key, "server_no_context_takeover")) {
          server_nct = true;
        } else if (EqualFold(key, "client_no_context_takeover")) {
          client_nct = true;
        } else if (EqualFold(key, "client_max_window_bits")) {
          // The window our deflater may use; absent value means the largest.
          if (value.empty()) continue;
          int bits = 0;
          for (char c : value)
            bits = c >= '0' && c <= '9' && bits < 100 ? bits * 10 + (c - '0') : 100;
          if (bits < 8 || bits > 15) bad = true;
          answer.client_window_bits = bits;
        } else if (EqualFold(key, "server_max_window_bits")) {
          // Our inflater always has the largest window, so any value will do.
        } else {
          bad = true;
        }
      }
      answer.valid = server_nct && client_nct && !bad;
    }
  }
  return answer;
}

// Raw deflate of one message at level 1, with no context kept from the one
// before (client_no_context_takeover).
//
// libdeflate compresses several times faster than zlib at its fastest
// level, which matters for images of megabytes, but it always ends a
// message with a final block and always uses a 32 KiB window. A final block
// is allowed (RFC 7692 7.2.3.3): the receiver's inflater ends its stream
// there, and an empty stored block follows, of which only the first byte
// is sent, as the tail the receiver appends completes it. A peer that asks
// for a smaller window gets zlib, which can keep within it.
class Deflater {
 public:
  explicit Deflater(int window_bits) {
    if (window_bits >= 15) {
      fast_ = libdeflate_alloc_compressor(1);
      ok_ = fast_ != nullptr;
      return;
    }
    // zlib cannot make a 256-byte window, but with 9 bits its matches reach
    // back at most 250 bytes, which a peer with 8 bits can follow.
    z_ok_ =
        deflateInit2(&z_, 1, Z_DEFLATED, -std::max(window_bits, 9), 8, Z_DEFAULT_STRATEGY) == Z_OK;
    ok_ = z_ok_;
  }
  ~Deflater() {
    if (fast_ != nullptr) libdeflate_free_compressor(fast_);
    if (z_ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Appends the compressed form of `in`, without the sync-flush tail, to
  // *out. The buffer only grows, so a connection that sends images of
  // similar sizes allocates nothing once it has sent the first.
  base::Error Compress(std::string_view in, std::string* out) {
    if (!ok_) return base::Error("websocket: deflate: cannot set up the compressor");
    return fast_ != nullptr ? CompressFast(in, out) : CompressZlib(in, out);
  }

 private:
  base::Error CompressFast(std::string_view in, std::string* out) {
    const size_t start = out->size();
    const size_t bound = libdeflate_deflate_compress_bound(fast_, in.size());
    out->resize(start + bound + 1);
    const size_t n =
        libdeflate_deflate_compress(fast_, in.data(), in.size(), out->data() + start, bound);
    if (n == 0) {
      out->resize(start);
      return base::Error("websocket: deflate failed");
    }
    // BFINAL 0, BTYPE 00 (stored), padded to the byte; LEN and NLEN are the
    // 00 00 FF FF that the receiver appends.
    (*out)[start + n] = '\0';
    out->resize(start + n + 1);
    return base::Error();
  }

  base::Error CompressZlib(std::string_view in, std::string* out) {
    if (deflateReset(&z_) != Z_OK) return base::Error("websocket: deflate: reset failed");
    const size_t start = out->size();
    out->resize(start + deflateBound(&z_, in.size()) + 16);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    size_t in_left = in.size();
    size_t produced = start;
    for (;;) {
      const uInt in_chunk = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
      z_.avail_in = in_chunk;
      const bool last = in_chunk == in_left;
      if (out->size() - produced < 64) out->resize(out->size() * 2);
      const uInt out_chunk = static_cast<uInt>(std::min<size_t>(out->size() - produced, 1u << 30));
      z_.next_out = reinterpret_cast<Bytef*>(out->data() + produced);
      z_.avail_out = out_chunk;
      int rc = deflate(&z_, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        out->resize(start);
        return base::Error::Format("websocket: deflate failed (%d)", rc);
      }
      in_left -= in_chunk - z_.avail_in;
      produced += out_chunk - z_.avail_out;
      // A sync flush is complete when it has input left neither in nor out.
      if (last && in_left == 0 && z_.avail_out != 0) break;
    }
    out->resize(produced);
    if (produced - start < kDeflateTail.size() ||
        std::string_view(*out).substr(produced - kDeflateTail.size()) != kDeflateTail) {
      out->resize(start);
      return base::Error("websocket: deflate: no sync-flush marker");
    }
    out->resize(produced - kDeflateTail.size());
    return base::Error();
  }

  libdeflate_compressor* fast_ = nullptr;
  z_stream z_{};
  bool z_ok_ = false;
  bool ok_ = false;
};

// Raw inflate of one message, fresh for each (server_no_context_takeover).
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Appends the inflated form of `in` (tail already appended) to *out.
  base::Error Decompress(std::string_view in, std::string* out) {
    if (!ok_) return base::Error("websocket: inflate: cannot set up the decompressor");
    if (inflateReset(&z_) != Z_OK) return base::Error("websocket: inflate: reset failed");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    size_t in_left = in.size();
    size_t produced = out->size();
    out->resize(produced + std::max<size_t>(in.size() * 3, 1024));
    for (;;) {
      const uInt in_chunk = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
      z_.avail_in = in_chunk;
      if (out->size() == produced) out->resize(out->size() * 2);
      const uInt out_chunk = static_cast<uInt>(std::min<size_t>(out->size() - produced, 1u << 30));
      z_.next_out = reinterpret_cast<Bytef*>(out->data() + produced);
      z_.avail_out = out_chunk;
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      in_left -= in_chunk - z_.avail_in;
      produced += out_chunk - z_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        out->resize(produced);
        return base::Error::Format("websocket: inflate: %s", z_.msg ? z_.msg : "failed");
      }
      // Done once all input is in and the output had room to spare.
      if (in_left == 0 && z_.avail_out != 0) break;
    }
    out->resize(produced);
    return base::Error();
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// XORs `n` bytes at `p` with the 4-byte key, eight bytes at a time.
void Mask(char* p, size_t n, const unsigned char key[4]) {
  unsigned char key8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  uint64_t k;
  std::memcpy(&k, key8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

size_t ClientHeaderSize(size_t payload) { return payload <= 125 ? 6 : payload <= 0xffff ? 8 : 14; }

// Writes a masked client frame header for `payload` bytes ending right
// before `end`; gives its first byte.
char* PutHeader(char* end, uint8_t first_byte, size_t payload, const unsigned char key[4]) {
  char* h = end - ClientHeaderSize(payload);
  char* p = h;
  *p++ = static_cast<char>(first_byte);
  if (payload <= 125) {
    *p++ = static_cast<char>(0x80 | payload);
  } else if (payload <= 0xffff) {
    *p++ = static_cast<char>(0x80 | 126);
    *p++ = static_cast<char>(payload >> 8);
    *p++ = static_cast<char>(payload);
  } else {
    *p++ = static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<char>(payload >> shift);
  }
  std::memcpy(p, key, 4);
  return h;
}

const char* CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    default:
      return nullptr;
  }
}

base::Error ProtocolError(std::string_view what) {
  return base::Error::Format("websocket: protocol error: %s", what);
}

// One asynchronous operation started on the io thread and waited for on
// another: the completion records the outcome and closes `done`.
struct Op {
  base::Signal done;
  error_code ec;
  size_t n = 0;
};

struct ParsedUrl {
  bool tls = false;
  std::string host;  // for connecting: no brackets around an IPv6 address
  std::string port;
  std::string host_header;
  std::string target;
};

base::Result<ParsedUrl> ParseUrl(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return base::Error(std::string(kMalformedUrl));
  boost::urls::url_view u = *r;
  ParsedUrl p;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    p.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    return base::Error(std::string(kMalformedUrl));
  }
  if (u.has_userinfo() || !u.has_authority() || u.encoded_host().empty()) {
    return base::Error(std::string(kMalformedUrl));
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      p.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipvfuture:
      return base::Error(std::string(kMalformedUrl));
    default:
      p.host = u.host();
      break;
  }
  p.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : p.tls ? "443" : "80";
  p.host_header = u.encoded_host_and_port();
  p.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    p.target += '?';
    p.target += u.encoded_query();
  }
  return p;
}

class WebSocket final : public Transport {
 public:
  WebSocket() : work_(asio::make_work_guard(io_)), resolver_(io_) {
    io_thread_ = std::thread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception&) {
          // Completion handlers here do not throw; keep serving if one did.
        }
      }
    });
  }

  ~WebSocket() override {
    (void)Close();
    work_.reset();
    io_.stop();
    io_thread_.join();
  }

  base::Error Open(const base::Context& ctx, const ParsedUrl& url, const WebSocketOptions& opts);

  base::Error Send(OutgoingMessage& message) override;
  base::Error Read(std::string* out) override;
  base::Error Close() override;

 private:
  struct FrameHeader {
    bool fin;
    bool rsv1;
    uint8_t opcode;
    uint64_t length;
  };

  tcp::socket& Lowest() { return tls_ ? tls_->next_layer() : *tcp_; }

  // Calls f with the stream that carries the WebSocket: TLS or plain TCP.
  template <typename F>
  void WithStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(*tcp_);
    }
  }

  // Starts `start` on the io thread, handing it a completion to call once.
  template <typename Start>
  std::shared_ptr<Op> Begin(Start start) {
    auto op = std::make_shared<Op>();
    asio::post(io_, [op, start = std::move(start)]() mutable {
      start([op](error_code ec, size_t n) {
        op->ec = ec;
        op->n = n;
        op->done.Close();
      });
    });
    return op;
  }

  template <typename Start>
  std::pair<error_code, size_t> Run(Start start) {
    auto op = Begin(std::move(start));
    op->done.Wait();
    return {op->ec, op->n};
  }

  // As Run, but when `ctx` ends first the socket is closed under the
  // operation and the context's error is given.
  template <typename Start>
  base::Error DialStep(const base::Context& ctx, Start start) {
    auto op = Begin(std::move(start));
    if (base::WaitAny({&op->done, &ctx.Done()}) == 1) {
      asio::post(io_, [this] {
        resolver_.cancel();
        error_code ignored;
        Lowest().close(ignored);
      });
      op->done.Wait();  // the operation refers to the caller's locals
      return ctx.Err();
    }
    if (op->ec) return base::Error(op->ec.message());
    return base::Error();
  }

  base::Error Handshake(const base::Context& ctx, const ParsedUrl& url,
                        const WebSocketOptions& opts);

  // Sending, under send_mu_.
  base::Error WriteFrame(char* frame, size_t size);
  void SendControl(uint8_t opcode, std::string_view payload);
  base::Error FailSend(base::Error err) {
    if (!send_err_) send_err_ = std::move(err);
    return send_err_;
  }

  // Reading, on the reader thread only.
  base::Error ReadSome(char* dst, size_t max, size_t* got);
  base::Error Need(size_t n);
  base::Error ReadFull(char* dst, size_t n);
  base::Error ReadHeader(FrameHeader* h);
  base::Error ReadMessage(std::string* out);
  base::Error HandleControl(const FrameHeader& h);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_;
  std::optional<asio::ssl::context> tls_ctx_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::socket> tcp_;
  std::thread io_thread_;

  size_t write_limit_ = kDefaultWriteBufferSize;
  bool deflate_ = false;
  int client_window_bits_ = 15;

  std::mutex send_mu_;
  base::Error send_err_;   // sticky: the first failed send
  std::mt19937 mask_rng_;  // masking keys need no syscall per frame
  std::optional<Deflater> deflater_;
  std::string deflated_;  // headroom + compressed payload

  std::unique_ptr<char[]> rbuf_ = std::make_unique<char[]>(kReadBufferSize);
  size_t rpos_ = 0, rend_ = 0;  // unread bytes are rbuf_[rpos_, rend_)
  base::Error read_err_;        // sticky: the stream has ended
  Inflater inflater_;
  std::string compressed_;  // a compressed message being gathered

  std::atomic<bool> closed_{false};
};

base::Error WebSocket::Open(const base::Context& ctx, const ParsedUrl& url,
                            const WebSocketOptions& opts) {
  write_limit_ = opts.write_buffer_size == 0 ? kDefaultWriteBufferSize : opts.write_buffer_size;
  std::random_device rd;
  std::seed_seq seed{rd(), rd(), rd(), rd()};
  mask_rng_.seed(seed);
  if (url.tls) {
    tls_ctx_.emplace(asio::ssl::context::tls_client);
    error_code ec;
    tls_ctx_->set_default_verify_paths(ec);
    if (ec) return base::Error(ec.message()).Wrap("websocket: trusted roots");
    tls_.emplace(io_, *tls_ctx_);
  } else {
    tcp_.emplace(io_);
  }
  if (base::Error err = ctx.Err()) return err;

  tcp::resolver::results_type endpoints;
  if (base::Error err = DialStep(ctx, [&](auto done) {
        resolver_.async_resolve(url.host, url.port,
                                [&endpoints, done](error_code ec, tcp::resolver::results_type r) {
                                  endpoints = std::move(r);
                                  done(ec, 0);
                                });
      })) {
    return err;
  }
  if (base::Error err = DialStep(ctx, [&](auto done) {
        asio::async_connect(Lowest(), endpoints,
                            [done](error_code ec, const tcp::endpoint&) { done(ec, 0); });
      })) {
    return err;
  }
  error_code ignored;
  Lowest().set_option(tcp::no_delay(true), ignored);

  if (tls_) {
    boost::system::error_code addr_ec;
    asio::ip::make_address(url.host, addr_ec);
    // SNI carries host names only, never address literals.
    if (addr_ec && !SSL_set_tlsext_host_name(tls_->native_handle(), url.host.c_str())) {
      return base::Error("websocket: cannot set the TLS server name");
    }
    tls_->set_verify_mode(asio::ssl::verify_peer);
    tls_->set_verify_callback(asio::ssl::host_name_verification(url.host));
    if (base::Error err = DialStep(ctx, [&](auto done) {
          tls_->async_handshake(asio::ssl::stream_base::client,
                                [done](error_code ec) { done(ec, 0); });
        })) {
      return err;
    }
  }
  return Handshake(ctx, url, opts);
}

base::Error WebSocket::Handshake(const base::Context& ctx, const ParsedUrl& url,
                                 const WebSocketOptions& opts) {
  unsigned char nonce[16];
  std::random_device rd;
  for (size_t i = 0; i < sizeof(nonce); i += 4) {
    const uint32_t r = rd();
    std::memcpy(nonce + i, &r, 4);
  }
  const std::string key = Base64(nonce, sizeof(nonce));

  std::string request = base::Format(
      "GET %s HTTP/1.1\r\n"
      "Host: %s\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: %s\r\n"
      "Sec-WebSocket-Version: 13\r\n",
      url.target, url.host_header, key);
  if (opts.compression) {
    request +=
        "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
        "client_no_context_takeover\r\n";
  }
  request += "\r\n";
  if (base::Error err = DialStep(ctx, [&](auto done) {
        WithStream([&](auto& s) {
          asio::async_write(s, asio::buffer(request),
                            [done](error_code ec, size_t n) { done(ec, n); });
        });
      })) {
    return err;
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  error_code read_ec;
  if (base::Error err = DialStep(ctx, [&](auto done) {
        WithStream([&](auto& s) {
          http::async_read_header(s, buffer, parser, [&read_ec, done](error_code ec, size_t n) {
            read_ec = ec;
            done(error_code(), n);  // sorted out below
          });
        });
      })) {
    return err;
  }
  if (read_ec) {
    // A reply that is not HTTP is a bad handshake; a broken socket is itself.
    if (read_ec.category() == make_error_code(http::error::end_of_stream).category()) {
      return base::Error(std::string(kBadHandshake));
    }
    return base::Error(read_ec.message());
  }

  const auto& res = parser.get();
  if (res.result_int() != 101 || !HasToken(res, http::field::upgrade, "websocket") ||
      !HasToken(res, http::field::connection, "upgrade") ||
      Trim(res[http::field::sec_websocket_accept]) != AcceptFor(key)) {
    return base::Error(std::string(kBadHandshake));
  }
  const DeflateAnswer deflate = ReadDeflateAnswer(res);
  if (deflate.named) {
    // A server may not impose an extension that was not offered.
    if (!opts.compression || !deflate.valid) return base::Error(std::string(kBadCompression));
    deflate_ = true;
    client_window_bits_ = deflate.client_window_bits;
    deflater_.emplace(client_window_bits_);
  }

  // Frames the server sent right behind its reply.
  const size_t extra = buffer.size();
  if (extra > 0) {
    if (extra > kReadBufferSize) return base::Error(std::string(kBadHandshake));
    std::memcpy(rbuf_.get(), buffer.data().data(), extra);
    rend_ = extra;
  }
  return base::Error();
}

base::Error WebSocket::WriteFrame(char* frame, size_t size) {
  auto [ec, n] = Run([&](auto done) {
    WithStream([&](auto& s) {
      asio::async_write(s, asio::buffer(frame, size),
                        [done](error_code ec, size_t n) { done(ec, n); });
    });
  });
  if (ec)
    return FailSend(closed_ ? base::Error(std::string(kClosedConn)) : base::Error(ec.message()));
  return base::Error();
}

base::Error WebSocket::Send(OutgoingMessage& message) {
  std::lock_guard lock(send_mu_);
  if (send_err_) return send_err_;
  if (closed_) return FailSend(base::Error(std::string(kClosedConn)));
  std::string* buf = &message.buffer();
  if (deflate_) {
    deflated_.assign(kHeadroom, '\0');
    if (base::Error err = deflater_->Compress(message.payload(), &deflated_)) return FailSend(err);
    buf = &deflated_;
  }
  const size_t payload = buf->size() - kHeadroom;
  const size_t frame_size = ClientHeaderSize(payload) + payload;
  if (frame_size > write_limit_) return FailSend(base::Error(std::string(kTooLarge)));

  unsigned char key[4];
  const uint32_t r = mask_rng_();
  std::memcpy(key, &r, 4);
  const uint8_t first = 0x80 | (deflate_ ? 0x40 : 0) | kText;  // FIN, RSV1 when deflated
  char* frame = PutHeader(buf->data() + kHeadroom, first, payload, key);
  Mask(buf->data() + kHeadroom, payload, key);
  return WriteFrame(frame, frame_size);
}

void WebSocket::SendControl(uint8_t opcode, std::string_view payload) {
  std::lock_guard lock(send_mu_);
  if (send_err_ || closed_) return;
  char frame[kHeadroom + 125];
  std::memcpy(frame + kHeadroom, payload.data(), payload.size());
  unsigned char key[4];
  const uint32_t r = mask_rng_();
  std::memcpy(key, &r, 4);
  char* start =
      PutHeader(frame + kHeadroom, static_cast<uint8_t>(0x80 | opcode), payload.size(), key);
  Mask(frame + kHeadroom, payload.size(), key);
  // A failure here shows up at the next Send, which fails with it.
  (void)WriteFrame(start, ClientHeaderSize(payload.size()) + payload.size());
}

base::Error WebSocket::ReadSome(char* dst, size_t max, size_t* got) {
  auto [ec, n] = Run([&](auto done) {
    WithStream([&](auto& s) {
      s.async_read_some(asio::buffer(dst, max), [done](error_code ec, size_t n) { done(ec, n); });
    });
  });
  *got = n;
  if (n > 0) return base::Error();
  if (closed_) return base::Error(std::string(kClosedConn));
  if (ec == asio::error::eof) return base::Error("EOF");
  return base::Error(ec ? ec.message() : "EOF");
}

// Makes sure n (at most a frame header's worth) unread bytes are buffered.
base::Error WebSocket::Need(size_t n) {
  if (rend_ - rpos_ >= n) return base::Error();
  if (rpos_ > 0) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < n) {
    size_t got;
    if (base::Error err = ReadSome(rbuf_.get() + rend_, kReadBufferSize - rend_, &got)) return err;
    rend_ += got;
  }
  return base::Error();
}

base::Error WebSocket::ReadFull(char* dst, size_t n) {
  const size_t have = std::min(n, rend_ - rpos_);
  std::memcpy(dst, rbuf_.get() + rpos_, have);
  rpos_ += have;
  dst += have;
  n -= have;
  while (n > 0) {
    if (n >= kReadBufferSize / 2) {
      // Large payloads go straight to their destination.
      size_t got;
      if (base::Error err = ReadSome(dst, n, &got)) return err;
      dst += got;
      n -= got;
      continue;
    }
    rpos_ = rend_ = 0;
    if (base::Error err = Need(1)) return err;
    const size_t take = std::min(n, rend_);
    std::memcpy(dst, rbuf_.get(), take);
    rpos_ = take;
    dst += take;
    n -= take;
  }
  return base::Error();
}

base::Error WebSocket::ReadHeader(FrameHeader* h) {
  if (base::Error err = Need(2)) return err;
  const auto b0 = static_cast<uint8_t>(rbuf_[rpos_]);
  const auto b1 = static_cast<uint8_t>(rbuf_[rpos_ + 1]);
  h->fin = b0 & 0x80;
  h->rsv1 = b0 & 0x40;
  h->opcode = b0 & 0x0f;
  if (b0 & 0x30) return ProtocolError("reserved bits set");
  if (b1 & 0x80) return ProtocolError("masked frame from the server");
  const size_t extra = (b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0;
  if (base::Error err = Need(2 + extra)) return err;
  const auto* p = reinterpret_cast<const uint8_t*>(rbuf_.get() + rpos_ + 2);
  h->length = b1 & 0x7f;
  if (extra > 0) {
    h->length = 0;
    for (size_t i = 0; i < extra; ++i) h->length = h->length << 8 | p[i];
    if (h->length >> 63) return ProtocolError("frame length out of range");
  }
  rpos_ += 2 + extra;
  return base::Error();
}

base::Error WebSocket::HandleControl(const FrameHeader& h) {
  if (!h.fin) return ProtocolError("fragmented control frame");
  if (h.length > 125) return ProtocolError("control frame longer than 125 bytes");
  if (h.rsv1) return ProtocolError("reserved bits set on a control frame");
  char payload[125];
  if (base::Error err = ReadFull(payload, h.length)) return err;
  const std::string_view body(payload, h.length);
  switch (h.opcode) {
    case kPing:
      SendControl(kPong, body);
      return base::Error();
    case kPong:
      return base::Error();
    case kClose: {
      if (body.size() == 1) return ProtocolError("close frame of 1 byte");
      int code = 1005;
      std::string_view reason;
      if (body.size() >= 2) {
        code = static_cast<uint8_t>(body[0]) << 8 | static_cast<uint8_t>(body[1]);
        reason = body.substr(2);
      }
      std::string text = base::Format("websocket: close %d", code);
      if (const char* name = CloseCodeName(code)) base::FormatTo(text, " (%s)", name);
      if (!reason.empty()) base::FormatTo(text, ": %s", reason);
      // Answer as RFC 6455 asks; afterwards nothing more may be sent.
      SendControl(kClose, body.substr(0, std::min<size_t>(body.size(), 2)));
      base::Error err(std::move(text));
      std::lock_guard lock(send_mu_);
      (void)FailSend(err);
      return err;
    }
    default:
      return ProtocolError(base::Format("unknown opcode %d", h.opcode));
  }
}

base::Error WebSocket::ReadMessage(std::string* out) {
  out->clear();
  compressed_.clear();
  bool started = false, compressed = false;
  for (;;) {
    FrameHeader h{};
    if (base::Error err = ReadHeader(&h)) return err;
    if (h.opcode >= 8) {
      if (base::Error err = HandleControl(h)) return err;
      continue;
    }
    if (h.opcode == kContinuation) {
      if (!started) return ProtocolError("continuation frame without a message");
      if (h.rsv1) return ProtocolError("reserved bits set on a continuation frame");
    } else if (h.opcode == kText || h.opcode == kBinary) {
      if (started) return ProtocolError("new message inside a fragmented one");
      if (h.rsv1 && !deflate_) return ProtocolError("compressed frame without compression");
      started = true;
      compressed = h.rsv1;
    } else {
      return ProtocolError(base::Format("unknown opcode %d", h.opcode));
    }
    std::string* dst = compressed ? &compressed_ : out;
    // The buffer grows with the bytes that arrive, in doubling steps, so a
    // header that declares more than ever comes costs only what came.
    for (uint64_t left = h.length; left > 0;) {
      const size_t old = dst->size();
      const size_t step = static_cast<size_t>(std::min<uint64_t>(left, std::max(kGrowStep, old)));
      try {
        dst->resize(old + step);
      } catch (const std::exception& e) {
        return base::Error::Format("websocket: message of %d bytes: %s", h.length, e.what());
      }
      if (base::Error err = ReadFull(dst->data() + old, step)) return err;
      left -= step;
    }
    if (!h.fin) continue;
    if (compressed) {
      compressed_.append(kDeflateTail);
      if (base::Error err = inflater_.Decompress(compressed_, out)) return err;
      if (compressed_.capacity() > (16u << 20)) std::string().swap(compressed_);
    }
    return base::Error();
  }
}

base::Error WebSocket::Read(std::string* out) {
  if (read_err_) return read_err_;
  if (closed_) {
    // Whatever is still buffered was dropped with the connection.
    read_err_ = base::Error(std::string(kClosedConn));
    return read_err_;
  }
  base::Error err = ReadMessage(out);
  if (err) {
    if (closed_) err = base::Error(std::string(kClosedConn));
    read_err_ = err;
    out->clear();
  }
  return err;
}

base::Error WebSocket::Close() {
  if (closed_.exchange(true)) return base::Error();
  if (!tls_ && !tcp_) return base::Error();  // nothing was opened
  auto [ec, n] = Run([this](auto done) {
    error_code ec;
    Lowest().shutdown(tcp::socket::shutdown_both, ec);  // fails harmlessly if never connected
    Lowest().close(ec);
    done(ec, 0);
  });
  return ec ? base::Error(ec.message()) : base::Error();
}

}  // namespace

base::Result<std::unique_ptr<Transport>> DialWebSocket(const base::Context& ctx,
                                                       std::string_view url,
                                                       const WebSocketOptions& options) {
  base::Result<ParsedUrl> parsed = ParseUrl(url);
  if (!parsed.ok()) return parsed.error();
  try {
    auto ws = std::make_unique<WebSocket>();
    if (base::Error err = ws->Open(ctx, *parsed, options)) return err;
    return std::unique_ptr<Transport>(std::move(ws));
  } catch (const std::exception& e) {
    return base::Error::Format("websocket: %s", e.what());
  }
}

}  // namespace browser
