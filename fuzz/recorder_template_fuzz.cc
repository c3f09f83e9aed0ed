// The recorder template's parser and renderer on any text. A text whose
// actions are all of the plain form {{.Name}} must parse and render exactly
// as a reference substitution does; any other text may be refused, but
// never crash, and a text without "{{" renders unchanged.
//
// Input: the template text, then any parts it may include, each after a NUL
// byte as "<part name>\n<part text>". Every field is given, its value
// "<Name>" reversed, so a mix-up of fields shows. A text and parts whose
// actions are all {{.Name}} or exactly {{template "<part>"}} of a given part
// must render as the reference expansion does, and an include cycle among
// them must be refused.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "recording/template.h"

namespace {

bool IsName(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

std::string ValueOf(std::string_view name) {
  return "<" + std::string(name.rbegin(), name.rend()) + ">";
}

struct Plain {
  bool plain = true;  // every action is {{.Name}} with nothing else inside
  std::string rendered;
  std::vector<std::string> names;
};

using Parts = std::vector<std::pair<std::string_view, std::string_view>>;

const std::string_view* FindPart(const Parts& parts, std::string_view name) {
  for (const auto& [n, t] : parts) {
    if (n == name) return &t;
  }
  return nullptr;
}

// `including`: the parts being expanded, outermost first; cycle is set when
// a part includes one of them.
void Expand(std::string_view text, const Parts& parts, std::vector<std::string_view>& including,
            Plain& p, bool& cycle) {
  for (size_t pos = 0;;) {
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      p.rendered.append(text.substr(pos));
      return;
    }
    p.rendered.append(text.substr(pos, open - pos));
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      p.plain = false;
      return;
    }
    const std::string_view inner = text.substr(open + 2, close - open - 2);
    pos = close + 2;
    constexpr std::string_view kInclude = "template \"";
    if (inner.starts_with(kInclude) && inner.size() > kInclude.size() && inner.back() == '"') {
      const std::string_view name =
          inner.substr(kInclude.size(), inner.size() - kInclude.size() - 1);
      const std::string_view* part = FindPart(parts, name);
      if (name.empty() || part == nullptr || name.find('"') != std::string_view::npos) {
        p.plain = false;
        return;
      }
      for (std::string_view n : including) {
        if (n == name) cycle = true;
      }
      if (cycle) return;
      including.push_back(name);
      Expand(*part, parts, including, p, cycle);
      including.pop_back();
      if (!p.plain || cycle) return;
      continue;
    }
    if (inner.size() < 2 || inner[0] != '.' || !IsName(inner.substr(1))) {
      p.plain = false;
      return;
    }
    p.names.emplace_back(inner.substr(1));
    p.rendered.append(ValueOf(inner.substr(1)));
  }
}

// The input's parts hold at most a few names, fewer than the parser's depth
// limit, so that limit never decides here.
constexpr size_t kMaxParts = 4;
static_assert(kMaxParts < recording::kMaxTemplateDepth);

struct Input {
  std::string_view text;
  Parts parts;
};

Input Split(std::string_view all) {
  Input in;
  size_t nul = all.find('\0');
  in.text = all.substr(0, nul);
  while (nul != std::string_view::npos && in.parts.size() < kMaxParts) {
    const size_t start = nul + 1;
    nul = all.find('\0', start);
    const std::string_view rest =
        all.substr(start, nul == std::string_view::npos ? nul : nul - start);
    const size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) break;
    in.parts.emplace_back(rest.substr(0, eol), rest.substr(eol + 1));
  }
  return in;
}

}  // namespace

QEL_FUZZ_TARGET(recorder_template) {
  const Input in = Split(fuzz::AsText(data, size));
  const std::string_view text = in.text;
  Plain want;
  bool cycle = false;
  std::vector<std::string_view> including = {"recorderScript"};  // a part of that name is a cycle
  Expand(text, in.parts, including, want, cycle);
  base::Result<recording::Template> t =
      recording::Template::Parse("recorderScript", text, in.parts);
  if (cycle) FUZZ_CHECK(!t.ok(), "an include cycle was accepted");
  if (want.plain && !cycle) {
    FUZZ_CHECK(t.ok(), "a plain template was refused: " + (t.ok() ? "" : t.error().message()));
  }
  if (!t.ok()) {
    // The error names the template or the part where the action is.
    bool named = t.error().message().starts_with("template: recorderScript:");
    for (const auto& [name, part] : in.parts) {
      named = named || t.error().message().starts_with("template: " + std::string(name) + ":");
    }
    FUZZ_CHECK(named, "error text " + t.error().message());
    return 0;
  }

  // Learn the field names from the refusals, then render with all of them.
  recording::TemplateFields fields;
  std::vector<std::string> names;
  for (int round = 0; round < 64; ++round) {
    base::Result<std::string> out = t->Execute(fields);
    if (out.ok()) {
      if (want.plain) FUZZ_CHECK(*out == want.rendered, "rendered differently from the reference");
      if (text.find("{{") == std::string_view::npos)
        FUZZ_CHECK(*out == text, "a text without actions changed");
      return 0;
    }
    const std::string& msg = out.error().message();
    const std::string_view prefix = "template: recorderScript: no field ";
    FUZZ_CHECK(msg.starts_with(prefix), "unexpected render error " + msg);
    names.push_back(msg.substr(prefix.size()));
    fields.clear();
    for (const std::string& n : names) fields.emplace_back(n, ValueOf(n));
  }
  return 0;
}
