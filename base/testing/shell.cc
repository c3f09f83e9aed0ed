/*
 * Helpers that run shell commands, read files whole, make test images with ffmpeg and take paths
 * from the environment. TestPatternImages builds on Capture and ReadFile.
 */
#include "base/testing/shell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace base::testing {

// Blocks until the command ends its output. The exit status is dropped, so a failed command looks
// like one that printed little or nothing.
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

std::vector<std::string> TestPatternImages(const std::filesystem::path& dir,
                                           const std::string& size, int count,
                                           const std::string& filter) {
  std::filesystem::create_directories(dir);
  Capture("ffmpeg -v error -f lavfi -i \"testsrc2=size=" + size + ":rate=30" + filter +
          "\" -frames:v " + std::to_string(count) + " " + (dir / "%04d.png").string() + " 2>&1");
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  // Directory order is unspecified; the zero-padded numbers make path order frame order, 0002
  // before 0010, up to 9999 images.
  std::sort(files.begin(), files.end());
  std::vector<std::string> images;
  for (const auto& f : files) images.push_back(ReadFile(f));
  return images;
}

std::string BuildDir() {
  const char* dir = std::getenv("QEL_BUILD_DIR");
  return dir ? dir : "build";
}

std::string BrowserPath() {
  const char* p = std::getenv("VIREON_PATH");
  // An empty variable counts as unset here, whereas BuildDir returns it as it is.
  return (p && *p) ? p : "/usr/bin/chromium";
}

}  // namespace base::testing
