/*
 * Checks masking and framing directly once, then the sending and reading of messages over
 * connections to a fake server. Dial connects a client to a FakeEndpoint, and WaitSession(0) gives
 * the server's side of that connection, which records what the client sent and can send messages
 * or raw frame bytes back. Tests that end the stream or make a send fail open a new endpoint for
 * each case, because the connection keeps its error afterwards.
 */
#include "browser/websocket_frame.h"

#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/testing/fake_endpoint.h"
#include "browser/testing/websocket_helpers.h"

namespace browser {
namespace {

using testing::Dial;
using testing::FakeEndpoint;
using testing::ReadFor;
using testing::Send;
using ::testing::StartsWith;

constexpr std::string_view kTooLarge =
    "message too large (increase write buffer size or enable compression)";

// The masking is pinned to the protocol's own example here, not only by a
// round trip: the fake endpoint unmasks with the same Mask.
TEST(WebSocketFrameTest, MaskingFollowsTheProtocolsExample) {
  // RFC 6455, 5.7: "Hello" in one masked text frame, key 37 fa 21 3d.
  std::string buf(6, '\0');
  buf += "Hello";
  uint32_t key;
  std::memcpy(&key, "\x37\xfa\x21\x3d", 4);
  const char* frame = FrameInPlace(buf.data() + 6, 5, kFinBit | 1, key);
  // 81 is FIN with the text opcode, 85 the mask bit with length 5. The fifth letter wraps round to
  // the key's first byte: 6f ^ 37 = 58.
  EXPECT_EQ(std::string(frame, 11), "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58");
  // Past the eight-byte steps and their remainder, byte by byte.
  const unsigned char k[4] = {0x37, 0xfa, 0x21, 0x3d};
  // 7 bytes use only the byte loop, 8 make one word, 9 a word and a byte, 23 two words and 7
  // bytes, 301 make 37 words and 5 bytes.
  for (size_t n : {7u, 8u, 9u, 23u, 301u}) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 31 + 7);
    std::string want = data;
    for (size_t i = 0; i < n; ++i) want[i] = static_cast<char>(want[i] ^ k[i % 4]);
    Mask(data.data(), n, k);
    EXPECT_EQ(data, want) << n;
  }
}

TEST(WebSocketSendTest, EachMessageIsOneMaskedTextFrame) {
  FakeEndpoint endpoint({.keep_wire = true});
  auto ws = Dial(endpoint, {.write_buffer_size = 1 << 20});
  ASSERT_TRUE(ws);
  // Sizes around each length encoding: 7 bits, 16 bits, 64 bits.
  const size_t sizes[] = {0, 5, 125, 126, 65535, 65536, 300000};
  std::vector<std::string> texts;
  for (size_t n : sizes) {
    std::string& text = texts.emplace_back(n, 'x');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
    ASSERT_FALSE(Send(*ws, text));
  }
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WaitMessages(std::size(sizes)));
  std::set<std::string> keys;
  auto messages = s->messages();
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const testing::Message& m = messages[i];
    ASSERT_EQ(m.frames.size(), 1u);
    const testing::FrameInfo& f = m.frames[0];
    EXPECT_TRUE(f.fin);
    EXPECT_TRUE(f.masked);
    EXPECT_FALSE(f.rsv1 || f.rsv2 || f.rsv3);
    EXPECT_EQ(f.opcode, 1);
    EXPECT_EQ(m.data, texts[i]);
    // The shortest length form, then the 4-byte key.
    const size_t header = sizes[i] <= 125 ? 6 : sizes[i] <= 65535 ? 8 : 14;
    EXPECT_EQ(m.wire.size(), header + sizes[i]);
    // The key is the last four bytes of the header, whatever the length form.
    keys.insert(m.wire.substr(header - 4, 4));
  }
  // At least six of the seven keys must differ, which lets one chance repeat pass.
  EXPECT_GT(keys.size(), std::size(sizes) - 2) << "masking keys repeat";
  EXPECT_EQ(s->violation(), "");
}

