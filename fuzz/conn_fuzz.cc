// The protocol connection's sorting of incoming values into replies and
// events. Three calls wait (numbers 1, 2, 3) and two subscriptions listen
// ("E.a", "E.b") before the stream, cut into reads of any sizes, arrives;
// then the stream ends. Every call must end with exactly the outcome of the
// first reply that carries its number, or with the closing error; every
// subscription must receive exactly the events of its name, in order, then
// the closing error; nothing may hang.
//
// Input: 4 bytes seed the read sizes; the rest is the stream.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/waitable.h"
#include "browser/conn.h"
#include "browser/json_wire.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/input.h"
#include "fuzz/json_compare.h"

namespace json = boost::json;

namespace {

constexpr int kCalls = 3;
constexpr std::string_view kEvents[] = {"E.a", "E.b"};
constexpr auto kBound = std::chrono::seconds(20);

// Holds the incoming stream back until every call has been written, so the
// outcome does not depend on thread timing.
class FeedTransport final : public browser::Transport {
 public:
  explicit FeedTransport(std::vector<std::string> reads) : reads_(std::move(reads)) {}

  base::Error Send(browser::OutgoingMessage& message) override {
    std::lock_guard lock(mu_);
    requests_.emplace_back(message.payload());
    if (requests_.size() == kCalls) go_.Close();
    return base::Error();
  }
  base::Error Read(std::string* out) override {
    base::WaitAnyUntil({&go_, &closed_}, base::Clock::now() + kBound);
    if (closed_.closed()) return base::Error("use of closed connection");
    if (!go_.closed()) return base::Error("the calls were never written");
    if (next_ == reads_.size()) return base::Error("EOF");
    *out = reads_[next_++];
    return base::Error();
  }
  base::Error Close() override {
    closed_.Close();
    return base::Error();
  }

  size_t sent() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  const std::vector<std::string> reads_;
  size_t next_ = 0;  // reader thread only
  std::mutex mu_;
  std::vector<std::string> requests_;
  base::Signal go_, closed_;
};

struct Outcome {
  bool replied = false;
  std::string err;  // "" for success
  bool has_result = false;
  json::value result;
};

struct Expected {
  Outcome calls[kCalls];
  std::vector<json::value> events[2];
};

// The sorting rules, one value at a time, over the whole stream at once; false
// when the value ends the connection.
bool Sort(json::value& v, Expected& want) {
  if (!v.is_object()) return false;
  json::object& msg = v.get_object();
  std::string method;
  if (browser::DecodeString(msg, "method", &method)) return false;
  if (!method.empty()) {
    for (int i = 0; i < 2; ++i) {
      if (method == kEvents[i]) {
        const json::value* params = browser::FindMember(msg, "params");
        want.events[i].push_back(params ? *params : json::value());
      }
    }
    return true;
  }
  uint64_t id = 0;
  if (browser::DecodeUint64(msg, "id", &id)) return false;
  std::string rpc_err;
  if (const json::value* e = browser::FindMember(msg, "error"); e && !e->is_null()) {
    auto obj = browser::DecodeObject(e, "error");
    if (!obj.ok()) return false;
    int64_t code = 0;
    std::string message, data;
    if (browser::DecodeInt64(**obj, "code", &code) ||
        browser::DecodeString(**obj, "message", &message) ||
        browser::DecodeString(**obj, "data", &data)) {
      return false;
    }
    rpc_err = "rpc error: " + message + " (code = " + std::to_string(code) +
              (data.empty() ? "" : ", data = " + data) + ")";
  }
  if (id < 1 || id > kCalls || want.calls[id - 1].replied) return true;  // nobody waits
  Outcome& o = want.calls[id - 1];
  o.replied = true;
  o.err = rpc_err;
  if (rpc_err.empty()) {
    if (const json::value* r = browser::FindMember(msg, "result")) {
      o.has_result = true;
      o.result = *r;
    }
  }
  return true;
}

bool Same(const json::value& a, const json::value& b) { return fuzz::SameJSON(a, b); }

Expected Reference(std::string_view stream) {
  Expected want;
  std::vector<json::value> values;
  browser::JSONStreamSplitter splitter;
  (void)splitter.Feed(stream, [&](json::value v) { values.push_back(std::move(v)); });
  for (json::value& v : values) {
    if (!Sort(v, want)) break;
  }
  return want;
}

}  // namespace

static void FeedOneStream(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::Sequence seq(in.U32());
  const std::string_view stream = in.Rest();
  std::vector<std::string> reads;
  for (std::string_view s = stream; !s.empty();) {
    const size_t n = std::min<size_t>(s.size(), 1 + seq.Next() % 64);
    reads.emplace_back(s.substr(0, n));
    s.remove_prefix(n);
  }

  auto owned = std::make_unique<FeedTransport>(std::move(reads));
  FeedTransport* transport = owned.get();
  std::shared_ptr<browser::Conn> conn = browser::Conn::Start(std::move(owned));

  const base::Context ctx = base::Context::WithTimeout(kBound);
  std::shared_ptr<browser::Subscription> subs[2];
  for (int i = 0; i < 2; ++i) {
    auto sub = conn->Subscribe(base::Context::Background(), kEvents[i]);
    FUZZ_CHECK(sub.ok(), "subscribe failed on an open connection");
    subs[i] = *sub;
  }

  Outcome got[kCalls];
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      Outcome& o = got[i];
      base::Error err = conn->Call(ctx, "M.call", nullptr, [&o](const json::value* result) {
        o.replied = true;
        if (result) {
          o.has_result = true;
          o.result = *result;
        }
        return base::Error();
      });
      if (err) o.err = err.message();
    });
    // One at a time, so that caller i holds request number i + 1.
    while (transport->sent() < static_cast<size_t>(i) + 1 && !ctx.Err()) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  for (auto& t : callers) t.join();
  FUZZ_CHECK(!ctx.Err(), "a call hung until the bound");

  const Expected want = Reference(stream);
  for (int i = 0; i < kCalls; ++i) {
    const Outcome& w = want.calls[i];
    const Outcome& g = got[i];
    const std::string who = "call " + std::to_string(i + 1) + ": ";
    if (!w.replied) {
      FUZZ_CHECK(g.err.starts_with("the connection is closing"),
                 who + "want the closing error, got \"" + g.err + "\"");
      continue;
    }
    FUZZ_CHECK(g.err == w.err, who + "want \"" + w.err + "\", got \"" + g.err + "\"");
    if (w.err.empty()) {
      FUZZ_CHECK(g.has_result == w.has_result && Same(g.result, w.result), who + "wrong result");
    }
  }

  for (int i = 0; i < 2; ++i) {
    std::vector<json::value> events;
    std::string end;
    for (;;) {
      base::Result<json::value> ev = subs[i]->Receive();
      if (!ev.ok()) {
        end = ev.error().message();
        break;
      }
      events.push_back(std::move(*ev));
      FUZZ_CHECK(events.size() <= want.events[i].size(), "more events than were sent");
    }
    bool same = events.size() == want.events[i].size();
    for (size_t k = 0; same && k < events.size(); ++k) same = Same(events[k], want.events[i][k]);
    FUZZ_CHECK(same, std::string(kEvents[i]) + ": events lost, added or reordered");
    FUZZ_CHECK(end.starts_with("the connection is closing"),
               "subscription ended with \"" + end + "\"");
  }
  FUZZ_CHECK(!conn->IsOpen(), "the connection outlived its stream");
}

QEL_FUZZ_TARGET(conn) {
  FeedOneStream(data, size);
  fuzz::ExpectNoTasksLeft();
  return 0;
}
