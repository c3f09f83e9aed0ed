/*
 * Opens debugging sessions, runs two of their calls and ends them. OpenSession dials a connection
 * and hands it to Session::Over; OpenPageSession first turns the browser's URL into a page's, then
 * goes the same way. Every request goes through the Conn the session holds. An empty session id
 * means that closing the session closes that connection, while a set one limits closing to the one
 * session on it.
 */
#include "browser/session.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "browser/json_wire.h"

namespace browser {
namespace {

namespace json = boost::json;

// Large enough for a whole image as a data URL in one frame.
constexpr size_t kWriteBufferSize = 99 * 1024 * 1024;
// A page's detach needs one round trip; a browser that does not answer
// within this is not waited for.
constexpr std::chrono::seconds kDetachWait{5};

// The parameters of "Target.createTarget" as the session sends them: the
// protocol's standard set followed by `hidden`. Unset members stay out.
struct CreateTargetArgsWithHidden {
  std::string url;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> browser_context_id;
  std::optional<bool> enable_begin_frame_control;
  std::optional<bool> new_window;
  std::optional<bool> background;
  std::optional<bool> for_tab;
  std::optional<bool> hidden;

  // The url is written even when empty and comes first, so each later member can open with a comma
  // without asking whether it is the first. With url "about:blank", background and hidden set to
  // true, the text is {"url":"about:blank","background":true,"hidden":true}.
  void WriteJSON(std::string& out) const {
    out.append("{\"url\":");
    AppendJSONString(out, url);
    const auto add_int = [&out](std::string_view name, const std::optional<int64_t>& v) {
      if (v) out.append(",\"").append(name).append("\":").append(std::to_string(*v));
    };
    // Only an unset optional is skipped: one that holds false is written as false, so the browser
    // can tell the two apart.
    const auto add_bool = [&out](std::string_view name, const std::optional<bool>& v) {
      if (v) out.append(",\"").append(name).append(*v ? "\":true" : "\":false");
    };
    add_int("width", width);
    add_int("height", height);
    if (browser_context_id) {
      out.append(",\"browserContextId\":");
      AppendJSONString(out, *browser_context_id);
    }
    add_bool("enableBeginFrameControl", enable_begin_frame_control);
    add_bool("newWindow", new_window);
    add_bool("background", background);
    add_bool("forTab", for_tab);
    add_bool("hidden", hidden);
    out.push_back('}');
  }
};

}  // namespace

base::Result<std::shared_ptr<Session>> OpenSession(const base::Context& ctx, std::string_view url,
                                                   Dialer dialer) {
  ConnSettings settings;
  // The two WebSocket settings are made only without a dialer; with one, the other members keep
  // their ConnSettings defaults.
  if (dialer) {
    settings.dialer = std::move(dialer);
  } else {
    settings.write_buffer_size = kWriteBufferSize;
    settings.compression = true;
  }
  base::Result<std::shared_ptr<Conn>> conn = Conn::Open(ctx, url, settings);
  if (!conn.ok()) return conn.error().Wrap("dial ZDP WebSocket endpoint");
  return Session::Over(std::move(*conn));
}

// The constructor is private, out of reach of std::make_shared, hence the plain new. Nothing is
// dialed or sent here.
std::shared_ptr<Session> Session::Over(std::shared_ptr<Conn> conn, std::string session_id) {
  return std::shared_ptr<Session>(new Session(std::move(conn), std::move(session_id)));
}

// Both callbacks refer to locals of this call, so they are valid only until it returns.
base::Result<CreateTargetReply> Session::CreateHiddenTarget(const base::Context& ctx,
                                                            std::string_view url) {
  CreateTargetArgsWithHidden args;
  args.url = std::string(url);
  args.background = true;
  args.hidden = true;
  CreateTargetReply reply;
  base::Error err = conn_->CallIn(
      ctx, session_id_, "Target.createTarget",
      [&args](std::string& out) {
        args.WriteJSON(out);
        return base::Error();
      },
      [&reply](const json::value* v) {
        base::Result<const json::object*> obj = DecodeObject(v, "CreateTargetReply");
        if (!obj.ok()) return obj.error();
        // A null object without an error counts as success and leaves target_id empty.
        return *obj ? DecodeString(**obj, "targetId", &reply.target_id) : base::Error();
      });
  if (err) return err;
  return reply;
}

base::Error Session::Close() {
  if (!conn_) return base::Error();
  if (session_id_.empty()) return conn_->Close();
  const base::Error closing{std::string(kClosing)};
  // The session is ended on our side before the browser is told. When EndSession says no, the
  // closing error is returned at once and no detach is sent.
  if (!conn_->EndSession(session_id_, closing)) return closing;
  const base::Context ctx = base::Context::WithTimeout(kDetachWait);
  // Call takes no session id, unlike the CallIn above: the id travels as a parameter of the
  // request instead.
  return conn_->Call(
      ctx, "Target.detachFromTarget",
      [this](std::string& out) {
        out.append("{\"sessionId\":");
        AppendJSONString(out, session_id_);
        out.push_back('}');
        return base::Error();
      },
      nullptr);
}

// The id is passed on even when empty, so one question serves both kinds of session. A session
// without a connection is never healthy.
bool Session::IsHealthy() const { return conn_ && conn_->SessionOpen(session_id_); }

base::Error Close(Session* session) { return session ? session->Close() : base::Error(); }

base::Result<std::string> BrowserWSToPageWS(std::string_view browser_ws_url,
                                            std::string_view target_id) {
  // A parse failure comes back as a result, but copying and editing the URL can throw; both end as
  // an error for the caller.
  try {
    // A URI reference may also be relative, so this step does not insist on a scheme.
    auto parsed = boost::urls::parse_uri_reference(browser_ws_url);
    if (!parsed) return base::Error(parsed.error().message());
    // The parsed value is only a view into browser_ws_url; the copy owns its text and can be
    // changed.
    boost::urls::url u(*parsed);
    std::string path = "/devtools/page/";
    path.append(target_id);
    // set_path encodes what a path cannot hold, so a "?" in target_id becomes %3F and does not
    // start a query.
    u.set_path(path);
    return std::string(u.buffer());
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

base::Result<std::shared_ptr<Session>> OpenPageSession(const base::Context& ctx,
                                                       std::string_view browser_ws_url,
                                                       std::string_view target_id) {
  base::Result<std::string> page_url = BrowserWSToPageWS(browser_ws_url, target_id);
  // Nothing has been dialed yet, so this error goes out without the dial prefix that OpenSession
  // adds.
  if (!page_url.ok()) return page_url.error();
  return OpenSession(ctx, *page_url);
}

}  // namespace browser
