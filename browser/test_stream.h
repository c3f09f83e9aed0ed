// Test-only: an in-memory byte stream with a scripted peer, for sessions
// opened with a dialer. Each request the client writes goes to a handler,
// which may answer with any text (several values, partial values, nothing).
#ifndef QEL_BROWSER_TEST_STREAM_H_
#define QEL_BROWSER_TEST_STREAM_H_

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/core/channel.h"
#include "base/core/format.h"
#include "base/core/mutex.h"
#include "browser/transport.h"

namespace browser::testing {

class ScriptedPeer {
 public:
  // Gets each request (as written, line feed included) and its id; gives
  // the text to send back, "" for nothing.
  using Handler = std::function<std::string(const std::string& request, uint64_t id)>;

  explicit ScriptedPeer(Handler handler = OkHandler()) : handler_(std::move(handler)) {}

  // Answers every request with an empty result.
  static Handler OkHandler() {
    return [](const std::string&, uint64_t id) {
      return base::Format(R"({"id":%d,"result":{}})", id);
    };
  }

  void SetHandler(Handler h) {
    base::MutexLock lock(mu_);
    handler_ = std::move(h);
  }

  // Sends text to the client unasked (events).
  void Push(std::string text) { to_client_->Send(std::move(text)); }
  // Ends the client's stream, as a browser going away does.
  void Hangup() {
    base::MutexLock lock(mu_);
    if (!to_client_->closed()) to_client_->Close();
  }

  std::vector<std::string> requests() const {
    base::MutexLock lock(mu_);
    return requests_;
  }
  bool closed() const { return closed_.closed(); }

  // A dialer that connects to this peer.
  Dialer MakeDialer(std::shared_ptr<ScriptedPeer> self);

 private:
  friend class ScriptedStream;
  void OnWrite(std::string_view bytes) {
    Handler h;
    std::string request(bytes);
    {
      base::MutexLock lock(mu_);
      requests_.push_back(request);
      h = handler_;
    }
    const uint64_t id = boost::json::parse(request).as_object().at("id").to_number<uint64_t>();
    if (std::string reply = h(request, id); !reply.empty()) Push(std::move(reply));
  }

  mutable base::Mutex mu_;
  Handler handler_ GUARDED_BY(mu_);
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  base::Chan<std::string> to_client_ = base::MakeChannel<std::string>(10000);
  base::Signal closed_;  // the client closed its end
};

class ScriptedStream final : public ByteStream {
 public:
  explicit ScriptedStream(std::shared_ptr<ScriptedPeer> peer) : peer_(std::move(peer)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (pending_.empty()) {
      switch (peer_->to_client_->ReceiveOr(&pending_, &peer_->closed_)) {
        case base::ReceiveStatus::kItem:
          break;
        case base::ReceiveStatus::kClosed:
          return base::Error("EOF");
        case base::ReceiveStatus::kStopped:
          return base::Error("use of closed connection");
      }
    }
    const size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  base::Error Write(std::string_view bytes) override {
    if (peer_->closed_.closed()) return base::Error("use of closed connection");
    peer_->OnWrite(bytes);
    return base::Error();
  }
  base::Error Close() override {
    peer_->closed_.Close();
    return base::Error();
  }

 private:
  std::shared_ptr<ScriptedPeer> peer_;
  std::string pending_;
};

inline Dialer ScriptedPeer::MakeDialer(std::shared_ptr<ScriptedPeer> self) {
  return
      [self](const base::Context&, std::string_view) -> base::Result<std::unique_ptr<ByteStream>> {
        return std::unique_ptr<ByteStream>(std::make_unique<ScriptedStream>(self));
      };
}

}  // namespace browser::testing

#endif  // QEL_BROWSER_TEST_STREAM_H_
