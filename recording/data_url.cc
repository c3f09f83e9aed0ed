/*
 * Builds a data URL from raw image bytes, choosing the media type by the PNG signature alone:
 * whatever lacks it, or has nothing after it, is labelled JPEG.
 */
#include "recording/data_url.h"

#include "recording/base64.h"

namespace recording {
namespace {

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

}  // namespace

std::string_view FrameMediaType(std::string_view data) {
  if (data.size() > kPNGSignature.size() && data.substr(0, kPNGSignature.size()) == kPNGSignature) {
    return "image/png";
  }
  return "image/jpeg";
}

void AppendDataURL(std::string& out, std::string_view data) {
  out += "data:";
  out += FrameMediaType(data);
  out += ";base64,";
  AppendBase64(out, data);
}

}  // namespace recording
