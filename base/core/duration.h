// The compact text form of a duration: "0s", "42ns", "1.5µs", "1.5ms",
// "10s", "1m30s", "1h0m0s", with a leading "-" when negative.
#ifndef QEL_BASE_CORE_DURATION_H_
#define QEL_BASE_CORE_DURATION_H_

#include <chrono>
#include <string>

namespace base {

void AppendDuration(std::string& out, std::chrono::nanoseconds d);
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace base

#endif  // QEL_BASE_CORE_DURATION_H_
