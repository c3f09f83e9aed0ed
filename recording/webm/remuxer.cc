#include "recording/webm/remuxer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>

#include "base/core/io.h"
#include "mkvmuxer/mkvmuxer.h"
#include "recording/webm/ebml.h"
#include "recording/webm/muxing.h"
#include "recording/webm/reader.h"

namespace recording::webm {
namespace {

// Frames and sizes are written through this buffer: the muxer writes each
// element's ID, size and value separately.
constexpr size_t kBufferSize = size_t{64} << 10;
// The stream's start is held until its first frame: the header, the track
// list and that frame's block. Anything longer holds no frame worth waiting
// for.
constexpr size_t kMaxHeld = kMaxElementSize + (size_t{16} << 20);
constexpr uint64_t kMaxTrackNumber = 126;  // the muxer's limit
// The muxer begins each Cluster with its 4-byte ID and an 8-byte size,
// unknown until the Cluster ends.
constexpr int64_t kClusterHeaderSize = 12;
constexpr int64_t kNanosPerMilli = 1000000;
// The largest time stamp kept, in nanoseconds: far beyond any recording, and
// far from overflowing the muxer's arithmetic.
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max() / 4;

__extension__ typedef __int128 Int128;

base::Error ErrnoError(std::string_view what) {
  return base::Error::Format("%s: %s", what, std::strerror(errno));
}

base::Error OutputError(std::string_view what, int err = errno) {
  return OutputFailed().Wrap(base::Format("%s: %s", what, std::strerror(err)));
}

// The muxer's output: a file descriptor, buffered, with positions counted
// from where the fd stood when the re-muxer was made.
class FdWriter final : public mkvmuxer::IMkvWriter {
 public:
  FdWriter(int fd, bool seekable, int64_t base) : fd_(fd), seekable_(seekable), base_(base) {}

  mkvmuxer::int32 Write(const void* buf, mkvmuxer::uint32 len) override {
    if (error_) return -1;
    const std::string_view bytes(static_cast<const char*>(buf), len);
    if (!holding_ && buffer_.size() + bytes.size() > kBufferSize) {
      if (Flush()) return -1;
      if (bytes.size() >= kBufferSize) {
        if (WriteAll(bytes)) return -1;
        return 0;
      }
    }
    buffer_.append(bytes);
    return 0;
  }

  mkvmuxer::int64 Position() const override {
    return flushed_ + static_cast<int64_t>(buffer_.size());
  }

  mkvmuxer::int32 Position(mkvmuxer::int64 position) override {
    if (!seekable_ || holding_ || error_ || position < 0) return -1;
    if (Flush()) return -1;
    if (lseek(fd_, base_ + position, SEEK_SET) < 0) {
      Failed("seeking in the output", errno);
      return -1;
    }
    flushed_ = position;
    return 0;
  }

  bool Seekable() const override { return seekable_; }
  // The muxer names each element it begins; the Clusters' starts are kept
  // for a finish after a failure.
  void ElementStartNotify(mkvmuxer::uint64 id, mkvmuxer::int64 position) override {
    if (id != kIdCluster) return;
    // Only the last one that reached the output and those after it.
    while (clusters_.size() > 1 && clusters_[1] <= end_) clusters_.pop_front();
    clusters_.push_back(position);
  }
  // The start of the last Cluster that begins before `end`.
  std::optional<int64_t> ClusterBefore(int64_t end) const {
    std::optional<int64_t> found;
    for (int64_t at : clusters_)
      if (at < end) found = at;
    return found;
  }

  // Until Release, everything stays in the buffer, so that a muxer that
  // refuses the first frame leaves the output untouched.
  void Release() { holding_ = false; }
  // What the buffer holds; from position 0 until Release.
  std::string_view buffered() const { return buffer_; }
  void Discard() { buffer_.clear(); }

