// permessage-deflate (RFC 7692) as negotiated with both no-context-takeover
// parameters: each message is compressed and inflated on its own.
#ifndef QEL_BROWSER_WEBSOCKET_DEFLATE_H_
#define QEL_BROWSER_WEBSOCKET_DEFLATE_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/core/error.h"

namespace browser {

// What a sync flush leaves at the end of a deflate stream: the sender strips
// it from each message and the receiver puts it back before inflating.
inline constexpr std::string_view kDeflateTail("\x00\x00\xff\xff", 4);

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
  struct State;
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
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace browser

#endif  // QEL_BROWSER_WEBSOCKET_DEFLATE_H_
