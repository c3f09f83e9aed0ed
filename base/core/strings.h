// Small string helpers.
#ifndef QEL_BASE_CORE_STRINGS_H_
#define QEL_BASE_CORE_STRINGS_H_

#include <string_view>

namespace base {

// `s` without the ASCII white space (space, tab, CR, LF, VT, FF) at either end.
std::string_view Trim(std::string_view s);

}  // namespace base

#endif  // QEL_BASE_CORE_STRINGS_H_
