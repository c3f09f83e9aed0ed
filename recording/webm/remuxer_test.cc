/*
 * Runs WebM streams through a Remuxer and checks the output by reading it back. The input comes
 * from sample files, from the synthetic muxer in testing/streams, or from EBML elements put
 * together by hand, and goes in cut into chunks of a given size. The output lands in a temporary
 * file or a pipe; ReadBack then parses it into frames, while Scan walks its top-level elements for
 * sizes, cues and duration. Some tests also ask ffprobe, where it is installed. Signal handling
 * and the file size limit are state of the whole process, so the tests that touch them affect more
 * than their own file.
 */
#include "recording/webm/remuxer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/format.h"
#include "recording/webm/ebml.h"
#include "recording/webm/testing/streams.h"

namespace recording::webm {
namespace {

using testing::Collected;
using testing::FrameRecord;
using ::testing::HasSubstr;
using testing::ReadAll;
using testing::ReadFile;

std::string TestData(const char* name) {
  return ReadFile(std::string(QEL_WEBM_TESTDATA) + "/" + name);
}

// A fresh file in the temporary directory, removed at the end.
class TempFile {
 public:
  // mkstemps replaces the X's inside path_ itself, so path_ holds the real name afterwards. The 5
  // is the length of ".webm", the suffix it must leave alone.
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the file would land in the root directory.
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/remux-XXXXXX.webm";
    fd_ = mkstemps(path_.data(), 5);
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Reads through a second open by name, so the offset of fd_, which the re-muxer writes at, does
  // not move.
  std::string contents() const { return ReadFile(path_); }

