/*
 * Plays the browser's end of a DevTools link. Requests come in on the endpoint's session threads
 * or on the pipe reader, become a Request, and pass through Handle, which records them, offers
 * them to the test's handler and otherwise falls back to Defaults. Answers and events leave
 * through Page::Send, which hides which link is in use. mu_ guards the bookkeeping that the waits
 * on cv_ look at, and write_mu_ guards the pipe's write end alone. Pages are added but not removed
 * while the fake lives, so a Page pointer stays good after its session has ended.
 */
#include "browser/testing/fake_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <boost/json.hpp>

#include "base/core/format.h"
#include "base/core/io.h"
#include "browser/pipe_transport.h"

namespace browser::testing {
namespace {

namespace json = boost::json;

constexpr std::string_view kBrowserPath = "/devtools/browser/fake";
constexpr std::string_view kPagePath = "/devtools/page/";

}  // namespace

const char* LinkName(Link link) { return link == Link::kPipe ? "Pipe" : "WebSocket"; }

// --- Page ---

void FakeBrowser::Page::Send(json::object message) {
  if (owner_->link_ == Link::kPipe) {
    // The browser's own side has an empty session id, so its messages go out without one. An id
    // already in the message wins, which the unknown-session answer in HandlePipe relies on.
    if (!session_id_.empty() && !message.contains("sessionId")) message["sessionId"] = session_id_;
    owner_->WriteRecord(json::serialize(message));
    return;
  }
  // The browser's side has no connection of its own and uses session 0, so the browser connection
  // has to be the first one the endpoint accepted. With no session in time the message is dropped.
  FakeEndpoint::Session* ws = ws_ != nullptr ? ws_ : owner_->endpoint_->WaitSession(0);
  if (ws != nullptr) ws->SendText(json::serialize(message));
}

void FakeBrowser::Page::Reply(int64_t id, std::string_view result) {
  Send(json::object{{"id", id}, {"result", json::parse(result)}});
}

void FakeBrowser::Page::ReplyError(int64_t id, std::string_view message) {
  Send(json::object{{"id", id}, {"error", json::object{{"code", -32000}, {"message", message}}}});
}

void FakeBrowser::Page::Emit(std::string_view method, std::string_view params) {
  Send(json::object{{"method", method}, {"params", json::parse(params)}});
}

void FakeBrowser::Page::EmitBindingCalled(std::string_view name, std::string_view payload) {
  Send(json::object{
      {"method", "Runtime.bindingCalled"},
      {"params", json::object{{"name", name}, {"payload", payload}, {"executionContextId", 1}}}});
}

void FakeBrowser::Page::Drop() {
  if (owner_->link_ == Link::kWebSocket) {
    if (ws_ != nullptr) ws_->Drop();
    return;
  }
  {
    base::MutexLock lock(owner_->mu_);
    // erase gives 0 when the session has ended already, so its end is counted and announced once,
    // whether it came from here, from a detach or from a close.
    if (session_id_.empty() || owner_->live_sessions_.erase(session_id_) == 0) return;
    owner_->tally_.detached++;
  }
  owner_->cv_.notify_all();
  // The announcement is a browser-level event: the session id goes in the params, not in the
  // envelope.
  owner_->browser_side_->Emit(
      "Target.detachedFromTarget",
      json::serialize(json::object{{"sessionId", session_id_}, {"targetId", target_id_}}));
}

// --- FakeBrowser ---

FakeBrowser::FakeBrowser(Link link) : link_(link) {
  // Empty ids and no connection mark the browser itself. Page's constructor is private, which
  // rules out make_unique.
  browser_side_.reset(new Page(this, "", "", nullptr));
  if (link == Link::kWebSocket) {
    endpoint_ = std::make_unique<FakeEndpoint>();
    endpoint_->SetHandler(
        [this](FakeEndpoint::Session& s, std::string_view text) { HandleWebSocket(s, text); });
    return;
  }
  // A client that went away makes our writes fail with EPIPE, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int to_client[2], from_client[2];
  if (::pipe2(to_client, O_CLOEXEC) != 0 || ::pipe2(from_client, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  // One pipe for each direction: the client reads what we write to to_client, and we read what it
  // writes to from_client.
  client_read_fd_ = to_client[0];
  write_fd_ = to_client[1];
  read_fd_ = from_client[0];
  client_write_fd_ = from_client[1];
  // Lets the destructor wake the reader even while the client still holds its write end open, when
  // read_fd_ would show no end of file.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  pipe_thread_ = std::thread([this] { PipeReader(); });
}

FakeBrowser::~FakeBrowser() {
  if (link_ == Link::kWebSocket) {
    endpoint_.reset();  // its threads call into this object
    return;
  }
  // Closes our write end, which is why write_fd_ is not in the list of descriptors closed below.
  Drop();
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The reader polls read_fd_ and wake_fd_, so they may be closed only after it has ended. The
  // client's ends are -1 here if Connect handed them out.
  pipe_thread_.join();
  for (int fd : {read_fd_, client_read_fd_, client_write_fd_, wake_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void FakeBrowser::SetHandler(Handler handler) {
  base::MutexLock lock(mu_);
  handler_ = std::move(handler);
}

FakeBrowser::Handler FakeBrowser::handler() const {
  base::MutexLock lock(mu_);
  return handler_;
}

base::Result<std::shared_ptr<Browser>> FakeBrowser::Connect(const base::Context& ctx) {
  if (link_ == Link::kWebSocket) return Browser::Connect(ctx, Url());
  int r, w;
  {
    base::MutexLock lock(mu_);
    // Taking both ends under one lock hands them out once: a second Connect finds -1 and gets the
    // error, and the destructor no longer closes them.
    r = std::exchange(client_read_fd_, -1);
    w = std::exchange(client_write_fd_, -1);
  }
  if (r < 0) return base::Error("the fake's pipe was handed out already");
  return Browser::OverPipe(ctx, r, w);
}

std::string FakeBrowser::Url() const {
  return endpoint_ ? endpoint_->Url(kBrowserPath) : std::string();
}

std::vector<FakeBrowser::Request> FakeBrowser::Requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}

std::vector<std::string> FakeBrowser::Methods() const {
  std::vector<std::string> out;
  // Requests gives a copy, so mu_ is not held while the names are gathered.
  for (const Request& r : Requests()) out.push_back(r.method);
  return out;
}

bool FakeBrowser::WaitRequests(std::string_view method, size_t n,
                               std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  // Counts from the fake's start, not from this call: with one such request already recorded, n =
  // 2 waits for one more.
  return cv_.wait_for(lock.native(), timeout, [&]() REQUIRES(mu_) {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](auto& r) { return r.method == method; })) >= n;
  });
}

FakeBrowser::Tally FakeBrowser::tally() const {
  base::MutexLock lock(mu_);
  return tally_;
}

bool FakeBrowser::WaitAllClosed(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  // Also true before any tab exists, as 0 equals 0, so a test has to know that its tabs were
  // created before it calls this.
  if (!cv_.wait_for(lock.native(), timeout, [&]() REQUIRES(mu_) {
        return tally_.closed == tally_.created && live_sessions_.empty();
      })) {
    return false;
  }
  std::vector<FakeEndpoint::Session*> links;
  for (const auto& p : pages_) {
    if (p->ws_ != nullptr) links.push_back(p->ws_);
  }
  // The reader threads need mu_ to finish their work, so it must not be held while waiting for
  // their connections to end. The timeout applies afresh to each connection.
  lock.Unlock();
  for (FakeEndpoint::Session* s : links) {
    if (!s->WaitGone(timeout)) return false;
  }
  return true;
}

FakeBrowser::Page& FakeBrowser::BrowserSide() { return *browser_side_; }

FakeBrowser::Page* FakeBrowser::WaitPage(std::string_view target_id,
                                         std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  Page* found = nullptr;
  cv_.wait_for(lock.native(), timeout, [&]() REQUIRES(mu_) {
    for (const auto& p : pages_) {
      // No break here: the last match wins, which is the newest page of a target opened more than
      // once.
      if (p->target_id_ == target_id) found = p.get();
    }
    return found != nullptr;
  });
  return found;
}

void FakeBrowser::SendRaw(std::string_view bytes) {
  if (link_ == Link::kWebSocket) {
    if (FakeEndpoint::Session* s = endpoint_->WaitSession(0)) s->SendRaw(bytes);
    return;
  }
  // Held for the whole write, so records sent by the test and by the reader thread do not mix.
  // After Drop the descriptor is -1 and the bytes are discarded.
  base::MutexLock lock(write_mu_);
  if (write_fd_ >= 0) (void)base::WriteAll(write_fd_, bytes);
}

void FakeBrowser::SendText(std::string_view text) {
  if (link_ == Link::kPipe) return WriteRecord(text);
  if (FakeEndpoint::Session* s = endpoint_->WaitSession(0)) s->SendText(text);
}

void FakeBrowser::WriteRecord(std::string_view text) {
  std::string record(text);
  // The NUL ends the record, so "{}" goes out as three bytes. Text and NUL go in one SendRaw, so
  // no other record can come between them.
  record.push_back('\0');
  SendRaw(record);
}

void FakeBrowser::Drop() {
  if (link_ == Link::kWebSocket) {
    for (size_t i = 0; i < endpoint_->session_count(); i++) {
      if (FakeEndpoint::Session* s = endpoint_->WaitSession(i)) s->Drop();
    }
    return;
  }
  base::MutexLock lock(write_mu_);
  if (write_fd_ >= 0) ::close(write_fd_);
  // Makes a second Drop, such as the destructor's, do nothing. Only the write end closes: requests
  // the client still sends are read and recorded.
  write_fd_ = -1;
}

FakeBrowser::Page* FakeBrowser::AddPage(std::string target_id, std::string session_id,
                                        FakeEndpoint::Session* ws) {
  pages_.emplace_back(new Page(this, std::move(target_id), std::move(session_id), ws));
  return pages_.back().get();
}

void FakeBrowser::PipeReader() {
  RecordReader reader;
  std::string record;
  for (;;) {
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the input, so a client that keeps writing cannot hold up the destructor.
    if (fds[1].revents != 0) return;
    std::span<char> space = reader.Space();
    const ssize_t n = ::read(read_fd_, space.data(), space.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client has gone
    reader.Commit(static_cast<size_t>(n));
    // One read may bring several records or part of one. With two and a half, two are handled now
    // and the half stays in the reader until more bytes come.
    for (;;) {
      base::Result<bool> got = reader.Next(&record);
      if (!got.ok()) return;
      if (!*got) break;
      HandlePipe(record);
    }
  }
}

void FakeBrowser::HandleWebSocket(FakeEndpoint::Session& s, std::string_view text) {
  Page* page = nullptr;
  const std::string path = s.target();
  if (path.starts_with(kPagePath)) {
    base::MutexLock lock(mu_);
    for (const auto& p : pages_) {
      // Matched by connection, not by target id, so a second connection to the same target gets a
      // Page of its own.
      if (p->ws_ == &s) page = p.get();
    }
    // "/devtools/page/T1" gives the target id "T1". A path outside that prefix counts as the
    // browser's side.
    if (page == nullptr) page = AddPage(path.substr(kPagePath.size()), "", &s);
  } else {
    page = browser_side_.get();
  }
  // parse and the as_ calls throw on a mismatch, so a request has to be an object with an integer
  // id and a string method.
  json::object req = json::parse(text).as_object();
  Request r;
  r.target = page->target_id();
  r.text = std::string(text);
  r.id = req["id"].as_int64();
  r.method = std::string(req["method"].as_string());
  if (req.contains("params")) r.params = req["params"].as_object();
  // Wakes WaitPage, as a page may just have been added.
  cv_.notify_all();
  Handle(*page, std::move(r));
}

void FakeBrowser::HandlePipe(std::string_view text) {
  json::object req = json::parse(text).as_object();
  Request r;
  r.text = std::string(text);
  r.id = req["id"].as_int64();
  r.method = std::string(req["method"].as_string());
  if (req.contains("params")) r.params = req["params"].as_object();
  Page* page = browser_side_.get();
  if (const json::value* sid = req.if_contains("sessionId")) {
    r.session_id = std::string(sid->as_string());
    base::MutexLock lock(mu_);
    page = nullptr;
    // Pages outlive their sessions, so a search of pages_ alone would still find one that was
    // detached.
    if (live_sessions_.contains(r.session_id)) {
      for (const auto& p : pages_) {
        if (p->session_id_ == r.session_id) page = p.get();
      }
    }
  }
  if (page == nullptr) {
    // As the browser answers a request for a session it does not know.
    return browser_side_->Send(json::object{
        {"id", r.id},
        {"sessionId", r.session_id},
        {"error",
         json::object{{"code", -32001}, {"message", "Session with given id not found."}}}});
  }
  r.target = page->target_id();
  Handle(*page, std::move(r));
}

void FakeBrowser::Handle(Page& page, Request request) {
  {
    base::MutexLock lock(mu_);
    // Recorded before it is answered: when WaitRequests returns, the reply may still be to come.
    requests_.push_back(request);
  }
  cv_.notify_all();
  // handler() gives a copy, so the test's code runs without mu_ and may call Requests, tally or
  // SetHandler.
  if (Handler h = handler(); h && h(page, request)) return;
  Defaults(page, request);
}

void FakeBrowser::Defaults(Page& page, const Request& req) {
  const std::string& m = req.method;
  // A parameter that is missing or not a string reads as "", which matches no target or session.
  auto param = [&](std::string_view name) {
    const json::value* v = req.params.if_contains(name);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  // Over the pipe, the browser announces each session it ends.
  auto detached = [this](const std::string& session, const std::string& target) {
    browser_side_->Emit(
        "Target.detachedFromTarget",
        json::serialize(json::object{{"sessionId", session}, {"targetId", target}}));
  };
  if (m == "Target.createTarget") {
    // Slept without mu_, so other threads can go on using the fake meanwhile.
    std::this_thread::sleep_for(create_delay);
    std::string id;
    {
      base::MutexLock lock(mu_);
      // Refused calls use up a number too: with refuse_tab_number = 2 the tabs are T1 and T3.
      // Counting starts at 1, so the default of 0 refuses none.
      const int n = ++create_calls_;
      if (n != refuse_tab_number) {
        tally_.created++;
        tally_.most_open = std::max(tally_.most_open, tally_.created - tally_.closed);
        id = base::Format("T%d", n);
        targets_.insert(id);
      }
    }
    if (id.empty()) return page.ReplyError(req.id, "no more tabs");
    return page.Reply(req.id, json::serialize(json::object{{"targetId", id}}));
  }
  if (m == "Target.attachToTarget") {
    const std::string target = param("targetId");
    std::string session;
    {
      base::MutexLock lock(mu_);
      if (targets_.contains(target)) {
        session = base::Format("S%d", ++next_session_);
        // Added before the reply is sent, so the client's first request on the new session finds
        // its page.
        AddPage(target, session, nullptr);
        live_sessions_.insert(session);
        tally_.attached++;
      }
    }
    cv_.notify_all();
    if (session.empty()) return page.ReplyError(req.id, "No target with given id found");
    return page.Reply(req.id, json::serialize(json::object{{"sessionId", session}}));
  }
  if (m == "Target.detachFromTarget") {
    const std::string session = param("sessionId");
    std::string target;
    {
      base::MutexLock lock(mu_);
      if (live_sessions_.erase(session) > 0) {
        tally_.detached++;
        for (const auto& p : pages_) {
          if (p->session_id_ == session) target = p->target_id_;
        }
      }
    }
    cv_.notify_all();
    if (target.empty()) return page.ReplyError(req.id, "No session with given id");
    // A detach is answered first and announced after; closeTarget below announces first and
    // answers last.
    page.Reply(req.id, "{}");
    return detached(session, target);
  }
  if (m == "Target.closeTarget") {
    const std::string target = param("targetId");
    std::vector<std::string> ended;
    {
      base::MutexLock lock(mu_);
      tally_.closed++;
      tally_.closed_ids.insert(target);
      targets_.erase(target);
      for (const auto& p : pages_) {
        // A target attached twice has two sessions, and both end here. WebSocket pages have the
        // session id "", which is not in live_sessions_, so they are passed over.
        if (p->target_id_ == target && live_sessions_.erase(p->session_id_) > 0) {
          tally_.detached++;
          ended.push_back(p->session_id_);
        }
      }
    }
    cv_.notify_all();
    // Sent after mu_ is released, from the list gathered under it, so a slow write does not block
    // the waits.
    for (const std::string& s : ended) detached(s, target);
    return page.Reply(req.id, R"({"success":true})");
  }
  if (m == "Runtime.evaluate") {
    return page.Reply(req.id, R"({"result":{"type":"object","objectId":"C1"}})");
  }
  if (m == "Runtime.callFunctionOn")
    return page.Reply(req.id, R"({"result":{"type":"undefined"}})");
  page.Reply(req.id, "{}");
}

}  // namespace browser::testing
