/*
 * Runs a program with a chosen environment, directory and standard streams, and collects its
 * output and exit state under a time limit. The constructor spawns it and keeps the pipes' read
 * ends in fds_, or records the failure for Wait to report. Wait drains the pipes, reaps the child
 * and sets pid_ to -1, which tells the destructor that nothing is left to kill.
 */
#include "base/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace base::child_process {

namespace {

std::vector<std::string> ChildEnv(const ChildRequest& request) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : request.env) vars[k] = v;
  for (const std::string& k : request.unset) vars.erase(k);
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The result points into `texts`, which must outlive it unchanged; the closing null marks the end
// of the list for exec.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Sets up one standard stream: the file `path` opened with `flags`, else
// the descriptor `fd`, else the write end of a new pipe whose read end is
// kept in `*read_end`. False when the pipe cannot be made.
bool Redirect(posix_spawn_file_actions_t* actions, int target, const std::string& path, int flags,
              int fd, int* read_end, int* write_end) {
  if (!path.empty()) {
    posix_spawn_file_actions_addopen(actions, target, path.c_str(), flags, 0600);
    return true;
  }
  if (fd >= 0) {
    posix_spawn_file_actions_adddup2(actions, fd, target);
    return true;
  }
  int p[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that dup2 makes at
  // `target` does not carry the flag.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  *read_end = p[0];
  *write_end = p[1];
  posix_spawn_file_actions_adddup2(actions, p[1], target);
  return true;
}

}  // namespace

Child::Child(const ChildRequest& request) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int write_ends[2] = {-1, -1};
  const std::string in =
      request.stdin_path.empty() && request.stdin_fd < 0 ? "/dev/null" : request.stdin_path;
  // Stdin has a path or a descriptor by now, so Redirect makes no pipe for it and leaves this
  // alone.
  int unused = -1;
  const int out_flags = O_WRONLY | O_CREAT | (request.stdout_append ? O_APPEND : O_TRUNC);
  const bool ready =
      Redirect(&actions, STDIN_FILENO, in, O_RDONLY, request.stdin_fd, &unused, &unused) &&
      Redirect(&actions, STDOUT_FILENO, request.stdout_path, out_flags, -1, &fds_[0],
               &write_ends[0]) &&
      Redirect(&actions, STDERR_FILENO, request.stderr_path, O_WRONLY | O_CREAT | O_TRUNC, -1,
               &fds_[1], &write_ends[1]);
  // File actions run in the order they were added, so relative stream paths are opened before the
  // change of directory.
  if (!request.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.cwd.c_str());

  std::vector<std::string> args = request.argv;
  std::vector<std::string> env = ChildEnv(request);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  start_ = std::chrono::steady_clock::now();
  int rc = ready ? 0 : errno;
  if (ready) rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read end would never report end of file and Wait
  // would run to its deadline.
  for (int fd : write_ends) {
    if (fd >= 0) ::close(fd);
  }
  if (rc != 0) {
    // A failed spawn leaves the number unspecified, and the destructor signals any pid_ above 0.
    pid_ = -1;
    spawn_error_ = std::string("spawn failed: ") + std::strerror(rc);
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::CloseStdout() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  fds_[0] = -1;
}

// Both pipes are read in one loop, because a child blocked on a full pipe could not go on to close
// the other.
ChildResult Child::Wait(std::chrono::steady_clock::duration limit) {
  ChildResult result;
  if (pid_ < 0) {
    result.err = spawn_error_;
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string* sinks[2] = {&result.out, &result.err};
  int status = 0;
  for (;;) {
    // The pipes first: their ends come when the child (and whatever it
    // left behind holding them) has gone.
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    const bool piped = fds_[0] >= 0 || fds_[1] >= 0;
    if (!piped && ::waitpid(pid_, &status, WNOHANG) == pid_) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Output read so far is kept. A child that has exited while another process still holds its
    // pipe also ends here, with timed_out set beside its real exit status.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    if (!piped) {
      ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left.count(), 20)));
      continue;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fds_[i]);
        // poll skips a negative descriptor, and once both are -1 the loop turns to waitpid.
        fds_[i] = -1;
      }
    }
  }
  // The child has been reaped and its number may be reused, so the destructor must not signal it.
  pid_ = -1;
  result.took = std::chrono::steady_clock::now() - start_;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
  return result;
}

ChildResult RunChild(const ChildRequest& request) {
  Child child(request);
  return child.Wait(request.deadline);
}

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa".
int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace base::child_process
