#include "recording/webm/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording/webm/ebml.h"
#include "recording/webm/testing/streams.h"

namespace recording::webm {
namespace {

using testing::Collected;
using testing::Frames;
using ::testing::HasSubstr;
using testing::LiveStream;
using testing::ReadAll;
using testing::ReadFile;

std::string TestData(const char* name) {
  return ReadFile(std::string(QEL_WEBM_TESTDATA) + "/" + name);
}

// A browser-made recording, 30 frames of 64x48, read whole and in pieces of
// every size: the same header and frames either way.
TEST(ReaderTest, BrowserRecordingsReadTheSameInPiecesOfEverySize) {
  for (const char* name : {"opaque.webm", "alpha.webm"}) {
    SCOPED_TRACE(name);
    const bool alpha = std::string_view(name) == "alpha.webm";
    const std::string stream = TestData(name);
    ASSERT_FALSE(stream.empty());
    base::Error err;
    const Collected whole = ReadAll(stream, 0, &err);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(whole.started);
    ASSERT_EQ(whole.info.tracks.size(), 1u);
    const Track& t = whole.info.tracks[0];
    EXPECT_EQ(t.codec_id, "V_VP9");
    EXPECT_EQ(t.pixel_width, 64u);
    EXPECT_EQ(t.pixel_height, 48u);
    // The browser marks even an opaque recording as having alpha; only its
    // frames tell.
    EXPECT_EQ(t.alpha_mode, 1u);
    EXPECT_TRUE(t.colour.present);
    ASSERT_EQ(whole.frames.size(), 30u);
    EXPECT_TRUE(whole.frames[0].key);
    for (const testing::FrameRecord& f : whole.frames) {
      EXPECT_FALSE(f.data.empty());
      EXPECT_EQ(f.has_addition, alpha);
      if (alpha) {
        EXPECT_EQ(f.add_id, 1u);
      }
    }
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
      const Collected got = ReadAll(stream, piece, &err);
      ASSERT_TRUE(err.ok()) << piece << ": " << err.message();
      ASSERT_EQ(got.frames, whole.frames) << piece;
    }
  }
}

TEST(ReaderTest, FramesOfALiveStreamComeOutAsTheyWentIn) {
  for (bool alpha : {false, true}) {
    testing::StreamPlan plan = Frames(40, 7, alpha);
    plan.codec_private = std::string("\x01\x01\x00", 3);
    const std::string stream = LiveStream(plan);
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{13}, size_t{100}}) {
      base::Error err;
      const Collected got = ReadAll(stream, piece, &err);
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(got.info.tracks.at(0).codec_private, plan.codec_private);
      EXPECT_EQ(got.frames, plan.frames) << "alpha " << alpha << ", pieces of " << piece;
    }
  }
}

// Hand-built pieces of a stream.
std::string Header() { return Element(kIdEbml, Element(kIdDocType, "webm")); }
std::string VideoTrack(uint64_t number) {
  return Element(kIdTrackEntry, UintElement(kIdTrackNumber, number) + UintElement(kIdTrackType, 1) +
                                    Element(kIdCodecId, "V_VP9") +
                                    Element(kIdVideo, UintElement(kIdPixelWidth, 8) +
                                                          UintElement(kIdPixelHeight, 8)));
}
std::string Tracks() { return Element(kIdTracks, VideoTrack(1)); }
std::string Block(uint64_t track, int16_t rel, uint8_t flags, std::string_view data) {
  std::string b = EncodeSize(track);  // a track number has the size's form
  b.push_back(static_cast<char>(static_cast<uint16_t>(rel) >> 8));
  b.push_back(static_cast<char>(rel & 0xff));
  b.push_back(static_cast<char>(flags));
  b.append(data);
  return b;
}
std::string SimpleBlock(int16_t rel, bool key, std::string_view data) {
  return Element(kIdSimpleBlock, Block(1, rel, key ? 0x80 : 0, data));
}
std::string UnknownCluster(uint64_t time, const std::string& blocks) {
  return EncodeId(kIdCluster) + UnknownSize() + UintElement(kIdTimecode, time) + blocks;
}
std::string UnknownSegment(const std::string& body) {
  return Header() + EncodeId(kIdSegment) + UnknownSize() + body;
}

TEST(ReaderTest, UnknownAndKnownSizesEndWhereTheyShould) {
  const std::string blocks = SimpleBlock(0, true, "a") + SimpleBlock(5, false, "b");
  const std::string group = Element(
      kIdBlockGroup, Element(kIdBlock, Block(1, 9, 0, "c")) + UintElement(kIdReferenceBlock, 1) +
                         Element(kIdBlockAdditions,
                                 Element(kIdBlockMore, UintElement(kIdBlockAddId, 4) +
                                                           Element(kIdBlockAdditional, "alpha"))));
  // Unknown-size Clusters, ended by the next Cluster and by Cues; skipped
  // elements (SeekHead, Void, Cues, Tags) around them; a known-size Cluster;
  // all in a Segment of unknown, then of known size.
  const std::string body =
      Element(kIdSeekHead, std::string(40, 'z')) + Element(kIdVoid, "") + Tracks() +
      UnknownCluster(100, blocks + Element(kIdVoid, "vv")) + UnknownCluster(200, group) +
      Element(kIdCues, "cues") +
      Element(kIdCluster, UintElement(kIdTimecode, 300) + SimpleBlock(-2, true, "d")) +
      UnknownCluster(400, SimpleBlock(0, false, "e"));
  for (const std::string& stream : {UnknownSegment(body), Header() + Element(kIdSegment, body)})
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      base::Error err;
      const Collected got = ReadAll(stream, piece, &err);
      ASSERT_TRUE(err.ok()) << err.message();
      const std::vector<testing::FrameRecord> want = {
          {1, 100, true, "a", false, 0, ""},      {1, 105, false, "b", false, 0, ""},
          {1, 209, false, "c", true, 4, "alpha"}, {1, 298, true, "d", false, 0, ""},
          {1, 400, false, "e", false, 0, ""},
      };
      EXPECT_EQ(got.frames, want);
    }
}

