/*
 * Tells an image's media type from its first bytes and writes the image as a data URL at the end
 * of the caller's string.
 */
#include "recording/handover/data_url.h"

#include "base/core/base64.h"
#include "recording/png.h"

namespace recording {

std::string_view FrameMediaType(std::string_view data) {
  if (data.size() > kPNGSignature.size() && data.substr(0, kPNGSignature.size()) == kPNGSignature) {
    return "image/png";
  }
  // Nothing is checked for JPEG: empty or unknown bytes get this type too.
  return "image/jpeg";
}

void AppendDataURL(std::string& out, std::string_view data) {
  out += "data:";
  out += FrameMediaType(data);
  out += ";base64,";
  base::AppendBase64(out, data);
}

}  // namespace recording
