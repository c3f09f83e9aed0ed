// permessage-deflate (RFC 7692) as negotiated with both no-context-takeover
// parameters: each message is compressed and inflated on its own.
#ifndef QEL_BROWSER_WEBSOCKET_DEFLATE_H_
#define QEL_BROWSER_WEBSOCKET_DEFLATE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/error.h"

namespace browser {

// What a sync flush leaves at the end of a deflate stream: the sender strips
// it from each message and the receiver puts it back before inflating.
inline constexpr std::string_view kDeflateTail("\x00\x00\xff\xff", 4);

// Whether an outgoing message of `payload` bytes is deflated, when
// compression was negotiated (the sender may choose per message; RSV1 marks
// the deflated ones). Small messages are, which keeps the protocol's control
// traffic compressed. A larger one goes out as it is: an image's data URL
// shrinks only by about a quarter, and the browser's inflate costs far more
// than the bytes saved, the more so the larger the message. The exception
// is a message that fits the write limit (`frame_limit`, header included)
// only once deflated, which is deflated rather than refused.
bool ShouldDeflate(size_t payload, size_t frame_limit);

// The largest message that is deflated for its own sake. Measured with one
// Runtime.callFunctionOn to the real browser over loopback (median reply
// time, deflated / as it is; 31 calls each, on a busy host):
//   base64 of random bytes: 4 KB 1.0 / 0.65 ms, 12 KB 1.2 / 0.7, 32 KB 2.7 / 0.9,
//     64 KB 4.4 / 2.0, 300 KB 23 / 10, 1 MB 87 / 51; 4 MB 1.2 s / 0.35 s;
//   text that deflates well: 4 KB 1.1 / 1.2 ms, 16 KB 0.8 / 0.8, 24 KB 1.6 / 1.2,
//     64 KB 2.1 / 1.6, 1 MB 101 / 48.
// Below about 4 KB the two cannot be told apart; above, as it is wins, and
// by more the larger the message. Every control message is far below this
// (under 1 KB), an image's data URL almost always above.
inline constexpr size_t kDeflateAtMost = 4 << 10;

// Raw deflate of one message at level 1, with no context kept from the one
// before (client_no_context_takeover).
//
// libdeflate compresses several times faster than zlib at its fastest
// level, which matters for images of megabytes, but it always ends a
// message with a final block and always uses a 32 KiB window. A final block
// is allowed (RFC 7692 7.2.3.3): the receiver's inflater ends its stream
// there, and an empty stored block follows, of which only the first byte
// is sent, as the tail the receiver appends completes it. A peer that asks
// for a smaller window (`window_bits` below 15) gets zlib, which can keep
// within it.
class Deflater {
 public:
  explicit Deflater(int window_bits);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Appends the compressed form of `in`, without the sync-flush tail, to
  // *out. The buffer only grows, so a connection that sends messages of
  // similar sizes allocates nothing once it has sent the first.
  base::Error Compress(std::string_view in, std::string* out);

 private:
  class State;
  std::unique_ptr<State> state_;
};

// Raw inflate of one message, fresh for each (server_no_context_takeover),
// always with the largest window.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Appends the inflated form of `in` (the tail already appended) to *out.
  // Fails with "websocket: inflate: ..." on data that is not deflate.
  base::Error Decompress(std::string_view in, std::string* out);

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace browser

#endif  // QEL_BROWSER_WEBSOCKET_DEFLATE_H_
