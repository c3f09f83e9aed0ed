/*
 * Builds error chains from shared, immutable nodes: Wrap makes a node with the joined text and a
 * link to the old node, and Is follows those links comparing addresses.
 */
#include "base/core/error.h"

namespace base {

namespace {
// Allocated once and not destroyed, so the reference stays valid during static destruction.
const std::string& EmptyText() {
  static const auto* const empty = new std::string();
  return *empty;
}
}  // namespace

Error::Error(std::string text) : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr})) {}

const std::string& Error::message() const noexcept { return rep_ ? rep_->text : EmptyText(); }

Error Error::Wrap(std::string_view phrase) const {
  if (ok()) return Error();
  std::string text;
  text.reserve(phrase.size() + 2 + rep_->text.size());
  text.append(phrase).append(": ").append(rep_->text);
  return Error(std::make_shared<const Rep>(Rep{std::move(text), rep_}));
}

bool Error::Is(const Error& target) const noexcept {
  // An empty target matches only an empty error; the walk below would not find it.
  if (target.ok()) return ok();
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace base
