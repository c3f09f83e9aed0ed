/*
 * Checks the compressor and inflater directly, then the choice between deflated and plain messages
 * over a connection to a fake endpoint. The direct tests append kDeflateTail by hand between
 * Compress and Decompress, as the transport's receiving side must. The connection tests send
 * through a dialed client and then look at what the endpoint's session recorded: the RSV1 bit and
 * length of the first frame, and the message data. Random input comes from fixed seeds, so runs
 * see the same bytes.
 */
#include "browser/websocket_deflate.h"

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/base64.h"
#include "base/core/format.h"
#include "browser/testing/fake_endpoint.h"
#include "browser/testing/websocket_helpers.h"

namespace browser {
namespace {

using testing::Dial;
using testing::FakeEndpoint;
using testing::Send;

// Inflates raw deflate data with zlib at a given window, as a peer that
// asked for that window would.
std::string InflateWithWindow(std::string_view in, int window_bits) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -window_bits), Z_OK);
  // 4 MiB holds the largest input used here, just over 1,000,000 bytes, so a single inflate call
  // is enough.
  std::string out(1 << 22, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_SYNC_FLUSH);
  EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc << " " << (z.msg ? z.msg : "");
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST(WebSocketDeflateTest, RoundTripsWithinTheNegotiatedWindow) {
  std::mt19937 rng(7);
  // Random bytes do not shrink, so this input exercises output about as large as the input.
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string repetitive;
  while (repetitive.size() < 1000000) repetitive += "{\"id\":12,\"method\":\"Runtime.evaluate\"}";
  const std::string inputs[] = {"", "x", "{\"id\":1,\"method\":\"Browser.getVersion\"}", noise,
                                repetitive};
  // 15 takes the libdeflate path and the others zlib; 8 is the case where the Deflater itself
  // works with 9 bits. One Deflater and one Inflater serve all inputs of a round, so history
  // leaking from one message into the next would show.
  for (int bits : {15, 12, 9, 8}) {
    Deflater deflater(bits);
    Inflater inflater;
    std::string compressed = "kept";  // Compress appends
    for (const std::string& in : inputs) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, " << in.size() << " bytes");
      compressed.resize(4);
      ASSERT_FALSE(deflater.Compress(in, &compressed));
      EXPECT_EQ(compressed.substr(0, 4), "kept");
      std::string message = compressed.substr(4);
      // Only the repetitive input passes this condition. It is 27028 copies of 37 bytes, 1000036
      // in all, and must come out below 100003.
      if (in.size() > 1000 && in != noise) {
        EXPECT_LT(message.size(), in.size() / 10);
      }
      message.append(kDeflateTail);
      // The prefix shows that Decompress appends too and leaves earlier content alone.
      std::string out = "before:";
      ASSERT_FALSE(inflater.Decompress(message, &out));
      EXPECT_TRUE(out == "before:" + in);
      if (bits < 15) {
        EXPECT_TRUE(InflateWithWindow(message, bits) == in);
      }
    }
  }
}

TEST(WebSocketDeflateTest, InflateRefusesWhatIsNotDeflate) {
  Inflater inflater;
  std::string out;
  // The low three bits of the first byte are all set: a final block of type 11, which deflate
  // reserves, so inflate fails at once.
  EXPECT_THAT(inflater.Decompress(std::string("\xff\xff\xff\xff", 4), &out).message(),
              ::testing::StartsWith("websocket: inflate: "));
  // The inflater is fresh for the next message.
  Deflater deflater(15);
  std::string message;
  ASSERT_FALSE(deflater.Compress("next", &message));
  message.append(kDeflateTail);
  out.clear();
  ASSERT_FALSE(inflater.Decompress(message, &out));
  EXPECT_EQ(out, "next");
}

TEST(WebSocketSendTest, CompressionLetsALargeMessageFit) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint, {.compression = true});
  ASSERT_TRUE(ws);
  // 204811 bytes against the default limit of 4096, so only deflating lets it through.
  const std::string big = "{\"data\":\"" + std::string(200 << 10, 'A') + "\"}";
  ASSERT_FALSE(Send(*ws, big));
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  auto m = s->WaitMessage(0);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->frames[0].rsv1);
  // 14 is the largest header a client frame can have: 2 bytes, 8 of extended length and 4 of mask.
  EXPECT_LE(m->frames[0].length + 14, 4096u);
  EXPECT_EQ(m->data, big);
}

