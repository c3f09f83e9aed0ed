#include "recording/handover/handover.h"

#include <string>

#include <gtest/gtest.h>

#include "recording/handover/data_url.h"

namespace recording::handover {
namespace {

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

std::string Argument(Handover& h, std::string image) {
  std::string out = "[";
  h.Take(std::move(image))(out);
  return out;
}

TEST(ServedHandoverTest, HoldsOnlyWhatThePageHasNotAcknowledged) {
  auto server = FrameServer::Start();
  ASSERT_TRUE(server.ok());
  auto first = std::make_unique<ServedHandover>(*server);
  ServedHandover second(*server);  // another tab on the same server
  EXPECT_EQ(first->PageURL(), (*server)->PageURL());
  const std::string a = Argument(*first, kPNG + "a");
  const std::string b = Argument(second, kPNG + "b");
  const std::string c = Argument(*first, kPNG + "c");
  EXPECT_EQ(a.substr(0, 2 + (*server)->Origin().size()), "[\"" + (*server)->Origin());
  EXPECT_EQ(a.back(), '"');
  EXPECT_NE(a, c);
  EXPECT_EQ((*server)->held(), 3u);
  first->Acknowledged();  // a: the oldest of the first tab's
  EXPECT_EQ(first->held(), 1u);
  EXPECT_EQ(second.held(), 1u);
  EXPECT_EQ((*server)->held(), 2u);
  first->Acknowledged();
  first->Acknowledged();  // one more than it holds: no harm
  EXPECT_EQ((*server)->held(), 1u);
  (void)Argument(*first, kPNG + "d");
  first.reset();  // the tab's end drops what it still held
  EXPECT_EQ((*server)->held(), 1u);
  second.Acknowledged();
  EXPECT_EQ((*server)->held(), 0u);
}

TEST(DataURLHandoverTest, WritesTheDataURLAndReplacesOneTooLargeToSend) {
  DataURLHandover h;
  EXPECT_EQ(h.PageURL(), "about:blank");
  std::string want = "[\"";
  AppendDataURL(want, kPNG);
  EXPECT_EQ(Argument(h, kPNG), want + "\"");
  // Its base64 form alone would be over the limit.
  std::string huge(kMaxCallBytes / 4 * 3 + 1, 'x');
  EXPECT_EQ(Argument(h, std::move(huge)), "[\"data:,\"");
  EXPECT_EQ(h.too_large(), 1);
  EXPECT_EQ(h.CallTimeout(1000), kBaseCallTimeout);
  EXPECT_GT(h.CallTimeout(80u << 20), h.CallTimeout(10u << 20));
}

}  // namespace
}  // namespace recording::handover
