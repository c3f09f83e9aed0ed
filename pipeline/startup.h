// The program's ordered start-up.
//
// C++ leaves the order of static initialisation across files unspecified,
// so nothing here relies on it: the components' initialisations run from
// one place, one after another, on the thread that calls Run, before any
// other thread exists:
//
//   crash handling        the crash hook that later reads the exit function
//   flag registry         CommandLine and its own flag
//   init and flush hooks  the init list's own hooks
//   build information     the build record
//   logging               settings from the environment, flags, the two
//                         sinks, the flush daemon, the exit flush function
//   recorder template     the recorder script's template, parsed last
//
// The stack library's dump-frame probe is not a step: it symbolizes a whole
// dump, which costs a fifth of a second and tens of megabytes, so it runs
// once, before the first stack is pruned, in the rare run that takes one.
//
// The pipeline's main calls Run first thing:
//
//   int main(int argc, char** argv) {
//     pipeline::startup::Run(argc, argv);
//     ...
//   }
//
// A logging variable that does not parse ends the process here (status 2,
// or 1 for an invalid threshold), before the exit flush is registered.
#ifndef QEL_PIPELINE_STARTUP_H_
#define QEL_PIPELINE_STARTUP_H_

#include <string>
#include <string_view>
#include <vector>

namespace pipeline::startup {

// Runs every step in order, once; a second call ends the process with
// status 2. argv[0] names the program.
void Run(int argc, char** argv);

// The step names, in the order Run takes them.
std::vector<std::string_view> Steps();

// Run, calling `observer` with each step's name just before the step runs
// (tests check what each step finds in place).
using Observer = void (*)(std::string_view step);
void RunObserved(int argc, char** argv, Observer observer);

}  // namespace pipeline::startup

#endif  // QEL_PIPELINE_STARTUP_H_
