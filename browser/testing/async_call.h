// A call made on a thread of its own, so a test can act while it waits:
//
//   browser::testing::AsyncCall call([&] { return conn->Call(ctx, "A.a", nullptr, nullptr); });
//   ... make the peer answer, fail or go away ...
//   EXPECT_FALSE(call.Wait());
//
// Wait gives the call's error, or "call did not return" after 30 seconds,
// so a hung call fails the test instead of holding it for ever.
#ifndef QEL_BROWSER_TESTING_ASYNC_CALL_H_
#define QEL_BROWSER_TESTING_ASYNC_CALL_H_

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "base/core/channel.h"
#include "base/core/error.h"

namespace browser::testing {

class AsyncCall {
 public:
  explicit AsyncCall(std::function<base::Error()> call)
      : thread_([this, call = std::move(call)] {
          err_ = call();
          done_.Close();
        }) {}
  ~AsyncCall() { thread_.join(); }
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  base::Error Wait() {
    if (!done_.WaitFor(std::chrono::seconds(30))) return base::Error("call did not return");
    return err_;
  }

 private:
  base::Signal done_;
  base::Error err_;
  std::thread thread_;  // last: it starts once the rest exists
};

}  // namespace browser::testing

#endif  // QEL_BROWSER_TESTING_ASYNC_CALL_H_
