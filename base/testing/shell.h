// Tests only: what end-to-end tests ask of the shell and the file system,
// and where they find the program and the browser they run.
#ifndef QEL_BASE_TESTING_SHELL_H_
#define QEL_BASE_TESTING_SHELL_H_

#include <filesystem>
#include <string>
#include <vector>

namespace base::testing {

// Runs `command` with /bin/sh and gives its standard output ("" when it
// could not be started).
std::string Capture(const std::string& command);

// The whole content of `path`, "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// `count` PNG images of ffmpeg's moving test pattern (testsrc2) of `size`
// ("320x240") at 30 frames/s, `filter` following it (",hflip"), written as
// dir/0001.png, ... and given in order; none when ffmpeg fails.
std::vector<std::string> TestPatternImages(const std::filesystem::path& dir,
                                           const std::string& size, int count,
                                           const std::string& filter = "");

// The build directory the tests run from: $QEL_BUILD_DIR, else "build".
std::string BuildDir();

// The browser the tests drive: $VIREON_PATH when set and not empty, else
// Debian's /usr/bin/chromium.
std::string BrowserPath();

}  // namespace base::testing

#endif  // QEL_BASE_TESTING_SHELL_H_
