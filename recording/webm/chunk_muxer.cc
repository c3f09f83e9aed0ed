/*
 * Packs encoded video frames, one by one, into a live WebM stream held in memory. Create sets up a
 * mkvmuxer segment that writes to a StringWriter, Add gives each frame a time from its index and
 * the frame rate, Finish ends the stream, and Take hands over the bytes written since the last
 * Take. The first error is kept and returned by later calls of Add and Finish. The free functions
 * turn WebCodecs colour names and an AV1 codec string into the numbers and the CodecPrivate record
 * that a WebM track carries.
 */
#include "recording/webm/chunk_muxer.h"

#include <array>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "mkvmuxer/mkvmuxer.h"
#include "recording/webm/muxing.h"

namespace recording::webm {
namespace {

constexpr uint64_t kNanosPerMilli = 1000000;
// Create casts the sides to int32_t for the muxer, so anything larger is refused first.
constexpr uint64_t kMaxSide = std::numeric_limits<int32_t>::max();

// The muxer's output, kept in memory until taken.
class StringWriter final : public mkvmuxer::IMkvWriter {
 public:
  mkvmuxer::int32 Write(const void* buf, mkvmuxer::uint32 len) override {
    out_.append(static_cast<const char*>(buf), len);
    // Counts every byte ever written and is not reset by Take, so the positions the muxer reads
    // stay those of the whole stream.
    position_ += len;
    return 0;
  }
  mkvmuxer::int64 Position() const override { return position_; }
  // Seeking is refused: bytes already taken could not be rewritten.
  mkvmuxer::int32 Position(mkvmuxer::int64) override { return -1; }
  bool Seekable() const override { return false; }
  void ElementStartNotify(mkvmuxer::uint64, mkvmuxer::int64) override {}

  std::string Take() { return std::exchange(out_, std::string()); }

