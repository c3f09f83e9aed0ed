/*
 * Turns the JSON text of one page message into a WebMMessage, and words the frames that the last
 * message names as never fetched. DecodeWebMMessage parses the text, reads the members one after
 * another and returns at the first error, so its caller gets a whole message or an error, not a
 * half-filled message. DecodeConfig and DecodeIndices write straight into the message being built,
 * which is dropped when they fail.
 */
#include "recording/binding_message.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <exception>
#include <utility>

#include "browser/json_wire.h"

namespace recording {

namespace json = boost::json;

namespace {

base::Error DecodeConfig(const json::value& v, EncoderConfig* out) {
  base::Result<const json::object*> obj = browser::DecodeObject(&v, "config");
  if (!obj.ok()) return obj.error();
  if (*obj == nullptr) return base::Error();
  const json::object& o = **obj;
  // The first entry spells out std::pair so that the list's element type can be deduced; the bare
  // braces after it convert to that type.
  for (const auto& [name, field] : {std::pair{"codec", &out->codec},
                                    {"matrix", &out->matrix},
                                    {"primaries", &out->primaries},
                                    {"transfer", &out->transfer},
                                    {"description", &out->description}}) {
    if (base::Error err = browser::DecodeString(o, name, field)) return err;
  }
  for (const auto& [name, field] : {std::pair{"width", &out->width},
                                    {"height", &out->height},
                                    {"frameRateNum", &out->frame_rate_num},
                                    {"frameRateDen", &out->frame_rate_den}}) {
    if (base::Error err = browser::DecodeUint64(o, name, field)) return err;
  }
  // full_range stays unset when the member is missing or null, which keeps "not said" apart from
  // false.
  if (const json::value* f = browser::FindMember(o, "fullRange"); f && !f->is_null()) {
    if (!f->is_bool()) return base::Error("cannot decode fullRange: not a boolean");
    out->full_range = f->as_bool();
  }
  return base::Error();
}

// An array of addFrame indices; missing or null: none.
base::Error DecodeIndices(const json::object& obj, std::string_view name,
                          std::vector<int64_t>* out) {
  const json::value* at = browser::FindMember(obj, name);
  if (!at || at->is_null()) return {};
  if (!at->is_array()) return base::Error::Format("cannot decode %s: not an array", name);
  for (const json::value& i : at->as_array()) {
    // Boost.JSON parses 3 as an int64 but 3.0 as a double, and an integer above the int64 range as
    // a uint64, so the latter two are errors here.
    if (!i.is_int64())
      return base::Error::Format("cannot decode %s: not an array of integers", name);
    out->push_back(i.as_int64());
  }
  return {};
}

}  // namespace

base::Result<WebMMessage> DecodeWebMMessage(std::string_view payload) {
  json::value v;
  try {
    // parse throws on malformed text and on anything but white space after the value; the catch
    // turns that into an error result.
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
  if (base::Error err = browser::DecodeBool(**obj, "segmentEnd", &msg.segment_end)) return err;
  if (base::Error err = DecodeIndices(**obj, "skippedAt", &msg.skipped_at)) return err;
  if (base::Error err = DecodeIndices(**obj, "lostAt", &msg.lost_at)) return err;
  if (base::Error err = browser::DecodeString(**obj, "lostWhy", &msg.lost_why)) return err;
  if (const json::value* c = browser::FindMember(**obj, "config"); c && !c->is_null()) {
    // Set before its members are read: an empty config object still counts as a config, with width
    // 0.
    msg.config.emplace();
    if (base::Error err = DecodeConfig(*c, &*msg.config)) return err;
  }
  // The member is the base64 text itself; key, timestamp and duration lie beside it in the outer
  // object and are read only when it is there.
  if (const json::value* c = browser::FindMember(**obj, "chunk"); c && !c->is_null()) {
    if (msg.config) return base::Error("a message with both a config and a chunk");
    msg.chunk.emplace();
    if (base::Error err = browser::DecodeString(**obj, "chunk", &msg.chunk->data)) return err;
    if (base::Error err = browser::DecodeBool(**obj, "key", &msg.chunk->key)) return err;
    if (base::Error err = browser::DecodeInt64(**obj, "timestamp", &msg.chunk->timestamp)) {
      return err;
    }
    if (base::Error err = browser::DecodeInt64(**obj, "duration", &msg.chunk->duration)) {
      return err;
    }
  }
  return msg;
}

std::string UnfetchedFrames(const WebMMessage& last) {
  // The list decides, not the `lost` count: with lost 2 and no indices the result is empty.
  if (last.lost_at.empty()) return "";
  std::string frames;
  for (int64_t i : last.lost_at) frames += (frames.empty() ? "" : ", ") + std::to_string(i);
  const std::string why = last.lost_why.empty() ? "no reason given" : last.lost_why;
  if (last.lost_at.size() == 1) return "; the page could not fetch frame " + frames + ": " + why;
  return "; the page could not fetch frames " + frames + " (the first: " + why + ")";
}

}  // namespace recording
