// Splits one fuzz input into choices and data. Choices are taken from the
// front, so a seed reads as "a few control bytes, then the text itself".
// Past the end every choice is 0 and every text empty, so any input is valid.
#ifndef QEL_FUZZ_INPUT_H_
#define QEL_FUZZ_INPUT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  bool Bool() { return Byte() & 1; }
  // Little-endian, from as many bytes as the type has.
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
    return v;
  }
  // A length-prefixed piece: one byte of length (0..255), then that many bytes.
  std::string_view Piece() { return Take(Byte()); }
  std::string_view Take(size_t n) {
    n = std::min(n, rest_.size());
    std::string_view s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }
  // Everything that is left.
  std::string_view Rest() {
    std::string_view s = rest_;
    rest_ = {};
    return s;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A cheap deterministic sequence for read sizes and such, so a few control
// bytes can describe many choices without eating into the data.
class Sequence {
 public:
  explicit Sequence(uint32_t seed) : x_(seed * 2654435761u + 1) {}
  uint32_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return x_;
  }

 private:
  uint32_t x_;
};

// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms).
inline bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace fuzz

#endif  // QEL_FUZZ_INPUT_H_