// Base64 of random bytes, as an image's data URL carries it.
std::string ImageLike(size_t n) {
  std::mt19937 rng(11);
  // Enough bytes to cover n characters after rounding: n = 4097 gives 3075 bytes, which encode to
  // 4100 characters and are then cut to 4097.
  std::string bytes(n * 3 / 4 + 3, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  std::string text;
  base::AppendBase64(text, bytes);
  text.resize(n);
  return text;
}

TEST(WebSocketSendTest, DeflatesSmallMessagesAndSendsLargeOnesAsTheyAre) {
  struct Case {
    size_t write_limit;
    std::string text;
    bool want_rsv1;
  };
  const std::string control = "{\"id\":7,\"method\":\"Runtime.callFunctionOn\",\"params\":{}}";
  // The cases sit on both sides of kDeflateAtMost: 4096 bytes are deflated, 4097 are not, even
  // when they are all one letter, since size decides and not content. With the limit at 4096, 4089
  // bytes and their 8-byte header make 4097, one too many to go out plain.
  const Case cases[] = {
      {1 << 24, "", true},
      {1 << 24, control, true},
      {1 << 24, std::string(kDeflateAtMost, 'a'), true},
      {1 << 24, std::string(kDeflateAtMost + 1, 'a'), false},
      {1 << 24, ImageLike(kDeflateAtMost + 1), false},
      {1 << 24, "\"data:image/png;base64," + ImageLike(3 << 20) + "\"", false},
      // Too big for the limit as it is, but it fits once deflated.
      {4096, "{\"data\":\"" + std::string(200 << 10, 'A') + "\"}", true},
      {4096, std::string(4096 - 8 + 1, 'b'), true},
      {4096, control, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text.size() << " bytes, limit " << c.write_limit);
    // A new endpoint and connection for each case, so session 0 and message 0 are the ones just
    // sent.
    FakeEndpoint endpoint;
    auto ws = Dial(endpoint, {.write_buffer_size = c.write_limit, .compression = true});
    ASSERT_TRUE(ws);
    ASSERT_FALSE(Send(*ws, c.text));
    FakeEndpoint::Session* s = endpoint.WaitSession(0);
    ASSERT_NE(s, nullptr);
    auto m = s->WaitMessage(0);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->frames.size(), 1u);
    EXPECT_EQ(m->frames[0].rsv1, c.want_rsv1);
    // A plain message has exactly the text's length on the wire; for a deflated one the length
    // depends on the compressor and is not checked.
    if (!c.want_rsv1) {
      EXPECT_EQ(m->frames[0].length, c.text.size());
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
    EXPECT_TRUE(m->data == c.text) << "the message did not arrive intact";
    EXPECT_EQ(s->violation(), "");
  }
}

TEST(WebSocketSendTest, AMessageThatFitsNeitherWayIsRefused) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint, {.compression = true});  // 4096 bytes
  ASSERT_TRUE(ws);
  // Each base64 character of random bytes carries 6 bits, so 8000 of them cannot shrink much below
  // 6000 bytes, still over 4096.
  EXPECT_EQ(Send(*ws, ImageLike(8000)).message(),
            "message too large (increase write buffer size or enable compression)");
}

TEST(WebSocketSendTest, BothKindsInterleavedReachThePeerIntact) {
  FakeEndpoint endpoint;
  auto ws = Dial(endpoint, {.write_buffer_size = 1 << 24, .compression = true});
  ASSERT_TRUE(ws);
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    // Even messages are small and go deflated; odd ones run from 60000 to 960000 bytes, above
    // kDeflateAtMost and below the write limit, and go plain. Each deflated message after the
    // first thus follows a plain one.
    sent.push_back(i % 2 == 0 ? base::Format("{\"id\":%d,\"method\":\"Runtime.enable\"}", i)
                              : ImageLike(10000 + 50000 * i));
    ASSERT_FALSE(Send(*ws, sent.back()));
  }
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  // The loop below indexes as many messages as were sent, so all must have arrived first.
  ASSERT_TRUE(s->WaitMessages(sent.size()));
  const auto messages = s->messages();
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(messages[i].frames[0].rsv1, i % 2 == 0) << i;
    EXPECT_TRUE(messages[i].data == sent[i]) << i;
  }
  EXPECT_EQ(s->violation(), "");
}

}  // namespace
}  // namespace browser
