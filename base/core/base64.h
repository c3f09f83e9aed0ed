// Standard base64 (RFC 4648: the standard alphabet, the ending filled out
// with '='), as the page's data URLs and binding messages carry it.
#ifndef QEL_BASE_CORE_BASE64_H_
#define QEL_BASE_CORE_BASE64_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/core/error.h"

namespace base {

size_t Base64EncodedSize(size_t n);
// Appends the encoding of `bytes` to `out`.
void AppendBase64(std::string& out, std::string_view bytes);

// Strict decoding: the length is a multiple of 4, padding only at the end,
// no other characters. "illegal base64 data at input byte N" otherwise.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace base

#endif  // QEL_BASE_CORE_BASE64_H_
