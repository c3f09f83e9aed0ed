// An incremental reader of the WebM stream a browser's media recorder writes:
// an EBML header, one Segment (often of unknown size), Info, Tracks, then
// Clusters (often of unknown size) of SimpleBlocks or BlockGroups, the latter
// with BlockAdditions where the video carries alpha.
//
// Fed chunk by chunk, cut anywhere, it reports the stream's header once the
// first Cluster starts and then every frame as soon as its block is complete.
// It holds at most one element in memory: the Segment and Cluster are entered,
// not buffered; Info, Tracks and each block are buffered whole (up to
// kMaxElementSize) and everything else is skipped without being kept.
#ifndef QEL_RECORDING_WEBM_READER_H_
#define QEL_RECORDING_WEBM_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"

namespace recording::webm {

// The largest element the reader buffers; a larger one is malformed input.
inline constexpr uint64_t kMaxElementSize = uint64_t{256} << 20;

inline constexpr uint64_t kTrackTypeVideo = 1;

inline constexpr uint64_t kAbsent = ~uint64_t{0};

// The Colour element's numbers, each kAbsent unless the stream gave it.
struct Colour {
  bool present = false;
  uint64_t matrix_coefficients = kAbsent;
  uint64_t bits_per_channel = kAbsent;
  uint64_t chroma_subsampling_horz = kAbsent;
  uint64_t chroma_subsampling_vert = kAbsent;
  uint64_t cb_subsampling_horz = kAbsent;
  uint64_t cb_subsampling_vert = kAbsent;
  uint64_t chroma_siting_horz = kAbsent;
  uint64_t chroma_siting_vert = kAbsent;
  uint64_t range = kAbsent;
  uint64_t transfer_characteristics = kAbsent;
  uint64_t primaries = kAbsent;

  bool operator==(const Colour&) const = default;
};

struct Track {
  uint64_t number = 0;
  uint64_t type = 0;  // kTrackTypeVideo, 2 audio, ...
  std::string codec_id;
  std::string codec_private;
  uint64_t pixel_width = 0;
  uint64_t pixel_height = 0;
  uint64_t alpha_mode = 0;  // 1: the BlockAdditions with id 1 carry alpha
  uint64_t max_block_addition_id = 0;
  uint64_t default_duration = 0;  // nanoseconds per frame; 0 when absent
  Colour colour;

  bool operator==(const Track&) const = default;
};

struct StreamInfo {
  std::string doc_type;
  uint64_t timecode_scale = 1000000;  // nanoseconds per time-stamp unit
  std::string writing_app;
  std::vector<Track> tracks;

  bool operator==(const StreamInfo&) const = default;
};

// One frame. The views point into the reader's buffer or the caller's chunk
// and are valid only during the call that hands the frame over.
struct Frame {
  uint64_t track = 0;
  // Cluster time plus the block's offset, in StreamInfo::timecode_scale units.
  int64_t timestamp = 0;
  bool key = false;
  std::string_view data;
  bool has_addition = false;
  uint64_t add_id = 0;
  std::string_view addition;
};

class Reader {
 public:
  class Handler {
   public:
    // Once, when the first Cluster starts.
    virtual base::Error OnInfo(const StreamInfo& info) = 0;
    // Every frame, in stream order. An error from either ends the reading
    // and is what Feed returns.
    virtual base::Error OnFrame(const Frame& frame) = 0;

   protected:
    ~Handler() = default;
  };

  explicit Reader(Handler& handler) : handler_(handler) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the next piece of the stream. After the first error every call
  // returns that error again.
  base::Error Feed(std::string_view chunk);
  // The stream has ended: an error unless it ended between elements (an
  // unknown-size Segment and Cluster end with the stream).
  base::Error Finish();

  // Bytes of the stream consumed so far.
  uint64_t position() const { return pos_; }
  // Whether the stream's header was handed over.
  bool started() const { return info_sent_; }

 private:
  struct Open {
    uint32_t id;
    uint64_t end;  // for an unknown size, the parent's end (or none)
    bool unknown;
  };
  enum class State { kHeader, kBuffer, kSkip };

  base::Error Fail(uint64_t at, std::string_view what);
  base::Error OnHeader(uint32_t id, uint64_t size, bool unknown);
  base::Error OnElement(uint32_t id, std::string_view body);
  // Leaves the Segment or Cluster whose end was reached.
  void CloseFinished();
  base::Error ReadEbmlHeader(std::string_view body);
  base::Error ReadInfo(std::string_view body);
  base::Error ReadTracks(std::string_view body);
  base::Error ReadBlock(std::string_view block, bool simple, bool key, const Frame& extra);
  base::Error ReadBlockGroup(std::string_view body);

  Handler& handler_;
  base::Error error_;
  uint64_t pos_ = 0;            // stream offset of the next unread byte
  uint64_t element_start_ = 0;  // stream offset of the element being read
  State state_ = State::kHeader;
  std::string head_;  // an element header cut by a chunk's end
  std::string body_;  // the buffered element, when cut by a chunk's end
  uint32_t id_ = 0;
  uint64_t remaining_ = 0;  // bytes left of the element buffered or skipped
  std::vector<Open> open_;  // the Segment, then the Cluster, as entered
  bool seen_ebml_ = false;
  bool seen_segment_ = false;
  bool seen_info_ = false;
  bool seen_tracks_ = false;
  bool info_sent_ = false;
  bool have_cluster_time_ = false;
  int64_t cluster_time_ = 0;
  StreamInfo info_;
};

}  // namespace recording::webm

#endif  // QEL_RECORDING_WEBM_READER_H_
