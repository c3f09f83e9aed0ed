// The text parsers behind the flag kinds, shared with the components that
// read the same forms from environment variables.
#ifndef QEL_BASE_FLAG_PARSE_H_
#define QEL_BASE_FLAG_PARSE_H_

#include <cstdint>
#include <string_view>

#include "base/core/error.h"

namespace base::flag {

// The two parse failures. Every failing parse gives one of these very
// errors, so callers may tell them apart with Error::Is.
const Error& ErrSyntax();  // "parse error: invalid syntax"
const Error& ErrRange();   // "value out of range"

// "1", "t", "T", "true", "TRUE", "True" are true; "0", "f", "F", "false",
// "FALSE", "False" are false. Any other text is ErrSyntax and *out = false.
Error ParseBool(std::string_view text, bool* out);

// A signed integer whose base its prefix names: "0x"/"0X" hexadecimal,
// "0o"/"0O" or a bare leading "0" octal, "0b"/"0B" binary, else decimal;
// an optional "+" or "-" ahead of the prefix; "_" may stand between two
// digits or between the prefix and a digit. A malformed text is ErrSyntax
// with *out = 0; a number beyond the 64-bit range is ErrRange with *out at
// the nearest limit.
Error ParseInt(std::string_view text, int64_t* out);

// The same forms without a sign; beyond the range *out is UINT64_MAX.
Error ParseUint(std::string_view text, uint64_t* out);

}  // namespace base::flag

#endif  // QEL_BASE_FLAG_PARSE_H_