TEST(WebSocketSendTest, WriteLimitCountsTheHeader) {
  struct Case {
    size_t limit;        // as configured
    size_t largest_fit;  // payload bytes
  };
  // The payload size picks the header: 4088 bytes take 8, which just reaches 4096, so 4089 is
  // refused; 94 bytes take 6 and 69986 take 14.
  const Case cases[] = {
      {0, 4096 - 8},  // the default
      {4096, 4096 - 8},    {100, 100 - 6},
      {70000, 70000 - 14}, {103809024, 103809010},  // 99 MiB, the session's connections
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    FakeEndpoint endpoint;
    auto ws = Dial(endpoint, {.write_buffer_size = c.limit});
    ASSERT_TRUE(ws);
    FakeEndpoint::Session* s = endpoint.WaitSession(0);
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(Send(*ws, std::string(c.largest_fit, 'a')));
    ASSERT_TRUE(s->WaitMessages(1, std::chrono::seconds(60)));  // 99 MiB take a while
    EXPECT_EQ(Send(*ws, std::string(c.largest_fit + 1, 'b')).message(), kTooLarge);
    // From now on nothing is sent, but reading goes on.
    EXPECT_EQ(Send(*ws, "{}").message(), kTooLarge);
    ASSERT_TRUE(s->SendText("still reading"));
    std::string got;
    ASSERT_FALSE(ReadFor(*ws, &got));
    EXPECT_EQ(got, "still reading");
    s->Drop();
    ASSERT_TRUE(s->WaitGone());
    // Counted once the session is gone, so a refused message that had been sent after all would
    // show up here.
    EXPECT_EQ(s->messages().size(), 1u);
  }
}

