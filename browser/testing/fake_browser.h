// A fake browser for tests, on either link a real one offers: the WebSocket
// endpoint (through FakeEndpoint: the browser at "/devtools/browser/fake",
// each page at "/devtools/page/<target id>") or the pipe pair of
// --remote-debugging-pipe (NUL-ended records; pages attached as flattened
// sessions). A test runs the same script on both:
//
//   FakeBrowser fake(link);
//   fake.SetHandler([](FakeBrowser::Page& page, const FakeBrowser::Request& req) {
//     if (req.method != "Runtime.callFunctionOn") return false;  // the defaults answer
//     page.Reply(req.id, R"({"result":{"type":"undefined"}})");
//     page.EmitBindingCalled("sendWebMChunk", R"({"data":"","done":false})");
//     return true;
//   });
//   auto browser = fake.Connect(ctx);
//
// Unless the handler answers a request itself, the fake answers as the
// browser would: "Target.createTarget" gives "T1", "T2", ... (after
// create_delay; the refuse_tab_number-th fails with "no more tabs"),
// "Target.attachToTarget" gives sessions "S1", "S2", ... for known targets,
// "Target.detachFromTarget" and "Target.closeTarget" answer and, over the
// pipe, announce "Target.detachedFromTarget" for the sessions they end,
// "Runtime.evaluate" gives the object "C1", "Runtime.callFunctionOn" an
// undefined result, anything else {}.
//
// Requests are handled on the fake's reader threads (one per connection
// over the WebSocket, one for the whole pipe), in arrival order; a handler
// may sleep to delay its answer. Every wait has a bound.
#ifndef QEL_BROWSER_TESTING_FAKE_BROWSER_H_
#define QEL_BROWSER_TESTING_FAKE_BROWSER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/mutex.h"
#include "browser/browser.h"
#include "browser/testing/fake_endpoint.h"

namespace browser::testing {

enum class Link { kWebSocket, kPipe };
// "WebSocket" or "Pipe", for test names.
const char* LinkName(Link link);

class FakeBrowser {
 public:
  // One request as it arrived.
  struct Request {
    std::string target;      // the page's target id; "" for the browser itself
    std::string session_id;  // as the request carried it ("" over the WebSocket)
    int64_t id = 0;
    std::string method;
    boost::json::object params;
    std::string text;  // the request as sent
  };

  // The fake's side of the browser itself or of one page: what is sent
  // here reaches that page's subscriptions (over the pipe, with its session
  // id added). Safe from any thread.
  class Page {
   public:
    const std::string& target_id() const { return target_id_; }    // "" for the browser
    const std::string& session_id() const { return session_id_; }  // "" over the WebSocket

    // {"id":<id>,"result":<result>}, `result` being JSON text.
    void Reply(int64_t id, std::string_view result);
    // A protocol error with the browser's usual code (-32000).
    void ReplyError(int64_t id, std::string_view message);
    // An event `method` with `params` (JSON text).
    void Emit(std::string_view method, std::string_view params);
    // "Runtime.bindingCalled": the page called binding `name` with `payload`.
    void EmitBindingCalled(std::string_view name, std::string_view payload);
    // A whole message given as an object; the session id is added over the
    // pipe unless the object has one.
    void Send(boost::json::object message);
    // The page going away on its own: over the WebSocket its connection
    // drops; over the pipe the browser announces the end of its session
    // ("Target.detachedFromTarget"), and the session takes no more requests.
    void Drop();

   private:
    friend class FakeBrowser;
    Page(FakeBrowser* owner, std::string target_id, std::string session_id,
         FakeEndpoint::Session* ws)
        : owner_(owner),
          target_id_(std::move(target_id)),
          session_id_(std::move(session_id)),
          ws_(ws) {}

    FakeBrowser* const owner_;
    const std::string target_id_;
    const std::string session_id_;
    FakeEndpoint::Session* const ws_;  // its connection over the WebSocket
  };

