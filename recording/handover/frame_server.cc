/*
 * Serves images, an empty page and named documents over HTTP on the loopback interface, under
 * paths that begin with a random token. Start binds the port, tries to set up the check of who
 * owns each connection's other end, queues the first accept and only then starts the I/O threads.
 * Each connection then alternates between reading one request header and writing one answer, on
 * its own strand, and lives as long as a pending operation holds it. Callers add and remove
 * resources from their own threads, so the tables are shared with the I/O threads under one mutex.
 * Bodies are shared by reference count, so a removed image lasts until an answer that is sending
 * it ends. Stop joins the I/O threads before it closes sockets and empties the tables.
 */
#include "recording/handover/frame_server.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/core/format.h"
#include "base/core/mutex.h"
#include "base/log/log.h"
#include "recording/handover/data_url.h"

namespace recording::handover {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// 16 bytes are 128 random bits, written as 32 hex digits in the path.
constexpr size_t kTokenBytes = 16;

// An empty document; a script run in it has this server as its origin, so its fetches of frames
// are same-origin.
constexpr std::string_view kPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>qel-encoder</title></head>"
    "<body></body></html>\n";

// Hex keeps the token free of slashes, which Find relies on to split the path. An error here makes
// Start fail before it opens a socket.
base::Result<std::string> RandomToken() {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from `got` until the array is full.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return base::Format("%x", std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Takes as long whatever the first difference: the token is the only thing
// that keeps another local user's process from the images.
bool SameToken(std::string_view a, std::string_view b) {
  // The early return tells only the length, which is the same for every token.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits gather in `diff` and are never cleared: 'a' against 'b' leaves 3, whatever the
  // later bytes hold.
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A name must be one plain path segment. With no slash allowed it cannot fall under "frames/",
// with no '?' or '%' it needs no escaping, and "." and ".." are refused because URL parsers
// resolve them away.
bool IsDocumentName(std::string_view name) {
  if (name.empty() || name == "frames" || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<uint64_t> ParseId(std::string_view digits) {
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so the sum below cannot overflow; twenty digits could.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Find and PutDocument fill this by position, so the order of the fields matters. A null body
// gives an empty answer, as the error answers use.
struct Resource {
  std::shared_ptr<const std::string> body;
  std::string media_type;
  bool page = false;     // the tab's own page, whose answer a test may hold back
  bool hang_up = false;  // a test's fault: closed without an answer
};

}  // namespace

// Connections, the accept handler and the I/O threads hold plain references to this object, so it
// stays at one heap address and must outlive the threads.
struct FrameServer::Impl {
  class Connection;

  FrameServerOptions options;
  std::string token;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::vector<std::thread> threads;

  base::Mutex mu;
  std::map<uint64_t, Resource> images GUARDED_BY(mu);
  // std::less<> lets Find look up a string_view without building a string.
  std::map<std::string, Resource, std::less<>> documents GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 0;
  // Weak, so that the list does not keep finished connections alive; Stop uses it to reach those
  // still open.
  std::list<std::weak_ptr<Connection>> connections GUARDED_BY(mu);
  // Raised and lowered by Connection's constructor and destructor, so it also counts a connection
  // that is closed but still held by a handler.
  std::atomic<size_t> open_connections{0};
  // Makes a second Stop return at once and keeps Put from storing images after the first.
  bool stopped GUARDED_BY(mu) = false;
  // Set when the owner of each connection's other end is checked.
  bool check_owner = false;
  uid_t uid = 0;  // our own user

  void Accept();
  // Sets up the owner check, and gives why it cannot be had.
  base::Error CheckOwners();
  // Whether accepted `socket`'s other end is our own user's.
  bool OwnUser(tcp::socket& socket);
  // What a GET of `target` gets: a body and its type, or nothing (404).
  std::optional<Resource> Find(std::string_view target);
};

class FrameServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), delay_(stream_.get_executor()) {
    server_.open_connections++;
  }
  ~Connection() { server_.open_connections--; }

  void Read() {
    // A parser handles one message, so each request gets a new one. `buffer_` is kept, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
    parser_->body_limit(boost::none);  // never read: the header decides
    stream_.expires_after(server_.options.idle_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  // Only from the Stop thread, once no I/O thread runs.
  void Close() {
    // Handlers left in the stopped `io` still own the connection, so without this the socket would
    // stay open until Impl is destroyed.
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void OnRead(error_code ec) {
    if (ec == http::error::header_limit) {
      // The rest of the header is still unread, so the connection cannot be used for another
      // request.
      return Respond(http::status::request_header_fields_too_large, {}, false);
    }
    if (ec) {
      // The peer closed, went idle, or sent something that is not HTTP/1.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        return Shutdown();
      }
      return Respond(http::status::bad_request, {}, false);
    }
    const auto& req = parser_->get();
    if (req.method() != http::verb::get) {
      // Closing the connection also keeps a body sent with the request from being parsed as the
      // next request.
      return Respond(http::status::method_not_allowed, {}, false);
    }
    // A GET with a body is not one this server asked for; its body would
    // have to be read past.
    if (!parser_->is_done()) return Respond(http::status::bad_request, {}, false);
    std::optional<Resource> found = server_.Find(req.target());
    // A wrong guess closes the connection: it costs a new one, and a held
    // connection cannot be kept busy with guesses.
    if (!found) return Respond(http::status::not_found, {}, false);
    if (found->hang_up) return Shutdown();
    const bool keep = req.keep_alive();
    if (found->page && server_.options.page_delay.count() > 0) {
      delay_.expires_after(server_.options.page_delay);
      // The handler owns a copy of the resource and a reference to the connection; no read or
      // write is pending meanwhile to keep it alive.
      delay_.async_wait([self = shared_from_this(), found = std::move(*found), keep](error_code) {
        self->Respond(http::status::ok, found, keep);
      });
      return;
    }
    Respond(http::status::ok, *found, keep);
  }

  void Respond(http::status status, const Resource& resource, bool keep_alive) {
    auto res = std::make_shared<http::response<http::span_body<const char>>>();
    res->result(status);
    res->version(11);
    res->set(http::field::server, "qel-encoder");
    res->set(http::field::cache_control, "no-store");
    if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET");
    // The span set below does not own its bytes. The write handler captures this pointer, so a
    // Drop during the write cannot free them.
    std::shared_ptr<const std::string> body = resource.body;
    if (body) {
      res->set(http::field::content_type, resource.media_type);
      res->body() = boost::span<const char>(body->data(), body->size());
    }
    res->keep_alive(keep_alive);
    // Must follow the body: it derives Content-Length from it, 0 when there is none, which a kept
    // connection needs to find the answer's end.
    res->prepare_payload();
    // One deadline for the whole write: a peer that has not taken the full answer within
    // idle_timeout is cut off.
    stream_.expires_after(server_.options.idle_timeout);
    // The next read starts only after the write ends, so answers keep the order of the requests
    // and one connection never has two operations under way.
    http::async_write(stream_, *res, [self = shared_from_this(), res, body](error_code ec, size_t) {
      if (ec) return self->Shutdown();
      if (!res->keep_alive()) return self->Shutdown();
      self->Read();
    });
  }

  // Ends the sending side first, so the peer sees an end of stream after what was written. Errors
  // are ignored, as the peer may already be gone.
  void Shutdown() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  // Declared after `stream_` because it is built from that stream's executor; its handler thus
  // runs on the connection's strand.
  asio::steady_timer delay_;
};

// One accept is pending at a time, and its handler queues the next. The owner lookups and the
// count check therefore never run on two threads at once, and a failed accept does not end the
// listening.
void FrameServer::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      if (check_owner && !OwnUser(socket)) {
        error_code ignored;
        // The count can only fall between this test and the new Connection, since only this
        // handler adds to it, so the limit is not overshot.
        socket.close(ignored);  // another user's: never counted, never read
      } else if (open_connections.load() >= options.max_connections) {
        error_code ignored;
        socket.close(ignored);  // refused at once: the tab's own are far fewer
      } else {
        auto conn = std::make_shared<Connection>(*this, std::move(socket));
        {
          base::MutexLock lock(mu);
          // Clears out finished connections on each new one, so the list does not grow with every
          // connection ever made.
          connections.remove_if([](const std::weak_ptr<Connection>& c) { return c.expired(); });
          connections.push_back(conn);
        }
        // The pending read takes its own reference; once `conn` goes out of scope, that is what
        // keeps the connection alive.
        conn->Read();
      }
    }
    Accept();
  });
}

// Needs the listener already bound, and must run before the I/O threads start, because they read
// `check_owner`, `uid` and the lookup without a lock. On an error `check_owner` stays false and
// connections are accepted unchecked.
base::Error FrameServer::Impl::CheckOwners() {
  uid = ::geteuid();
  if (!options.socket_owner) {
    base::Result<std::unique_ptr<SocketOwners>> owners = SocketOwners::Open();
    if (!owners.ok()) return owners.error();
    options.socket_owner = [owners = std::shared_ptr<SocketOwners>(std::move(*owners))](
                               const SocketId& id) { return owners->Owner(id); };
  }
  // The listener is ours: a lookup that does not say so cannot be trusted
  // with the connections either.
  base::Result<SocketId> own = OwnSocketId(acceptor.native_handle());
  if (!own.ok()) return own.error();
  base::Result<uint32_t> owner = options.socket_owner(*own);
  if (!owner.ok()) return owner.error();
  if (*owner != uid)
    return base::Error::Format("the listener's owner reads as %d, not %d", *owner, uid);
  check_owner = true;
  return {};
}

// Once the check is on, a failed lookup refuses the connection; only a failed set-up lets
// connections through without one.
bool FrameServer::Impl::OwnUser(tcp::socket& socket) {
  base::Result<SocketId> peer = PeerSocketId(socket.native_handle());
  if (!peer.ok()) return false;
  // An owner that cannot be found (the other end already gone) is nobody's.
  base::Result<uint32_t> owner = options.socket_owner(*peer);
  return owner.ok() && *owner == uid;
}

std::optional<Resource> FrameServer::Impl::Find(std::string_view target) {
  // "/<token>/" then the resource's own path.
  if (target.size() < 2 || target[0] != '/') return std::nullopt;
  // For "/ab12/frames/7" the second slash is at 5, so the token is the 4 characters from 1,
  // "ab12", and the rest is "frames/7".
  const size_t slash = target.find('/', 1);
  if (slash == std::string_view::npos) return std::nullopt;
  // Checked before the rest is looked at, so a wrong token and an unknown resource both give the
  // same 404.
  if (!SameToken(target.substr(1, slash - 1), token)) return std::nullopt;
  const std::string_view rest = target.substr(slash + 1);
  if (rest.empty())
    return Resource{std::make_shared<const std::string>(kPage), "text/html; charset=utf-8", true};
  base::MutexLock lock(mu);
  constexpr std::string_view kFrames = "frames/";
  if (rest.starts_with(kFrames)) {
    std::optional<uint64_t> id = ParseId(rest.substr(kFrames.size()));
    if (!id) return std::nullopt;
    auto it = images.find(*id);
    if (it == images.end()) return std::nullopt;
    // The callback runs with `mu` held, so it must not call Put, Drop or another method that locks
    // it.
    switch (options.frame_fault ? options.frame_fault(*id) : FrameFault::kNone) {
      case FrameFault::kNone:
        return it->second;
      case FrameFault::kNotFound:
        return std::nullopt;
      case FrameFault::kHangUp: {
        Resource r;
        r.hang_up = true;
        return r;
      }
    }
    // Reached only when the callback gives a value that no case names.
    return std::nullopt;
  }
  auto it = documents.find(rest);
  if (it == documents.end()) return std::nullopt;
  return it->second;
}

FrameServer::FrameServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FrameServer::~FrameServer() { Stop(); }

base::Result<std::shared_ptr<FrameServer>> FrameServer::Start(FrameServerOptions options) {
  base::Result<std::string> token = RandomToken();
  if (!token.ok()) return token.error().Wrap("frame server: random token");
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->token = std::move(*token);
  error_code ec;
  // Port 0 lets the system pick a free port, which is read back after the listen.
  const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(local.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(local, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error(ec.message()).Wrap("frame server: listen");
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return base::Error(ec.message()).Wrap("frame server: listen");
  if (base::Error err = impl->CheckOwners()) {
    base::log::Warningf(
        "frame server: no socket diagnostics (%v): connections of other local users are served "
        "as our own",
        err);
  }
  // Queued before the threads start: run() returns at once when `io` has no work, and the threads
  // would end.
  impl->Accept();
  // Stays valid after `impl` is moved into the FrameServer, since the move passes on the pointer
  // and not the object.
  Impl* raw = impl.get();
  for (int i = 0; i < std::max(1, options.threads); i++) {
    impl->threads.emplace_back([raw] { raw->io.run(); });
  }
  return std::shared_ptr<FrameServer>(new FrameServer(std::move(impl)));
}

void FrameServer::Stop() {
  {
    // Released before the joins below: an I/O thread may be waiting for `mu` in Find, and holding
    // it here would deadlock.
    base::MutexLock lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Handlers already running finish; those still queued never run.
  impl_->io.stop();
  for (std::thread& t : impl_->threads) t.join();
  impl_->threads.clear();
  // No I/O thread runs now: the sockets can be closed from here.
  error_code ignored;
  impl_->acceptor.close(ignored);
  base::MutexLock lock(impl_->mu);
  for (const auto& weak : impl_->connections) {
    if (auto conn = weak.lock()) conn->Close();
  }
  impl_->connections.clear();
  impl_->images.clear();
  impl_->documents.clear();
}

uint16_t FrameServer::port() const { return impl_->port; }

const std::string& FrameServer::token() const { return impl_->token; }

std::string FrameServer::Origin() const { return base::Format("http://127.0.0.1:%d", impl_->port); }

std::string FrameServer::PageURL() const { return Origin() + "/" + impl_->token + "/"; }

std::string FrameServer::FrameURL(uint64_t id) const {
  return base::Format("%s/%s/frames/%d", Origin(), impl_->token, id);
}

// The id is returned even after Stop, when nothing is stored and its URL would find no image. Ids
// are not reused, so the URL of a dropped image never leads to another.
uint64_t FrameServer::Put(std::string data) {
  Resource r;
  // Read from `data` before the next line moves it away.
  r.media_type = std::string(FrameMediaType(data));
  r.body = std::make_shared<const std::string>(std::move(data));
  base::MutexLock lock(impl_->mu);
  const uint64_t id = impl_->next_id++;
  if (!impl_->stopped) impl_->images.emplace(id, std::move(r));
  return id;
}

// An unknown or already dropped id is ignored.
void FrameServer::Drop(uint64_t id) {
  // Declared before the lock, as locals are destroyed in reverse order: the mutex is released
  // first, and freeing a large image does not hold up the other threads.
  std::shared_ptr<const std::string> freed;  // freed outside the lock
  base::MutexLock lock(impl_->mu);
  auto it = impl_->images.find(id);
  if (it == impl_->images.end()) return;
  freed = std::move(it->second.body);
  impl_->images.erase(it);
}

size_t FrameServer::held() const {
  base::MutexLock lock(impl_->mu);
  return impl_->images.size();
}

base::Result<std::string> FrameServer::PutDocument(std::string_view name, std::string media_type,
                                                   std::string body) {
  if (!IsDocumentName(name)) return base::Error::Format("frame server: bad document name %q", name);
  Resource r{std::make_shared<const std::string>(std::move(body)), std::move(media_type)};
  {
    base::MutexLock lock(impl_->mu);
    // A name used again gets the new body; an answer already under way still sends the old one,
    // which it shares.
    impl_->documents.insert_or_assign(std::string(name), std::move(r));
  }
  return Origin() + "/" + impl_->token + "/" + std::string(name);
}

}  // namespace recording::handover
