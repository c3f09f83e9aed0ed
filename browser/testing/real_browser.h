// For tests that drive the real browser: a private headless one, started
// the way the program starts it, with a connection to it. Everything is
// closed and removed when it goes.
//
//   browser::testing::RealBrowser real;
//   ASSERT_TRUE(real.Start().ok());
//   auto rec = recording::Recording::Start(real.ctx(), real.session(), real.ws_url(), frames);
#ifndef QEL_BROWSER_TESTING_REAL_BROWSER_H_
#define QEL_BROWSER_TESTING_REAL_BROWSER_H_

#include <memory>
#include <string>
#include <utility>

#include "base/core/context.h"
#include "base/core/error.h"
#include "browser/launcher.h"
#include "browser/session.h"

namespace browser::testing {

class RealBrowser {
 public:
  RealBrowser() = default;
  RealBrowser(const RealBrowser&) = delete;
  RealBrowser& operator=(const RealBrowser&) = delete;
  ~RealBrowser() {
    if (session_) (void)session_->Close();
    ctx_.Cancel();
    if (launched_.process) (void)launched_.process->Cleanup();
  }

  base::Error Start() {
    auto launched = LaunchPrivateBrowser(ctx_, {.link = DebugLink::kPort});
    if (!launched.ok()) return launched.error();
    launched_ = std::move(*launched);
    auto session = OpenSession(ctx_, launched_.ws_url);
    if (!session.ok()) return session.error();
    session_ = std::move(*session);
    return base::Error();
  }

  // The context every call of the test runs under; cancelled at the end.
  const base::Context& ctx() const { return ctx_; }
  const std::string& ws_url() const { return launched_.ws_url; }
  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  base::Context ctx_ = base::Context::WithCancel();
  LaunchedBrowser launched_;
  std::shared_ptr<Session> session_;
};

}  // namespace browser::testing

#endif  // QEL_BROWSER_TESTING_REAL_BROWSER_H_
