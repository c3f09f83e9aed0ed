// A fake remote-debugging endpoint for tests: a real WebSocket server on
// 127.0.0.1 (a port the system picks) that stands in for the browser.
//
//   browser::testing::FakeEndpoint endpoint;
//   endpoint.SetHandler([](FakeEndpoint::Session& s, std::string_view msg) {
//     auto req = boost::json::parse(msg).as_object();
//     s.SendText(base::Format("{\"id\":%d,\"result\":{}}", req["id"].as_int64()));
//   });
//   auto ws = DialWebSocket(ctx, endpoint.Url("/devtools/browser/x"), {});
//
// Each accepted connection is a Session with a reader thread of its own. The
// session records the raw handshake request, every data message it receives
// (inflated when it was compressed) with the flags of each of its frames, and
// the pongs; a test can wait, with a bound, for them to arrive. A test sends
// from any thread: text (optionally compressed, optionally fragmented), raw
// bytes, pings, close frames, or drops the socket.
//
// The handshake is accepted as a browser would (101, the right accept key,
// permessage-deflate with both no-context-takeover parameters when offered
// and enabled), unless Options say otherwise. Everything waits with a bound:
// a test that goes wrong fails instead of hanging.
#ifndef QEL_BROWSER_TESTING_FAKE_ENDPOINT_H_
#define QEL_BROWSER_TESTING_FAKE_ENDPOINT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/core/mutex.h"

namespace browser::testing {

// How long the Wait helpers wait by default before they give up.
inline constexpr std::chrono::milliseconds kDefaultWait{10000};

// The RFC 6455 accept value for a Sec-WebSocket-Key, for tests that write
// their own handshake responses.
std::string WebSocketAccept(std::string_view key);

// The flags of one frame as it came from the client.
struct FrameInfo {
  bool fin = false;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  bool masked = false;
  uint8_t opcode = 0;
  uint64_t length = 0;  // payload length on the wire
};

// One data message from the client.
struct Message {
  uint8_t opcode = 0;  // 1 text, 2 binary
  std::string data;    // inflated when the first frame had RSV1
  std::vector<FrameInfo> frames;
  std::string wire;  // the raw bytes of its frames, as received
};

class FakeEndpoint {
 public:
  class Session;
  // Called on the session's reader thread for each data message, after it
  // has been recorded. It may send replies at once, later, or never.
  using Handler = std::function<void(Session& session, std::string_view message)>;

  struct Options {
    // Agree to permessage-deflate when the client offers it.
    bool deflate = true;
    // When set, the accepting response carries exactly this as its
    // Sec-WebSocket-Extensions value ("" leaves the header out), and the
    // session compresses (and expects RSV1) only if it names
    // permessage-deflate.
    std::optional<std::string> extensions = std::nullopt;
    // When set, the handshake is answered with these raw bytes instead,
    // built from the client's Sec-WebSocket-Key, and the socket then stays
    // open (a 101 reply made here is treated as accepted).
    std::function<std::string(std::string_view key)> respond = nullptr;
    // Read the request and never answer it (the socket is dropped after
    // 30 seconds, so that a client which ignores its deadline fails rather
    // than hangs).
    bool stall_handshake = false;
    // Keep every message's raw frame bytes in Message::wire.
    bool keep_wire = false;
    // Keep the messages at all; without, only the handler sees them (for
    // benchmarks that send many large ones).
    bool record = true;
  };

  class Session {
   public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The handshake request exactly as received, up to and including the
    // blank line.
    std::string request() const;
    // The request target, e.g. "/devtools/browser/x".
    std::string target() const;
    // True when permessage-deflate is in use on this session.
    bool deflate() const;

    // Sends one text message, optionally compressed (needs deflate()) and
    // split into frames of at most `fragment` payload bytes (0: one frame).
    // Gives false when the write failed.
    bool SendText(std::string_view text, bool compress = false, size_t fragment = 0);
    bool SendBinary(std::string_view data);
    bool SendPing(std::string_view payload);
    // A close frame with a code and reason; code < 0 sends an empty body.
    bool SendClose(int code, std::string_view reason = "");
    // Writes bytes as they are: for malformed frames.
    bool SendRaw(std::string_view bytes);
    // Shuts the socket down at once; the client's next read fails.
    void Drop();

    // Waits until `n` messages have arrived; false on timeout.
    bool WaitMessages(size_t n, std::chrono::milliseconds timeout = kDefaultWait);
    // All messages so far (a copy).
    std::vector<Message> messages() const;
    // The i-th message; waits for it, empty on timeout.
    std::optional<Message> WaitMessage(size_t i, std::chrono::milliseconds timeout = kDefaultWait);
    // Waits for `n` pongs; false on timeout.
    bool WaitPongs(size_t n, std::chrono::milliseconds timeout = kDefaultWait);
    std::vector<std::string> pongs() const;
    // Close frames from the client (their bodies).
    std::vector<std::string> closes() const;
    // Waits until the client has gone (end of stream or a failed read).
    bool WaitGone(std::chrono::milliseconds timeout = kDefaultWait);
    // What went wrong in the client's frames, if anything ("" when nothing):
    // unmasked frames, a bad opcode, a compressed frame without deflate.
    std::string violation() const;

   private:
    friend class FakeEndpoint;
    Session(FakeEndpoint* owner, int fd);
    void Run();
    bool Handshake();
    bool ReadFrames();
    bool Write(std::string_view bytes);
    // Buffered reading of the client's bytes, on the reader thread.
    bool Fill(size_t n);
    bool Take(size_t n, std::string* out);
    void Forget();
    void NotifyOwner();
    bool SendFrame(uint8_t first_byte, std::string_view payload);
    void Violation(std::string what);

    FakeEndpoint* const owner_;
    int fd_;  // -1 once closed after a drop; under write_mu_
    bool dropped_ GUARDED_BY(write_mu_) = false;
    std::thread thread_;
    std::string rbuf_;
    size_t rpos_ = 0;
    base::Mutex write_mu_;
    mutable base::Mutex mu_;
    std::condition_variable cv_;
    std::string request_ GUARDED_BY(mu_);
    std::string target_ GUARDED_BY(mu_);
    bool deflate_ GUARDED_BY(mu_) = false;
    std::vector<Message> messages_ GUARDED_BY(mu_);
    std::vector<std::string> pongs_ GUARDED_BY(mu_);
    std::vector<std::string> closes_ GUARDED_BY(mu_);
    std::string violation_ GUARDED_BY(mu_);
    bool ready_ GUARDED_BY(mu_) = false;  // the handshake has been answered
    bool gone_ GUARDED_BY(mu_) = false;
  };

  explicit FakeEndpoint(Options options);
  FakeEndpoint() : FakeEndpoint(Options{}) {}
  // Drops every session and stops listening.
  ~FakeEndpoint();
  FakeEndpoint(const FakeEndpoint&) = delete;
  FakeEndpoint& operator=(const FakeEndpoint&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:PORT" followed by `path`.
  std::string Url(std::string_view path = "/devtools/browser/fake") const;

  // Replaces the message handler (for sessions old and new).
  void SetHandler(Handler handler);

  // The i-th accepted connection (0 first); waits for it to arrive and its
  // handshake to be answered. nullptr on timeout.
  Session* WaitSession(size_t i, std::chrono::milliseconds timeout = kDefaultWait);
  // How many connections have been accepted so far.
  size_t session_count() const;

 private:
  void Accept();
  Handler handler() const;

  const Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Session>> sessions_ GUARDED_BY(mu_);
  Handler handler_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace browser::testing

#endif  // QEL_BROWSER_TESTING_FAKE_ENDPOINT_H_
