/*
 * Splits a text into literal pieces and field names, then joins them again with values put in.
 * Parsing checks the syntax once and copies what it needs, so the result does not depend on the
 * input text. Whether each field has a value is checked only on execution.
 */
#include "recording/template.h"

#include <algorithm>

namespace recording {
namespace {

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace

base::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Template t;
  t.name_ = std::string(name);
  size_t pos = 0;
  int line = 1;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? open : open - pos);
    if (!literal.empty()) {
      t.pieces_.push_back({false, std::string(literal)});
      t.literal_size_ += literal.size();
      // Counting newlines in literals is enough: an action holding one is rejected below, since
      // only spaces are trimmed. For "x\n{{.A" the literal "x\n" moves the count to 2.
      line += static_cast<int>(std::count(literal.begin(), literal.end(), '\n'));
    }
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return base::Error::Format("template: %s:%d: unclosed action", name, line);
    }
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    // The size check comes first, so an empty action such as "{{}}" is refused before its first
    // character is read.
    if (action.size() < 2 || action[0] != '.' || !IsIdentifier(action.substr(1))) {
      return base::Error::Format("template: %s:%d: unsupported action %q", name, line, action);
    }
    t.pieces_.push_back({true, std::string(action.substr(1))});
    pos = close + 2;
  }
  return t;
}

base::Result<std::string> Template::Execute(const TemplateFields& fields) const {
  std::string out;
  out.reserve(literal_size_ + 64);
  for (const Piece& piece : pieces_) {
    if (!piece.is_field) {
      out += piece.text;
      continue;
    }
    // The first match wins if a name is given twice; fields the template does not use are ignored.
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const auto& f) { return f.first == piece.text; });
    if (it == fields.end()) {
      return base::Error::Format("template: %s: no field %s", name_, piece.text);
    }
    out += it->second;
  }
  return out;
}

}  // namespace recording
