// Streams for the tests and the fuzz targets: what the reader saw, and live
// streams written the way the browser's recorder writes them (libwebm's
// muxer in its live mode: unknown sizes, no duration, no cues).
#ifndef QEL_RECORDING_WEBM_TESTING_STREAMS_H_
#define QEL_RECORDING_WEBM_TESTING_STREAMS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "recording/webm/reader.h"

namespace recording::webm::testing {

// A frame as the reader handed it over, with its bytes copied.
struct FrameRecord {
  uint64_t track = 0;
  int64_t timestamp = 0;
  bool key = false;
  std::string data;
  bool has_addition = false;
  uint64_t add_id = 0;
  std::string addition;

  bool operator==(const FrameRecord&) const = default;
};

struct Collected {
  bool started = false;
  StreamInfo info;
  std::vector<FrameRecord> frames;
};

// Collects what a Reader hands over.
class Collector final : public Reader::Handler {
 public:
  base::Error OnInfo(const StreamInfo& info) override;
  base::Error OnFrame(const Frame& frame) override;
  Collected collected;
};

// Reads a whole stream, in pieces of `piece` bytes (0: all at once), and
// ends it. `error` gets the reader's error, if any.
Collected ReadAll(std::string_view stream, size_t piece, base::Error* error);

struct StreamPlan {
  uint64_t width = 64;
  uint64_t height = 48;
  bool alpha = false;  // the track says alpha; each frame's addition is its alpha
  std::string codec_private;
  // Time stamps in milliseconds; track 1; additions with id 1.
  std::vector<FrameRecord> frames;
};

// A live stream of `plan`.
std::string LiveStream(const StreamPlan& plan);

// `count` frames at 30 per second (33 ms apart), a key frame every
// `key_every`, each with distinct bytes, and an alpha addition when `alpha`.
StreamPlan Frames(int count, int key_every, bool alpha);

// The file at `path`, or an empty string.
std::string ReadFile(const std::string& path);

}  // namespace recording::webm::testing

#endif  // QEL_RECORDING_WEBM_TESTING_STREAMS_H_
