// The start-up lines and the start-up hook.
//
// The hook is registered as an init hook at start-up. Process
// initialization would run it; in this program nothing does, so neither
// the version print nor the start-up lines ever appear.
#ifndef QEL_BASE_LOG_LOG_SPAM_H_
#define QEL_BASE_LOG_LOG_SPAM_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/core/format.h"

namespace base::log {

// A logging function taking a format and its arguments (Infof's shape).
using Logf = std::function<void(std::string_view format, std::span<const FormatArg> args)>;

// Logs, in order, through `logf`: "Process id %d", "Current working
// directory %s", "Current timezone is %s", the build summary, "Command line
// arguments:" and " argv[%d]: '%s'" for each word of the command line. A
// working directory that cannot be read is reported only at V(1) instead.
void Spam(const Logf& logf);

// "MST (currently UTC -07:00)" for the zone in force now.
std::string CurrentZoneText();

// With `version` set: the program name, a line end, the build summary and a
// line end on standard output, then exit status 0. Otherwise, unless
// silent_init is set, the start-up lines at INFO.
void StartupHook();

}  // namespace base::log

#endif  // QEL_BASE_LOG_LOG_SPAM_H_
