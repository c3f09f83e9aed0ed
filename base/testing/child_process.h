// Tests only: runs a program in a child process with a given environment
// and collects what it wrote and how it ended. Every run is bounded: a
// child still running at the deadline is killed.
//
// RunChild runs one to its end. A test that acts on the child while it
// runs (signals it, reads its output as it comes) starts a Child and waits
// on it later.
#ifndef QEL_BASE_TESTING_CHILD_PROCESS_H_
#define QEL_BASE_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace base::child_process {

struct ChildResult {
  bool exited = false;  // ended by exit with `status`
  int status = -1;
  bool signaled = false;  // ended by signal `signal`
  int signal = 0;
  bool timed_out = false;  // killed at the deadline
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

struct ChildRequest {
  std::vector<std::string> argv;  // argv[0]: the program's path, or a name found on PATH
  // Changes to the test's own environment: a value replaces the variable;
  // an entry in `unset` removes it.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  std::string cwd;                    // empty: the test's own
  std::chrono::seconds deadline{60};  // RunChild's bound
  // Standard input: the file `stdin_path`, else the descriptor `stdin_fd`
  // (the caller's; the child gets a copy), else /dev/null.
  std::string stdin_path;
  int stdin_fd = -1;
  // Standard output and error: a file, made or emptied (appended to with
  // `stdout_append`); empty, a pipe whose bytes the result collects.
  std::string stdout_path;
  bool stdout_append = false;
  std::string stderr_path;
};

// A running child. One still running when its Child goes is killed and
// reaped.
class Child {
 public:
  explicit Child(const ChildRequest& request);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // -1 when the program could not be started (Wait says why).
  pid_t pid() const { return pid_; }
  // The read end of the standard output pipe, for a test that reads it
  // itself (-1 with a file, or once closed). Wait collects what is left.
  int stdout_fd() const { return fds_[0]; }
  // Closes the read end, as a reader that went away does.
  void CloseStdout();

  // Waits at most `limit` for the end, collecting the piped output; a
  // child still running then is killed (timed_out).
  ChildResult Wait(std::chrono::steady_clock::duration limit);

 private:
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // read ends of the stdout and stderr pipes
  std::string spawn_error_;
  std::chrono::steady_clock::time_point start_;
};

ChildResult RunChild(const ChildRequest& request);

// Occurrences of `needle` in `text`.
int CountOf(const std::string& text, const std::string& needle);

}  // namespace base::child_process

#endif  // QEL_BASE_TESTING_CHILD_PROCESS_H_
