// Decoding UTF-8 one sequence at a time.
#ifndef QEL_BASE_CORE_UTF8_H_
#define QEL_BASE_CORE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// The length (1 to 4) of the valid UTF-8 sequence at the start of `s`, with
// its code point in *code; 0 when `s` is empty or does not start with one:
// a stray continuation byte, an overlong form, a surrogate, a code point
// beyond U+10FFFF, a sequence cut short. Inline, as the JSON writer calls it
// for every byte of text outside ASCII.
inline size_t DecodeUtf8(std::string_view s, uint32_t* code) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  size_t len;
  uint32_t cp, min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code = cp;
  return len;
}

}  // namespace base

#endif  // QEL_BASE_CORE_UTF8_H_