 private:
  std::string path_;
  int fd_;
};

// Re-muxes `stream` in pieces of `piece` bytes (0: at once) into fd.
base::Error Remux(std::string_view stream, size_t piece, Options options, int fd) {
  // Stops at the first failing Write without calling Finish. Tests that look at the file after an
  // error therefore drive a Remuxer themselves.
  base::Result<Remuxer> r = Remuxer::Create(fd, options);
  if (!r.ok()) return r.error();
  // One more than the size gives a single round for the whole stream, and keeps the step above
  // zero when the stream is empty. An empty stream skips the loop and goes straight to Finish.
  if (piece == 0) piece = stream.size() + 1;
  for (size_t at = 0; at < stream.size(); at += piece) {
    if (base::Error err = r->Write(stream.substr(at, piece))) return err;
  }
  return r->Finish();
}

Options Opts(Output output, std::optional<FrameRate> rate = std::nullopt) {
  Options options;
  options.output = output;
  options.frame_rate = rate;
  return options;
}

// Uses EXPECT because ASSERT cannot return from a function that has a result. A malformed file
// thus fails the test, yet the caller still gets the frames read before the fault.
Collected ReadBack(const std::string& file) {
  base::Error err;
  Collected got = ReadAll(file, 0, &err);
  EXPECT_TRUE(err.ok()) << err.message();
  return got;
}

// The top-level layout of a file: the Segment's children but Void, in order.
struct Layout {
  bool segment_size_known = false;
  // For a live file the list ends with the first child of unknown size, as Scan goes no further.
  std::vector<uint32_t> children;
  bool every_child_size_known = true;
  std::optional<double> duration;  // in the Info, in milliseconds
  int cue_points = 0;
};

// Turns the big-endian bytes of an EBML float into a double. The value must be 4 or 8 bytes long:
// the bytes 44 7A 00 00 are read as the integer 0x447A0000, whose bits are the float 1000.0.
double ReadFloat(std::string_view v) {
  uint64_t bits = *ReadUint(v);
  if (v.size() == 4) {
    float f;
    const auto b32 = static_cast<uint32_t>(bits);
    std::memcpy(&f, &b32, 4);
    return f;
  }
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// Steps from header to header, looking inside only the Info and the Cues. Of the Segment just the
// header is removed, so that the loop runs over its children, whereas the EBML header goes
// together with its body.
Layout Scan(std::string_view file) {
  Layout layout;
  ElementHeader h;
  EXPECT_EQ(ParseElementHeader(file, &h), ParseStatus::kComplete);
  file.remove_prefix(h.header_size + h.size);  // the EBML header
  EXPECT_EQ(ParseElementHeader(file, &h), ParseStatus::kComplete);
  EXPECT_EQ(h.id, kIdSegment);
  layout.segment_size_known = !h.unknown_size;
  file.remove_prefix(h.header_size);
  // Ends at the end of the file, where no complete header is left to parse.
  while (ParseElementHeader(file, &h) == ParseStatus::kComplete) {
    if (h.id != kIdVoid) layout.children.push_back(h.id);
    // Without a size there is no telling where the next sibling starts, short of parsing the
    // contents.
    if (h.unknown_size) {
      layout.every_child_size_known = false;
      break;  // the rest is not needed
    }
    const std::string_view body = file.substr(h.header_size, h.size);
    if (h.id == kIdInfo) {
      (void)ForEachChild(body, [&](uint32_t id, std::string_view v) {
        // Returning an empty error lets ForEachChild carry on to the next child.
        if (id == kIdDuration) layout.duration = ReadFloat(v);
        return base::Error();
      });
    } else if (h.id == kIdCues) {
      (void)ForEachChild(body, [&](uint32_t id, std::string_view) {
        layout.cue_points += id == 0xBB;  // CuePoint
        return base::Error();
      });
    }
    file.remove_prefix(h.header_size + h.size);
  }
  return layout;
}

// The shell's status is zero only if ffprobe ran and succeeded; a command that is not found gives
// a nonzero one.
bool HaveFfmpeg() { return std::system("ffprobe -version >/dev/null 2>&1") == 0; }

// A command's standard output.
std::string Shell(const std::string& command) {
  // The exit status is dropped, and a command that cannot be started gives an empty string, so
  // callers judge by the text alone. Those that want error messages in it add 2>&1.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Gives one key=value line per entry, without section headings. An entry the file lacks prints
// nothing, which is how a missing alpha tag shows up as an empty string.
std::string Probe(const std::string& path, const std::string& entries) {
  return Shell("ffprobe -v error -of default=noprint_wrappers=1 -show_entries " + entries + " '" +
               path + "'");
}

TEST(RemuxerTest, EveryFrameComesOutInOrderWithItsKeyFlagAndAdditions) {
  const std::string samples[] = {TestData("opaque.webm"), TestData("alpha.webm"),
                                 testing::LiveStream(testing::Frames(50, 9, true))};
  for (const std::string& stream : samples) {
    base::Error err;
    const Collected in = ReadAll(stream, 0, &err);
    ASSERT_TRUE(err.ok()) << err.message();
    for (Output output : {Output::kSeekable, Output::kLive}) {
      // Every piece size up to past the first block, then a few larger.
      std::vector<size_t> pieces;
      // Takes each size from 1 to 200, then 237, 274 and so on up to 1199. The small sizes put a
      // cut at each byte offset of the headers; the final 0 feeds the stream whole.
      for (size_t p = 1; p <= 1200; p += p < 200 ? 1 : 37) pieces.push_back(p);
      pieces.push_back(0);
      for (size_t piece : pieces) {
        SCOPED_TRACE(::testing::Message()
                     << "output " << static_cast<int>(output) << ", pieces of " << piece);
        TempFile out;
        ASSERT_TRUE(Remux(stream, piece, Opts(output), out.fd()).ok());
        const Collected got = ReadBack(out.contents());
        // No frame rate was given, so the stream's own time stamps are kept and the records can be
        // compared as they are.
        ASSERT_EQ(got.frames, in.frames);
      }
    }
  }
}

TEST(RemuxerTest, AFrameRateGivesFrameITheTimeStampIOverR) {
  const std::string stream = TestData("alpha.webm");  // 30 frames
  struct Case {
    FrameRate rate;
    double duration_ms;
  };
  // The duration is 30 frames times den/num seconds: 30 * 1001 / 30000 is 1.001 s. At 1/2 the last
  // frame is at 58000 ms, beyond what a block's signed 16-bit offset from its cluster can reach,
  // so one cluster cannot hold them all.
  const Case cases[] = {
      {{30, 1}, 1000.0}, {{30000, 1001}, 1001.0}, {{25, 1}, 1200.0}, {{1, 2}, 60000.0}};
  for (const Case& c : cases) {
    for (Output output : {Output::kSeekable, Output::kLive}) {
      SCOPED_TRACE(::testing::Message()
                   << c.rate.num << "/" << c.rate.den << ", output " << static_cast<int>(output));
      TempFile out;
      ASSERT_TRUE(Remux(stream, 100, Opts(output, c.rate), out.fd()).ok());
      const std::string file = out.contents();
      const Collected got = ReadBack(file);
      ASSERT_EQ(got.frames.size(), 30u);
      for (size_t i = 0; i < got.frames.size(); ++i) {
        // Each time stamp is rounded from the exact product, so errors do not add up. At 30/1,
        // frame 29 is at 967 ms, where adding 33 each time would give 957.
        const auto want = static_cast<int64_t>(
            std::llround(static_cast<double>(i) * 1000.0 * c.rate.den / c.rate.num));
        EXPECT_EQ(got.frames[i].timestamp, want) << "frame " << i;
      }
      // DefaultDuration is in nanoseconds: 33333333 at 30/1, 33366667 at 30000/1001.
      EXPECT_EQ(got.info.tracks.at(0).default_duration,
                static_cast<uint64_t>(std::llround(1e9 * c.rate.den / c.rate.num)));
      const Layout layout = Scan(file);
      if (output == Output::kSeekable) {
        ASSERT_TRUE(layout.duration.has_value());
        EXPECT_NEAR(*layout.duration, c.duration_ms, 1e-3);
      } else {
        EXPECT_FALSE(layout.duration.has_value());
      }
    }
  }
}

TEST(RemuxerTest, ASeekableFileIsIndexedAndSeeksWhileALiveOneIsWrittenFrontToBack) {
  const std::string stream = testing::LiveStream(testing::Frames(40, 10, false));
  TempFile file, live;
  ASSERT_TRUE(Remux(stream, 7, Opts(Output::kSeekable), file.fd()).ok());
  ASSERT_TRUE(Remux(stream, 7, Opts(Output::kLive), live.fd()).ok());

  const Layout seekable = Scan(file.contents());
  EXPECT_TRUE(seekable.segment_size_known);
  EXPECT_TRUE(seekable.every_child_size_known);
  // SeekHead, Info, Tracks, one Cluster and Cues make five; more clusters may follow the first.
  // Scan leaves out Void, so padding between them does not shift the indexes below.
  ASSERT_GE(seekable.children.size(), 5u);
  EXPECT_EQ(seekable.children[0], kIdSeekHead);
  EXPECT_EQ(seekable.children[1], kIdInfo);
  EXPECT_EQ(seekable.children[2], kIdTracks);
  EXPECT_EQ(seekable.children[3], kIdCluster);
  EXPECT_EQ(seekable.children.back(), kIdCues);
  EXPECT_EQ(seekable.cue_points, 4);  // the key frames, and only those
  // 40 frames 33 ms apart: the last one lasts as long as the others.
  ASSERT_TRUE(seekable.duration.has_value());
  // The last frame starts at 39 * 33 = 1287 ms, and 33 more make 1320.
  EXPECT_NEAR(*seekable.duration, 40 * 33, 1e-6);

  const Layout front_to_back = Scan(live.contents());
  EXPECT_FALSE(front_to_back.segment_size_known);
  EXPECT_FALSE(front_to_back.every_child_size_known);
  EXPECT_FALSE(front_to_back.duration.has_value());
  for (uint32_t id : front_to_back.children) {
    EXPECT_NE(id, kIdCues);
    EXPECT_NE(id, kIdSeekHead);
  }
}

// The browser's own recordings, checked by ffmpeg: the duration, a seek to
// the middle that decodes, and alpha marked only where the frames carry it
// (the browser marks its opaque recording too).
TEST(RemuxerTest, FfmpegSeesTheDurationSeeksAndAlphaOnlyWhereItIs) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffprobe";
  for (const char* name : {"opaque.webm", "alpha.webm"}) {
    const bool alpha = std::string_view(name) == "alpha.webm";
    for (Output output : {Output::kSeekable, Output::kLive}) {
      SCOPED_TRACE(::testing::Message() << name << ", output " << static_cast<int>(output));
      TempFile out;
      ASSERT_TRUE(Remux(TestData(name), 512, Opts(output, FrameRate{30, 1}), out.fd()).ok());
      EXPECT_EQ(Probe(out.path(), "stream_tags=alpha_mode"), alpha ? "TAG:alpha_mode=1\n" : "");
      // The duration and the seek below rest on what is written at the end of a seekable file.
      if (output == Output::kLive) continue;
      EXPECT_EQ(Probe(out.path(), "format=duration"), "duration=1.000000\n");
      // With -ss ahead of -i, ffmpeg seeks in the input rather than decoding up to the spot. The
      // pattern looks for one framemd5 line of stream 0 with a duration of 1; since stderr is
      // joined in, a failure prints its complaint.
      const std::string decoded =
          Shell("ffmpeg -v error -ss 0.5 -i '" + out.path() + "' -frames:v 1 -f framemd5 - 2>&1");
      EXPECT_THAT(decoded, ::testing::ContainsRegex("\n0, +[0-9]+, +[0-9]+, +1, +")) << decoded;
    }
  }
}

// Hand-built streams the re-muxer refuses before it writes anything.
std::string Header() { return Element(kIdEbml, Element(kIdDocType, "webm")); }
// type is Matroska's track type: 1 is video, 2 is audio. The 8x8 Video element goes in for either,
// so the audio case differs from a good track in its type alone.
std::string TrackEntry(uint64_t number, uint64_t type, const char* codec = "V_VP9") {
  return Element(kIdTrackEntry, UintElement(kIdTrackNumber, number) +
                                    UintElement(kIdTrackType, type) + Element(kIdCodecId, codec) +
                                    Element(kIdVideo, UintElement(kIdPixelWidth, 8) +
                                                          UintElement(kIdPixelHeight, 8)));
}
// Segment and Cluster have unknown sizes, as in a live stream, so the parts can simply be strung
// together. The cluster's Timecode comes ahead of the blocks because their times are relative to
// it.
std::string Stream(const std::string& tracks, const std::string& blocks) {
  return Header() + EncodeId(kIdSegment) + UnknownSize() + Element(kIdTracks, tracks) +
         EncodeId(kIdCluster) + UnknownSize() + UintElement(kIdTimecode, 0) + blocks;
}
// The length 4 is spelled out because the block header contains zero bytes, at which a plain C
// string would end. Empty data leaves a block with a header and no frame.
std::string Key(std::string_view data) {
  return Element(kIdSimpleBlock, std::string("\x81\x00\x00\x80", 4) + std::string(data));
}

TEST(RemuxerTest, AStreamThatCannotBeReMuxedFromItsStartIsHeldAndNothingIsWritten) {
  const std::string browser = TestData("opaque.webm");
  struct Case {
    const char* name;
    std::string stream;
    const char* reason;
  };
  const Case cases[] = {
      {"not webm", "\x89PNG\r\n\x1a\n and so on", "not a WebM stream"},
      {"two tracks", Stream(TrackEntry(1, 1) + TrackEntry(2, 1), Key("a")), "a stream of 2 tracks"},
      {"audio only", Stream(TrackEntry(1, 2), Key("a")), "a single video track"},
      {"an empty first frame", Stream(TrackEntry(1, 1), Key("")), "the first frame is empty"},
      // The muxer writes AV1 only with its CodecPrivate: it fails in the
      // middle of writing the header, which must not reach the output.
      {"a track the muxer refuses", Stream(TrackEntry(1, 1, "V_AV1"), Key("a")),
       "the muxer refused the track or the first frame"},
      {"no frames", browser.substr(0, 143), "the stream has no frame"},  // up to the Cluster
      {"cut in the first block", browser.substr(0, 400), "the stream ends inside element 0xa3"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      TempFile out;
      base::Result<Remuxer> r = Remuxer::Create(out.fd(), {});
      ASSERT_TRUE(r.ok());
      base::Error err;
      size_t fed = 0;
      // The increment runs before the condition is tested again, so fed includes the piece that
      // failed. If the fourth single byte brings the error, fed is 4 and held() must return those
      // four bytes.
      for (; fed < c.stream.size() && !err; fed += piece == 0 ? c.stream.size() : piece) {
        err =
            r->Write(std::string_view(c.stream).substr(fed, piece == 0 ? c.stream.size() : piece));
      }
      // A stream that merely stops too early is not a fault until its end is known, so cases such
      // as "no frames" come to light here.
      if (!err) err = r->Finish();
      ASSERT_TRUE(err.Is(NotRemuxable())) << err.message();
      EXPECT_THAT(err.message(), HasSubstr(c.reason));
      EXPECT_EQ(r->held(), std::string_view(c.stream).substr(0, std::min(fed, c.stream.size())));
      // Asking again must give the same error and still write nothing, which the next check
      // confirms.
      EXPECT_TRUE(r->Finish().Is(err));
      EXPECT_EQ(out.contents(), "");
    }
  }
  // No stream at all is no error, and writes nothing.
  TempFile out;
  EXPECT_TRUE(Remux("", 0, {}, out.fd()).ok());
  EXPECT_EQ(out.contents(), "");
}

TEST(RemuxerTest, AStreamThatGoesBadAfterAGoodStartIsAnErrorButWhatCameBeforePlays) {
  const std::string stream = TestData("alpha.webm");
  base::Error err;
  const Collected in = ReadAll(stream, 0, &err);
  const std::string cut = stream.substr(0, stream.size() * 2 / 3);
  const Collected before = ReadAll(cut, 0, &err);  // the frames complete before the cut
  ASSERT_GT(before.frames.size(), 3u);
  // The first stream goes on with bytes that are no valid element; the second just ends inside
  // one. The fault may surface in Write or only in Finish, so both are tried.
  for (const std::string& bad : {cut + std::string("\x00\x81garbage", 9), cut}) {
    TempFile out;
    base::Result<Remuxer> r = Remuxer::Create(out.fd(), {});
    ASSERT_TRUE(r.ok());
    base::Error first;
    for (size_t at = 0; at < bad.size() && !first; at += 64) first = r->Write(bad.substr(at, 64));
    if (!first) first = r->Finish();
    ASSERT_FALSE(first.ok());
    EXPECT_FALSE(first.Is(NotRemuxable())) << first.message();
    EXPECT_FALSE(first.Is(OutputFailed())) << first.message();
    EXPECT_THAT(first.message(), HasSubstr("malformed WebM stream"));
    EXPECT_EQ(r->held(), "");
    // Must come before the file is read: if Write met the fault, this is the first call of Finish,
    // the one that writes the duration and the cues.
    EXPECT_TRUE(r->Finish().Is(first));
    const std::string file = out.contents();
    const Collected got = ReadBack(file);
    // Compares with the start of the whole stream's frames, and the next check demands as many as
    // were complete before the cut, so neither a damaged nor a dropped last frame passes.
    EXPECT_EQ(got.frames,
              std::vector<FrameRecord>(in.frames.begin(), in.frames.begin() + got.frames.size()));
    EXPECT_EQ(got.frames.size(), before.frames.size());
    EXPECT_TRUE(Scan(file).duration.has_value());
  }
}

// Streams one after another make one video: every frame in order, time
// stamps i/R across the joins, a key frame where each stream starts.
TEST(RemuxerTest, StreamsThatFollowOneAnotherJoinIntoOneVideo) {
  // The middle stream has a single key frame, its first, so a join that lost it could not go
  // unnoticed.
  const std::string pieces[] = {testing::LiveStream(testing::Frames(10, 4, false)),
                                testing::LiveStream(testing::Frames(7, 100, false)),
                                testing::LiveStream(testing::Frames(12, 5, false))};
  std::vector<FrameRecord> want;
  for (const std::string& piece : pieces) {
    base::Error err;
    for (const FrameRecord& f : ReadAll(piece, 0, &err).frames) want.push_back(f);
  }
  for (Output output : {Output::kSeekable, Output::kLive}) {
    SCOPED_TRACE(::testing::Message() << "output " << static_cast<int>(output));
    TempFile out;
    base::Result<Remuxer> r = Remuxer::Create(out.fd(), Opts(output, FrameRate{30, 1}));
    ASSERT_TRUE(r.ok());
    for (size_t i = 0; i < std::size(pieces); ++i) {
      if (i > 0) {
        ASSERT_TRUE(r->NextStream().ok());
      }
      for (size_t at = 0; at < pieces[i].size(); at += 50) {
        ASSERT_TRUE(r->Write(std::string_view(pieces[i]).substr(at, 50)).ok());
      }
    }
    ASSERT_TRUE(r->Finish().ok());
    EXPECT_EQ(r->frames(), want.size());
    const std::string file = out.contents();
    const Collected got = ReadBack(file);
    ASSERT_EQ(got.frames.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.frames[i].data, want[i].data) << i;
      EXPECT_EQ(got.frames[i].key, want[i].key) << i;
      // The expected time comes from the position in the joined video, not from want, whose clocks
      // start again with each stream. Frame 10, the first of the second stream, belongs at 333 ms.
      EXPECT_EQ(got.frames[i].timestamp, std::llround(i * 1000.0 / 30)) << i;
    }
    // The joins: 10 frames, then 10 + 7 = 17.
    EXPECT_TRUE(got.frames[10].key && got.frames[17].key);
    if (output == Output::kSeekable) {
      ASSERT_TRUE(Scan(file).duration.has_value());
      EXPECT_NEAR(*Scan(file).duration, want.size() * 1000.0 / 30, 1e-3);
    }
  }
}

TEST(RemuxerTest, AStreamThatCannotContinueTheFirstIsAnError) {
  testing::StreamPlan wider = testing::Frames(5, 1, false);
  wider.width = 128;
  testing::StreamPlan no_key = testing::Frames(5, 3, false);
  no_key.frames[0].key = false;
  struct Case {
    const char* name;
    std::optional<FrameRate> rate;
    std::string next;
    const char* reason;
  };
  // The first two cases pass NextStream and fail in Write, once the new track or frame is seen;
  // the third is refused by NextStream itself.
  const Case cases[] = {
      {"another size", FrameRate{30, 1}, testing::LiveStream(wider),
       "stream 2 does not continue the first one's video track (V_VP9, 64x48)"},
      {"no key frame first", FrameRate{30, 1}, testing::LiveStream(no_key),
       "stream 2 does not start with a key frame"},
      {"no frame rate", std::nullopt, testing::LiveStream(testing::Frames(5, 1, false)),
       "only with a frame rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile out;
    base::Result<Remuxer> r = Remuxer::Create(out.fd(), Opts(Output::kSeekable, c.rate));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->Write(testing::LiveStream(testing::Frames(6, 3, false))).ok());
    base::Error err = r->NextStream();
    if (!err) err = r->Write(c.next);
    EXPECT_THAT(err.message(), HasSubstr(c.reason));
    // The first stream's frames are already in the output, so handing back the input unchanged is
    // no longer possible.
    EXPECT_FALSE(err.Is(NotRemuxable()));
    EXPECT_TRUE(r->Finish().Is(err));
    EXPECT_EQ(ReadBack(out.contents()).frames.size(), 6u);  // the first stream still plays
  }
}

TEST(RemuxerTest, ALiveStreamGoesThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // A pipe holds a limited amount, so with nobody reading, a large enough Write would block
  // forever.
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  const std::string stream = TestData("alpha.webm");
  // EXPECT, not ASSERT: returning here would destroy a thread that has not been joined, which ends
  // the process.
  EXPECT_TRUE(Remux(stream, 1000, Opts(Output::kLive), fds[1]).ok());
  // Closing the write end is what makes read return 0 and the thread finish, so it has to come
  // before the join. Until then got belongs to the thread.
  close(fds[1]);
  drain.join();
  close(fds[0]);
  base::Error err;
  EXPECT_EQ(ReadBack(got).frames, ReadAll(stream, 0, &err).frames);
}

TEST(RemuxerTest, OutputsThatCannotTakeTheFileAreErrors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::Result<Remuxer> on_pipe = Remuxer::Create(fds[1], Opts(Output::kSeekable));
  ASSERT_FALSE(on_pipe.ok());
  EXPECT_THAT(on_pipe.error().message(), HasSubstr("the output cannot seek"));

  TempFile file;
  // With O_APPEND each write goes to the end of the file, wherever the offset is, so sizes could
  // not be filled in afterwards.
  const int appending = open(file.path().c_str(), O_WRONLY | O_APPEND);
  base::Result<Remuxer> on_append = Remuxer::Create(appending, Opts(Output::kSeekable));
  close(appending);
  ASSERT_FALSE(on_append.ok());
  EXPECT_THAT(on_append.error().message(), HasSubstr("opened for appending"));

  // A denominator of 0 is turned down at Create, before any time stamp is computed from it.
  EXPECT_FALSE(Remuxer::Create(file.fd(), Opts(Output::kSeekable, FrameRate{30, 0})).ok());

  // A pipe nobody reads any more: the first write fails, and so does the end.
  signal(SIGPIPE, SIG_IGN);
  close(fds[0]);
  base::Result<Remuxer> r = Remuxer::Create(fds[1], Opts(Output::kLive));
  ASSERT_TRUE(r.ok());
  base::Error err = r->Write(TestData("alpha.webm"));
  EXPECT_THAT(err.message(), HasSubstr("writing the output"));
  EXPECT_TRUE(err.Is(OutputFailed()));
  EXPECT_FALSE(err.Is(NotRemuxable()));
  EXPECT_TRUE(r->Finish().Is(err));
  close(fds[1]);
}

// A file that cannot grow past `limit` bytes, as on a full disk: writes
// beyond it fail (EFBIG), writes below it and truncation still work.
class FileSizeLimit {
 public:
  // Exceeding the limit raises SIGXFSZ, which ends the process unless ignored; only then does
  // write return EFBIG. Just the soft limit is lowered, so the destructor may raise it again
  // without privileges.
  explicit FileSizeLimit(rlim_t limit) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the limit, but leaves the signal ignored.
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_;
};

// Out of space at any point, the frames that reached the file still play:
// it is cut back to its last whole frame, and the Segment's size and the
// Duration are written in place for them.
TEST(RemuxerTest, AFileThatRunsOutOfSpaceKeepsItsWholeFramesWithTheirDuration) {
  const std::string stream = TestData("opaque.webm");
  base::Error err;
  const Collected in = ReadAll(stream, 0, &err);
  TempFile whole;
  ASSERT_TRUE(Remux(stream, 512, Opts(Output::kSeekable, FrameRate{30, 1}), whole.fd()).ok());
  // The size of the complete file at 30/1, from which the limits below are taken.
  const size_t full = whole.contents().size();
  // Cut in the first frames, in the middle, and in the cues at the end.
  for (size_t limit : {full / 4, full / 2, full - 20}) {
    for (std::optional<FrameRate> rate :
         {std::optional<FrameRate>(FrameRate{30, 1}), std::optional<FrameRate>()}) {
      SCOPED_TRACE(::testing::Message() << "limit " << limit << (rate ? ", 30/s" : ", own clock"));
      TempFile out;
      base::Result<Remuxer> r = Remuxer::Create(out.fd(), Opts(Output::kSeekable, rate));
      ASSERT_TRUE(r.ok());
      base::Error first;
      {
        // The limit holds for each file the process writes, so this scope ends before the checks
        // begin.
        FileSizeLimit space(limit);
        for (size_t at = 0; at < stream.size() && !first; at += 512) {
          first = r->Write(stream.substr(at, 512));
        }
        // Finish runs even after a failed Write, since it is what trims and patches the file. With
        // the largest limit it can itself be the first to fail.
        base::Error finished = r->Finish();
        if (!first) first = finished;
      }
      ASSERT_TRUE(first.Is(OutputFailed())) << first.message();
      EXPECT_EQ(r->output_error_number(), EFBIG);

      const std::string file = out.contents();
      EXPECT_LE(file.size(), limit);
      EXPECT_EQ(r->bytes_written(), file.size());
      const Collected got = ReadBack(file);
      ASSERT_GT(got.frames.size(), 0u);
      // At full - 20 the space runs out after the frames, so all of them may be there; at the
      // smaller limits at least one must be missing.
      ASSERT_LT(got.frames.size(), in.frames.size() + (limit == full - 20 ? 1 : 0));
      for (size_t i = 0; i < got.frames.size(); ++i) {
        // Time stamps are left out, because with a rate they differ from the stream's.
        EXPECT_TRUE(got.frames[i].data == in.frames[i].data &&
                    got.frames[i].key == in.frames[i].key)
            << "frame " << i;
      }
      const Layout layout = Scan(file);
      EXPECT_TRUE(layout.segment_size_known);
      ASSERT_TRUE(layout.duration.has_value());
      if (rate) {
        EXPECT_NEAR(*layout.duration, got.frames.size() * 1000.0 / 30, 0.01);
      } else {
        // Without a rate the last frame's length is not known exactly, so the duration has to lie
        // from its time stamp up to 100 ms past it.
        EXPECT_GE(*layout.duration, static_cast<double>(got.frames.back().timestamp));
        EXPECT_LT(*layout.duration, got.frames.back().timestamp + 100.0);
      }
      if (rate && HaveFfmpeg()) {
        // Its length, without a complaint about its structure.
        const std::string probed = Shell(
            "ffprobe -v warning -show_entries format=duration -of "
            "csv=p=0 '" +
            out.path() + "' 2>&1");
        // atof reads the number at the start. Warnings share the output through 2>&1, so the count
        // of one line below means that there were none.
        EXPECT_NEAR(std::atof(probed.c_str()), got.frames.size() / 30.0, 1e-5) << probed;
        EXPECT_EQ(std::count(probed.begin(), probed.end(), '\n'), 1) << probed;
        EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v -of csv=p=0 "
                        "-show_entries stream=nb_read_frames '" +
                        out.path() + "'"),
                  base::Format("%d\n", got.frames.size()));
      }
    }
  }
}

}  // namespace
}  // namespace recording::webm
