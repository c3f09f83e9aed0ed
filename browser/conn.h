// The protocol connection: JSON requests, replies and events over one
// transport to one remote-debugging endpoint.
//
// A connection that opened is already reading: one reader thread takes every
// incoming JSON value, hands replies to the waiting calls by request number
// and events to their subscriptions, and never waits for either. Calls,
// subscriptions and Close are safe from any thread at any time.
#ifndef QEL_BROWSER_CONN_H_
#define QEL_BROWSER_CONN_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/mutex.h"
#include "base/core/waitable.h"
#include "browser/transport.h"

namespace browser {

// What waiting calls and subscriptions end with when their connection, or
// their page's session, closes.
inline constexpr std::string_view kClosing = "the connection is closing";

struct ConnSettings {
  // No single frame write may exceed this, header included; 0 means 4096.
  size_t write_buffer_size = 0;
  // Offer permessage-deflate in the handshake.
  bool compression = false;
  // When set, the JSON text runs over this byte stream instead, with none of
  // the WebSocket settings above.
  Dialer dialer;
};

// Appends the members of a request's `params` object, braces included, in
// the wire form (see browser/json_wire.h). Gives an error only when a part
// it was handed is not valid JSON.
using ParamsWriter = std::function<base::Error(std::string& out)>;

// Decodes a reply's `result` (nullptr when the reply had none) into the
// caller's record; the error is the decoder's own message.
using ResultDecoder = std::function<base::Error(const boost::json::value* result)>;

class Subscription;

class Conn {
 public:
  // Dials `url` (ws:// or wss://, or through settings.dialer) and starts
  // reading. `ctx` bounds the opening only.
  static base::Result<std::shared_ptr<Conn>> Open(const base::Context& ctx, std::string_view url,
                                                  const ConnSettings& settings);
  // Runs the protocol over a transport that is already open (tests, dialers).
  static std::shared_ptr<Conn> Start(std::unique_ptr<Transport> transport);

  // Dropping the last reference closes the connection.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends `method` with params (none when `params` is empty) and waits for
  // its reply, or until `ctx` ends ("context canceled" / "context deadline
  // exceeded"; a late reply is then dropped). An error reply gives
  // "rpc error: M (code = C[, data = D])"; with a `decode`, the reply's
  // result goes through it and a failure reads "decoding <method>: <cause>".
  //
  // Requests are written in the order of their numbers, and a call has
  // taken its number by the time it runs `params`: a call made after
  // another's `params` has begun is numbered and written after it, so a
  // caller can keep several calls in flight and still fix their order.
  base::Error Call(const base::Context& ctx, std::string_view method, const ParamsWriter& params,
                   const ResultDecoder& decode);

  // Every event named `event` that arrives after this returns goes to the
  // subscription, which ends with `ctx`, by its End, or with the connection.
  // Only events without a session id count: those of the endpoint itself.
  base::Result<std::shared_ptr<Subscription>> Subscribe(const base::Context& ctx,
                                                        std::string_view event);

  // Sessions: a browser link carries the pages attached to it as flattened
  // sessions, each named by the id the browser gave it. The session "" is
  // the connection's own endpoint: CallIn and SubscribeIn with it are Call
  // and Subscribe.
  //
  // Call inside session `session_id`: the request carries "sessionId" as a
  // top-level member, and only a reply carrying the same session id (none
  // for "") is its reply; one with another is dropped. Once the session has
  // ended, fails at once with the error it ended with.
  base::Error CallIn(const base::Context& ctx, std::string_view session_id, std::string_view method,
                     const ParamsWriter& params, const ResultDecoder& decode);
  // Subscribe to `event` in session `session_id` only. Events of a session
  // that nobody subscribed to, or that the connection never heard of, are
  // dropped.
  base::Result<std::shared_ptr<Subscription>> SubscribeIn(const base::Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view event);
  // Ends session `session_id` (not ""): its waiting calls fail, its
  // subscriptions end, and its later calls fail, all with `err`. The
  // browser's "Target.detachedFromTarget" event ends its session the same
  // way, with "the session has been detached". False when the session had
  // ended already (the ended ids are kept for the connection's life: one
  // short string per page opened).
  bool EndSession(std::string_view session_id, const base::Error& err);
  // False once the session has ended or the connection has closed.
  bool SessionOpen(std::string_view session_id) const;

  // Fails waiting calls and ends subscriptions with "the connection is
  // closing", then drops the transport. The first close gives the socket's
  // failure, if any; a later one gives the closing error.
  base::Error Close();

  // False once the connection has closed, by Close or because the incoming
  // stream failed.
  bool IsOpen() const;

  struct State;  // shared with the reader and writer threads

 private:
  explicit Conn(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The events of one name on one connection, kept in arrival order in a
// queue without bound. As a Waitable it is ready while an event waits and,
// for good, once the subscription has ended.
class Subscription final : public base::Waitable {
 public:
  // Made by Conn::Subscribe.
  Subscription(base::Context ctx, std::string event, std::weak_ptr<Conn::State> conn,
               std::string session_id = "");

  bool Ready() const override;
  std::optional<base::Clock::time_point> ReadyAt() const override { return ctx_.Deadline(); }

  // The next event's `params` (null when it had none). Blocks until one
  // arrives or the subscription ends; after the end, the events still kept
  // come first, then the end error. Once the subscription's context has
  // ended, gives the context's error at once.
  base::Result<boost::json::value> Receive();

  // Ends the subscription: "the stream is closing" for later receives;
  // ending it a second time gives "the stream is already closed".
  base::Error End();

  const std::string& event() const { return event_; }
  const std::string& session_id() const { return session_id_; }

 private:
  friend class Conn;
  friend struct Conn::State;
  // Called by the reader; never blocks.
  void Push(boost::json::value params);
  // Ends the subscription with `err` unless it had ended; false then.
  bool Finish(base::Error err);

  const base::Context ctx_;
  const std::string event_;
  const std::string session_id_;
  const std::weak_ptr<Conn::State> conn_;
  mutable base::Mutex mu_;
  std::deque<boost::json::value> queue_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  base::Error end_err_ GUARDED_BY(mu_);
  base::Signal ended_signal_;  // closed by Finish
};

}  // namespace browser

#endif  // QEL_BROWSER_CONN_H_
