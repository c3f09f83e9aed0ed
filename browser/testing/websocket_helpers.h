// Test-only: the few steps every WebSocket test against the fake endpoint
// takes, each bounded so a fault fails the test instead of hanging it.
#ifndef QEL_BROWSER_TESTING_WEBSOCKET_HELPERS_H_
#define QEL_BROWSER_TESTING_WEBSOCKET_HELPERS_H_

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/core/context.h"
#include "browser/testing/fake_endpoint.h"
#include "browser/transport.h"
#include "browser/websocket.h"

namespace browser::testing {

inline constexpr auto kBound = std::chrono::seconds(10);

inline std::unique_ptr<Transport> Dial(const FakeEndpoint& endpoint, WebSocketOptions options = {},
                                       std::string_view path = "/devtools/browser/fake") {
  auto ws = DialWebSocket(base::Context::Background(), endpoint.Url(path), options);
  EXPECT_TRUE(ws.ok()) << ws.error().message();
  return ws.ok() ? std::move(*ws) : nullptr;
}

inline base::Error Send(Transport& ws, std::string_view text) {
  OutgoingMessage m;
  m.buffer() += text;
  return ws.Send(m);
}

// Read, with a bound: a Read that does not return in time is failed and
// the transport closed, which must wake it.
inline base::Error ReadFor(Transport& ws, std::string* out) {
  auto read = std::async(std::launch::async, [&] { return ws.Read(out); });
  if (read.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "Read did not return";
    (void)ws.Close();
  }
  return read.get();
}

}  // namespace browser::testing

#endif  // QEL_BROWSER_TESTING_WEBSOCKET_HELPERS_H_
