// What a fake endpoint sends back as the browser would: a call's result or
// error, and the page's binding calls.
#ifndef QEL_BROWSER_TESTING_REPLIES_H_
#define QEL_BROWSER_TESTING_REPLIES_H_

#include <boost/json.hpp>
#include <cstdint>
#include <string_view>

#include "base/core/format.h"
#include "browser/testing/fake_endpoint.h"

namespace browser::testing {

// {"id":<id>,"result":<result>}, `result` being JSON text.
inline void Reply(FakeEndpoint::Session& s, int64_t id, std::string_view result) {
  s.SendText(base::Format("{\"id\":%d,\"result\":%s}", id, result));
}

// A protocol error with the browser's usual code.
inline void ReplyError(FakeEndpoint::Session& s, int64_t id, std::string_view message) {
  s.SendText(
      base::Format("{\"id\":%d,\"error\":{\"code\":-32000,\"message\":\"%s\"}}", id, message));
}

// The page called binding `name` with `payload`.
inline void EmitBindingCalled(FakeEndpoint::Session& s, std::string_view name,
                              std::string_view payload) {
  boost::json::object params{{"name", name}, {"payload", payload}, {"executionContextId", 1}};
  s.SendText(boost::json::serialize(
      boost::json::object{{"method", "Runtime.bindingCalled"}, {"params", params}}));
}

}  // namespace browser::testing

#endif  // QEL_BROWSER_TESTING_REPLIES_H_
