// qel-encoder: PNG images on standard input, a WebM (VP9) video on standard
// output. See pipeline/entry.h.
#include "pipeline/entry.h"
#include "pipeline/startup.h"

int main(int argc, char** argv) {
  pipeline::HoldInterrupts();  // before any thread starts
  pipeline::startup::Run(argc, argv);
  return pipeline::RunEntryPoint();
}
