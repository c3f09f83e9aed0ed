// The pipe link against the real browser, started by the launcher with
// --remote-debugging-pipe: a hidden tab attached as a flattened session
// runs script, and closing it leaves the link working.
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/core/context.h"
#include "browser/browser.h"
#include "browser/launcher.h"
#include "browser/testing/real_browser.h"

namespace browser {
namespace {

using namespace std::chrono_literals;

TEST(PipeChromiumTest, APageAttachedWithFlattenRunsScript) {
  if (::access(FindBrowserExecutable().c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no browser at " << FindBrowserExecutable();
  }
  testing::RealBrowser real;
  ASSERT_FALSE(real.Start());
  const base::Context ctx = base::Context::WithTimeout(30s);
  std::shared_ptr<Browser> browser = real.browser();

  auto target = browser->CreateHiddenTarget(ctx, "about:blank");
  ASSERT_TRUE(target.ok()) << target.error().message();
  auto page = browser->OpenPage(ctx, target->target_id);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_FALSE((*page)->session_id().empty());

  cdp::RuntimeDomain& runtime = (*page)->Client().Runtime();
  ASSERT_FALSE(runtime.Enable(ctx));
  auto two = runtime.Evaluate(ctx, {"1+1", true});
  ASSERT_TRUE(two.ok()) << two.error().message();
  EXPECT_FALSE(two->exception_details.has_value());
  // The value comes back only through an exception's text, which shows
  // that the script ran in this page.
  auto thrown = runtime.Evaluate(ctx, {"throw new Error('sum ' + (1+1))", true});
  ASSERT_TRUE(thrown.ok()) << thrown.error().message();
  ASSERT_TRUE(thrown->exception_details && thrown->exception_details->exception);
  EXPECT_NE(thrown->exception_details->exception->description.value_or("").find("sum 2"),
            std::string::npos);

  EXPECT_FALSE((*page)->Close());
  EXPECT_TRUE(browser->IsHealthy());
  auto closed = browser->Client().Target().CloseTarget(ctx, {target->target_id});
  ASSERT_TRUE(closed.ok()) << closed.error().message();
  EXPECT_TRUE(closed->success);
  EXPECT_FALSE(browser->Close());
}

}  // namespace
}  // namespace browser
