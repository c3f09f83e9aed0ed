/*
 * Checks, by the text or flag the actions leave behind, that guards fire newest first on a normal
 * or early exit, and that a dismissed one stays silent.
 */
#include "base/core/scope_exit.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(ScopeExit, RunsInReverseOrderOnEveryWayOut) {
  std::string trace;
  auto body = [&](bool early) {
    ScopeExit a([&] { trace += "A"; });
    ScopeExit b([&] { trace += "B"; });
    if (early) return;
    ScopeExit c([&] { trace += "C"; });
  };
  body(false);
  EXPECT_EQ(trace, "CBA");
  trace.clear();
  body(true);
  EXPECT_EQ(trace, "BA");
}

TEST(ScopeExit, DismissedActionDoesNotRun) {
  bool ran = false;
  {
    ScopeExit g([&] { ran = true; });
    g.Dismiss();
  }
  EXPECT_FALSE(ran);
}

TEST(ScopeExitStack, RunsNewestFirstOnce) {
  std::string trace;
  {
    ScopeExitStack stack;
    stack.Push([&] { trace += "1"; });
    stack.Push([&] { trace += "2"; });
    stack.Run();
    // Run left the stack empty but usable, so the destructor runs just this action and "21"
    // becomes "213".
    stack.Push([&] { trace += "3"; });
  }
  EXPECT_EQ(trace, "213");
}

}  // namespace
}  // namespace base
