/*
 * Turns the script texts linked into the program into parsed templates, one for each PageTemplate
 * value, and hands out references that stay valid until the process ends.
 */
#include "recording/page_templates.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace recording {

// The texts, generated at build time from the .js files of the same names.
extern const std::string_view kRecorderScriptText;
extern const std::string_view kEncoderScriptText;
extern const std::string_view kPageImageText;

namespace {

const Template* Parsed(std::string_view name, std::string_view text) {
  const TemplateParts parts = {{"page_image.js", kPageImageText}};
  base::Result<Template> t = Template::Parse(name, text, parts);
  if (!t.ok()) {
    std::fputs(t.error().message().c_str(), stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
  // The template is left on the heap for good, so references to it also hold while static objects
  // are destroyed at exit.
  return new Template(std::move(*t));
}

}  // namespace

const Template& PageScriptTemplate(PageTemplate which) {
  static std::once_flag once[2];
  static const Template* parsed[2] = {nullptr, nullptr};
  const int i = which == PageTemplate::kEncoder ? 1 : 0;
  // Each script has its own flag, so asking for one does not parse the other.
  std::call_once(once[i], [i] {
    parsed[i] = i == 1 ? Parsed("encoderScript", kEncoderScriptText)
                       : Parsed("recorderScript", kRecorderScriptText);
  });
  return *parsed[i];
}

}  // namespace recording
