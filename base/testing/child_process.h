// Tests only: runs a program in a child process with a given environment
// and collects what it wrote and how it ended. Every run is bounded: a
// child still running at the deadline is killed.
#ifndef QEL_BASE_TESTING_CHILD_PROCESS_H_
#define QEL_BASE_TESTING_CHILD_PROCESS_H_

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
  std::vector<std::string> argv;  // argv[0] is the program's path
  // Changes to the test's own environment: a value replaces the variable;
  // an entry in `unset` removes it.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  std::string cwd;  // empty: the test's own
  std::chrono::seconds deadline{60};
};

ChildResult RunChild(const ChildRequest& request);

// The build directory (QEL_BUILD_DIR, which ctest sets), or "".
std::string BuildDir();

// Occurrences of `needle` in `text`.
int CountOf(const std::string& text, const std::string& needle);

}  // namespace base::child_process

#endif  // QEL_BASE_TESTING_CHILD_PROCESS_H_
