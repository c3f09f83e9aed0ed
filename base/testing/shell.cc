#include "base/testing/shell.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace base::testing {

std::string Capture(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string BuildDir() {
  const char* dir = std::getenv("QEL_BUILD_DIR");
  return dir ? dir : "build";
}

std::string BrowserPath() {
  const char* p = std::getenv("VIREON_PATH");
  return (p && *p) ? p : "/usr/bin/chromium";
}

}  // namespace base::testing
