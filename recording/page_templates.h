// The page scripts' templates (recorder_script.js, encoder_script.js), each
// parsed once, with the part they share: the images' fetch and decode
// (page_image.js, included as {{template "page_image.js"}}).
#ifndef QEL_RECORDING_PAGE_TEMPLATES_H_
#define QEL_RECORDING_PAGE_TEMPLATES_H_

#include "recording/template.h"

namespace recording {

enum class PageTemplate { kRecorder, kEncoder };

// The template, parsed on first use; safe from any thread. The texts are
// part of the program: a parse failure can only be a build fault, and ends
// the process.
const Template& PageScriptTemplate(PageTemplate which);

}  // namespace recording

#endif  // QEL_RECORDING_PAGE_TEMPLATES_H_
