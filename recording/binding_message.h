// The binding message: the one text argument of every call that the page
// makes to the recorder's binding, written with JSON.stringify. Three kinds,
// by their members:
//
//   {"data":"<base64 WebM>","done":false}
//       a piece of the recording, about once a second;
//   {"data":"","done":false}
//       the acknowledgement of one addFrame call: its image reached the
//       recording, was skipped as undecodable, never arrived, or was given
//       up on after seconds without any output from the recorder. Every
//       call gets exactly one, so the caller can keep the number of images
//       held by the page small by waiting for them (ack_window.h);
//   {"data":"<base64 WebM, or empty>","done":true,"lost":<n>,
//    "lostAt":[<i>, ...],"lostWhy":"<text>","skipped":<n>,"skippedAt":[<i>, ...]}
//       the last message, after stop: the end of the recording. `lost`
//       counts the frames that never reached the recording: drawn and
//       dropped (the browser's canvas capture can drop one when two
//       captures come close; the page prevents it by watching its captures
//       where the browser lets it read its own track), or whose image never
//       arrived (its fetch failed, tried again a few times); `lostAt` gives
//       the addFrame indices (from 0) of the first few of the latter, and
//       `lostWhy` why the first did not arrive. `skipped` counts the images
//       that arrived and the page could not decode or draw, and `skippedAt`
//       the addFrame indices of the first few of them;
//   {"data":"","done":true,"error":"<text>"}
//       the last message of a page whose recorder failed: it gave up at
//       once, and the recording cannot be completed.
//
// A page that encodes with the browser's video encoder (WebCodecs) instead
// sends the encoded frames themselves, which the program muxes, and the
// same acknowledgements and last message:
//
//   {"config":{"codec":"vp09.00.10.08","width":<w>,"height":<h>,
//              "frameRateNum":<n>,"frameRateDen":<d>,"matrix":"bt709",
//              "primaries":"bt709","transfer":"iec61966-2-1","fullRange":true,
//              "description":"<base64, or empty>"}}
//       once, before the first frame: the encoder's decoder configuration
//       (its colour space as WebCodecs names it) and the frame rate its time
//       stamps follow;
//   {"chunk":"<base64 frame>","key":true,"timestamp":<us>,"duration":<us>}
//       one encoded frame, in decode order: frame i is stamped i/R;
//   {"data":"","done":false,"segmentEnd":true}
//       a segment's end (recording/segments.h), after its last frame's chunk:
//       the next chunk begins the next segment.
//
// The page sends them in this form only; the chunk pump (pump.h) alone
// reads them.
#ifndef QEL_RECORDING_BINDING_MESSAGE_H_
#define QEL_RECORDING_BINDING_MESSAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"

namespace recording {

// The encoder's decoder configuration, from the config message.
struct EncoderConfig {
  std::string codec;  // the WebCodecs codec string: "vp09...", "av01..."
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t frame_rate_num = 0;
  uint64_t frame_rate_den = 0;
  // VideoColorSpace's names; empty when the encoder did not say.
  std::string matrix;
  std::string primaries;
  std::string transfer;
  std::optional<bool> full_range;
  std::string description;  // base64; empty when there is none
};

// One encoded frame, from a chunk message.
struct EncodedChunk {
  std::string data;  // base64
  bool key = false;
  int64_t timestamp = 0;  // microseconds
  int64_t duration = 0;   // microseconds
};

struct WebMMessage {
  std::string data;  // base64
  bool done = false;
  int64_t lost = 0;  // on the last message
  // On the last message: the addFrame indices of the first few frames lost
  // because their image never arrived, and why the first did not.
  std::vector<int64_t> lost_at;
  std::string lost_why;
  std::string error;  // on the last message, when the recorder failed
  // On the last message: the images the page skipped, and the addFrame
  // indices of the first few.
  int64_t skipped = 0;
  std::vector<int64_t> skipped_at;

  // The encoder's messages: at most one of the two is set.
  std::optional<EncoderConfig> config;
  std::optional<EncodedChunk> chunk;
  bool segment_end = false;  // a segment's end

  // The page's acknowledgement of one frame: empty data, done false, and
  // nothing of the encoder's.
  bool AcknowledgesFrame() const {
    return data.empty() && !done && !config && !chunk && !segment_end;
  }
};

// Read leniently, as replies are: member names match without regard to
// case, other members are ignored, missing ones (or null) keep their
// defaults. Invalid JSON, a value that is not an object, or a member of the
// wrong type is an error; so is a message with both a config and a chunk.
base::Result<WebMMessage> DecodeWebMMessage(std::string_view payload);

// What the last message says of the frames lost because their images never
// arrived, for the end of the "frames missing" line: "; the page could not
// fetch frame 17: HTTP 404 (5 tries)", "; the page could not fetch frames 3,
// 9 (the first: ...)"; empty when there were none.
std::string UnfetchedFrames(const WebMMessage& last);

// One acknowledged frame, as the chunk pump hands it to the feeding loop.
struct FrameAck {};

}  // namespace recording

#endif  // QEL_RECORDING_BINDING_MESSAGE_H_
