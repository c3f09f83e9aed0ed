// Tests only: what end-to-end tests ask of the shell and the file system,
// and where they find the program and the browser they run.
#ifndef QEL_BASE_TESTING_SHELL_H_
#define QEL_BASE_TESTING_SHELL_H_

#include <filesystem>
#include <string>

namespace base::testing {

// Runs `command` with /bin/sh and gives its standard output ("" when it
// could not be started).
std::string Capture(const std::string& command);

// The whole content of `path`, "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The build directory the tests run from: $QEL_BUILD_DIR, else "build".
std::string BuildDir();

// The browser the tests drive: $VIREON_PATH when set and not empty, else
// Debian's /usr/bin/chromium.
std::string BrowserPath();

}  // namespace base::testing

#endif  // QEL_BASE_TESTING_SHELL_H_
