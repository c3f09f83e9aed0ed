// The symbolizer: what the debug information says about a code address.
//
// Built on GCC's libbacktrace, which reads the executable's own DWARF
// information; the build keeps debug information in every build type and
// records file names relative to the repository root.
#ifndef QEL_BASE_STACKDUMP_SYMBOLIZE_H_
#define QEL_BASE_STACKDUMP_SYMBOLIZE_H_

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace base::stackdump {

// One frame at a code address.
struct Frame {
  uintptr_t pc = 0;             // the code address
  std::string cxx_name;         // demangled C++ name with its parameter list,
                                // "" when unknown
  std::string full_name;        // the full function name (importpath.h), "" when
                                // unknown
  std::string file;             // relative to the repository root, "" when unknown
  int line = 0;                 // 0 when unknown
  uintptr_t entry = 0;          // the real function's entry address, when known
  bool has_descriptor = false;  // a real (not inlined) frame with a symbol
};

// A code address in a captured list may carry, in its top bits, how many of
// the inlined calls at it were passed over by a depth count that ended
// inside them; the functions here honour it.
inline constexpr int kInlineSkipShift = 58;
inline constexpr uintptr_t kAddressMask = (uintptr_t{1} << kInlineSkipShift) - 1;

// The frames at one code address, innermost first: the inlined calls, then
// the real frame that holds them (less those passed over). Never empty.
std::vector<Frame> Symbolize(uintptr_t pc);

// The frames of a list of code addresses, innermost first.
std::vector<Frame> SymbolizeAll(const std::vector<uintptr_t>& pcs);

// A function as start-up diagnostics name it: interned once per entry
// address and never freed, so a pointer to it may be kept for ever.
struct Func {
  uintptr_t entry = 0;
  std::string name;  // full function name
  std::string file;
  int line = 0;  // the line of `pc` when the descriptor was first made
};

// The descriptor of the real function that holds `pc`, named after the
// innermost function at `pc`; nullptr when no symbol covers `pc`.
const Func* FuncForPC(uintptr_t pc);

// The descriptor of the function in which `where` stands, from what the
// compiler wrote into the location: no debug information is read, so it
// costs next to nothing and works in a stripped binary. Its entry is 0 (not
// known), its line that of `where`. Interned once per function and file.
const Func* FuncForSource(const std::source_location& where);

// The full function name of a C++ function: see base/importpath/importpath.h.
// `file` is the function's source file as the debug information names it,
// `cxx_name` its demangled C++ name.
std::string FullFunctionName(std::string_view file, std::string_view cxx_name);

// FullFunctionName for a function as std::source_location names it:
// `file` is file_name() (relative to the repository root, as the build
// records it), `function` is function_name() as GCC or Clang spells it.
// The compiler does not number lambdas there, so a lambda reads "lambda"
// where the debug information gives "lambda1". "" when `function` is empty
// (a location outside any function).
std::string SourceFunctionName(std::string_view file, std::string_view function);

// The C++ name without its parameter list, return type and clone suffixes:
// "int base::Max<int>(int, int) [clone .cold]" gives "base::Max<int>".
std::string StripSignature(std::string_view cxx_name);

// Captures up to `max` code addresses of the calling thread's stack, the
// first being the caller of CapturePCs, passing over `skip` real frames.
int CapturePCs(uintptr_t* out, int max, int skip);

}  // namespace base::stackdump

#endif  // QEL_BASE_STACKDUMP_SYMBOLIZE_H_
