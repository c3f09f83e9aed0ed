#include "recording/binding_message.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <exception>

#include "browser/json_wire.h"

namespace recording {

namespace json = boost::json;

base::Result<WebMMessage> DecodeWebMMessage(std::string_view payload) {
  json::value v;
  try {
    v = json::parse(payload);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
  base::Result<const json::object*> obj = browser::DecodeObject(&v, "webmMessage");
  if (!obj.ok()) return obj.error();
  WebMMessage msg;
  if (*obj == nullptr) return msg;
  if (base::Error err = browser::DecodeString(**obj, "data", &msg.data)) return err;
  if (base::Error err = browser::DecodeBool(**obj, "done", &msg.done)) return err;
  if (base::Error err = browser::DecodeInt64(**obj, "lost", &msg.lost)) return err;
  if (base::Error err = browser::DecodeString(**obj, "error", &msg.error)) return err;
  if (base::Error err = browser::DecodeInt64(**obj, "skipped", &msg.skipped)) return err;
  if (const json::value* at = browser::FindMember(**obj, "skippedAt"); at && !at->is_null()) {
    if (!at->is_array()) return base::Error("cannot decode skippedAt: not an array");
    for (const json::value& i : at->as_array()) {
      if (!i.is_int64()) return base::Error("cannot decode skippedAt: not an array of integers");
      msg.skipped_at.push_back(i.as_int64());
    }
  }
  return msg;
}

}  // namespace recording
