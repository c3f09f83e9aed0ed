// Stands in for the frame-naming library while it is not part of the build.
#include "base/importpath/importpath.h"

namespace base::importpath {

std::string ImportPath(int) { return "???"; }
std::string FunctionName(int) { return "???"; }

}  // namespace base::importpath
