/*
 * Exercises how a context ends and how that end spreads: to copies, from a parent down through its
 * children, but not from a child up to its parent. The tests block in WaitAny on Done() signals,
 * which gives the index of the signal that fired, and then read Err() to tell a cancel from a
 * passed deadline.
 */
#include "base/core/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/core/channel.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsItForEveryCopy) {
  Context ctx = Context::WithCancel();
  // A copy, not a reference, is what is tested.
  Context copy = ctx;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(copy.Err().ok());
  EXPECT_FALSE(copy.Done().Ready());
  // The lambda captures by value, so the cancel comes from yet another copy on another thread.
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
  // Nothing fires this signal, so an index of 1 below shows that the deadline alone ended the
  // wait.
  Signal never;
  const auto start = Clock::now();
  EXPECT_EQ(WaitAny({&never, &ctx.Done()}), 1u);
  // The clock starts after the context was made, so the measured wait may fall slightly short of
  // 30ms.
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

TEST(Context, ChildEndsWithItsParentOrItsOwnDeadline) {
  Context parent = Context::WithCancel();
  Context child = Context::WithTimeout(parent, 1h);
  Context own = Context::WithTimeout(parent, 20ms);
  std::thread t([parent] {
    std::this_thread::sleep_for(60ms);
    parent.Cancel();
  });
  EXPECT_EQ(WaitAny({&own.Done()}), 0u);  // its own deadline, the parent still lives
  EXPECT_TRUE(own.Err().Is(ContextDeadlineExceeded()));
  EXPECT_TRUE(parent.Err().ok());
  EXPECT_EQ(WaitAny({&child.Done()}), 0u);  // woken by the parent's cancel
  t.join();
  EXPECT_TRUE(child.Err().Is(ContextCanceled()));

  Context with_deadline = Context::WithTimeout(30ms);
  // The middle context is a temporary, gone after this statement, so the deadline must reach the
  // grandchild without the caller keeping the link alive.
  Context grandchild = Context::WithTimeout(Context::WithTimeout(with_deadline, 1h), 1h);
  EXPECT_EQ(WaitAny({&grandchild.Done()}), 0u);  // the parent's deadline reaches down
  EXPECT_TRUE(grandchild.Err().Is(ContextDeadlineExceeded()));
  // The parent has already expired here, so a child made from an ended context must end too.
  Context cancel_only = Context::WithCancel(with_deadline);  // no deadline of its own
  EXPECT_FALSE(cancel_only.Deadline().has_value());
  EXPECT_EQ(WaitAny({&cancel_only.Done()}), 0u);
  EXPECT_TRUE(cancel_only.Err().Is(ContextDeadlineExceeded()));
}

TEST(Context, CancellingAChildLeavesTheParent) {
  Context parent = Context::WithCancel();
  for (int i = 0; i < 1000; ++i) Context::WithTimeout(parent, 1h).Cancel();
  EXPECT_TRUE(parent.Err().ok());
  Context late = Context::WithTimeout(parent, 1h);
  Context cancel_only = Context::WithCancel(parent);
  cancel_only.Cancel();
  EXPECT_TRUE(parent.Err().ok());
  // A fresh child replaces the cancelled one; otherwise the last check would pass on the child's
  // own cancel.
  cancel_only = Context::WithCancel(parent);
  parent.Cancel();
  EXPECT_TRUE(late.Err().Is(ContextCanceled()));
  EXPECT_TRUE(cancel_only.Err().Is(ContextCanceled()));
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  // Both temporaries live until the full expression ends, so the addresses differ only if each
  // root has its own signal.
  EXPECT_NE(&Context::WithCancel().Done(), &Context::WithCancel().Done());  // fresh roots
}

}  // namespace
}  // namespace base
