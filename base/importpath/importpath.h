// Function names and import paths of the calling thread's frames.
//
// A full function name is an import path, a dot, and the function's name
// inside that path. For C++ this program maps a frame as follows.
//
// Import path: the folder of the function's source file relative to the
// repository root, as the debug information records it:
//   base/log/log_flags.cc          -> "base/log"
// A file named "main.cc" is a program's own entry file and reads "main":
//   pipeline/main.cc               -> "main"
// A file at the repository root reads as its name without extension.
// A function without a source file in the repository (none known, or one
// outside it: the C library, the compiler's headers) keeps its plain C++
// name without parameters, so usually no dot: "__libc_start_call_main",
// "testing::Test::Run", "std::thread::join".
//
// Name after the dot: the C++ qualified name without namespaces (leading
// scopes that begin with a lower-case letter or are anonymous, as the house
// style names namespaces), parameter lists, return types and clone
// suffixes. Members read as the class in parentheses, a dot and the member;
// nested classes are joined with dots inside the parentheses; a lambda
// reads as "lambda" and its number after the function that holds it:
//   base::log::Errorf(...)                 -> "base/log.Errorf"
//   base::Channel<int>::Send(int)          -> "base/core.(Channel<int>).Send"
//   base::a::Outer::Inner::Run()           -> "base/a.(Outer.Inner).Run"
//   main (in pipeline/main.cc)             -> "main.main"
//   base::x::F(int)::{lambda()#2}::operator()() const
//                                          -> "base/x.F.lambda2"
// So a method of a class in the main file has the import path
// "main.(Class)", which still reads as the main package.
//
// The debug information names some inlined calls without their scopes: an
// inlined lambda reads "operator()" and an inlined member of a class in an
// anonymous namespace reads without its class. Real frames always carry
// their full names. In unoptimised (-O0) builds the symbolizer finds no
// line information for some functions that are emitted once per program
// (members defined in their class, for one); such a frame reads as its
// plain C++ name, without an import path.
//
// Skip counts frames out from the operation itself: skip 0 is ImportPath's
// (or FunctionName's) own frame, 1 its caller, 2 the caller's caller.
// Inlined calls count as frames.
#ifndef QEL_BASE_IMPORTPATH_IMPORTPATH_H_
#define QEL_BASE_IMPORTPATH_IMPORTPATH_H_

#include <string>
#include <string_view>
#include <vector>

namespace base::importpath {

// The import path of the function `skip` frames out, or "???".
std::string ImportPath(int skip);

// The full name of the function `skip` frames out, or "???".
std::string FunctionName(int skip);

// The rules that ImportPath and FunctionName apply to the names of the
// frames they find, innermost first; exposed so that they can be checked on
// any name.
std::string ImportPathOf(const std::vector<std::string>& names);
std::string FunctionNameOf(const std::vector<std::string>& names);

// Whether `name`, which holds ".init" at position `i`, is an initialisation
// function of its package.
bool IsInitFunction(std::string_view name, size_t i);

// Whether `name` is a symbol of the alternative compiler.
bool IsMangledName(std::string_view name);

// The import path of an alternative-compiler symbol.
std::string MangledImportPath(std::string_view name);

// The alternative compiler's symbol for the main package's initialisation
// function.
inline constexpr std::string_view kMangledMainInit = "__zv_init_main";

}  // namespace base::importpath

#endif  // QEL_BASE_IMPORTPATH_IMPORTPATH_H_
