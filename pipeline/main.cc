// qel-encoder: PNG images on standard input, a WebM (VP9) video on standard
// output. See pipeline/entry.h and, for the command line, pipeline/options.h.
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "pipeline/entry.h"
#include "pipeline/options.h"
#include "pipeline/startup.h"

namespace {

bool version_asked = false;

// The logging library declares "version"; the registry lets the main file
// declare it again, which makes --version the program's own switch rather
// than a logging setting.
void TakeOverVersionFlag() {
  base::flag::BoolVar(&version_asked, "version", false, pipeline::kVersionFlagUsage);
}

}  // namespace

int main(int argc, char** argv) {
  pipeline::HoldInterrupts();  // before any thread starts
  pipeline::startup::Run(argc, argv);

  // The command line is answered before anything starts a browser.
  TakeOverVersionFlag();
  base::flag::FlagSet& flags = *base::flag::CommandLine();
  pipeline::DeclareFlags(flags);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const pipeline::Outcome outcome =
      pipeline::DecideCommandLine(flags, args, pipeline::ProcessConsole());
  if (outcome.exit_status) return *outcome.exit_status;
  return pipeline::RunEntryPoint(outcome.options);
}
