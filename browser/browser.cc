/*
 * Sets up the link to a browser and opens pages on it. Both factories end in the same private
 * constructor, and the URL they pass is what later tells the links apart: with one, OpenPage dials
 * a WebSocket for the page; with an empty one, it attaches a flattened session to the shared
 * connection. Browser-level calls go through the root session on either link.
 */
#include "browser/browser.h"

#include "browser/conn.h"
#include "browser/json_wire.h"
#include "browser/pipe_transport.h"

namespace browser {

base::Result<std::shared_ptr<Browser>> Browser::Connect(const base::Context& ctx,
                                                        std::string_view ws_url) {
  base::Result<std::shared_ptr<Session>> session = OpenSession(ctx, ws_url);
  if (!session.ok()) return session.error();
  return std::shared_ptr<Browser>(new Browser(std::move(*session), std::string(ws_url)));
}

base::Result<std::shared_ptr<Browser>> Browser::OverPipe(const base::Context& /*ctx*/, int read_fd,
                                                         int write_fd) {
  base::Result<std::unique_ptr<Transport>> pipe = NewPipeTransport(read_fd, write_fd);
  if (!pipe.ok()) return pipe.error().Wrap("open the browser's pipe");
  return std::shared_ptr<Browser>(new Browser(Session::Over(Conn::Start(std::move(*pipe))), ""));
}

base::Error Browser::AwaitReady(const base::Context& ctx) {
  // The null arguments mean no params and no decoding: only the arrival of a reply, or the
  // failure, counts.
  return browser_->conn()->Call(ctx, "Browser.getVersion", nullptr, nullptr);
}

base::Result<CreateTargetReply> Browser::CreateHiddenTarget(const base::Context& ctx,
                                                            std::string_view url) {
  return browser_->CreateHiddenTarget(ctx, url);
}

base::Result<std::shared_ptr<Session>> Browser::OpenPage(const base::Context& ctx,
                                                         std::string_view target_id) {
  if (!over_pipe()) return OpenPageSession(ctx, ws_url_, target_id);
  std::string session_id;
  base::Error err = browser_->conn()->Call(
      ctx, "Target.attachToTarget",
      [target_id](std::string& out) {
        out.append("{\"targetId\":");
        AppendJSONString(out, target_id);
        out.append(",\"flatten\":true}");
        return base::Error();
      },
      [&session_id](const boost::json::value* v) {
        base::Result<const boost::json::object*> obj = DecodeObject(v, "AttachToTargetReply");
        if (!obj.ok()) return obj.error();
        // A null object passes as success and leaves session_id empty; the check after the call
        // turns that into an error.
        return *obj ? DecodeString(**obj, "sessionId", &session_id) : base::Error();
      });
  if (err) return err;
  if (session_id.empty()) return base::Error("Target.attachToTarget gave no sessionId");
  return Session::Over(browser_->conn(), std::move(session_id));
}

}  // namespace browser