  base::Error Flush() {
    if (error_ || holding_ || buffer_.empty()) return error_;
    base::Error err = WriteAll(buffer_);
    buffer_.clear();
    return err;
  }

  // Cuts off whatever the file held past the end of what was written.
  base::Error Truncate() {
    struct stat st;
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd_, base_ + end_) != 0) {
      Failed("truncating the output", errno);
    }
    return error_;
  }

  // After a failure, what needs no new space: the file cut back to `end`,
  // and `bytes` written over what stands at `position` (below `end`). Best
  // effort: false when either did not work.
  bool CutAt(int64_t end) {
    if (ftruncate(fd_, base_ + end) != 0) return false;
    end_ = end;
    return true;
  }
  bool Overwrite(int64_t position, std::string_view bytes) {
    return pwrite(fd_, bytes.data(), bytes.size(), base_ + position) ==
           static_cast<ssize_t>(bytes.size());
  }

  const base::Error& error() const { return error_; }
  // The failed write's or seek's errno; 0 while none failed.
  int error_number() const { return error_number_; }
  // The furthest byte that reached the output, from base_, a failed
  // write's part included.
  int64_t end() const { return end_; }

 private:
  base::Error WriteAll(std::string_view bytes) {
    size_t written = 0;
    const int err = base::WriteAll(fd_, bytes, &written);
    flushed_ += static_cast<int64_t>(written);
    end_ = std::max(end_, flushed_);
    if (err != 0) {
      Failed("writing the output", err);
      return error_;
    }
    return base::Error();
  }

  void Failed(std::string_view what, int err) {
    error_ = OutputError(what, err);
    error_number_ = err;
  }

  int fd_;
  bool seekable_;
  int64_t base_;
  int64_t flushed_ = 0;  // the fd's position, from base_
  int64_t end_ = 0;      // the furthest byte written, from base_
  bool holding_ = true;
  std::string buffer_;
  base::Error error_;
  int error_number_ = 0;
  std::deque<int64_t> clusters_;
};

// Where a seekable file's finish writes in place: the Segment's size field
// and the Info's Duration, as positions from the output's start.
struct InPlace {
  int64_t size_at = -1;  // the Segment's size field
  size_t size_length = 0;
  int64_t payload_at = 0;  // the Segment's first child
  int64_t duration_at = -1;
  size_t duration_length = 0;  // 4 or 8: a float or a double
};

// Finds them in the start of the file, which holds the EBML header, the
// Segment's header and its first children; unset fields when they are not
// there.
InPlace FindInPlace(std::string_view head) {
  InPlace at;
  ElementHeader h;
  if (ParseElementHeader(head, &h) != ParseStatus::kComplete || h.id != kIdEbml) return at;
  size_t pos = h.header_size + h.size;
  if (pos >= head.size() || ParseElementHeader(head.substr(pos), &h) != ParseStatus::kComplete ||
      h.id != kIdSegment) {
    return at;
  }
  constexpr size_t kSegmentIdLength = 4;
  at.size_at = static_cast<int64_t>(pos + kSegmentIdLength);
  at.size_length = h.header_size - kSegmentIdLength;
  pos += h.header_size;
  at.payload_at = static_cast<int64_t>(pos);
  while (pos < head.size()) {
    if (ParseElementHeader(head.substr(pos), &h) != ParseStatus::kComplete || h.unknown_size ||
        h.id == kIdCluster || h.size > head.size() - pos - h.header_size) {
      break;
    }
    if (h.id == kIdInfo) {
      const std::string_view body = head.substr(pos + h.header_size, h.size);
      (void)ForEachChild(body, [&](uint32_t id, std::string_view value) {
        if (id == kIdDuration && (value.size() == 4 || value.size() == 8)) {
          at.duration_at = static_cast<int64_t>(value.data() - head.data());
          at.duration_length = value.size();
        }
        return base::Error();
      });
      break;
    }
    pos += h.header_size + h.size;
  }
  return at;
}

