// The re-muxer on any bytes, fed in arbitrary pieces, to a seekable file or
// a live stream, with or without a frame rate. Whatever the bytes:
//  - the stream is refused from its start (NotRemuxable) with nothing
//    written and every byte held; or
//  - the frames that come out, read back, are the frames that went in: the
//    same bytes, key flags and additions, in order, with the time stamps the
//    options say; a stream that went bad gives an error, and its file still
//    holds the frames before the fault.
//
// Input: 4 bytes seed the piece sizes, 1 byte picks the output and the frame
// rate; the rest is the stream.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/input.h"
#include "recording/webm/reader.h"
#include "recording/webm/remuxer.h"
#include "recording/webm/testing/streams.h"

namespace {

using namespace recording::webm;  // NOLINT
using testing::Collected;
using testing::FrameRecord;

__extension__ typedef unsigned __int128 Uint128;
__extension__ typedef __int128 Int128;

constexpr std::optional<FrameRate> kRates[] = {
    std::nullopt, FrameRate{30, 1}, FrameRate{30000, 1001}, FrameRate{1, 3}, FrameRate{1000, 1}};

std::string Contents(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The frames as they must come out: the stream's, with the time stamps in
// milliseconds that the options give them.
std::vector<FrameRecord> Expected(const Collected& in, const std::optional<FrameRate>& rate) {
  std::vector<FrameRecord> out;
  const Int128 max_nanos = std::numeric_limits<int64_t>::max() / 4;
  int64_t last = 0;
  for (size_t i = 0; i < in.frames.size(); ++i) {
    FrameRecord f = in.frames[i];
    if (rate) {
      const Uint128 twice = static_cast<Uint128>(i) * rate->den * 2000 + rate->num;
      f.timestamp = static_cast<int64_t>(
          std::min<Uint128>(twice / (static_cast<Uint128>(rate->num) * 2), max_nanos / 1000000));
    } else {
      Int128 nanos = static_cast<Int128>(f.timestamp) * in.info.timecode_scale;
      nanos = std::clamp<Int128>(nanos, 0, max_nanos);
      f.timestamp = std::max(static_cast<int64_t>((nanos + 500000) / 1000000), last);
    }
    last = f.timestamp;
    if (f.has_addition && f.addition.empty()) {  // nothing to carry: dropped
      f.has_addition = false;
      f.add_id = 0;
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool Remuxable(const Collected& in) {
  if (!in.started || in.info.tracks.size() != 1) return false;
  const Track& t = in.info.tracks[0];
  return t.type == kTrackTypeVideo && t.number <= 126 && t.pixel_width > 0 &&
         t.pixel_width <= 0x7fffffff && t.pixel_height > 0 && t.pixel_height <= 0x7fffffff &&
         !t.codec_id.empty();
}

}  // namespace

QEL_FUZZ_TARGET(webm_roundtrip) {
  fuzz::Input in(data, size);
  fuzz::Sequence seq(in.U32());
  const uint8_t mode = in.Byte();
  const std::string_view stream = in.Rest();
  Options options;
  options.output = (mode & 1) ? Output::kLive : Output::kSeekable;
  options.frame_rate = kRates[(mode >> 1) % std::size(kRates)];

  base::Error read_err;
  const Collected whole = testing::ReadAll(stream, 0, &read_err);

  const int fd = memfd_create("webm_roundtrip", 0);
  FUZZ_CHECK(fd >= 0, "no memfd");
  base::Result<Remuxer> r = Remuxer::Create(fd, options);
  FUZZ_CHECK(r.ok(), "Create: " + r.error().message());
  base::Error err;
  size_t fed = 0;
  while (fed < stream.size() && !err) {
    const size_t n = std::min<size_t>(1 + seq.Next() % 1024, stream.size() - fed);
    err = r->Write(stream.substr(fed, n));
    fed += n;
  }
  base::Error finish = r->Finish();
  FUZZ_CHECK(err.ok() || finish.Is(err), "Finish did not keep the first error");
  if (!err) err = finish;
  const std::string out = Contents(fd);
  close(fd);

  if (stream.empty()) {
    FUZZ_CHECK(err.ok() && out.empty(), "no stream, yet an error or an output");
    return 0;
  }
  if (err.Is(NotRemuxable())) {
    FUZZ_CHECK(out.empty(), "a refused stream wrote " + std::to_string(out.size()) + " bytes");
    FUZZ_CHECK(r->held() == stream.substr(0, fed), "the held bytes are not the stream's start");
    FUZZ_CHECK(r->frames() == 0, "frames written before a refusal");
    return 0;
  }
  const bool empty_frame = std::any_of(whole.frames.begin(), whole.frames.end(),
                                       [](const FrameRecord& f) { return f.data.empty(); });
  if (read_err.ok() && !empty_frame) {
    FUZZ_CHECK(err.ok(), "a good stream failed: " + err.message());
  }
  if (!err.ok()) FUZZ_CHECK(!read_err.ok() || empty_frame, "an error on a good stream");
  FUZZ_CHECK(Remuxable(whole), "a stream the re-muxer cannot take was not refused");

  base::Error back_err;
  const Collected back = testing::ReadAll(out, 0, &back_err);
  FUZZ_CHECK(back_err.ok(), "the output does not read back: " + back_err.message());
  FUZZ_CHECK(back.info.tracks.size() == 1, "the output's tracks");
  const std::vector<FrameRecord> want = Expected(whole, options.frame_rate);
  FUZZ_CHECK(back.frames.size() == r->frames(), "frames() is not what was written");
  FUZZ_CHECK(back.frames.size() <= want.size(), "more frames out than in");
  if (err.ok()) FUZZ_CHECK(back.frames.size() == want.size(), "frames lost");
  FUZZ_CHECK(std::equal(back.frames.begin(), back.frames.end(), want.begin()),
             "the frames that came out are not those that went in");
  return 0;
}
