#include "browser/websocket.h"

#include <gtest/gtest.h>

#include "browser/testing/fake_endpoint.h"

namespace browser {
namespace {

TEST(WebSocketTest, Smoke) {
  testing::FakeEndpoint endpoint;
  auto ws = DialWebSocket(base::Context::Background(), endpoint.Url(), {});
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  OutgoingMessage m;
  m.buffer() += "hello";
  ASSERT_FALSE((*ws)->Send(m));
  auto* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WaitMessages(1));
  EXPECT_EQ(s->messages()[0].data, "hello");
  s->SendText("world");
  std::string got;
  ASSERT_FALSE((*ws)->Read(&got));
  EXPECT_EQ(got, "world");
}

}  // namespace
}  // namespace browser
