// What the two writers of WebM in this library share, the re-muxer
// (remuxer.cc) and the page encoder's chunk muxer (chunk_muxer.cc): a frame
// rate's time stamps, and our Colour element handed to libwebm's muxer.
//
// Included by this library's own sources only: it needs the muxer's headers,
// which are private to the library.
#ifndef QEL_RECORDING_WEBM_MUXING_H_
#define QEL_RECORDING_WEBM_MUXING_H_

#include <cstdint>

#include "mkvmuxer/mkvmuxer.h"
#include "recording/webm/reader.h"
#include "recording/webm/remuxer.h"

namespace recording::webm {

// Wide enough for a frame count times a frame rate's denominator in
// nanoseconds.
__extension__ typedef unsigned __int128 Uint128;

// Frame i's time stamp at the rate R, i/R, in milliseconds (the streams'
// time code scale), rounded to the nearest: each frame is rounded on its
// own, so the error never adds up. R's num and den are not 0.
inline Uint128 FrameMillis(uint64_t i, FrameRate r) {
  const Uint128 twice = static_cast<Uint128>(i) * r.den * 2000 + r.num;
  return twice / (static_cast<Uint128>(r.num) * 2);
}

// One frame's duration at the rate R, 1/R, in nanoseconds, rounded to the
// nearest: the track's default duration.
inline uint64_t FrameDurationNanos(FrameRate r) {
  return static_cast<uint64_t>((static_cast<Uint128>(r.den) * 1000000000 + r.num / 2) / r.num);
}

// Gives `track` the colour values that `in` holds (those not kAbsent).
// False, and the track left without a Colour, when the muxer refuses them:
// a value it does not know would make it refuse the whole track list.
inline bool CopyColour(const Colour& in, mkvmuxer::VideoTrack* track) {
  mkvmuxer::Colour c;
  const auto given = [](uint64_t v) { return v != kAbsent; };
  if (given(in.matrix_coefficients)) c.set_matrix_coefficients(in.matrix_coefficients);
  if (given(in.bits_per_channel)) c.set_bits_per_channel(in.bits_per_channel);
  if (given(in.chroma_subsampling_horz)) c.set_chroma_subsampling_horz(in.chroma_subsampling_horz);
  if (given(in.chroma_subsampling_vert)) c.set_chroma_subsampling_vert(in.chroma_subsampling_vert);
  if (given(in.cb_subsampling_horz)) c.set_cb_subsampling_horz(in.cb_subsampling_horz);
  if (given(in.cb_subsampling_vert)) c.set_cb_subsampling_vert(in.cb_subsampling_vert);
  if (given(in.chroma_siting_horz)) c.set_chroma_siting_horz(in.chroma_siting_horz);
  if (given(in.chroma_siting_vert)) c.set_chroma_siting_vert(in.chroma_siting_vert);
  if (given(in.range)) c.set_range(in.range);
  if (given(in.transfer_characteristics)) {
    c.set_transfer_characteristics(in.transfer_characteristics);
  }
  if (given(in.primaries)) c.set_primaries(in.primaries);
  return c.Valid() && track->SetColour(c);
}

}  // namespace recording::webm

#endif  // QEL_RECORDING_WEBM_MUXING_H_
