// A text template with named placeholders, just enough for the recorder
// script: `{{.Name}}` is replaced by the value given for Name, as plain
// text, with no escaping of any kind. Everything else is copied unchanged.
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

class Template {
 public:
  // Fails on a "{{" without its "}}" or an action other than ".Name":
  // "template: <name>:<line>: <what>".
  static base::Result<Template> Parse(std::string_view name, std::string_view text);

  // Fails when the template names a field that `fields` does not hold:
  // "template: <name>: no field <Field>".
  base::Result<std::string> Execute(const TemplateFields& fields) const;

  const std::string& name() const { return name_; }

 private:
  struct Piece {
    bool is_field;
    std::string text;  // literal text, or the field's name
  };
  std::string name_;
  std::vector<Piece> pieces_;
  size_t literal_size_ = 0;
};

}  // namespace recording

#endif  // QEL_RECORDING_TEMPLATE_H_
