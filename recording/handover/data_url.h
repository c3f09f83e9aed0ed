// The form in which an image travels to the page: a data URL.
#ifndef QEL_RECORDING_HANDOVER_DATA_URL_H_
#define QEL_RECORDING_HANDOVER_DATA_URL_H_

#include <string>
#include <string_view>

namespace recording {

// "image/png" for more than 8 bytes that start with the PNG signature,
// "image/jpeg" for anything else.
std::string_view FrameMediaType(std::string_view data);
// "data:<media type>;base64,<data in base64>", appended to `out`.
void AppendDataURL(std::string& out, std::string_view data);

}  // namespace recording

#endif  // QEL_RECORDING_HANDOVER_DATA_URL_H_