  // Answers a request itself and gives true, or gives false to leave it to
  // the defaults. `page` is where the request came from.
  using Handler = std::function<bool(Page& page, const Request& request)>;

  // Tabs as the Target calls made and closed them.
  struct Tally {
    int created = 0;
    int closed = 0;
    int most_open = 0;  // tabs open at one time
    std::set<std::string> closed_ids;
    int attached = 0;  // pipe sessions
    int detached = 0;
  };

  explicit FakeBrowser(Link link);
  // Ends the link (the client then sees the browser gone) and waits for the
  // fake's threads.
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // Set before the first request.
  std::chrono::milliseconds create_delay{0};
  int refuse_tab_number = 0;
  void SetHandler(Handler handler);

  Link link() const { return link_; }
  // A Browser on the fake's link (once only over the pipe).
  base::Result<std::shared_ptr<Browser>> Connect(const base::Context& ctx);
  // The browser endpoint's URL over the WebSocket, for code that dials it.
  std::string Url() const;

  std::vector<Request> Requests() const;
  std::vector<std::string> Methods() const;
  // Waits until `n` requests of `method` have arrived; false on timeout.
  bool WaitRequests(std::string_view method, size_t n,
                    std::chrono::milliseconds timeout = kDefaultWait);
  Tally tally() const;
  // Waits until every tab created has been closed and every page's link has
  // gone (its WebSocket closed, or its session detached).
  bool WaitAllClosed(std::chrono::milliseconds timeout = kDefaultWait);

  // The browser's own side (browser-level events, such as Target ones).
  Page& BrowserSide();
  // The page of `target_id`, once it has been attached (pipe) or has sent
  // its first request (WebSocket): waits for it; nullptr on timeout. The
  // latest one when the target was opened more than once.
  Page* WaitPage(std::string_view target_id, std::chrono::milliseconds timeout = kDefaultWait);

  // Misbehaving: bytes onto the browser's link exactly as given (over the
  // pipe, the test writes the NULs; over the WebSocket, raw frame bytes on
  // the browser connection), and the browser going away (the pipe's end
  // of file; every WebSocket dropped).
  void SendRaw(std::string_view bytes);
  // One message of any text on the browser's link: a record, or a text
  // message on the browser connection.
  void SendText(std::string_view text);
  void Drop();

 private:
  void HandleWebSocket(FakeEndpoint::Session& s, std::string_view text);
  void HandlePipe(std::string_view text);
  void Handle(Page& page, Request request);
  void Defaults(Page& page, const Request& request);
  void WriteRecord(std::string_view text);
  void PipeReader();
  Page* AddPage(std::string target_id, std::string session_id, FakeEndpoint::Session* ws)
      REQUIRES(mu_);
  Handler handler() const;

  const Link link_;
  std::unique_ptr<FakeEndpoint> endpoint_;  // WebSocket link
  // Pipe link: our read end, our write end, the client's two ends until
  // Connect takes them, and the reader's wake-up.
  int read_fd_ = -1, wake_fd_ = -1;
  int write_fd_ GUARDED_BY(write_mu_) = -1;
  int client_read_fd_ GUARDED_BY(mu_) = -1, client_write_fd_ GUARDED_BY(mu_) = -1;
  base::Mutex write_mu_;
  std::thread pipe_thread_;

  mutable base::Mutex mu_;
  std::condition_variable cv_;
  Handler handler_ GUARDED_BY(mu_);
  std::unique_ptr<Page> browser_side_;
  std::vector<std::unique_ptr<Page>> pages_ GUARDED_BY(mu_);
  std::set<std::string> targets_ GUARDED_BY(mu_);  // created and not closed
  std::vector<Request> requests_ GUARDED_BY(mu_);
  Tally tally_ GUARDED_BY(mu_);
  int create_calls_ GUARDED_BY(mu_) = 0;
  int next_session_ GUARDED_BY(mu_) = 0;
  std::set<std::string> live_sessions_ GUARDED_BY(mu_);
};

}  // namespace browser::testing

#endif  // QEL_BROWSER_TESTING_FAKE_BROWSER_H_