// `value` as a size field of `length` bytes; empty when it does not fit.
std::string SizeField(uint64_t value, size_t length) {
  if (length == 0 || length > 8 || value >= (uint64_t{1} << (7 * length)) - 1) return "";
  std::string out(length, '\0');
  for (size_t i = length; i-- > 0; value >>= 8) out[i] = static_cast<char>(value & 0xFF);
  out[0] = static_cast<char>(static_cast<uint8_t>(out[0]) | (0x80 >> (length - 1)));
  return out;
}

// `value` as a big-endian float of `length` bytes (4 or 8).
std::string FloatField(double value, size_t length) {
  uint64_t bits = 0;
  if (length == 4) {
    const float f = static_cast<float>(value);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    bits = b;
  } else {
    std::memcpy(&bits, &value, sizeof bits);
  }
  std::string out(length, '\0');
  for (size_t i = length; i-- > 0; bits >>= 8) out[i] = static_cast<char>(bits & 0xFF);
  return out;
}

}  // namespace

const base::Error& NotRemuxable() {
  static const base::Error* const err = new base::Error("the stream cannot be re-muxed");
  return *err;
}

const base::Error& OutputFailed() {
  static const base::Error* const err = new base::Error("the output failed");
  return *err;
}

struct Remuxer::Impl final : Reader::Handler {
  Impl(int fd, Options opts, bool seekable, int64_t base)
      : options(opts), writer(fd, seekable, base) {
    reader.emplace(*this);
  }

  base::Error OnInfo(const StreamInfo& info) override;
  base::Error OnFrame(const Frame& frame) override;
  base::Error Write(std::string_view chunk);
  base::Error NextStream();
  base::Error Finish();
  // The muxer's failure: the output's error when there is one.
  base::Error MuxError(std::string_view what) {
    return writer.error() ? writer.error() : base::Error(std::string(what));
  }
  int64_t Nanos(const Frame& frame);
  // The duration in milliseconds of the first `count` frames, the last of
  // which has the time stamp `last`.
  double Millis(uint64_t count, int64_t last) const;
  // Moves the frames now whole in the output to `settled`.
  void Settle();
  // After the output failed on a seekable file: the file cut back to its
  // last whole frame, and the Segment's size and the Duration written in
  // place for what it holds, so that what was recorded plays.
  void FinishInPlace();

  Options options;
  FdWriter writer;
  mkvmuxer::Segment segment;
  std::optional<Reader> reader;  // one per stream
  uint64_t streams = 1;
  bool stream_start = false;  // a later stream's first frame is next
  Track track;
  uint64_t timecode_scale = 1;
  mkvmuxer::VideoTrack* video = nullptr;
  std::string held;
  bool committed = false;  // something was written
  bool finished = false;
  base::Error error;
  uint64_t frames = 0;
  uint64_t cues = 0;
  int64_t first_nanos = 0;
  int64_t last_nanos = 0;

  // Where the frames end in the output, for a seekable file's finish after
  // a failure.
  struct Placed {
    int64_t end = 0;     // the end of its block
    uint64_t count = 0;  // frames up to it
    int64_t nanos = 0;
  };
  InPlace in_place;
  std::deque<Placed> unsettled;   // maybe not yet in the output
  std::optional<Placed> settled;  // the last known to be whole there
};

