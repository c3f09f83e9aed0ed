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

#include "base/core/channel.h"
#include "base/core/mutex.h"
#include "base/core/waitable.h"
#include "browser/websocket_deflate.h"
#include "browser/websocket_frame.h"
#include "browser/websocket_handshake.h"
#include "browser/websocket_url.h"

namespace browser {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kBadHandshake = "websocket: bad handshake";
constexpr std::string_view kTooLarge =
    "message too large (increase write buffer size or enable compression)";
constexpr std::string_view kClosedConn = "use of closed network connection";

constexpr size_t kHeadroom = OutgoingMessage::kHeadroom;
constexpr size_t kDefaultWriteBufferSize = 4096;

// One asynchronous operation started on the io thread and waited for on
// another: the completion records the outcome and closes `done`.
struct Op {
  base::Signal done;
  error_code ec;
  size_t n = 0;
};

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

  base::Error Open(const base::Context& ctx, const WebSocketUrl& url, const WebSocketOptions& opts);

  base::Error Send(OutgoingMessage& message) override;
  base::Error Read(std::string* out) override;
  base::Error Close() override;

 private:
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

  base::Error Handshake(const base::Context& ctx, const WebSocketUrl& url,
                        const WebSocketOptions& opts);

  // Sending, under send_mu_.
  base::Error WriteFrame(char* frame, size_t size) REQUIRES(send_mu_);
  void SendControl(uint8_t opcode, std::string_view payload) EXCLUDES(send_mu_);
  base::Error FailSend(base::Error err) REQUIRES(send_mu_) {
    if (!send_err_) send_err_ = std::move(err);
    return send_err_;
  }

  // Reading, on the reader thread only.
  base::Error ReadSome(char* dst, size_t max, size_t* got);
  base::Error ReadMessage(std::string* out);
  base::Error HandleControl(uint8_t opcode, std::string_view payload);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_;
  std::optional<asio::ssl::context> tls_ctx_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::socket> tcp_;
  std::thread io_thread_;

  size_t write_limit_ = kDefaultWriteBufferSize;
  bool deflate_ = false;

  base::Mutex send_mu_;
  base::Error send_err_ GUARDED_BY(send_mu_);   // sticky: the first failed send
  std::mt19937 mask_rng_ GUARDED_BY(send_mu_);  // masking keys need no syscall per frame
  std::optional<Deflater> deflater_;            // set by the handshake, used under send_mu_
  std::string deflated_ GUARDED_BY(send_mu_);   // headroom + compressed payload

  FrameReader reader_{
      [this](char* dst, size_t max, size_t* got) { return ReadSome(dst, max, got); }};
  base::Error read_err_;  // sticky: the stream has ended
  Inflater inflater_;
  std::string compressed_;  // a compressed message being gathered

  std::atomic<bool> closed_{false};
};

base::Error WebSocket::Open(const base::Context& ctx, const WebSocketUrl& url,
                            const WebSocketOptions& opts) {
  write_limit_ = opts.write_buffer_size == 0 ? kDefaultWriteBufferSize : opts.write_buffer_size;
  std::random_device rd;
  std::seed_seq seed{rd(), rd(), rd(), rd()};
  {
    base::MutexLock lock(send_mu_);
    mask_rng_.seed(seed);
  }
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

base::Error WebSocket::Handshake(const base::Context& ctx, const WebSocketUrl& url,
                                 const WebSocketOptions& opts) {
  const std::string key = NewHandshakeKey();
  const std::string request = HandshakeRequest(url, key, opts.compression);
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
  base::Result<Negotiated> negotiated = CheckHandshakeResponse(parser.get(), key, opts.compression);
  if (!negotiated.ok()) return negotiated.error();
  if (negotiated->deflate) {
    deflate_ = true;
    deflater_.emplace(negotiated->client_window_bits);
  }

  // Frames the server sent right behind its reply.
  const auto extra = buffer.data();
  if (!reader_.Preload(std::string_view(static_cast<const char*>(extra.data()), extra.size()))) {
    return base::Error(std::string(kBadHandshake));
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
  base::MutexLock lock(send_mu_);
  if (send_err_) return send_err_;
  if (closed_) return FailSend(base::Error(std::string(kClosedConn)));
  std::string* buf = &message.buffer();
  const bool deflated = deflate_ && ShouldDeflate(message.payload_size(), write_limit_);
  if (deflated) {
    deflated_.assign(kHeadroom, '\0');
    if (base::Error err = deflater_->Compress(message.payload(), &deflated_)) return FailSend(err);
    buf = &deflated_;
  }
  const size_t payload = buf->size() - kHeadroom;
  const size_t frame_size = ClientHeaderSize(payload) + payload;
  if (frame_size > write_limit_) return FailSend(base::Error(std::string(kTooLarge)));

  const uint8_t first = kFinBit | (deflated ? kRsv1Bit : 0) | kTextFrame;
  char* frame = FrameInPlace(buf->data() + kHeadroom, payload, first, mask_rng_());
  return WriteFrame(frame, frame_size);
}

void WebSocket::SendControl(uint8_t opcode, std::string_view payload) {
  base::MutexLock lock(send_mu_);
  if (send_err_ || closed_) return;
  char frame[kHeadroom + 125];
  std::memcpy(frame + kHeadroom, payload.data(), payload.size());
  char* start = FrameInPlace(frame + kHeadroom, payload.size(), kFinBit | opcode, mask_rng_());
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

base::Error WebSocket::HandleControl(uint8_t opcode, std::string_view payload) {
  switch (opcode) {
    case kPingFrame:
      SendControl(kPongFrame, payload);
      return base::Error();
    case kCloseFrame: {
      // Answer as RFC 6455 asks; afterwards nothing more may be sent.
      SendControl(kCloseFrame, payload.substr(0, std::min<size_t>(payload.size(), 2)));
      base::Error err(CloseFrameText(payload));
      base::MutexLock lock(send_mu_);
      (void)FailSend(err);
      return err;
    }
    default:  // an unasked pong
      return base::Error();
  }
}

base::Error WebSocket::ReadMessage(std::string* out) {
  bool compressed = false;
  if (base::Error err = reader_.ReadMessage(
          deflate_,
          [this](uint8_t opcode, std::string_view payload) {
            return HandleControl(opcode, payload);
          },
          out, &compressed_, &compressed)) {
    return err;
  }
  if (!compressed) return base::Error();
  compressed_.append(kDeflateTail);
  base::Error err = inflater_.Decompress(compressed_, out);
  if (compressed_.capacity() > (16u << 20)) std::string().swap(compressed_);
  return err;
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
  base::Result<WebSocketUrl> parsed = ParseWebSocketUrl(url);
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
