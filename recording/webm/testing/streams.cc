/*
 * Makes, reads and collects WebM streams for the tests and the benchmark. Frames builds a plan of
 * numbered frames, and LiveStream runs that plan through mkvmuxer into a string, in live mode. In
 * the other direction, ReadAll feeds a stream to a Reader, whose callbacks land in a Collector
 * that keeps the stream's info and a record of each frame.
 */
#include "recording/webm/testing/streams.h"

#include <fstream>
#include <sstream>

#include "mkvmuxer/mkvmuxer.h"

namespace recording::webm::testing {
namespace {

class StringWriter final : public mkvmuxer::IMkvWriter {
 public:
  mkvmuxer::int32 Write(const void* buf, mkvmuxer::uint32 len) override {
    out.append(static_cast<const char*>(buf), len);
    return 0;
  }
  // Derived from the string, so it cannot drift from what was written. Refusing to seek keeps the
  // muxer writing front to back.
  mkvmuxer::int64 Position() const override { return static_cast<mkvmuxer::int64>(out.size()); }
  mkvmuxer::int32 Position(mkvmuxer::int64) override { return -1; }
  bool Seekable() const override { return false; }
  void ElementStartNotify(mkvmuxer::uint64, mkvmuxer::int64) override {}
  std::string out;
};

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

base::Error Collector::OnInfo(const StreamInfo& info) {
  collected.started = true;
  collected.info = info;
  return base::Error();
}

base::Error Collector::OnFrame(const Frame& frame) {
  // Copies the bytes, so a record outlasts the chunk it came from. add_id is 0 without an
  // addition, which keeps such records comparable.
  collected.frames.push_back({frame.track, frame.timestamp, frame.key, std::string(frame.data),
                              frame.has_addition, frame.has_addition ? frame.add_id : 0,
                              std::string(frame.addition)});
  return base::Error();
}

// On failure the frames from before the fault are still returned; *error is set either way.
Collected ReadAll(std::string_view stream, size_t piece, base::Error* error) {
  Collector collector;
  Reader reader(collector);
  base::Error err;
  if (piece == 0) piece = stream.size() + 1;
  for (size_t at = 0; at < stream.size() && !err; at += piece) {
    err = reader.Feed(stream.substr(at, piece));
  }
  if (!err) err = reader.Finish();
  *error = err;
  return std::move(collector.collected);
}

std::string LiveStream(const StreamPlan& plan) {
  StringWriter writer;
  mkvmuxer::Segment segment;
  segment.Init(&writer);
  segment.set_mode(mkvmuxer::Segment::kLive);
  const uint64_t number =
      segment.AddVideoTrack(static_cast<int>(plan.width), static_cast<int>(plan.height), 1);
  auto* video = static_cast<mkvmuxer::VideoTrack*>(segment.GetTrackByNumber(number));
  video->set_codec_id(mkvmuxer::Tracks::kVp9CodecId);
  if (!plan.codec_private.empty()) {
    video->SetCodecPrivate(Bytes(plan.codec_private), plan.codec_private.size());
  }
  if (plan.alpha) {
    video->SetAlphaMode(mkvmuxer::VideoTrack::kAlpha);
    video->set_max_block_additional_id(1);
  }
  for (const FrameRecord& f : plan.frames) {
    mkvmuxer::Frame frame;
    frame.Init(Bytes(f.data), f.data.size());
    if (f.has_addition) frame.AddAdditionalData(Bytes(f.addition), f.addition.size(), f.add_id);
    frame.set_track_number(number);
    // Milliseconds to nanoseconds: 33 becomes 33000000.
    frame.set_timestamp(static_cast<uint64_t>(f.timestamp) * 1000000);
    frame.set_is_key(f.key);
    segment.AddGenericFrame(&frame);
  }
  // Has to precede the return, as the muxer may still hold output back.
  segment.Finalize();
  return writer.out;
}

StreamPlan Frames(int count, int key_every, bool alpha) {
  StreamPlan plan;
  plan.alpha = alpha;
  for (int i = 0; i < count; ++i) {
    FrameRecord f;
    f.track = 1;
    f.timestamp = i * 33;
    // key_every must not be 0. Frame 0 is a key frame whatever its value.
    f.key = i % key_every == 0;
    // The number tells frames apart, and the padding varies their size: frame 8 has 7 + 50 = 57
    // bytes.
    f.data = "frame " + std::to_string(i) + std::string(static_cast<size_t>(i % 7 * 50), 'x');
    if (alpha) {
      f.has_addition = true;
      f.add_id = 1;
      f.addition = "alpha " + std::to_string(i);
    }
    plan.frames.push_back(f);
  }
  return plan;
}

// A file that cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace recording::webm::testing