TEST(WebSocketReadTest, ReassemblesAndInflatesMessages) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint, {.compression = true});
  ASSERT_TRUE(ws);
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->deflate());
  // 5 MiB is more than the reader's first growth step, so its buffer has to grow several times.
  std::string big(5 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>("0123456789abcdef"[(i * 7 + i / 3) % 16]);
  struct Case {
    bool compress;
    size_t fragment;
    std::string text;
  };
  // A deflated message cut into pieces may have RSV1 on its first frame only, and its pieces must
  // be joined before they are inflated. The text that is not UTF-8 must come through unchanged,
  // since the reader does not check the encoding.
  const Case cases[] = {
      {false, 0, "plain"},
      {false, 3, "in three-byte pieces"},
      {true, 0, "deflated"},
      {true, 2, "deflated, then cut into pieces"},
      {false, 0, ""},
      {false, 0, big},
      {true, 0, big},
      {true, 100000, big},
      {false, 0, "\xff\xfe not UTF-8"},
  };
  // Sent while the client reads: megabytes do not fit in the socket buffers.
  auto sender = std::async(std::launch::async, [&] {
    for (const Case& c : cases) {
      if (!s->SendText(c.text, c.compress, c.fragment)) return false;
    }
    // Binary messages are read like text; the explicit length keeps the leading NUL.
    return s->SendBinary(std::string("\0\1\2", 3));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    std::string got;
    ASSERT_FALSE(ReadFor(*ws, &got));
    EXPECT_EQ(got, c.text);
  }
  std::string got;
  ASSERT_FALSE(ReadFor(*ws, &got));
  EXPECT_EQ(got, std::string("\0\1\2", 3));
  // Asked for only after the last read: waiting earlier could leave the sender stuck on full
  // socket buffers.
  EXPECT_TRUE(sender.get());
}

TEST(WebSocketReadTest, AnswersPingsEvenBetweenFragments) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint);
  ASSERT_TRUE(ws);
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SendPing("one"));
  // The literal is split because \x02ab would be taken as one hex escape.
  ASSERT_TRUE(
      s->SendRaw(std::string("\x01\x02"
                             "ab",
                             4)));  // text, not final
  ASSERT_TRUE(
      s->SendRaw(std::string("\x89\x03"
                             "two",
                             5)));  // ping in between
  ASSERT_TRUE(
      s->SendRaw(std::string("\x8a\x01"
                             "x",
                             3)));  // an unasked pong
  ASSERT_TRUE(
      s->SendRaw(std::string("\x80\x02"
                             "cd",
                             4)));  // final continuation
  std::string got;
  // One read goes through all these frames: the control frames are handled on the way while "ab"
  // waits in the buffer for "cd".
  ASSERT_FALSE(ReadFor(*ws, &got));
  EXPECT_EQ(got, "abcd");
  ASSERT_TRUE(s->WaitPongs(2));
  EXPECT_EQ(s->pongs(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(s->violation(), "");  // the pongs were masked
}

TEST(WebSocketReadTest, CloseFrameEndsTheStream) {
  struct Case {
    int code;
    const char* reason;
    const char* want;
  };
  // The case with -1 expects 1005, which CloseFrameText falls back to when the payload holds no
  // code; 4000 has no name, so no parentheses appear.
  const Case cases[] = {
      {1000, "bye", "websocket: close 1000 (normal): bye"},
      {1001, "", "websocket: close 1001 (going away)"},
      {-1, "", "websocket: close 1005 (no status)"},
      {4000, "custom", "websocket: close 4000: custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeEndpoint endpoint;
    auto ws = Dial(endpoint);
    ASSERT_TRUE(ws);
    FakeEndpoint::Session* s = endpoint.WaitSession(0);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->SendText("before"));
    ASSERT_TRUE(s->SendClose(c.code, c.reason));
    std::string got;
    ASSERT_FALSE(ReadFor(*ws, &got));
    EXPECT_EQ(got, "before");
    EXPECT_EQ(ReadFor(*ws, &got).message(), c.want);
    EXPECT_EQ(ReadFor(*ws, &got).message(), c.want);  // the stream stays ended
    EXPECT_EQ(Send(*ws, "{}").message(), c.want);
  }
}

TEST(WebSocketReadTest, ProtocolViolationsEndTheStream) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case breaks one rule. In the first, 60 60 under the key 01 02 03 04 is "ab", so only the
  // mask bit is wrong. The long ping gives its length in the 16-bit form as 126, one byte over the
  // limit.
  const Case cases[] = {
      {"masked server frame", std::string("\x81\x82\x01\x02\x03\x04\x60\x60", 8)},
      {"RSV2", std::string("\xa1\x01x", 3)},
      {"RSV1 without compression", std::string("\xc1\x01x", 3)},
      {"reserved opcode", std::string("\x83\x01x", 3)},
      {"reserved control opcode", std::string("\x8b\x00", 2)},
      {"fragmented ping", std::string("\x09\x01x", 3)},
      {"long ping", std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p')},
      {"continuation first", std::string("\x80\x01x", 3)},
      {"text inside a fragmented text", std::string("\x01\x01x\x81\x01y", 6)},
      {"one-byte close", std::string("\x88\x01x", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint endpoint;
    auto ws = Dial(endpoint);
    ASSERT_TRUE(ws);
    FakeEndpoint::Session* s = endpoint.WaitSession(0);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->SendRaw(c.bytes));
    std::string got;
    // Only the common prefix is checked, so a case passes whichever rule ends the stream.
    EXPECT_THAT(ReadFor(*ws, &got).message(), StartsWith("websocket: protocol error: "));
  }
}

TEST(WebSocketReadTest, EndOfStreamIsAnError) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint);
  ASSERT_TRUE(ws);
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  s->Drop();
  std::string got;
  // No close frame came, so there is no close text to compare; the test asks only for some error.
  EXPECT_TRUE(ReadFor(*ws, &got));
}

}  // namespace
}  // namespace browser
