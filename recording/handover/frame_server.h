// The frame server: HTTP/1.1 on 127.0.0.1 at an ephemeral port, from which
// the program's own browser fetches the page that gives its tabs a real
// origin (a secure context, unlike about:blank) and each image as bytes.
//
// Every path sits under a random token of 128 bits (hex), compared in
// constant time:
//   /<token>/            the page: a minimal HTML document
//   /<token>/frames/<n>  image n, with the media type of its bytes
//   /<token>/<name>      a document put there with PutDocument
// An image is served until it is dropped (the page has acknowledged it),
// so the server holds at most the images the acknowledgement window allows.
//
// Everything else is refused: a wrong or missing token or an unknown path
// 404, after which the connection is closed; a method other than GET 405,
// request headers over the limit 431; an idle connection is closed, and
// connections over the limit are closed at once. Every answer carries
// "Cache-Control: no-store".
//
// Anybody on the machine can connect to 127.0.0.1, and connections held
// open could keep the browser's own out. So the server serves its own
// user's connections only: the owner of each accepted connection's other
// end is looked up in the kernel's socket diagnostics (peer_uid.h), and a
// connection of another user is closed at once, before it counts towards
// the limit. Where socket diagnostics cannot be had, Start says so in one
// WARNING and every connection is served.
//
//   auto server = FrameServer::Start();
//   uint64_t id = (*server)->Put(std::move(png));
//   std::string url = (*server)->FrameURL(id);   // the page fetches it
//   (*server)->Drop(id);                          // acknowledged
//   (*server)->Stop();                            // before the browser closes
#ifndef QEL_RECORDING_HANDOVER_FRAME_SERVER_H_
#define QEL_RECORDING_HANDOVER_FRAME_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "recording/handover/peer_uid.h"

namespace recording::handover {

// What a test makes a request for an image get.
enum class FrameFault {
  kNone,      // the image
  kNotFound,  // 404, and the connection closed
  kHangUp,    // the connection closed without an answer
};

struct FrameServerOptions {
  // A connection without any traffic for this long is closed.
  std::chrono::milliseconds idle_timeout{30000};
  // Connections beyond this many at once are closed as they are accepted.
  size_t max_connections = 32;
  // A request whose header block is larger gets 431.
  size_t max_header_bytes = 8192;
  // The page's answer is held back this long (tests: a slow page load).
  std::chrono::milliseconds page_delay{0};
  // Threads running the server's I/O.
  int threads = 2;
  // The owner (uid) of the TCP socket `id` names; empty: the kernel's
  // socket diagnostics. Start asks it about the listener first, and a
  // lookup that fails there, or names another owner, is one that cannot
  // be had (tests: a kernel without socket diagnostics).
  std::function<base::Result<uint32_t>(const SocketId& id)> socket_owner;
  // Tests: what a request for image `id` gets (a fetch that fails).
  std::function<FrameFault(uint64_t id)> frame_fault;
};

class FrameServer {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing and serves until
  // Stop. Errors: "frame server: random token: ...", "frame server: listen:
  // ...". Without socket diagnostics it logs the WARNING "frame server: no
  // socket diagnostics (<why>): connections of other local users are served
  // as our own" and serves every connection.
  static base::Result<std::shared_ptr<FrameServer>> Start(FrameServerOptions options = {});

  // Stops first, when nobody has.
  ~FrameServer();
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  // Closes the listener and every connection and joins the server's
  // threads; idempotent. Images and documents are dropped.
  void Stop();

  uint16_t port() const;
  // The token's 32 hex digits.
  const std::string& token() const;
  // "http://127.0.0.1:<port>"
  std::string Origin() const;
  // The page: Origin() + "/<token>/".
  std::string PageURL() const;
  // Image `id`'s address: Origin() + "/<token>/frames/<id>".
  std::string FrameURL(uint64_t id) const;

  // Serves `data` as a new image, with the media type FrameMediaType gives
  // (recording/handover/data_url.h), until Drop; gives its id. Ids are never reused
  // in a run, so several tabs can share the server.
  uint64_t Put(std::string data);
  // Stops serving image `id` and frees it; an unknown id is no error.
  void Drop(uint64_t id);
  // The images held now.
  size_t held() const;

  // Serves `body` with `media_type` at Origin() + "/<token>/<name>", for a
  // page that needs more than the blank document (a script, a worker);
  // `name` is one path segment ([A-Za-z0-9._-], not "frames"). Replaces a
  // document of the same name. Gives that address.
  base::Result<std::string> PutDocument(std::string_view name, std::string media_type,
                                        std::string body);

 private:
  struct Impl;
  explicit FrameServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace recording::handover

#endif  // QEL_RECORDING_HANDOVER_FRAME_SERVER_H_