base::Error Remuxer::Impl::OnInfo(const StreamInfo& info) {
  if (video != nullptr) {
    // A later stream: its frames go to the first one's track.
    const Track* t = info.tracks.size() == 1 ? &info.tracks[0] : nullptr;
    if (t == nullptr || t->type != kTrackTypeVideo || t->codec_id != track.codec_id ||
        t->pixel_width != track.pixel_width || t->pixel_height != track.pixel_height) {
      return base::Error::Format(
          "stream %d does not continue the first one's video track (%s, %dx%d)", streams,
          track.codec_id, track.pixel_width, track.pixel_height);
    }
    timecode_scale = info.timecode_scale;
    return base::Error();
  }
  if (info.tracks.size() != 1 || info.tracks[0].type != kTrackTypeVideo) {
    return NotRemuxable().Wrap(base::Format(
        "a stream of %d tracks (or not of video): only a single video track is re-muxed",
        info.tracks.size()));
  }
  track = info.tracks[0];
  timecode_scale = info.timecode_scale;
  if (track.number > kMaxTrackNumber) {
    return NotRemuxable().Wrap(
        base::Format("track number %d is above %d", track.number, kMaxTrackNumber));
  }
  constexpr uint64_t kMaxSide = std::numeric_limits<int32_t>::max();
  if (track.pixel_width == 0 || track.pixel_height == 0 || track.pixel_width > kMaxSide ||
      track.pixel_height > kMaxSide) {
    return NotRemuxable().Wrap(
        base::Format("the video track's size %dx%d", track.pixel_width, track.pixel_height));
  }
  if (track.codec_id.empty()) return NotRemuxable().Wrap("the video track names no codec");
  const uint64_t number = segment.AddVideoTrack(static_cast<int32_t>(track.pixel_width),
                                                static_cast<int32_t>(track.pixel_height),
                                                static_cast<int32_t>(track.number));
  video =
      number == 0 ? nullptr : static_cast<mkvmuxer::VideoTrack*>(segment.GetTrackByNumber(number));
  if (video == nullptr) return NotRemuxable().Wrap("the muxer refused the video track");
  video->set_codec_id(track.codec_id.c_str());
  if (!track.codec_private.empty() &&
      !video->SetCodecPrivate(reinterpret_cast<const uint8_t*>(track.codec_private.data()),
                              track.codec_private.size())) {
    return NotRemuxable().Wrap("the muxer refused the CodecPrivate");
  }
  if (options.frame_rate) {
    video->set_default_duration(FrameDurationNanos(*options.frame_rate));
  } else if (track.default_duration != 0) {
    video->set_default_duration(track.default_duration);
  }
  // A colour the muxer refuses is left out rather than the recording lost.
  if (track.colour.present) (void)CopyColour(track.colour, video);
  if (!info.writing_app.empty())
    segment.GetSegmentInfo()->set_writing_app(info.writing_app.c_str());
  return base::Error();
}

int64_t Remuxer::Impl::Nanos(const Frame& frame) {
  if (options.frame_rate) {
    const Uint128 millis = FrameMillis(frames, *options.frame_rate);
    return static_cast<int64_t>(std::min<Uint128>(millis * kNanosPerMilli, kMaxNanos));
  }
  // The stream's own time, to the nearest millisecond, never before the
  // frame ahead of it (the muxer takes time stamps in order only).
  Int128 nanos = static_cast<Int128>(frame.timestamp) * timecode_scale;
  nanos = std::clamp<Int128>(nanos, 0, kMaxNanos);
  nanos = (nanos + kNanosPerMilli / 2) / kNanosPerMilli * kNanosPerMilli;
  return std::max(static_cast<int64_t>(nanos), frames == 0 ? 0 : last_nanos);
}

