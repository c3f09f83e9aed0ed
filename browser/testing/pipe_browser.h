// A real headless Chromium on the remote-debugging pipe, for tests and
// benchmarks that talk to it directly: started with its fd 3 reading our
// records and its fd 4 writing its own, in a profile directory of its own.
// Killed, reaped and its profile removed when the object goes.
//
//   browser::testing::PipeBrowser real;
//   ASSERT_TRUE(real.Start().ok());
//   auto browser = browser::Browser::OverPipe(ctx, real.TakeReadFd(), real.TakeWriteFd());
#ifndef QEL_BROWSER_TESTING_PIPE_BROWSER_H_
#define QEL_BROWSER_TESTING_PIPE_BROWSER_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/core/error.h"

extern char** environ;

namespace browser::testing {

class PipeBrowser {
 public:
  PipeBrowser() = default;
  PipeBrowser(const PipeBrowser&) = delete;
  PipeBrowser& operator=(const PipeBrowser&) = delete;
  ~PipeBrowser() {
    for (int fd : {read_fd_, write_fd_}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!profile_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(profile_, ec);
    }
  }

  // The executable from VIREON_PATH, else /usr/bin/chromium.
  static std::string Executable() {
    const char* path = std::getenv("VIREON_PATH");
    return path != nullptr && *path != '\0' ? path : "/usr/bin/chromium";
  }

  base::Error Start() {
    const std::string exe = Executable();
    if (::access(exe.c_str(), X_OK) != 0) return base::Error::Format("no browser at %s", exe);
    std::string tmpl = (std::filesystem::temp_directory_path() / "pipe-browser-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return base::Error(std::strerror(errno));
    profile_ = tmpl;
    int to_browser[2], from_browser[2];
    if (::pipe2(to_browser, O_CLOEXEC) != 0) return base::Error(std::strerror(errno));
    if (::pipe2(from_browser, O_CLOEXEC) != 0) {
      ::close(to_browser[0]);
      ::close(to_browser[1]);
      return base::Error(std::strerror(errno));
    }
    std::vector<std::string> args = {exe,
                                     "--headless=new",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile_,
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-gpu"};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // dup2 clears close-on-exec on the copies.
    posix_spawn_file_actions_adddup2(&fa, to_browser[0], 3);
    posix_spawn_file_actions_adddup2(&fa, from_browser[1], 4);
    const int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    if (rc != 0) {
      pid_ = 0;
      ::close(to_browser[1]);
      ::close(from_browser[0]);
      return base::Error(std::strerror(rc));
    }
    read_fd_ = from_browser[0];
    write_fd_ = to_browser[1];
    return base::Error();
  }

  // Our ends of the two pipes, handed over once (to Browser::OverPipe).
  int TakeReadFd() { return std::exchange(read_fd_, -1); }
  int TakeWriteFd() { return std::exchange(write_fd_, -1); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int read_fd_ = -1, write_fd_ = -1;
  std::string profile_;
};

}  // namespace browser::testing

#endif  // QEL_BROWSER_TESTING_PIPE_BROWSER_H_
