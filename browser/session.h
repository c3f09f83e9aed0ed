// A debugging session: the typed client of one remote-debugging endpoint.
// On a WebSocket, a session is a protocol connection of its own (the
// browser's endpoint, or a page's). On the browser's pipe, a page is a
// flattened session on the browser's one connection (see browser/browser.h,
// which opens both kinds): its requests carry its session id and it hears
// only its own events, and closing it detaches it without closing the link.
#ifndef QEL_BROWSER_SESSION_H_
#define QEL_BROWSER_SESSION_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/error.h"
#include "browser/cdp.h"
#include "browser/conn.h"
#include "browser/transport.h"

namespace browser {

// The reply of "Target.createTarget".
struct CreateTargetReply {
  std::string target_id;
};

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The typed calls; usable from any thread.
  cdp::Client& Client() { return client_; }

  // Opens a hidden background tab on `url`. The error is the call's own,
  // without a domain prefix.
  base::Result<CreateTargetReply> CreateHiddenTarget(const base::Context& ctx,
                                                     std::string_view url);

  // Closes the connection: waiting calls fail and subscriptions end with
  // "the connection is closing". No error after a clean first close; the
  // closing error once the connection had closed before.
  //
  // A page on a shared link ends its session instead (its waiting calls
  // and subscriptions end with "the connection is closing"), then detaches
  // it with "Target.detachFromTarget", waiting at most 5 seconds; the link
  // and the other pages on it go on. The error is the detach call's; a
  // later close gives "the connection is closing".
  base::Error Close();

  // True while the connection is open: neither closed by Close nor by its
  // reader when the browser went away. A page on a shared link is healthy
  // while the link is open and the page has been neither closed nor
  // detached by the browser.
  bool IsHealthy() const;

  // The page's flattened session id on a shared link; "" for a session that
  // has a connection of its own.
  const std::string& session_id() const { return session_id_; }

  // The protocol connection under the session (shared by every page of a
  // pipe link).
  const std::shared_ptr<Conn>& conn() const { return conn_; }

  // A session over a connection already open: the connection's own when
  // `session_id` is empty, else the flattened session of that id on it.
  static std::shared_ptr<Session> Over(std::shared_ptr<Conn> conn, std::string session_id = "");

 private:
  Session(std::shared_ptr<Conn> conn, std::string session_id)
      : conn_(conn), session_id_(session_id), client_(conn, session_id) {}

  std::shared_ptr<Conn> conn_;
  const std::string session_id_;
  cdp::Client client_;
};

// Opens a session on a WebSocket URL: without a dialer, with a 99 MiB write
// limit and compression offered; with one, the JSON text runs over the
// dialer's byte stream. `ctx` bounds the opening only. A failure reads
// "dial ZDP WebSocket endpoint: <cause>".
base::Result<std::shared_ptr<Session>> OpenSession(const base::Context& ctx, std::string_view url,
                                                   Dialer dialer = nullptr);

// Close that accepts an absent session (no error then).
base::Error Close(Session* session);

// The page endpoint of `target_id` on the browser of `browser_ws_url`: the
// path becomes "/devtools/page/<target_id>", everything else stays.
base::Result<std::string> BrowserWSToPageWS(std::string_view browser_ws_url,
                                            std::string_view target_id);

// OpenSession on the page endpoint of `target_id`, without a dialer.
base::Result<std::shared_ptr<Session>> OpenPageSession(const base::Context& ctx,
                                                       std::string_view browser_ws_url,
                                                       std::string_view target_id);

}  // namespace browser

#endif  // QEL_BROWSER_SESSION_H_
