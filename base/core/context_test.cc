#include "base/core/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/core/channel.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsItForEveryCopy) {
  Context ctx = Context::WithCancel();
  Context copy = ctx;
  EXPECT_TRUE(copy.Err().ok());
  EXPECT_FALSE(copy.Done().Ready());
  std::thread t([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  WaitAny({&copy.Done()});
  t.join();
  EXPECT_EQ(copy.Err().message(), "context canceled");
  EXPECT_TRUE(copy.Err().Is(ContextCanceled()));
  ctx.Cancel();  // twice is harmless
  EXPECT_TRUE(copy.Err().Is(ContextCanceled()));
}

TEST(Context, DeadlinePassesWithoutAnyone) {
  Context ctx = Context::WithTimeout(30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  Signal never;
  const auto start = Clock::now();
  EXPECT_EQ(WaitAny({&never, &ctx.Done()}), 1u);
  EXPECT_GE(Clock::now() - start, 25ms);
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  ctx.Cancel();  // releasing an expired context keeps its error
  EXPECT_TRUE(ctx.Err().Is(ContextDeadlineExceeded()));
}

TEST(Context, CancelBeforeDeadlineIsCanceled) {
  Context ctx = Context::WithTimeout(1h);
  ctx.Cancel();
  EXPECT_TRUE(ctx.Err().Is(ContextCanceled()));
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_NE(&Context::WithCancel().Done(), &Context::WithCancel().Done());  // fresh roots
}

}  // namespace
}  // namespace base
