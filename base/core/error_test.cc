/*
 * Checks that an empty Error stays empty when wrapped, that wrapping keeps the cause's identity,
 * and that a Result holds either a value or an error.
 */
#include "base/core/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(e.Wrap("step").ok());
}

TEST(Error, WrapJoinsPhraseAndCauseAndKeepsIdentity) {
  Error cause("connection refused");
  // Two wraps put two links between the outer error and its cause, so Is has to walk the chain,
  // not just look one step down.
  Error wrapped = cause.Wrap("dial ZDP WebSocket endpoint").Wrap("connect ZDP to hidden tab");
  EXPECT_EQ(wrapped.message(),
            "connect ZDP to hidden tab: dial ZDP WebSocket endpoint: connection refused");
  EXPECT_TRUE(wrapped.Is(cause));
  // Links run from wrapper to cause only.
  EXPECT_FALSE(cause.Is(wrapped));
  EXPECT_FALSE(wrapped.Is(Error("connection refused")));  // same text, other error
}

TEST(Error, FormatBuildsTheText) {
  EXPECT_EQ(Error::Format("recorder script exception: %s", "boom").message(),
            "recorder script exception: boom");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());

  Result<int> bad = Error("png data too short");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "png data too short");
}

}  // namespace
}  // namespace base
