// The entry point's body: PNG images on standard input become a WebM stream
// on standard output.
//
//   stdin -> splitter -> image queue -> frame loop (header and size check)
//         -> frame-record queue -> recording (recording/recording.h: feeding
//            loop -> page -> chunk pump) -> chunk queue -> writer -> stdout
#ifndef QEL_PIPELINE_ENTRY_H_
#define QEL_PIPELINE_ENTRY_H_

#include "pipeline/options.h"

namespace pipeline {

// Runs the filter with the command line's `options` and gives the process's
// exit status: 0 when the input ended and the whole recording reached
// standard output (empty input included); 1 when input that was not empty
// gave no frame, when the browser could not be
// started or reached, the recording could not be prepared, or the output is
// incomplete (a logged recording failure, the browser gone, a failed write
// to standard output).
// Uses $QEL_BROWSER_WS_URL when set and not empty, else starts a private
// headless browser. Writes nothing but the WebM to standard output. On
// standard error, as "qel-encoder: ..." lines: the failing step's error
// when start-up fails (with a hint where one helps), and at the end of the
// run how many images were skipped and where the first began, or that the
// input held no PNG image. The frame loop logs a WARNING for an image too
// large to record; an interrupted run prints nothing. Progress goes to
// standard error as `options.progress` asks.
int RunEntryPoint(const Options& options);

// Holds SIGINT, SIGTERM and SIGHUP for the entry point, which takes them
// over: the private browser runs in a process group of its own, so a
// terminal's signal would not reach it, and a run ended by one of them
// must not leave it running. Call first thing in main, before any thread
// starts (threads inherit the mask).
void HoldInterrupts();

}  // namespace pipeline

#endif  // QEL_PIPELINE_ENTRY_H_
