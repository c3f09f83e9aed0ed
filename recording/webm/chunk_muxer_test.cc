#include "recording/webm/chunk_muxer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording/webm/remuxer.h"
#include "recording/webm/testing/streams.h"

namespace recording::webm {
namespace {

using ::testing::HasSubstr;

ChunkTrack MakeTrack(Codec codec, uint32_t width, uint32_t height, FrameRate rate) {
  ChunkTrack t;
  t.codec = codec;
  t.width = width;
  t.height = height;
  t.frame_rate = rate;
  return t;
}

struct Input {
  std::string data;
  bool key;
};

// Muxes `frames` and gives the whole stream, taken piece by piece.
std::string Mux(const ChunkTrack& track, const std::vector<Input>& frames) {
  base::Result<ChunkMuxer> m = ChunkMuxer::Create(track);
  EXPECT_TRUE(m.ok()) << m.error().message();
  if (!m.ok()) return "";
  std::string out;
  for (const Input& f : frames) {
    EXPECT_FALSE(m->Add(f.data, f.key));
    out += m->Take();
  }
  EXPECT_FALSE(m->Finish());
  return out + m->Take();
}

// A temporal unit as an AV1 encoder writes it: a temporal delimiter, a
// sequence header and a frame, each OBU with its size.
const std::string kSequenceHeader("\x0a\x0b\x00\x00\x00\x42\xab\xbf\xc3\x71\xab\xe6\x01", 13);
const std::string kAv1KeyFrame = std::string("\x12\x00", 2) + kSequenceHeader + "\x32\x03xyz";

TEST(ChunkMuxerTest, FramesTimedByTheFrameRateWithKeysAndColour) {
  ChunkTrack track = MakeTrack(Codec::kVP9, 1280, 720, {30000, 1001});
  track.colour = WebCodecsColour("bt709", "bt709", "iec61966-2-1", true);
  std::vector<Input> frames;
  for (int i = 0; i < 7; ++i) frames.push_back({"frame" + std::to_string(i), i % 3 == 0});
  const std::string stream = Mux(track, frames);

  base::Error err;
  testing::Collected got = testing::ReadAll(stream, 5, &err);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.info.tracks.size(), 1u);
  const Track& t = got.info.tracks[0];
  EXPECT_EQ(t.codec_id, "V_VP9");
  EXPECT_EQ(t.pixel_width, 1280u);
  EXPECT_EQ(t.pixel_height, 720u);
  EXPECT_EQ(t.default_duration, 33366667u);
  EXPECT_TRUE(t.colour.present);
  EXPECT_EQ(t.colour.range, 2u);
  EXPECT_EQ(t.colour.matrix_coefficients, 1u);
  EXPECT_EQ(t.colour.primaries, 1u);
  EXPECT_EQ(t.colour.transfer_characteristics, 13u);
  ASSERT_EQ(got.frames.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(got.frames[i].data, frames[i].data);
    EXPECT_EQ(got.frames[i].key, frames[i].key) << i;
    // i * 1001/30000 s to the millisecond (the time code scale is 1 ms).
    EXPECT_EQ(got.frames[i].timestamp, static_cast<int64_t>(i * 1001 / 30.0 + 0.5)) << i;
  }
}

TEST(ChunkMuxerTest, Av1TrackSurvivesTheRemuxerWithItsCodecPrivateAndColour) {
  base::Result<std::string> record = Av1CodecPrivate("av01.0.08M.08", kAv1KeyFrame);
  ASSERT_TRUE(record.ok()) << record.error().message();
  ChunkTrack track = MakeTrack(Codec::kAV1, 640, 360, {25, 1});
  track.colour = WebCodecsColour("bt709", "", "", false);
  track.codec_private = *record;
  const std::string stream = Mux(track, {{kAv1KeyFrame, true}, {"\x32\x01z", false}});

  char path[] = "/tmp/chunk-muxer-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    base::Result<Remuxer> r =
        Remuxer::Create(fd, Options{.output = Output::kSeekable, .frame_rate = FrameRate{25, 1}});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->Write(stream));
    EXPECT_FALSE(r->Finish());
  }
  close(fd);
  const std::string file = testing::ReadFile(path);
  unlink(path);
  base::Error err;
  testing::Collected got = testing::ReadAll(file, 0, &err);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.info.tracks.size(), 1u);
  EXPECT_EQ(got.info.tracks[0].codec_id, "V_AV1");
  EXPECT_EQ(got.info.tracks[0].codec_private, *record);
  EXPECT_EQ(got.info.tracks[0].colour.range, 1u);
  EXPECT_EQ(got.info.tracks[0].colour.matrix_coefficients, 1u);
  EXPECT_EQ(got.info.tracks[0].colour.primaries, kAbsent);
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[1].timestamp, 40);
}

