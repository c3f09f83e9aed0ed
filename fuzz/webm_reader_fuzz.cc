// The WebM reader on any bytes, fed in arbitrary pieces: it never crashes,
// and the pieces change nothing: the header, every frame and the error (its
// text included) are those of the same bytes read at once.
//
// Input: 4 bytes seed the piece sizes, 1 byte picks their range; the rest is
// the stream.
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "fuzz/input.h"
#include "recording/webm/reader.h"
#include "recording/webm/testing/streams.h"

namespace {

using recording::webm::Reader;
using recording::webm::testing::Collected;
using recording::webm::testing::Collector;

}  // namespace

QEL_FUZZ_TARGET(webm_reader) {
  fuzz::Input in(data, size);
  fuzz::Sequence seq(in.U32());
  const uint8_t mode = in.Byte();
  const std::string_view stream = in.Rest();

  base::Error whole_err;
  const Collected whole = recording::webm::testing::ReadAll(stream, 0, &whole_err);

  Collector collector;
  Reader reader(collector);
  base::Error err;
  for (size_t at = 0; at < stream.size() && !err;) {
    const uint32_t r = seq.Next();
    size_t n = (mode & 1) ? 1 + r % 16 : 1 + r % 2048;  // around headers, or around blocks
    n = std::min(n, stream.size() - at);
    err = reader.Feed(stream.substr(at, n));
    at += n;
  }
  if (!err) err = reader.Finish();
  const Collected& pieces = collector.collected;

  FUZZ_CHECK(
      err.message() == whole_err.message(),
      "the pieces gave \"" + err.message() + "\", the whole \"" + whole_err.message() + "\"");
  FUZZ_CHECK(pieces.started == whole.started && pieces.info == whole.info, "another header");
  FUZZ_CHECK(pieces.frames == whole.frames, "other frames");
  FUZZ_CHECK(whole.frames.empty() || whole.started, "a frame before the header");
  FUZZ_CHECK(reader.position() <= stream.size(), "read past the end");
  return 0;
}
