// The link to one browser, and the pages opened on it. Whoever holds a
// Browser opens hidden tabs and their pages without knowing which link is
// under them:
//
//  - Connect: the browser's WebSocket endpoint (a running browser named by
//    its ws:// URL). Each page gets a WebSocket of its own to the page
//    endpoint "/devtools/page/<target id>" of the same host.
//  - OverPipe: the two pipes of a browser started with
//    --remote-debugging-pipe. Each page is a flattened session on the one
//    link (Target.attachToTarget with flatten), so its requests carry its
//    session id and its events reach only its own subscriptions.
//
// Either way a page is a browser::Session (session.h): Client() for its
// typed calls, Close(), IsHealthy(). Closing a page leaves the link and
// the other pages working; closing the Browser (or the browser going away)
// ends them all. Usable from any thread.
#ifndef QEL_BROWSER_BROWSER_H_
#define QEL_BROWSER_BROWSER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/error.h"
#include "browser/cdp.h"
#include "browser/session.h"
#include "browser/transport.h"

namespace browser {

class Browser {
 public:
  // The WebSocket link, exactly as OpenSession makes it (a failure reads
  // "dial ZDP WebSocket endpoint: <cause>"); `ctx` bounds the opening only.
  static base::Result<std::shared_ptr<Browser>> Connect(const base::Context& ctx,
                                                        std::string_view ws_url);
  // The pipe link; takes over both descriptors (closed on failure too).
  // `read_fd` carries what the browser writes, `write_fd` what it reads.
  // Nothing is waited for (the pipes are open already): `ctx` is unused,
  // there for the symmetry with Connect.
  static base::Result<std::shared_ptr<Browser>> OverPipe(const base::Context& ctx, int read_fd,
                                                         int write_fd);

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // The browser-level typed calls (Target.*).
  cdp::Client& Client() { return browser_->Client(); }
  // The browser-level session, for code that takes one.
  const std::shared_ptr<Session>& session() const { return browser_; }

  // Waits until the browser answers a first call ("Browser.getVersion"):
  // a browser started with its pipes answers once it has come up, and one
  // that died on the way shows as the call's failure.
  base::Error AwaitReady(const base::Context& ctx);

  // Opens a hidden background tab on `url` (Session::CreateHiddenTarget).
  base::Result<CreateTargetReply> CreateHiddenTarget(const base::Context& ctx,
                                                     std::string_view url);

  // The page of target `target_id`: over the WebSocket, a connection to its
  // page endpoint (OpenPageSession); over the pipe, "Target.attachToTarget"
  // {targetId, flatten: true} and a session on the returned sessionId. The
  // error is the call's own, without a domain prefix.
  base::Result<std::shared_ptr<Session>> OpenPage(const base::Context& ctx,
                                                  std::string_view target_id);

  // Closes the link: every page's waiting calls fail and subscriptions end
  // with "the connection is closing" (a WebSocket page's own connection
  // stays until the page is closed, as the browser drops it). The first
  // close gives the link's failure, if any.
  base::Error Close() { return browser_->Close(); }
  // True while the link is open.
  bool IsHealthy() const { return browser_->IsHealthy(); }
  // True for the pipe link.
  bool over_pipe() const { return ws_url_.empty(); }

 private:
  Browser(std::shared_ptr<Session> browser, std::string ws_url)
      : browser_(std::move(browser)), ws_url_(std::move(ws_url)) {}

  std::shared_ptr<Session> browser_;
  const std::string ws_url_;  // empty over the pipe
};

}  // namespace browser

#endif  // QEL_BROWSER_BROWSER_H_
