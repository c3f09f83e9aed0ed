// Value equality for the fuzz checks, with two allowances for Boost.JSON
// 1.81's number reading, which this system never relies on (it reads only
// integers): a double may come out a few units in the last place apart
// depending on where the input was cut (the one-shot path is the fast,
// inexact one), and 0e400 reads as NaN, which equals nothing.
#ifndef QEL_FUZZ_JSON_COMPARE_H_
#define QEL_FUZZ_JSON_COMPARE_H_

#include <cmath>
#include <cstdint>
#include <cstring>

#include <boost/json/value.hpp>

namespace fuzz {

inline bool CloseDoubles(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (a == b) return true;
  if (std::signbit(a) != std::signbit(b)) return false;
  int64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return (x > y ? x - y : y - x) <= 8;
}

inline bool SameJSON(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) return CloseDoubles(a.get_double(), b.get_double());
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!SameJSON(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !SameJSON(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace fuzz

#endif  // QEL_FUZZ_JSON_COMPARE_H_
