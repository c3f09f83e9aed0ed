// A text template with named placeholders, just enough for the page
// scripts: `{{.Name}}` is replaced by the value given for Name, as plain
// text, with no escaping of any kind, and `{{template "part"}}` by the text
// of the part of that name, itself a template (parsed in its place, with the
// same fields). Everything else is copied unchanged.
#ifndef QEL_RECORDING_TEMPLATE_H_
#define QEL_RECORDING_TEMPLATE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/error.h"

namespace recording {

// The value of each placeholder, by name.
using TemplateFields = std::vector<std::pair<std::string_view, std::string>>;
// The parts a template may include, by name: their text.
using TemplateParts = std::vector<std::pair<std::string_view, std::string_view>>;

// Parts included inside parts: at most this deep.
inline constexpr int kMaxTemplateDepth = 8;

class Template {
 public:
  // Fails on a "{{" without its "}}", an action other than ".Name" or
  // `template "part"`, a part that `parts` does not hold, a part that
  // includes itself (directly or through others), or parts nested deeper
  // than kMaxTemplateDepth: "template: <name>:<line>: <what>", of the
  // template or part where the action is.
  static base::Result<Template> Parse(std::string_view name, std::string_view text,
                                      const TemplateParts& parts = {});

  // Fails when the template names a field that `fields` does not hold:
  // "template: <name>: no field <Field>".
  base::Result<std::string> Execute(const TemplateFields& fields) const;

  const std::string& name() const { return name_; }

 private:
  struct Piece {
    bool is_field;
    std::string text;  // literal text, or the field's name
  };
  // Appends the pieces of `text`, the template `name` included by those of
  // `including` (outermost first).
  base::Error ParseInto(std::string_view name, std::string_view text, const TemplateParts& parts,
                        std::vector<std::string_view>& including);

  std::string name_;
  std::vector<Piece> pieces_;
  size_t literal_size_ = 0;
};

}  // namespace recording

#endif  // QEL_RECORDING_TEMPLATE_H_