TEST(ChunkMuxerTest, Av1CodecPrivate) {
  base::Result<std::string> main8 = Av1CodecPrivate("av01.0.08M.08", kAv1KeyFrame);
  ASSERT_TRUE(main8.ok());
  EXPECT_EQ(*main8, std::string("\x81\x08\x0c\x00", 4) + kSequenceHeader);
  // Profile 1 (4:4:4), level 5.1 high tier, 10 bits.
  base::Result<std::string> high = Av1CodecPrivate("av01.1.13H.10", kAv1KeyFrame);
  ASSERT_TRUE(high.ok());
  EXPECT_EQ(high->substr(0, 4), std::string("\x81\x2d\xc0\x00", 4));
  // Monochrome, with the subsampling and its position spelled out.
  base::Result<std::string> mono = Av1CodecPrivate("av01.0.04M.08.1.112", kAv1KeyFrame);
  ASSERT_TRUE(mono.ok());
  EXPECT_EQ(static_cast<uint8_t>((*mono)[2]), 0x1eu);

  for (const char* codec : {"vp09.00.10.08", "av01.0.08M", "av01.3.08M.08", "av01.0.08X.08",
                            "av01.0.8M.08", "av01.0.08M.09", "av01.0.08M.08.2.110", ""}) {
    base::Result<std::string> r = Av1CodecPrivate(codec, kAv1KeyFrame);
    EXPECT_FALSE(r.ok()) << codec;
  }
  // No sequence header, or OBUs whose sizes run past the end.
  for (const std::string& frame : {std::string("\x12\x00\x32\x03xyz", 7), std::string("\x12"),
                                   std::string("\x0a\x7f\x00", 3), std::string()}) {
    base::Result<std::string> r = Av1CodecPrivate("av01.0.08M.08", frame);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("sequence header"));
  }
}

TEST(ChunkMuxerTest, RefusesWhatCannotBeWritten) {
  EXPECT_FALSE(ChunkMuxer::Create(MakeTrack(Codec::kVP9, 0, 10, {30, 1})).ok());
  EXPECT_FALSE(ChunkMuxer::Create(MakeTrack(Codec::kVP9, 10, 10, {0, 1})).ok());
  EXPECT_FALSE(ChunkMuxer::Create(MakeTrack(Codec::kVP9, 10, 10, {30, 0})).ok());

  base::Result<ChunkMuxer> m = ChunkMuxer::Create(MakeTrack(Codec::kVP9, 8, 8, {30, 1}));
  ASSERT_TRUE(m.ok());
  base::Error err = m->Add("delta", false);
  EXPECT_THAT(err.message(), HasSubstr("not a key frame"));
  EXPECT_TRUE(m->Add("key", true)) << "errors are sticky";

  base::Result<ChunkMuxer> n = ChunkMuxer::Create(MakeTrack(Codec::kVP9, 8, 8, {30, 1}));
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->Add("", true));
  base::Result<ChunkMuxer> f = ChunkMuxer::Create(MakeTrack(Codec::kVP9, 8, 8, {30, 1}));
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->Add("key", true));
  EXPECT_FALSE(f->Finish());
  EXPECT_TRUE(f->Add("late", false));
}

}  // namespace
}  // namespace recording::webm