 private:
  std::string out_;
  int64_t position_ = 0;
};

// A name that is not in the table gives kAbsent, which WebCodecsColour treats as a value not
// known, not as an error.
uint64_t Lookup(std::string_view name,
                std::initializer_list<std::pair<std::string_view, uint64_t>> table) {
  for (const auto& [n, v] : table) {
    if (n == name) return v;
  }
  return kAbsent;
}

// An unsigned LEB128 number at `*pos`, advanced past it.
bool ReadLeb128(std::string_view bytes, size_t* pos, uint64_t* value) {
  *value = 0;
  // Seven bits come from each byte, the lowest first, until one has its high bit clear: 0x96 0x01
  // gives 22 + (1 << 7) = 150. A number still unfinished after eight bytes is refused, which also
  // keeps the shifts within 64 bits.
  for (int i = 0; i < 8; ++i) {
    if (*pos >= bytes.size()) return false;
    const auto b = static_cast<uint8_t>(bytes[(*pos)++]);
    *value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The first sequence header OBU of `frame` (a temporal unit of OBUs with
// size fields), whole; empty when there is none.
std::string_view SequenceHeaderObu(std::string_view frame) {
  constexpr int kObuSequenceHeader = 1;
  size_t pos = 0;
  while (pos < frame.size()) {
    const size_t start = pos;
    const auto header = static_cast<uint8_t>(frame[pos++]);
    // A first byte of 0x0a, for example, has type 1 (a sequence header) and the size bit set, with
    // no extension byte.
    const int type = (header >> 3) & 0x0f;
    if (header & 0x04) ++pos;             // the extension byte
    if ((header & 0x02) == 0) return {};  // no size field: not this stream's form
    uint64_t size = 0;
    // The size is compared with what is left instead of being added to `pos` first, so a huge
    // value cannot wrap around.
    if (!ReadLeb128(frame, &pos, &size) || size > frame.size() - std::min(pos, frame.size())) {
      return {};
    }
    pos += size;
    // The header and size bytes are part of the result, a view into `frame`.
    if (type == kObuSequenceHeader) return frame.substr(start, pos - start);
  }
  return {};
}

// Empty parts are kept ("a..b" gives three) and there is always at least one, so callers can check
// positions by count. The parts are views of `s`.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t dot; (dot = s.find('.')) != std::string_view::npos; s.remove_prefix(dot + 1)) {
    parts.push_back(s.substr(0, dot));
  }
  parts.push_back(s);
  return parts;
}

// Gives -1 unless the whole of `s` is a decimal number; leading zeros are fine ("08" is 8). A
// minus sign is accepted by from_chars, so callers must still check the lower bound.
int ParseNumber(std::string_view s) {
  int v = -1;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : -1;
}

}  // namespace

Colour WebCodecsColour(std::string_view matrix, std::string_view primaries,
                       std::string_view transfer, std::optional<bool> full_range) {
  Colour c;
  c.matrix_coefficients = Lookup(matrix, {{"rgb", 0},
                                          {"bt709", 1},
                                          {"bt470bg", 5},
                                          {"smpte170m", 6},
                                          {"smpte240m", 7},
                                          {"bt2020-ncl", 9}});
  c.primaries = Lookup(primaries, {{"bt709", 1},
                                   {"bt470bg", 5},
                                   {"smpte170m", 6},
                                   {"smpte240m", 7},
                                   {"film", 8},
                                   {"bt2020", 9},
                                   {"smpte432", 12}});
  c.transfer_characteristics = Lookup(transfer, {{"bt709", 1},
                                                 {"smpte170m", 6},
                                                 {"smpte240m", 7},
                                                 {"linear", 8},
                                                 {"iec61966-2-1", 13},
                                                 {"pq", 16},
                                                 {"hlg", 18}});
  // Matroska's range values: 1 is limited (broadcast), 2 is full. When the caller does not know,
  // the field is left alone.
  if (full_range) c.range = *full_range ? 2 : 1;
  // One known value is enough for Create to write the colour; with none it leaves the element out.
  c.present = c.matrix_coefficients != kAbsent || c.primaries != kAbsent ||
              c.transfer_characteristics != kAbsent || c.range != kAbsent;
  return c;
}

// Builds the av1C record: four bytes drawn from the codec string, then the key frame's sequence
// header. For "av01.0.08M.08" the four are 0x81, 0x08, 0x0c and 0x00, where 0x0c is the two
// subsampling bits of 4:2:0.
base::Result<std::string> Av1CodecPrivate(std::string_view codec, std::string_view key_frame) {
  // av01.<profile>.<level><tier>.<bit depth>[.<monochrome>.<subsampling and position>...]
  const std::vector<std::string_view> parts = SplitDots(codec);
  const auto bad = [&] { return base::Error::Format("not an AV1 codec string: %q", codec); };
  // The level and tier share one part of exactly three characters, such as "08M", which makes the
  // fixed positions below valid.
  if (parts.size() < 4 || parts[0] != "av01" || parts[2].size() != 3) return bad();
  const int profile = ParseNumber(parts[1]);
  const int level = ParseNumber(parts[2].substr(0, 2));
  const char tier = parts[2][2];
  const int depth = ParseNumber(parts[3]);
  // The level has five bits in the record, hence 31; a larger one would spill into the profile's
  // bits.
  if (profile < 0 || profile > 2 || level < 0 || level > 31 || (tier != 'M' && tier != 'H') ||
      (depth != 8 && depth != 10 && depth != 12)) {
    return bad();
  }
  int mono = 0;
  // Profile 0 is 4:2:0, 1 is 4:4:4, 2 is 4:2:2 (12-bit: any, 4:2:0 taken).
  int sub_x = profile == 1 ? 0 : 1;
  int sub_y = profile == 0 || (profile == 2 && depth == 12) ? 1 : 0;
  int position = 0;
  // The optional parts override the defaults taken from the profile: "0.112" means not monochrome,
  // subsampled both ways, position 2. With a depth of 10 the third byte is then 0x4e.
  if (parts.size() >= 6) {
    mono = ParseNumber(parts[4]);
    if (parts[5].size() != 3 || mono < 0 || mono > 1) return bad();
    sub_x = parts[5][0] - '0';
    sub_y = parts[5][1] - '0';
    position = parts[5][2] - '0';
    if (sub_x < 0 || sub_x > 1 || sub_y < 0 || sub_y > 1 || position < 0 || position > 3) {
      return bad();
    }
  }
  const std::string_view obu = SequenceHeaderObu(key_frame);
  if (obu.empty()) return base::Error("the AV1 key frame has no sequence header");
  std::string record(4, '\0');
  record[0] = static_cast<char>(0x81);  // marker, version 1
  record[1] = static_cast<char>((profile << 5) | level);
  record[2] = static_cast<char>(((tier == 'H') << 7) | ((depth > 8) << 6) | ((depth == 12) << 5) |
                                (mono << 4) | (sub_x << 3) | (sub_y << 2) | position);
  record[3] = 0;  // no initial presentation delay
  record.append(obu);
  return record;
}

// Lives on the heap because the segment keeps a pointer to `writer`: moving a ChunkMuxer moves
// only the pointer to this struct. The writer is declared before the segment so that it is
// destroyed after it.
struct ChunkMuxer::Impl {
  ChunkTrack track;
  StringWriter writer;
  mkvmuxer::Segment segment;
  // Owned by `segment`.
  mkvmuxer::VideoTrack* video = nullptr;
  // Frames accepted so far, which is also the index of the next one.
  uint64_t frames = 0;
  bool finished = false;
  base::Error error;
};

base::Result<ChunkMuxer> ChunkMuxer::Create(const ChunkTrack& track) {
  if (track.width == 0 || track.height == 0 || track.width > kMaxSide || track.height > kMaxSide) {
    return base::Error::Format("a video of %dx%d", track.width, track.height);
  }
  if (track.frame_rate.num == 0 || track.frame_rate.den == 0) {
    return base::Error::Format("a frame rate of %d/%d", track.frame_rate.num, track.frame_rate.den);
  }
  auto impl = std::make_unique<Impl>();
  impl->track = track;
  mkvmuxer::Segment& segment = impl->segment;
  if (!segment.Init(&impl->writer)) return base::Error("the muxer could not start");
  // Live mode never goes back to fill in sizes, as the writer cannot seek.
  segment.set_mode(mkvmuxer::Segment::kLive);
  // No index of key frames is written, since the stream is handed out while it grows.
  segment.OutputCues(false);
  // Asks for track number 1; a returned 0 means failure.
  const uint64_t number = segment.AddVideoTrack(static_cast<int32_t>(track.width),
                                                static_cast<int32_t>(track.height), 1);
  impl->video =
      number == 0 ? nullptr : static_cast<mkvmuxer::VideoTrack*>(segment.GetTrackByNumber(number));
  if (impl->video == nullptr) return base::Error("the muxer refused the video track");
  mkvmuxer::VideoTrack& video = *impl->video;
  video.set_codec_id(track.codec == Codec::kAV1 ? mkvmuxer::Tracks::kAv1CodecId
                                                : mkvmuxer::Tracks::kVp9CodecId);
  if (!track.codec_private.empty() &&
      !video.SetCodecPrivate(reinterpret_cast<const uint8_t*>(track.codec_private.data()),
                             track.codec_private.size())) {
    return base::Error("the muxer refused the CodecPrivate");
  }
  video.set_default_duration(FrameDurationNanos(track.frame_rate));
  if (track.colour.present && !CopyColour(track.colour, &video)) {
    return base::Error("the muxer refused the colour");
  }
  segment.GetSegmentInfo()->set_writing_app("qel-encoder");
  return ChunkMuxer(std::move(impl));
}

base::Error ChunkMuxer::Add(std::string_view data, bool key) {
  Impl& m = *impl_;
  // After a failure nothing more is written, so the stream does not go on with a frame missing.
  if (m.error) return m.error;
  if (m.finished) return m.error = base::Error("a frame was added after the end");
  if (data.empty()) return m.error = base::Error::Format("frame %d is empty", m.frames);
  // Decoding can only start at a key frame.
  if (m.frames == 0 && !key) return m.error = base::Error("the first frame is not a key frame");
  // The time comes from the frame's index, not from adding up durations, so rounding to whole
  // milliseconds does not build up over a long video.
  const auto millis = static_cast<uint64_t>(FrameMillis(m.frames, m.track.frame_rate));
  mkvmuxer::Frame frame;
  // Init copies the data, so the caller's bytes need not outlive this call.
  if (!frame.Init(reinterpret_cast<const uint8_t*>(data.data()), data.size())) {
    return m.error = base::Error::Format("no memory for frame %d", m.frames);
  }
  frame.set_track_number(m.video->number());
  frame.set_timestamp(millis * kNanosPerMilli);
  frame.set_is_key(key);
  if (!m.segment.AddGenericFrame(&frame)) {
    return m.error = base::Error::Format("the muxer refused frame %d", m.frames);
  }
  // Counted only once the muxer has taken the frame, so the errors above name the index of the
  // frame that failed.
  ++m.frames;
  return base::Error();
}

base::Error ChunkMuxer::Finish() {
  Impl& m = *impl_;
  // A repeated call ends nothing twice and gives the stored result again.
  if (m.finished) return m.error;
  m.finished = true;
  if (m.error) return m.error;
  // With no frames there is nothing to finalize, and the end is not an error.
  if (m.frames > 0 && !m.segment.Finalize()) {
    m.error = base::Error("the muxer could not end the stream");
  }
  return m.error;
}

// Finalizing writes through the same writer, so a last Take is needed after Finish to get the end
// of the stream.
std::string ChunkMuxer::Take() { return impl_->writer.Take(); }

ChunkMuxer::ChunkMuxer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here, where Impl is complete, as unique_ptr needs to
// delete it. A moved-from muxer holds no Impl and may only be destroyed or assigned to.
ChunkMuxer::ChunkMuxer(ChunkMuxer&&) noexcept = default;
ChunkMuxer& ChunkMuxer::operator=(ChunkMuxer&&) noexcept = default;
ChunkMuxer::~ChunkMuxer() = default;

}  // namespace recording::webm
