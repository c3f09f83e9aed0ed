#include "base/core/duration.h"

#include <cstdint>

namespace base {

namespace {

// Writes the `prec` lowest decimal digits of v as a fraction, leaving out
// trailing zeros (and the point when all are zero), right to left from *w.
uint64_t WriteFraction(char* buf, int* w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void WriteInt(char* buf, int* w, uint64_t v) {
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  for (; v > 0; v /= 10) buf[--*w] = static_cast<char>('0' + v % 10);
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof buf;
  const bool negative = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (negative) u = 0 - u;

  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out.append("0s");
      return;
    } else if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5, the micro sign, in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = WriteFraction(buf, &w, u, prec);
    WriteInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = WriteFraction(buf, &w, u, 9);
    WriteInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      WriteInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        WriteInt(buf, &w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::string DurationText(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

}  // namespace base
