// The binding message: the one text argument of every call that the page
// makes to the recorder's binding, written with JSON.stringify. Three kinds,
// by their members:
//
//   {"data":"<base64 WebM>","done":false}
//       a piece of the recording, about once a second;
//   {"data":"","done":false}
//       the acknowledgement of one addFrame call: its image reached the
//       recording, was skipped as undecodable, or was given up on after
//       seconds without any output from the recorder. Every call gets
//       exactly one, so the caller can keep the number of images held by
//       the page small by waiting for them (ack_window.h);
//   {"data":"<base64 WebM, or empty>","done":true,"lost":<n>,
//    "skipped":<n>,"skippedAt":[<i>, ...]}
//       the last message, after stop: the end of the recording. `lost`
//       counts the frames drawn that never reached the recording (the
//       browser's canvas capture can drop one when two captures come close;
//       the page prevents it by watching its captures where the browser lets
//       it read its own track); `skipped` the images the page could not
//       decode or draw, and `skippedAt` the addFrame indices (from 0) of the
//       first few of them;
//   {"data":"","done":true,"error":"<text>"}
//       the last message of a page whose recorder failed: it gave up at
//       once, and the recording cannot be completed.
//
// The page sends them in this form only; the chunk pump (pump.h) alone
// reads them.
#ifndef QEL_RECORDING_BINDING_MESSAGE_H_
#define QEL_RECORDING_BINDING_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"

namespace recording {

struct WebMMessage {
  std::string data;  // base64
  bool done = false;
  int64_t lost = 0;   // on the last message
  std::string error;  // on the last message, when the recorder failed
  // On the last message: the images the page skipped, and the addFrame
  // indices of the first few.
  int64_t skipped = 0;
  std::vector<int64_t> skipped_at;

  // The page's acknowledgement of one frame: empty data, done false.
  bool AcknowledgesFrame() const { return data.empty() && !done; }
};

// Read leniently, as replies are: member names match without regard to
// case, other members are ignored, missing ones (or null) keep their
// defaults. Invalid JSON, a value that is not an object, or a member of the
// wrong type is an error.
base::Result<WebMMessage> DecodeWebMMessage(std::string_view payload);

// One acknowledged frame, as the chunk pump hands it to the feeding loop.
struct FrameAck {};

}  // namespace recording

#endif  // QEL_RECORDING_BINDING_MESSAGE_H_
