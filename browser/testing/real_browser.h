// For tests that drive the real browser: a private headless one, started
// the way the program starts it (over its pipes), with the link to it.
// Everything is closed and removed when it goes.
//
//   browser::testing::RealBrowser real;
//   ASSERT_TRUE(real.Start().ok());
//   auto rec = recording::Recording::Start(real.ctx(), real.browser(), frames);
#ifndef QEL_BROWSER_TESTING_REAL_BROWSER_H_
#define QEL_BROWSER_TESTING_REAL_BROWSER_H_

#include <chrono>
#include <memory>
#include <utility>

#include "base/core/context.h"
#include "base/core/error.h"
#include "browser/browser.h"
#include "browser/launcher.h"

namespace browser::testing {

class RealBrowser {
 public:
  RealBrowser() = default;
  RealBrowser(const RealBrowser&) = delete;
  RealBrowser& operator=(const RealBrowser&) = delete;
  ~RealBrowser() {
    if (browser_) (void)browser_->Close();
    ctx_.Cancel();
    if (process_) (void)process_->Cleanup();
  }

  base::Error Start() {
    auto launched = LaunchPrivateBrowser(ctx_);
    if (!launched.ok()) return launched.error();
    process_ = std::move(launched->process);
    auto browser =
        Browser::OverPipe(ctx_, launched->from_browser.Release(), launched->to_browser.Release());
    if (!browser.ok()) return browser.error();
    browser_ = std::move(*browser);
    const base::Context ready = base::Context::WithTimeout(ctx_, std::chrono::seconds(20));
    base::Error err = browser_->AwaitReady(ready);
    ready.Cancel();
    return err;
  }

  // The context every call of the test runs under; cancelled at the end.
  const base::Context& ctx() const { return ctx_; }
  const std::shared_ptr<Browser>& browser() const { return browser_; }

 private:
  base::Context ctx_ = base::Context::WithCancel();
  std::unique_ptr<BrowserProcess> process_;
  std::shared_ptr<Browser> browser_;
};

}  // namespace browser::testing

#endif  // QEL_BROWSER_TESTING_REAL_BROWSER_H_
