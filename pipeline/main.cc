// qel-encoder: PNG images on standard input, a WebM (VP9) video on standard
// output. See pipeline/entry.h.
#include "base/startup/startup.h"
#include "pipeline/entry.h"

int main(int argc, char** argv) {
  pipeline::HoldInterrupts();  // before any thread starts
  base::startup::Run(argc, argv);
  return pipeline::RunEntryPoint();
}
