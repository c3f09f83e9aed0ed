#ifndef QEL_BASE_IMPORTPATH_TESTDATA_MAIN_H_
#define QEL_BASE_IMPORTPATH_TESTDATA_MAIN_H_

#include <string>

namespace base::importpath::testdata {

struct Names {
  std::string import_path;
  std::string function;
};

// ImportPath and FunctionName as a declaration here, counted in frames, records them.
[[gnu::noinline]] Names DeclareFromMain();

struct Registrar {
  [[gnu::noinline]] Names DeclareFromMethod() const;
};

}  // namespace base::importpath::testdata

#endif  // QEL_BASE_IMPORTPATH_TESTDATA_MAIN_H_
