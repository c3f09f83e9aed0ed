// The recorder template's parser and renderer on any text. A text whose
// actions are all of the plain form {{.Name}} must parse and render exactly
// as a reference substitution does; any other text may be refused, but
// never crash, and a text without "{{" renders unchanged.
//
// Input: the template text. Every field is given, its value "<Name>"
// reversed, so a mix-up of fields shows.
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

Plain Reference(std::string_view text) {
  Plain p;
  for (size_t pos = 0;;) {
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      p.rendered.append(text.substr(pos));
      return p;
    }
    p.rendered.append(text.substr(pos, open - pos));
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      p.plain = false;
      return p;
    }
    const std::string_view inner = text.substr(open + 2, close - open - 2);
    if (inner.size() < 2 || inner[0] != '.' || !IsName(inner.substr(1))) {
      p.plain = false;
      return p;
    }
    p.names.emplace_back(inner.substr(1));
    p.rendered.append(ValueOf(inner.substr(1)));
    pos = close + 2;
  }
}

}  // namespace

QEL_FUZZ_TARGET(recorder_template) {
  const std::string_view text = fuzz::AsText(data, size);
  const Plain want = Reference(text);
  base::Result<recording::Template> t = recording::Template::Parse("recorderScript", text);
  if (want.plain) {
    FUZZ_CHECK(t.ok(), "a plain template was refused: " + (t.ok() ? "" : t.error().message()));
  }
  if (!t.ok()) {
    FUZZ_CHECK(t.error().message().starts_with("template: recorderScript:"),
               "error text " + t.error().message());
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
