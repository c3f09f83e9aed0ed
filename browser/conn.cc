#include "browser/conn.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/core/scope_exit.h"
#include "base/core/task.h"
#include "browser/json_wire.h"
#include "browser/websocket.h"

namespace browser {
namespace {

namespace json = boost::json;

constexpr std::string_view kDetached = "the session has been detached";
constexpr size_t kDefaultWriteBufferSize = 4096;
// Requests handed to the writer and not yet written; a caller waiting for
// room still stops when its context ends.
constexpr size_t kWriteQueueCapacity = 8;
// Request buffers kept for reuse once written: enough for the few requests
// of one caller in flight, so a stream of images allocates none once it
// runs; one larger than kMaxSpareBuffer is freed instead.
constexpr size_t kSpareBuffers = 4;
constexpr size_t kMaxSpareBuffer = 32 << 20;

// Where a reader (or the writer, on a failed write, or Close) leaves the
// outcome of one call. Whoever takes the slot out of the pending map fills
// it and then closes `done`; nobody else touches it.
struct ReplySlot {
  std::string session_id;  // set before the slot is shared
  base::Signal done;
  base::Error err;
  bool has_result = false;
  json::value result;
};

// One request's place in the writing order. `done` closes once the request
// has been queued for writing, or has been given up; a request given up
// leaves its own wait to the one after it, through `before`.
struct Turn {
  base::Signal done;
  bool given_up = false;         // set before `done` closes
  std::shared_ptr<Turn> before;  // kept only by a request given up

  // Waits until every earlier request has been queued or given up; false
  // when `ctx` ended first.
  static bool WaitForEarlier(std::shared_ptr<Turn> t, const base::Context& ctx) {
    while (t != nullptr) {
      if (base::WaitAny({&t->done, &ctx.Done()}) == 1) return false;
      t = t->given_up ? t->before : nullptr;
    }
    return true;
  }
  void Queued() {
    before.reset();
    done.Close();
  }
  void GiveUp() {
    if (done.closed()) return;
    given_up = true;
    done.Close();
  }
};

struct WriteJob {
  uint64_t id = 0;
  std::shared_ptr<ReplySlot> slot;
  OutgoingMessage message;
};

// The JSON text over a caller's byte stream: no framing, no write limit.
class ByteStreamTransport final : public Transport {
 public:
  explicit ByteStreamTransport(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

  base::Error Send(OutgoingMessage& message) override {
    base::MutexLock lock(write_mu_);
    return stream_->Write(message.payload());
  }

  base::Error Read(std::string* out) override {
    out->resize(64 * 1024);
    base::Result<size_t> n = stream_->Read(std::span<char>(out->data(), out->size()));
    if (!n.ok()) return n.error();
    out->resize(*n);
    return base::Error();
  }

  base::Error Close() override { return stream_->Close(); }

 private:
  std::unique_ptr<ByteStream> stream_;
  base::Mutex write_mu_;  // one write at a time on the stream
};

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

struct Conn::State {
  explicit State(std::unique_ptr<Transport> t)
      : transport(std::move(t)), writes(base::MakeChannel<WriteJob>(kWriteQueueCapacity)) {}

  const std::unique_ptr<Transport> transport;
  const base::Chan<WriteJob> writes;

  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  base::Error close_err GUARDED_BY(mu);
  base::Error write_err GUARDED_BY(mu);  // once a write failed, nothing more is sent
  uint64_t next_id GUARDED_BY(mu) = 1;
  // The turn of the latest numbered request: the next one waits for it, so
  // requests are written in the order of their numbers while their texts
  // are built at the same time.
  std::shared_ptr<Turn> last_turn GUARDED_BY(mu);
  std::vector<std::string> spare_buffers GUARDED_BY(mu);  // written requests' buffers
  std::unordered_map<uint64_t, std::shared_ptr<ReplySlot>> pending GUARDED_BY(mu);
  std::vector<std::shared_ptr<Subscription>> subs GUARDED_BY(mu);
  std::unordered_map<std::string, base::Error> ended_sessions GUARDED_BY(mu);

