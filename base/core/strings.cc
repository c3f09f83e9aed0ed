/*
 * Trims without copying: the result is a view into the caller's text.
 */
#include "base/core/strings.h"

namespace base {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // For "  9222\n", begin is 2 and the last kept index 5, so the length is 4.
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace base
