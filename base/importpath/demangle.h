// The symbol-name demangler: turns the alternative compiler's mangled
// package paths back into import paths. Pure text functions.
#ifndef QEL_BASE_IMPORTPATH_DEMANGLE_H_
#define QEL_BASE_IMPORTPATH_DEMANGLE_H_

#include <string>
#include <string_view>

namespace base::importpath {

// `name` with its package path demangled by the scheme its prefix names:
// "zorvex3_1..." by V3Demangle, "zorvex3..z2f..." by V2Demangle, anything
// else by V1Demangle.
std::string DemanglePackagePath(std::string_view name);

// Whether `name` begins with a mangled repository root.
bool HasMangledPackagePath(std::string_view name);

// Every "_" replaced by "/".
std::string V1Demangle(std::string_view name);

// The dot-escape scheme: "..z2f" is "/", "..u00e9" is "é", "..U0001f600" is
// an emoji. Bytes outside escapes are read as Latin-1. An escape that gives
// U+FFFD returns the input unchanged.
std::string V2Demangle(std::string_view name);

// The underscore-escape scheme: "_1" is "/", "_0" is ".", "_x41" is "A"
// (see the table in demangle.cc). A name that does not decode comes back
// unchanged.
std::string V3Demangle(std::string_view name);

// The character code of two, four or eight hexadecimal digits read as a
// signed 32-bit number, or U+FFFD when they do not read.
char32_t HexDigitsToRune(std::string_view digits);

}  // namespace base::importpath

#endif  // QEL_BASE_IMPORTPATH_DEMANGLE_H_
