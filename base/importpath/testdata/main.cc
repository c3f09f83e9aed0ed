// Stands in for a program's entry file: functions here read as the main
// package. The declaring helpers name the function three frames out (past
// ImportPath, DeclareFlag and Bool), as a declaration counted in frames does.
#include "base/importpath/testdata/main.h"

#include "base/importpath/importpath.h"

namespace base::importpath::testdata {

namespace {

[[gnu::always_inline]] inline Names DeclareFlag() { return {ImportPath(3), FunctionName(3)}; }
[[gnu::noinline]] Names Bool() { return DeclareFlag(); }

}  // namespace

Names DeclareFromMain() { return Bool(); }

Names Registrar::DeclareFromMethod() const { return Bool(); }

}  // namespace base::importpath::testdata
