// Writes a browser encoder's output (encoded VP9 or AV1 frames, one chunk
// each, in decode order) as a live WebM stream, the same form the browser's
// media recorder writes: unknown sizes, no duration, no cues. Frame i (from
// 0) gets the time stamp i/R, so the stream says what the video's own clock
// is; the re-muxer (remuxer.h) then makes the seekable file or the live form
// from it like from any recording.
//
//   Result<ChunkMuxer> m = ChunkMuxer::Create({.codec = Codec::kVP9, .width = 1280,
//                                              .height = 720, .frame_rate = {30, 1}});
//   for each chunk: if (Error err = m->Add(data, key)) ...; out += m->Take();
//   if (Error err = m->Finish()) ...; out += m->Take();
#ifndef QEL_RECORDING_WEBM_CHUNK_MUXER_H_
#define QEL_RECORDING_WEBM_CHUNK_MUXER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "recording/webm/reader.h"
#include "recording/webm/remuxer.h"

namespace recording::webm {

enum class Codec { kVP9, kAV1 };

struct ChunkTrack {
  Codec codec = Codec::kVP9;
  uint32_t width = 0;
  uint32_t height = 0;
  FrameRate frame_rate;
  // What the encoder reports of its output's colour; the Colour element says
  // it when anything is present.
  Colour colour;
  // The CodecPrivate as it stands: for AV1, an AV1CodecConfigurationRecord
  // (see Av1CodecPrivate). Empty writes none.
  std::string codec_private;
};

// The colour a WebCodecs decoder configuration names (VideoColorSpace: its
// matrix, primaries and transfer strings, its fullRange flag), in the
// Colour element's numbers. A name this does not know is left absent.
Colour WebCodecsColour(std::string_view matrix, std::string_view primaries,
                       std::string_view transfer, std::optional<bool> full_range);

// The AV1CodecConfigurationRecord for a stream whose codec string is
// `codec` ("av01.P.LLT.DD...") and whose first key frame is `key_frame`: the
// profile, level, tier and bit depth from the string, and the key frame's
// sequence header OBU as the record's configOBUs. Errors: a codec string
// that is not AV1's, or a key frame without a sequence header.
base::Result<std::string> Av1CodecPrivate(std::string_view codec, std::string_view key_frame);

class ChunkMuxer {
 public:
  // Errors: a size of 0 or above 2^31 - 1, a frame rate with a 0, a muxer
  // that refuses the track.
  static base::Result<ChunkMuxer> Create(const ChunkTrack& track);

  ChunkMuxer(ChunkMuxer&&) noexcept;
  ChunkMuxer& operator=(ChunkMuxer&&) noexcept;
  ~ChunkMuxer();

  // The next frame. The first must be a key frame; an empty frame is an
  // error. Errors are sticky.
  base::Error Add(std::string_view data, bool key);
  // Ends the stream. After it, Add is an error.
  base::Error Finish();
  // The bytes written since the last Take (the stream's header comes with
  // the first frame).
  std::string Take();

 private:
  struct Impl;
  explicit ChunkMuxer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace recording::webm

#endif  // QEL_RECORDING_WEBM_CHUNK_MUXER_H_
