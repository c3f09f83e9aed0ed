/*
 * Turns a template's text into a flat list of literal and field pieces, then joins them with the
 * values given. Parse runs ParseInto, which calls itself for an included part and appends to the
 * same list, so no trace of the inclusion is left when Execute walks it. The chain of parts being
 * parsed is kept in `including`, which finds cycles and bounds the depth. Syntax and includes fail
 * in Parse; a missing field fails only in Execute.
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

// The part's name in `template "<name>"`; empty when the action is not one.
std::string_view IncludedPart(std::string_view action) {
  constexpr std::string_view kKeyword = "template ";
  if (!action.starts_with(kKeyword)) return {};
  std::string_view quoted = action.substr(kKeyword.size());
  while (!quoted.empty() && quoted.front() == ' ') quoted.remove_prefix(1);
  // The shortest name that passes is one character in quotes, three in all. An empty name
  // therefore never comes back as a match, and ParseInto can read an empty result as "not an
  // include".
  if (quoted.size() < 3 || quoted.front() != '"' || quoted.back() != '"') return {};
  std::string_view name = quoted.substr(1, quoted.size() - 2);
  if (name.find('"') != std::string_view::npos) return {};
  return name;
}

}  // namespace

base::Result<Template> Template::Parse(std::string_view name, std::string_view text,
                                       const TemplateParts& parts) {
  Template t;
  t.name_ = std::string(name);
  std::vector<std::string_view> including;
  if (base::Error err = t.ParseInto(name, text, parts, including)) return err;
  return t;
}

base::Error Template::ParseInto(std::string_view name, std::string_view text,
                                const TemplateParts& parts,
                                std::vector<std::string_view>& including) {
  // The views in `including` point into the caller's name and the parts' texts, which must stay
  // alive until Parse returns.
  including.push_back(name);
  size_t pos = 0;
  int line = 1;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    // Without another "{{" the length is npos, so the literal takes the rest of the text.
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? open : open - pos);
    if (!literal.empty()) {
      pieces_.push_back({false, std::string(literal)});
      literal_size_ += literal.size();
      // Only literals move the line count, so an error names the line on which its action opens.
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
    pos = close + 2;
    if (action.size() >= 2 && action[0] == '.' && IsIdentifier(action.substr(1))) {
      pieces_.push_back({true, std::string(action.substr(1))});
      continue;
    }
    const std::string_view part = IncludedPart(action);
    if (part.empty()) {
      return base::Error::Format("template: %s:%d: unsupported action %q", name, line, action);
    }
    auto it =
        std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == part; });
    if (it == parts.end()) {
      return base::Error::Format("template: %s:%d: no template %q", name, line, part);
    }
    // This looks at the open chain, not at every part seen: a part used twice in a row was popped
    // after its first use and passes.
    if (std::find(including.begin(), including.end(), part) != including.end()) {
      return base::Error::Format("template: %s:%d: template %q includes itself", name, line, part);
    }
    // The chain also holds the outer template: with t and p1 to p8 open its size is 9, so p8 may
    // not include a ninth part.
    if (static_cast<int>(including.size()) > kMaxTemplateDepth) {
      return base::Error::Format("template: %s:%d: templates nested deeper than %d", name, line,
                                 kMaxTemplateDepth);
    }
    if (base::Error err = ParseInto(part, it->second, parts, including)) return err;
  }
  including.pop_back();
  return {};
}

base::Result<std::string> Template::Execute(const TemplateFields& fields) const {
  std::string out;
  out.reserve(literal_size_ + 64);
  for (const Piece& piece : pieces_) {
    if (!piece.is_field) {
      out += piece.text;
      continue;
    }
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const auto& f) { return f.first == piece.text; });
    if (it == fields.end()) {
      return base::Error::Format("template: %s: no field %s", name_, piece.text);
    }
    // The value goes in as it is, and a "{{" inside it is not parsed again.
    out += it->second;
  }
  return out;
}

}  // namespace recording
