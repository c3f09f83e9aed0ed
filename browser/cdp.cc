/*
 * Sends typed protocol calls as JSON requests over a connection and turns the replies back into
 * structs. Each call gives Conn::CallIn the session id, the method name, a writer that appends the
 * params text (nullptr for none) and a reader that fills a local reply (nullptr when nothing is
 * read back). Failures of a call then pass through Wrap, which adds the domain and operation.
 * Events take another way: BindingCalled subscribes for the same session, and the stream it
 * returns decodes one event at each Receive.
 */
#include "browser/cdp.h"

#include "browser/json_wire.h"

namespace browser::cdp {
namespace {

namespace json = boost::json;

// Several callers pass the outcome of CallIn without testing it first, so a success must come out
// of here still a success. A failure in Enable becomes "zdp.Runtime: Enable: <cause>".
base::Error Wrap(const base::Error& err, std::string_view domain, std::string_view op) {
  // "zdp.<domain>: <op>: <cause>", keeping the cause, so that a caller can
  // still tell a cancelled context with Error::Is.
  return err.Wrap(base::Format("zdp.%s: %s", domain, op));
}

// Writes {"<name>":"<value>"}.
ParamsWriter OneString(std::string_view name, const std::string& value) {
  // The lambda holds a reference to value, so the args it comes from must outlive the writer. Only
  // the value is escaped; name goes out as it is and has to be plain text. For "targetId" and "T1"
  // the result is {"targetId":"T1"}.
  return [name, &value](std::string& out) {
    out.append("{\"").append(name).append("\":");
    AppendJSONString(out, value);
    out.push_back('}');
    return base::Error();
  };
}

// Reads the reply for both Evaluate and CallFunctionOn. Absent members leave the defaults of the
// reply in place, while one of the wrong type, such as a number for objectId, fails the whole
// call.
base::Error DecodeEvaluateReply(const json::value* v, EvaluateReply* reply) {
  base::Result<const json::object*> obj = DecodeObject(v, "EvaluateReply");
  if (!obj.ok()) return obj.error();
  if (*obj == nullptr) return base::Error();
  if (const json::value* r = FindMember(**obj, "result")) {
    base::Result<const json::object*> ro = DecodeObject(r, "RemoteObject");
    if (!ro.ok()) return ro.error();
    if (*ro) {
      if (base::Error err = DecodeString(**ro, "objectId", &reply->result.object_id)) return err;
    }
  }
  // A null counts as no exception. It is ruled out here because the body dereferences the decoded
  // pointer without testing it.
  if (const json::value* d = FindMember(**obj, "exceptionDetails"); d && !d->is_null()) {
    base::Result<const json::object*> details = DecodeObject(d, "ExceptionDetails");
    if (!details.ok()) return details.error();
    // Set before the inner member is looked at, so that a caller sees that the code threw even
    // when no exception object came with it.
    reply->exception_details.emplace();
    if (const json::value* e = FindMember(**details, "exception"); e && !e->is_null()) {
      base::Result<const json::object*> ex = DecodeObject(e, "RemoteObject");
      if (!ex.ok()) return ex.error();
      auto& exception = reply->exception_details->exception.emplace();
      if (base::Error err = DecodeString(**ex, "description", &exception.description)) return err;
    }
  }
  return base::Error();
}

}  // namespace

base::Error TargetDomain::ActivateTarget(const base::Context& ctx, const ActivateTargetArgs& args) {
  return Wrap(conn_->CallIn(ctx, session_id_, "Target.activateTarget",
                            OneString("targetId", args.target_id), nullptr),
              "Target", "ActivateTarget");
}

base::Result<CloseTargetReply> TargetDomain::CloseTarget(const base::Context& ctx,
                                                         const CloseTargetArgs& args) {
  CloseTargetReply reply;
  base::Error err =
      conn_->CallIn(ctx, session_id_, "Target.closeTarget", OneString("targetId", args.target_id),
                    [&reply](const json::value* v) {
                      base::Result<const json::object*> obj = DecodeObject(v, "CloseTargetReply");
                      if (!obj.ok()) return obj.error();
                      // A reply without an object is no error; success then stays false.
                      return *obj ? DecodeBool(**obj, "success", &reply.success) : base::Error();
                    });
  if (err) return Wrap(err, "Target", "CloseTarget");
  return reply;
}

base::Error RuntimeDomain::Enable(const base::Context& ctx) {
  return Wrap(conn_->CallIn(ctx, session_id_, "Runtime.enable", nullptr, nullptr), "Runtime",
              "Enable");
}

base::Error RuntimeDomain::AddBinding(const base::Context& ctx, const AddBindingArgs& args) {
  return Wrap(
      conn_->CallIn(ctx, session_id_, "Runtime.addBinding", OneString("name", args.name), nullptr),
      "Runtime", "AddBinding");
}

base::Result<EvaluateReply> RuntimeDomain::Evaluate(const base::Context& ctx,
                                                    const EvaluateArgs& args) {
  EvaluateReply reply;
  base::Error err = conn_->CallIn(
      ctx, session_id_, "Runtime.evaluate",
      [&args](std::string& out) {
        out.append("{\"expression\":");
        AppendJSONString(out, args.expression);
        out.append(args.return_by_value ? ",\"returnByValue\":true}" : ",\"returnByValue\":false}");
        return base::Error();
      },
      [&reply](const json::value* v) { return DecodeEvaluateReply(v, &reply); });
  if (err) return Wrap(err, "Runtime", "Evaluate");
  return reply;
}

base::Result<CallFunctionOnReply> RuntimeDomain::CallFunctionOn(const base::Context& ctx,
                                                                const CallFunctionOnArgs& args) {
  CallFunctionOnReply reply;
  base::Error err = conn_->CallIn(
      ctx, session_id_, "Runtime.callFunctionOn",
      [&args](std::string& out) {
        out.append("{\"functionDeclaration\":");
        AppendJSONString(out, args.function_declaration);
        out.append(",\"objectId\":");
        AppendJSONString(out, args.object_id);
        if (!args.arguments.empty()) {
          out.append(",\"arguments\":[");
          for (size_t i = 0; i < args.arguments.size(); i++) {
            const CallArgument& arg = args.arguments[i];
            // The comma goes in front of every element but the first: two arguments give
            // [{"value":A},{"value":B}].
            out.append(i == 0 ? "{\"value\":" : ",{\"value\":");
            base::Error err = arg.write_value ? AppendRawJSON(out, arg.write_value)
                                              : AppendRawJSON(out, arg.value_json);
            // The request text is left half written here; the error returned by the writer is what
            // keeps it from being sent.
            if (err) return err.Wrap("invalid call argument");
            out.push_back('}');
          }
          out.push_back(']');
        }
        out.push_back('}');
        return base::Error();
      },
      [&reply](const json::value* v) { return DecodeEvaluateReply(v, &reply); });
  if (err) return Wrap(err, "Runtime", "CallFunctionOn");
  return reply;
}

base::Error RuntimeDomain::ReleaseObject(const base::Context& ctx, const ReleaseObjectArgs& args) {
  return Wrap(conn_->CallIn(ctx, session_id_, "Runtime.releaseObject",
                            OneString("objectId", args.object_id), nullptr),
              "Runtime", "ReleaseObject");
}

base::Error HeapProfilerDomain::CollectGarbage(const base::Context& ctx) {
  return Wrap(conn_->CallIn(ctx, session_id_, "HeapProfiler.collectGarbage", nullptr, nullptr),
              "HeapProfiler", "CollectGarbage");
}

base::Result<std::unique_ptr<BindingCalledStream>> RuntimeDomain::BindingCalled(
    const base::Context& ctx) {
  base::Result<std::shared_ptr<Subscription>> sub =
      conn_->SubscribeIn(ctx, session_id_, "Runtime.bindingCalled");
  if (!sub.ok()) return sub.error();
  return std::make_unique<BindingCalledStream>(std::move(*sub));
}

base::Result<BindingCalled> BindingCalledStream::Receive() {
  base::Result<json::value> params = sub_->Receive();
  if (!params.ok()) return Wrap(params.error(), "Runtime", "BindingCalled Recv");
  BindingCalled event;
  base::Error err;
  // The object pointer leads into params, which therefore has to live until the members are
  // decoded.
  base::Result<const json::object*> obj = DecodeObject(&*params, "BindingCalled");
  if (!obj.ok()) {
    err = obj.error();
  } else if (*obj) {
    err = DecodeString(**obj, "name", &event.name);
    // Each step runs only if the one before it succeeded, so err keeps the first failure.
    if (!err) err = DecodeString(**obj, "payload", &event.payload);
    if (!err) err = DecodeInt64(**obj, "executionContextId", &event.execution_context_id);
  }
  // Wrapped twice, innermost first: "zdp.Runtime: BindingCalled Recv: decoding
  // Runtime.bindingCalled: <cause>". An error from the subscription itself does not get the middle
  // part here.
  if (err) return Wrap(err.Wrap("decoding Runtime.bindingCalled"), "Runtime", "BindingCalled Recv");
  return event;
}

}  // namespace browser::cdp
