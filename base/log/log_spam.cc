/*
 * Composes the start-up lines one at a time and hands each to a logging function supplied by the
 * caller. StartupHook consults the settings first: a version request prints and ends the process,
 * silent_init returns quietly, and otherwise Spam runs with an adapter that passes each line to
 * CtxLogf.
 */
#include "base/log/log_spam.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <source_location>

#include "base/build/build.h"
#include "base/core/io.h"
#include "base/core/strings.h"
#include "base/log/log.h"
#include "base/log/log_flags.h"

namespace base::log {

namespace {

template <typename... Args>
void LogWith(const Logf& logf, std::string_view format, const Args&... args) {
  // The span handed to logf points into this array, which dies on return, so logf must not keep
  // it.
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  logf(format, std::span<const FormatArg>(list));
}

}  // namespace

std::string CurrentZoneText() {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  if (::localtime_r(&now, &tm) == nullptr) return "UTC (currently UTC +00:00)";
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  // The sign is taken before this, so both divisions work on a positive number: -12600 gives '-',
  // 12600, then 3 hours and 30 minutes, "-03:30".
  if (off < 0) off = -off;
  const long hours = off / 3600;
  const long minutes = (off % 3600) / 60;
  return Format("%s (currently UTC %s%02d:%02d)", tm.tm_zone ? tm.tm_zone : "",
                std::string_view(&sign, 1), hours, minutes);
}

void Spam(const Logf& logf) {
  LogWith(logf, "Process id %d", settings().pid);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) {
    LogWith(logf, "Current working directory %s", std::string_view(buf));
  } else {
    const Error err = Error::Format("getcwd: %s", ::strerror(errno));
    V(1).Infof("Current working directory unknown: getcwd() = %q, %v", "", err);
  }
  LogWith(logf, "Current timezone is %s", CurrentZoneText());
  LogWith(logf, "%s", std::string(base::Trim(build::Summary(""))));
  LogWith(logf, "Command line arguments:");
  const std::vector<std::string>& args = settings().args;
  for (size_t i = 0; i < args.size(); ++i) {
    LogWith(logf, " argv[%d]: '%s'", i, args[i]);
  }
}

void StartupHook() {
  if (settings().version) {
    base::WriteAll(STDOUT_FILENO, settings().program + "\n" + build::Summary("") + "\n");
    std::exit(0);
  }
  if (settings().silent_init) return;
  Spam([](std::string_view format, std::span<const FormatArg> args) {
    // Evaluated inside the lambda, so all start-up lines carry this one location.
    const std::source_location loc = std::source_location::current();
    CtxLogf(nullptr, 1, logsink::kInfo, false, false, &loc, format, args);
  });
}

}  // namespace base::log
