// Tests only: running startup_probe (startup_probe.cc), the program that goes
// through the ordered start-up and then ends in the way its argument names.
// The tests that include this are built with QEL_STARTUP_PROBE, its path.
#ifndef QEL_PIPELINE_STARTUP_PROBE_H_
#define QEL_PIPELINE_STARTUP_PROBE_H_

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "base/testing/child_process.h"

namespace pipeline::startup_probe {

// Leaves out of the child the variables that steer the logging and the exit
// path, but for those `request` sets itself: the test's own environment must
// not change what the child does.
inline void UnsetLoggingVariables(base::child_process::ChildRequest& request) {
  for (const char* v : {"ZORVEX_MAX_LOG_MB", "ZORVEX_LOG_DIR", "ZORVEX_STDERRTHRESHOLD",
                        "ZORVEX_LOGTOSTDERR", "ZORVEX_ALSOLOGTOSTDERR", "QEL_ISSUES_URL"}) {
    if (!request.env.count(v)) request.unset.push_back(v);
  }
}

// Runs the probe in `mode`, with `env` and no other logging variable.
inline base::child_process::ChildResult RunProbe(
    const std::string& mode, std::map<std::string, std::string> env = {},
    std::chrono::seconds deadline = std::chrono::seconds(60)) {
  base::child_process::ChildRequest request;
  request.argv = {QEL_STARTUP_PROBE, mode};
  request.env = std::move(env);
  request.deadline = deadline;
  UnsetLoggingVariables(request);
  return base::child_process::RunChild(request);
}

}  // namespace pipeline::startup_probe

#endif  // QEL_PIPELINE_STARTUP_PROBE_H_