TEST(ReaderTest, MalformedStreamsGiveAClearErrorAtTheirFirstFault) {
  const std::string cluster = UnknownCluster(0, SimpleBlock(0, true, "a"));
  struct Case {
    const char* name;
    std::string stream;
    const char* error;
  };
  const Case cases[] = {
      {"not webm", "\x89PNG\r\n\x1a\nxxxxxxxx", "at byte 0: not a WebM stream"},
      {"another document", Element(kIdEbml, Element(kIdDocType, "mkv3d")) + cluster,
       "document type \"mkv3d\""},
      {"an ID too long", UnknownSegment(std::string("\x00\x81\x00", 3)), "ID longer than 4"},
      {"a child past its parent",
       UnknownSegment(Tracks() + EncodeId(kIdCluster) + EncodeSize(4) +
                      UintElement(kIdTimecode, 0) + SimpleBlock(0, true, "a")),
       "runs past the end of its parent"},
      {"an unknown size on a block",
       UnknownSegment(Tracks() + EncodeId(kIdCluster) + UnknownSize() +
                      UintElement(kIdTimecode, 0) + EncodeId(kIdSimpleBlock) + UnknownSize()),
       "has an unknown size"},
      {"a block too large to hold",
       UnknownSegment(Tracks() + EncodeId(kIdCluster) + UnknownSize() +
                      UintElement(kIdTimecode, 0) + EncodeId(kIdSimpleBlock) +
                      EncodeSize(kMaxElementSize + 1)),
       "larger than"},
      {"a cluster before the tracks", UnknownSegment(cluster), "a Cluster before the track list"},
      {"a block for another track",
       UnknownSegment(Tracks() +
                      UnknownCluster(0, Element(kIdSimpleBlock, Block(2, 0, 0x80, "a")))),
       "track 2, which is not in the track list"},
      {"a laced block",
       UnknownSegment(Tracks() +
                      UnknownCluster(0, Element(kIdSimpleBlock, Block(1, 0, 0x82, "a")))),
       "laced"},
      {"a block before the cluster's time",
       UnknownSegment(Tracks() + EncodeId(kIdCluster) + UnknownSize() + SimpleBlock(0, true, "a")),
       "before its Cluster's time stamp"},
      {"two additions",
       UnknownSegment(
           Tracks() +
           UnknownCluster(
               0,
               Element(kIdBlockGroup,
                       Element(kIdBlock, Block(1, 0, 0, "a")) +
                           Element(kIdBlockAdditions,
                                   Element(kIdBlockMore, Element(kIdBlockAdditional, "x")) +
                                       Element(kIdBlockMore, Element(kIdBlockAdditional, "y")))))),
       "more than one BlockMore"},
      {"a block group without a block",
       UnknownSegment(Tracks() + UnknownCluster(0, Element(kIdBlockGroup, ""))),
       "a BlockGroup with 0 blocks"},
      {"cut inside a block",
       (UnknownSegment(Tracks()) + cluster)
           .substr(0, (UnknownSegment(Tracks()) + cluster).size() - 1),
       "the stream ends inside element 0xa3"},
      {"cut inside a known-size segment",
       Header() + EncodeId(kIdSegment) + EncodeSize(1000) + Tracks() + cluster,
       "the stream ends inside element 0x18538067"},
      {"two streams", UnknownSegment(Tracks() + cluster) + Header(), "a second stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{0}, size_t{1}}) {
      base::Error err;
      ReadAll(c.stream, piece, &err);
      ASSERT_FALSE(err.ok());
      EXPECT_THAT(err.message(), HasSubstr("malformed WebM stream at byte"));
      EXPECT_THAT(err.message(), HasSubstr(c.error));
    }
  }
}

// The header of an oversized element is refused as soon as it is read, so
// nothing of it is ever held; the error stays.
TEST(ReaderTest, AnOversizedElementIsRefusedAtItsHeader) {
  testing::Collector collector;
  Reader reader(collector);
  const std::string stream =
      UnknownSegment(Tracks() + EncodeId(kIdCluster) + UnknownSize() + UintElement(kIdTimecode, 0) +
                     EncodeId(kIdBlockGroup) + EncodeSize(uint64_t{1} << 40));
  base::Error err = reader.Feed(stream);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(reader.Feed("more").Is(err));
  EXPECT_TRUE(reader.Finish().Is(err));
}

}  // namespace
}  // namespace recording::webm
