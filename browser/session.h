// A debugging session: one protocol connection to one remote-debugging
// endpoint, with the typed client that calls over it. A run holds two: the
// browser connection and the hidden tab's page connection.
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
  base::Error Close();

  // True while the connection is open: neither closed by Close nor by its
  // reader when the browser went away.
  bool IsHealthy() const;

 private:
  friend base::Result<std::shared_ptr<Session>> OpenSession(const base::Context&, std::string_view,
                                                            Dialer);
  explicit Session(std::shared_ptr<Conn> conn) : conn_(conn), client_(conn) {}

  std::shared_ptr<Conn> conn_;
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