base::Error Remuxer::Impl::OnFrame(const Frame& frame) {
  if (frame.data.empty()) {
    return committed ? base::Error::Format("frame %d is empty, which cannot be written", frames)
                     : NotRemuxable().Wrap("the first frame is empty");
  }
  // An empty addition carries nothing, and the muxer cannot write one.
  const bool addition = frame.has_addition && !frame.addition.empty();
  const bool first = !committed;
  if (stream_start) {
    if (!frame.key)
      return base::Error::Format("stream %d does not start with a key frame", streams);
    stream_start = false;
  }
  if (first) {
    // The browser marks even an opaque recording as having alpha: the first
    // frame tells, since with alpha every frame carries its alpha plane.
    if (addition) {
      if (frame.add_id == 1) video->SetAlphaMode(mkvmuxer::VideoTrack::kAlpha);
      video->set_max_block_additional_id(std::max(track.max_block_addition_id, frame.add_id));
    }
  }
  const int64_t nanos = Nanos(frame);
  mkvmuxer::Frame out;
  if (!out.Init(reinterpret_cast<const uint8_t*>(frame.data.data()), frame.data.size()) ||
      (addition && !out.AddAdditionalData(reinterpret_cast<const uint8_t*>(frame.addition.data()),
                                          frame.addition.size(), frame.add_id))) {
    return base::Error::Format("no memory for frame %d", frames);
  }
  out.set_track_number(video->number());
  out.set_timestamp(static_cast<uint64_t>(nanos));
  out.set_is_key(frame.key);
  if (!segment.AddGenericFrame(&out)) {
    if (!first) return MuxError(base::Format("the muxer refused frame %d", frames));
    // The header and the first frame are still in the buffer: nothing was
    // written, so the stream can still go out as it came.
    writer.Discard();
    return NotRemuxable().Wrap("the muxer refused the track or the first frame");
  }
  if (first) {
    committed = true;
    held = std::string();
    if (options.output == Output::kSeekable) in_place = FindInPlace(writer.buffered());
    writer.Release();
  }
  // Cues only for key frames: the muxer's own also mark clusters that a
  // long stretch without a key frame starts, where no decoding can begin.
  if (frame.key && options.output == Output::kSeekable) {
    if (!segment.AddCuePoint(static_cast<uint64_t>(nanos), video->number())) {
      return MuxError(base::Format("the muxer refused the cue of frame %d", frames));
    }
    ++cues;
  }
  if (frames == 0) first_nanos = nanos;
  last_nanos = nanos;
  ++frames;
  if (options.output == Output::kSeekable) unsettled.push_back({writer.Position(), frames, nanos});
  return base::Error();
}

double Remuxer::Impl::Millis(uint64_t count, int64_t last) const {
  if (options.frame_rate) {
    const FrameRate r = *options.frame_rate;
    return static_cast<double>(count) * static_cast<double>(r.den) * 1000.0 /
           static_cast<double>(r.num);
  }
  // The last frame lasts as long as the average one before it.
  const double span = static_cast<double>(last - first_nanos) / kNanosPerMilli;
  return static_cast<double>(last) / kNanosPerMilli +
         (count > 1 ? span / static_cast<double>(count - 1) : 0.0);
}

void Remuxer::Impl::Settle() {
  while (!unsettled.empty() && unsettled.front().end <= writer.end()) {
    settled = unsettled.front();
    unsettled.pop_front();
  }
}

void Remuxer::Impl::FinishInPlace() {
  Settle();
  if (!settled || in_place.size_at < 0 || settled->end <= in_place.payload_at) return;
  // Whatever follows the last whole frame is a part of one, or of the cues.
  if (!writer.CutAt(settled->end)) return;
  const std::string size =
      SizeField(static_cast<uint64_t>(settled->end - in_place.payload_at), in_place.size_length);
  if (!size.empty()) (void)writer.Overwrite(in_place.size_at, size);
  // The last Cluster's size was to be written once it ended: it now ends
  // with the file.
  if (std::optional<int64_t> cluster = writer.ClusterBefore(settled->end)) {
    const int64_t payload = *cluster + kClusterHeaderSize;
    const std::string cluster_size =
        SizeField(static_cast<uint64_t>(settled->end - payload), kClusterHeaderSize - 4);
    if (payload <= settled->end && !cluster_size.empty()) {
      (void)writer.Overwrite(*cluster + 4, cluster_size);
    }
  }
  if (in_place.duration_at >= 0) {
    (void)writer.Overwrite(in_place.duration_at, FloatField(Millis(settled->count, settled->nanos),
                                                            in_place.duration_length));
  }
}

