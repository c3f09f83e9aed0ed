#include "browser/websocket_deflate.h"

#include <zlib.h>

#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string repetitive;
  while (repetitive.size() < 1000000) repetitive += "{\"id\":12,\"method\":\"Runtime.evaluate\"}";
  const std::string inputs[] = {"", "x", "{\"id\":1,\"method\":\"Browser.getVersion\"}", noise,
                                repetitive};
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
      if (in.size() > 1000 && in != noise) {
        EXPECT_LT(message.size(), in.size() / 10);
      }
      message.append(kDeflateTail);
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
  const std::string big = "{\"data\":\"" + std::string(200 << 10, 'A') + "\"}";
  ASSERT_FALSE(Send(*ws, big));
  FakeEndpoint::Session* s = endpoint.WaitSession(0);
  ASSERT_NE(s, nullptr);
  auto m = s->WaitMessage(0);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->frames[0].rsv1);
  EXPECT_LE(m->frames[0].length + 14, 4096u);
  EXPECT_EQ(m->data, big);
}

}  // namespace
}  // namespace browser
