// The typed client of the browser's remote-debugging protocol (cdp: the
// Chrome DevTools Protocol): one operation per method the system uses, its parameters written in
// the browser's member order and its reply decoded from JSON with member names matched without
// regard to case.
//
// A failing typed call reads "zdp.<Domain>: <Operation>: <cause>" ("zdp" is
// the name the error texts have always used for the protocol).
#ifndef QEL_BROWSER_CDP_H_
#define QEL_BROWSER_CDP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/waitable.h"
#include "browser/conn.h"

namespace browser::cdp {

// --- Target ---

struct ActivateTargetArgs {
  std::string target_id;
};

struct CloseTargetArgs {
  std::string target_id;
};

struct CloseTargetReply {
  bool success = false;
};

// --- Runtime ---

struct AddBindingArgs {
  std::string name;
};

struct EvaluateArgs {
  std::string expression;
  bool return_by_value = false;  // always sent
};

struct RemoteObject {
  std::optional<std::string> object_id;
};

struct ExceptionDetails {
  struct Exception {
    std::optional<std::string> description;
  };
  std::optional<Exception> exception;
};

// The reply of Evaluate and CallFunctionOn.
struct EvaluateReply {
  RemoteObject result;
  std::optional<ExceptionDetails> exception_details;  // present when the code threw
};
using CallFunctionOnReply = EvaluateReply;

// One argument of CallFunctionOn: {"value": <JSON>}. The value is
// ready-made JSON text, given either as a string or as a writer that
// appends it straight into the request (so a large value, a whole image as
// a data URL, is never copied on its way). Either way it goes out compacted
// and escaped like the rest of the request, and must be valid JSON.
struct CallArgument {
  std::string value_json;
  std::function<void(std::string& out)> write_value;  // used instead when set
};

struct CallFunctionOnArgs {
  std::string function_declaration;
  std::string object_id;
  std::vector<CallArgument> arguments;  // the member is left out when empty
};

struct ReleaseObjectArgs {
  std::string object_id;
};

// The params of the "Runtime.bindingCalled" event.
struct BindingCalled {
  std::string name;
  std::string payload;
  int64_t execution_context_id = 0;
};

// The binding-call stream: every "Runtime.bindingCalled" event of the page,
// in arrival order, none lost.
class BindingCalledStream {
 public:
  explicit BindingCalledStream(std::shared_ptr<Subscription> sub) : sub_(std::move(sub)) {}

  // Ready while an event waits to be received, and for good once the
  // stream has ended: wait on it together with a stop signal.
  const base::Waitable& Ready() const { return *sub_; }

  // The next event; after the end, the events still kept and then the end
  // error, wrapped as "zdp.Runtime: BindingCalled Recv: <cause>".
  base::Result<BindingCalled> Receive();

  // "the stream is already closed" on a second end.
  base::Error End() { return sub_->End(); }

 private:
  std::shared_ptr<Subscription> sub_;
};

class Client;

class TargetDomain {
 public:
  base::Error ActivateTarget(const base::Context& ctx, const ActivateTargetArgs& args);
  base::Result<CloseTargetReply> CloseTarget(const base::Context& ctx, const CloseTargetArgs& args);

 private:
  friend class Client;
  TargetDomain(Conn* conn, std::string session_id)
      : conn_(conn), session_id_(std::move(session_id)) {}
  Conn* conn_;
  std::string session_id_;
};

class RuntimeDomain {
 public:
  base::Error Enable(const base::Context& ctx);
  base::Error AddBinding(const base::Context& ctx, const AddBindingArgs& args);
  base::Result<EvaluateReply> Evaluate(const base::Context& ctx, const EvaluateArgs& args);
  base::Result<CallFunctionOnReply> CallFunctionOn(const base::Context& ctx,
                                                   const CallFunctionOnArgs& args);
  base::Error ReleaseObject(const base::Context& ctx, const ReleaseObjectArgs& args);

  // Subscribes to "Runtime.bindingCalled"; ends with `ctx`, the session or
  // the connection.
  // A failure to subscribe is not wrapped.
  base::Result<std::unique_ptr<BindingCalledStream>> BindingCalled(const base::Context& ctx);

 private:
  friend class Client;
  RuntimeDomain(Conn* conn, std::string session_id)
      : conn_(conn), session_id_(std::move(session_id)) {}
  Conn* conn_;
  std::string session_id_;
};

class HeapProfilerDomain {
 public:
  // A full garbage collection in the page, now rather than when the heap
  // next fills up.
  base::Error CollectGarbage(const base::Context& ctx);

 private:
  friend class Client;
  HeapProfilerDomain(Conn* conn, std::string session_id)
      : conn_(conn), session_id_(std::move(session_id)) {}
  Conn* conn_;
  std::string session_id_;
};

// The typed calls over one connection, or inside one flattened session of
// it (a page attached to the browser's link): then every request carries
// the session id and BindingCalled hears that session's events only.
// Usable from any thread.
class Client {
 public:
  explicit Client(std::shared_ptr<Conn> conn, std::string session_id = "")
      : conn_(std::move(conn)),
        target_(conn_.get(), session_id),
        runtime_(conn_.get(), session_id),
        heap_profiler_(conn_.get(), session_id) {}

  TargetDomain& Target() { return target_; }
  RuntimeDomain& Runtime() { return runtime_; }
  HeapProfilerDomain& HeapProfiler() { return heap_profiler_; }

 private:
  std::shared_ptr<Conn> conn_;
  TargetDomain target_;
  RuntimeDomain runtime_;
  HeapProfilerDomain heap_profiler_;
};

}  // namespace browser::cdp

#endif  // QEL_BROWSER_CDP_H_