  // The waiting call `id`, taken out of the table; none when its caller
  // stopped waiting, or (given a `session_id`) when the call was another
  // session's.
  std::shared_ptr<ReplySlot> TakePending(uint64_t id,
                                         std::optional<std::string_view> session_id = {}) {
    base::MutexLock lock(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    if (session_id && it->second->session_id != *session_id) return nullptr;
    auto slot = std::move(it->second);
    pending.erase(it);
    return slot;
  }

  base::Error ClosingError() {
    base::MutexLock lock(mu);
    return close_err;
  }

  void RemoveSub(const Subscription* sub) {
    base::MutexLock lock(mu);
    std::erase_if(subs, [sub](const auto& s) { return s.get() == sub; });
  }

  // An empty message, in a buffer that an earlier request left behind when
  // there is one.
  void PrepareMessage(OutgoingMessage& message) {
    std::string buf;
    {
      base::MutexLock lock(mu);
      if (spare_buffers.empty()) return;
      buf = std::move(spare_buffers.back());
      spare_buffers.pop_back();
    }
    buf.resize(OutgoingMessage::kHeadroom);
    std::swap(message.buffer(), buf);
  }
  void KeepBuffer(OutgoingMessage& message) {
    if (message.buffer().capacity() > kMaxSpareBuffer) return;
    base::MutexLock lock(mu);
    if (spare_buffers.size() < kSpareBuffers) spare_buffers.push_back(std::move(message.buffer()));
  }

  base::Error CloseWith(const base::Error& cause);
  bool EndSession(std::string_view session_id, const base::Error& err);
  void ReadLoop();
  void WriteLoop();
  base::Error Dispatch(json::value v);
};

base::Error Conn::State::CloseWith(const base::Error& cause) {
  std::unordered_map<uint64_t, std::shared_ptr<ReplySlot>> calls;
  std::vector<std::shared_ptr<Subscription>> ended;
  base::Error err;
  {
    base::MutexLock lock(mu);
    if (closed) return close_err;
    closed = true;
    close_err = cause ? cause.Wrap(kClosing) : base::Error(std::string(kClosing));
    err = close_err;
    calls.swap(pending);
    ended.swap(subs);
  }
  for (auto& [id, slot] : calls) {
    slot->err = err;
    slot->done.Close();
  }
  for (auto& sub : ended) sub->Finish(err);
  base::Error socket_err = transport->Close();
  writes->Close();
  if (cause) return err;
  if (socket_err) {
    base::MutexLock lock(mu);
    close_err = socket_err.Wrap(kClosing);
  }
  return socket_err;
}

bool Conn::State::EndSession(std::string_view session_id, const base::Error& err) {
  std::vector<std::shared_ptr<ReplySlot>> calls;
  std::vector<std::shared_ptr<Subscription>> ended;
  {
    base::MutexLock lock(mu);
    if (closed || !ended_sessions.emplace(std::string(session_id), err).second) return false;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second->session_id == session_id) {
        calls.push_back(std::move(it->second));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(subs, [&](const std::shared_ptr<Subscription>& sub) {
      if (sub->session_id() != session_id) return false;
      ended.push_back(sub);
      return true;
    });
  }
  for (auto& slot : calls) {
    slot->err = err;
    slot->done.Close();
  }
  for (auto& sub : ended) sub->Finish(err);
  return true;
}

void Conn::State::ReadLoop() {
  JSONStreamSplitter splitter;
  const bool whole = transport->WholeMessages();
  std::string buf;
  for (;;) {
    base::Error err = transport->Read(&buf);
    if (!err && whole) {
      base::Result<json::value> v = ParseWholeMessage(buf);
      err = v.ok() ? Dispatch(std::move(*v)) : v.error();
    } else if (!err) {
      base::Error dispatch_err;
      err = splitter.Feed(buf, [&](json::value v) {
        if (!dispatch_err) dispatch_err = Dispatch(std::move(v));
      });
      if (!err) err = dispatch_err;
    }
    if (err) {
      (void)CloseWith(err);
      return;
    }
  }
}

void Conn::State::WriteLoop() {
  WriteJob job;
  while (writes->ReceiveOr(&job, nullptr) == base::ReceiveStatus::kItem) {
    base::Error err;
    {
      base::MutexLock lock(mu);
      // A caller that stopped waiting has left the map: its request is not
      // sent at all, and its number stays used.
      if (closed || !pending.contains(job.id)) continue;
      err = write_err;
    }
    if (!err) err = transport->Send(job.message);
    KeepBuffer(job.message);
    if (err) {
      {
        base::MutexLock lock(mu);
        if (!write_err) write_err = err;
      }
      if (auto slot = TakePending(job.id)) {
        slot->err = err;
        slot->done.Close();
      }
    }
    job = WriteJob();  // frees a large request before waiting for the next
  }
}

base::Error Conn::State::Dispatch(json::value v) {
  if (!v.is_object()) {
    return base::Error::Format("cannot decode %s into a protocol message", JSONKindName(v));
  }
  json::object& msg = v.get_object();
  std::string method, session_id;
  if (base::Error err = DecodeString(msg, "method", &method)) return err;
  if (base::Error err = DecodeString(msg, "sessionId", &session_id)) return err;
  if (!method.empty()) {
    const json::value* params = FindMember(msg, "params");
    {
      base::MutexLock lock(mu);
      for (const auto& sub : subs) {
        if (sub->event() == method && sub->session_id() == session_id) {
          sub->Push(params ? *params : json::value());
        }
      }
    }
    if (method == "Target.detachedFromTarget" && session_id.empty() && params != nullptr &&
        params->is_object()) {
      std::string detached;
      if (DecodeString(params->get_object(), "sessionId", &detached).ok() && !detached.empty()) {
        (void)EndSession(detached, base::Error(std::string(kDetached)));
      }
    }
    return base::Error();
  }

  uint64_t id = 0;
  if (base::Error err = DecodeUint64(msg, "id", &id)) return err;
  base::Error rpc_err;
  if (const json::value* e = FindMember(msg, "error"); e != nullptr && !e->is_null()) {
    base::Result<const json::object*> obj = DecodeObject(e, "error");
    if (!obj.ok()) return obj.error();
    int64_t code = 0;
    std::string message, data;
    if (base::Error err = DecodeInt64(**obj, "code", &code)) return err;
    if (base::Error err = DecodeString(**obj, "message", &message)) return err;
    if (base::Error err = DecodeString(**obj, "data", &data)) return err;
    rpc_err = base::Error::Format("rpc error: %s (code = %d%s)", message, code,
                                  data.empty() ? std::string() : ", data = " + data);
  }
  // Its caller stopped waiting, or the reply names another session than the
  // call's: not ours to take.
  std::shared_ptr<ReplySlot> slot = TakePending(id, session_id);
  if (!slot) return base::Error();
  slot->err = rpc_err;
  if (const json::value* result = FindMember(msg, "result")) {
    slot->has_result = true;
    slot->result = std::move(*const_cast<json::value*>(result));
  }
  slot->done.Close();
  return base::Error();
}

base::Result<std::shared_ptr<Conn>> Conn::Open(const base::Context& ctx, std::string_view url,
                                               const ConnSettings& settings) {
  std::unique_ptr<Transport> transport;
  if (settings.dialer) {
    base::Result<std::unique_ptr<ByteStream>> stream = settings.dialer(ctx, url);
    if (!stream.ok()) return stream.error();
    transport = std::make_unique<ByteStreamTransport>(std::move(*stream));
  } else {
    WebSocketOptions options;
    options.write_buffer_size =
        settings.write_buffer_size ? settings.write_buffer_size : kDefaultWriteBufferSize;
    options.compression = settings.compression;
    base::Result<std::unique_ptr<Transport>> ws = DialWebSocket(ctx, url, options);
    if (!ws.ok()) return ws.error();
    transport = std::move(*ws);
  }
  return Start(std::move(transport));
}

std::shared_ptr<Conn> Conn::Start(std::unique_ptr<Transport> transport) {
  auto state = std::make_shared<State>(std::move(transport));
  base::StartTask([state] { state->ReadLoop(); });
  base::StartTask([state] { state->WriteLoop(); });
  return std::shared_ptr<Conn>(new Conn(state));
}

Conn::~Conn() { (void)state_->CloseWith(base::Error()); }

base::Error Conn::Call(const base::Context& ctx, std::string_view method,
                       const ParamsWriter& params, const ResultDecoder& decode) {
  return CallIn(ctx, "", method, params, decode);
}

base::Error Conn::CallIn(const base::Context& ctx, std::string_view session_id,
                         std::string_view method, const ParamsWriter& params,
                         const ResultDecoder& decode) {
  State& s = *state_;
  auto slot = std::make_shared<ReplySlot>();
  slot->session_id = std::string(session_id);
  auto turn = std::make_shared<Turn>();
  WriteJob job;
  {
    base::MutexLock lock(s.mu);
    if (s.closed) return s.close_err;
    if (s.write_err) return s.write_err;
    if (!session_id.empty()) {
      auto ended = s.ended_sessions.find(slot->session_id);
      if (ended != s.ended_sessions.end()) return ended->second;
    }
    job.id = s.next_id++;
    s.pending.emplace(job.id, slot);
    turn->before = std::exchange(s.last_turn, turn);
  }
  // A request that is never queued lets the ones after it go.
  base::ScopeExit give_up([&turn] { turn->GiveUp(); });
  job.slot = slot;
  const uint64_t id = job.id;

  s.PrepareMessage(job.message);
  std::string& out = job.message.buffer();
  out.append("{\"id\":");
  AppendUint(out, id);
  if (!session_id.empty()) {
    out.append(",\"sessionId\":");
    AppendJSONString(out, session_id);
  }
  out.append(",\"method\":");
  AppendJSONString(out, method);
  if (params) {
    out.append(",\"params\":");
    if (base::Error err = params(out)) {
      s.TakePending(id);
      return err;
    }
  }
  out.append("}\n");

  if (!Turn::WaitForEarlier(turn->before, ctx)) {
    s.TakePending(id);
    return ctx.Err();
  }
  switch (s.writes->SendOr(std::move(job), &ctx.Done())) {
    case base::SendStatus::kSent:
      break;
    case base::SendStatus::kStopped:
      s.TakePending(id);
      return ctx.Err();
    case base::SendStatus::kClosed:
      s.TakePending(id);
      return s.ClosingError();
  }
  turn->Queued();

  if (base::WaitAny({&slot->done, &ctx.Done()}) == 1) {
    if (s.TakePending(id) != nullptr || !slot->done.closed()) return ctx.Err();
    // The outcome arrived as the context ended: it is ours to use.
  }
  if (slot->err) return slot->err;
  if (decode) {
    if (base::Error err = decode(slot->has_result ? &slot->result : nullptr)) {
      return err.Wrap(base::Format("decoding %s", method));
    }
  }
  return base::Error();
}

base::Result<std::shared_ptr<Subscription>> Conn::Subscribe(const base::Context& ctx,
                                                            std::string_view event) {
  return SubscribeIn(ctx, "", event);
}

base::Result<std::shared_ptr<Subscription>> Conn::SubscribeIn(const base::Context& ctx,
                                                              std::string_view session_id,
                                                              std::string_view event) {
  auto sub =
      std::make_shared<Subscription>(ctx, std::string(event), state_, std::string(session_id));
  {
    base::MutexLock lock(state_->mu);
    if (state_->closed) return state_->close_err;
    if (!session_id.empty()) {
      auto ended = state_->ended_sessions.find(sub->session_id());
      if (ended != state_->ended_sessions.end()) return ended->second;
    }
    state_->subs.push_back(sub);
  }
  // Ends the subscription when its context ends, so that receivers blocked
  // on its readiness wake.
  base::StartTask([sub] {
    base::WaitAny({&sub->ended_signal_, &sub->ctx_.Done()});
    if (sub->Finish(sub->ctx_.Err())) {
      if (auto conn = sub->conn_.lock()) conn->RemoveSub(sub.get());
    }
  });
  return sub;
}

base::Error Conn::Close() { return state_->CloseWith(base::Error()); }

bool Conn::EndSession(std::string_view session_id, const base::Error& err) {
  return !session_id.empty() && state_->EndSession(session_id, err);
}

bool Conn::SessionOpen(std::string_view session_id) const {
  base::MutexLock lock(state_->mu);
  return !state_->closed && !state_->ended_sessions.contains(std::string(session_id));
}

bool Conn::IsOpen() const {
  base::MutexLock lock(state_->mu);
  return !state_->closed;
}

// --- Subscription ---

Subscription::Subscription(base::Context ctx, std::string event, std::weak_ptr<Conn::State> conn,
                           std::string session_id)
    : ctx_(std::move(ctx)),
      event_(std::move(event)),
      session_id_(std::move(session_id)),
      conn_(std::move(conn)) {}

bool Subscription::Ready() const {
  {
    base::MutexLock lock(mu_);
    if (!queue_.empty() || ended_) return true;
  }
  return !ctx_.Err().ok();
}

void Subscription::Push(boost::json::value params) {
  {
    base::MutexLock lock(mu_);
    if (ended_) return;
    queue_.push_back(std::move(params));
  }
  NotifyWaiters();
}

bool Subscription::Finish(base::Error err) {
  {
    base::MutexLock lock(mu_);
    if (ended_) return false;
    ended_ = true;
    end_err_ = std::move(err);
  }
  ended_signal_.Close();
  NotifyWaiters();
  return true;
}

base::Result<boost::json::value> Subscription::Receive() {
  base::Waiter waiter{this, &ctx_.Done()};
  for (;;) {
    waiter.Arm();
    if (base::Error err = ctx_.Err()) return err;
    {
      base::MutexLock lock(mu_);
      if (!queue_.empty()) {
        boost::json::value v = std::move(queue_.front());
        queue_.pop_front();
        lock.Unlock();
        NotifyWaiters();
        return v;
      }
      if (ended_) return end_err_;
    }
    waiter.Wait(std::nullopt);
  }
}

base::Error Subscription::End() {
  if (!Finish(base::Error("the stream is closing"))) {
    return base::Error("the stream is already closed");
  }
  if (auto conn = conn_.lock()) conn->RemoveSub(this);
  return base::Error();
}

}  // namespace browser
