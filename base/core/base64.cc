/*
 * Encodes and decodes base64 by packing three bytes into a 24-bit value and splitting it into four
 * 6-bit digits, or the reverse. Both directions rest on kAlphabet, from which the decoding table
 * is computed at compile time.
 */
#include "base/core/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> r{};
  // '=' keeps -1 too, so misplaced padding is refused by the same lookup as any foreign character.
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; i++) r[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse();

Error Illegal(size_t at) { return Error::Format("illegal base64 data at input byte %d", at); }

}  // namespace

size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }

// `bytes` must not point into `out`, because the resize may move its storage.
void AppendBase64(std::string& out, std::string_view bytes) {
  size_t start = out.size();
  out.resize(start + Base64EncodedSize(bytes.size()));
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kAlphabet[(v >> 6) & 63];
    *dst++ = kAlphabet[v & 63];
  }
  if (i < n) {  // one or two bytes left: padded to four characters
    const bool two = n - i == 2;
    // A missing second byte counts as zero: "f" (0x66) gives digits 25 and 32, hence "Zg==".
    const uint32_t v = (uint32_t{src[i]} << 16) | (two ? uint32_t{src[i + 1]} << 8 : 0);
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = two ? kAlphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
}

Result<std::string> DecodeBase64(std::string_view text) {
  // Points at the start of the incomplete last group: 5 characters give 4.
  if (text.size() % 4 != 0) return Illegal(text.size() / 4 * 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // In "Z===" this counts two pads, and the '=' at index 1 then fails the lookup.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
      if (k >= 4 - static_cast<size_t>(pad)) {
        // Padding still shifts, so the real digits end up in their usual places.
        v <<= 6;
        continue;
      }
      int8_t d = kReverse[static_cast<uint8_t>(text[i + k])];
      if (d < 0) return Illegal(i + k);
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace base