base::Error Remuxer::Impl::Write(std::string_view chunk) {
  if (error) return error;
  if (finished) return error = base::Error("the stream was written after its end");
  if (!committed) {
    held.append(chunk);
    if (held.size() > kMaxHeld) {
      return error = NotRemuxable().Wrap(
                 base::Format("no frame in the stream's first %d bytes", held.size()));
    }
  }
  if (base::Error err = reader->Feed(chunk)) {
    return error = committed || err.Is(NotRemuxable()) ? err : NotRemuxable().Wrap(err.message());
  }
  if (base::Error err = writer.Flush()) return error = err;
  Settle();
  return base::Error();
}

base::Error Remuxer::Impl::NextStream() {
  if (error) return error;
  if (finished) return error = base::Error("a stream was started after the end");
  if (!options.frame_rate) {
    return error = base::Error("streams can follow one another only with a frame rate");
  }
  if (base::Error err = reader->Finish()) {
    return error = committed ? err : NotRemuxable().Wrap(err.message());
  }
  reader.emplace(*this);
  ++streams;
  stream_start = true;
  return base::Error();
}

base::Error Remuxer::Impl::Finish() {
  if (finished) return error;
  finished = true;
  if (!error) {
    if (base::Error err = reader->Finish()) {
      error = committed ? err : NotRemuxable().Wrap(err.message());
    }
  }
  if (!committed) {
    if (!error && !held.empty()) error = NotRemuxable().Wrap("the stream has no frame");
    return error;
  }
  const bool seekable = options.output == Output::kSeekable;
  if (seekable) {
    segment.set_duration(Millis(frames, last_nanos));
    segment.OutputCues(cues > 0);
  }
  base::Error err;
  if (!segment.Finalize()) err = MuxError("the muxer could not finish the file");
  if (!err) err = writer.Flush();
  if (!err && seekable) err = writer.Truncate();
  if (!error) error = err;
  if (seekable && writer.error()) FinishInPlace();
  return error;
}

base::Result<Remuxer> Remuxer::Create(int fd, Options options) {
  if (options.frame_rate && (options.frame_rate->num == 0 || options.frame_rate->den == 0)) {
    return base::Error::Format("a frame rate of %d/%d", options.frame_rate->num,
                               options.frame_rate->den);
  }
  const bool seekable = options.output == Output::kSeekable;
  int64_t base = 0;
  if (seekable) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return ErrnoError("the output");
    if (flags & O_APPEND) return base::Error("the output is opened for appending: it cannot seek");
    base = lseek(fd, 0, SEEK_CUR);
    if (base < 0) return ErrnoError("the output cannot seek");
  }
  auto impl = std::make_unique<Impl>(fd, options, seekable, base);
  if (!impl->segment.Init(&impl->writer)) return base::Error("the muxer could not start");
  impl->segment.set_mode(seekable ? mkvmuxer::Segment::kFile : mkvmuxer::Segment::kLive);
  impl->segment.OutputCues(false);  // added by hand, for the key frames only
  return Remuxer(std::move(impl));
}

Remuxer::Remuxer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Remuxer::Remuxer(Remuxer&&) noexcept = default;
Remuxer& Remuxer::operator=(Remuxer&&) noexcept = default;
Remuxer::~Remuxer() = default;

base::Error Remuxer::Write(std::string_view chunk) { return impl_->Write(chunk); }
base::Error Remuxer::NextStream() { return impl_->NextStream(); }
base::Error Remuxer::Finish() { return impl_->Finish(); }
std::string_view Remuxer::held() const { return impl_->held; }
uint64_t Remuxer::frames() const { return impl_->frames; }
uint64_t Remuxer::bytes_written() const { return static_cast<uint64_t>(impl_->writer.end()); }
int Remuxer::output_error_number() const { return impl_->writer.error_number(); }

}  // namespace recording::webm
