// The PNG header reader on any bytes: the three errors in their order, and
// otherwise the big-endian width and height at offsets 16 and 20.
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "recording/png.h"

namespace {

uint32_t BigEndian(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

}  // namespace

QEL_FUZZ_TARGET(png) {
  const std::string_view s = fuzz::AsText(data, size);
  const base::Result<recording::PNGDimensions> got = recording::GetPNGDimensions(s);
  std::string want_err;
  if (s.size() < 24) {
    want_err = "png data too short";
  } else if (s.substr(0, 8) != recording::kPNGSignature) {
    want_err = "invalid png magic";
  } else if (s.substr(12, 4) != "IHDR") {
    want_err = "first chunk is not IHDR";
  }
  if (!want_err.empty()) {
    FUZZ_CHECK(!got.ok() && got.error().message() == want_err, "want error " + want_err);
    return 0;
  }
  FUZZ_CHECK(got.ok(), "a valid header was refused: " + got.error().message());
  FUZZ_CHECK(got->width == BigEndian(s, 16) && got->height == BigEndian(s, 20), "wrong size");
  return 0;
}
