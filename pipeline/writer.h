// The writer task: copies the WebM chunks to standard output, in order,
// with nothing between or around them.
#ifndef QEL_PIPELINE_WRITER_H_
#define QEL_PIPELINE_WRITER_H_

#include <atomic>
#include <string>

#include "base/core/channel.h"

namespace pipeline {

// Writes each chunk in full (short writes are continued) until `chunks` is
// closed and empty. After a failed write nothing more is written and
// `*failed` is set; the queue is still drained (and the chunks dropped), so
// the recording upstream never stalls on a chunk queue nobody empties.
// Closes `done` as its last act, however it ends.
void RunWriter(base::Channel<std::string>& chunks, int fd, std::atomic<bool>* failed,
               base::Signal& done);

}  // namespace pipeline

#endif  // QEL_PIPELINE_WRITER_H_
