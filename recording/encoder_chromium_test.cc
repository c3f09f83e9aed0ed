// The encoder script in a real browser: the video's own clock, its bit
// rate and key frames, AV1, and constant quality, checked with ffprobe and
// ffmpeg. Skipped when the browser or ffmpeg is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/context.h"
#include "base/testing/shell.h"
#include "browser/testing/real_browser.h"
#include "recording/handover/frame_server.h"
#include "recording/recording.h"
#include "recording/webm/remuxer.h"

namespace recording {
namespace {

namespace fs = std::filesystem;
using base::testing::Capture;
using base::testing::ReadFile;

// Runs real recordings and measures the files they produce. A test makes images with TestImages,
// takes options from Encoder and passes both to Record, which feeds the images in, re-muxes the
// chunks that come back and fills an Output from ffprobe's text. The browser, the frame server and
// the temporary directory belong to one test and are shared by all its recordings.
class EncoderChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"}) {
      // The skip returns from SetUp, so neither the browser nor the server is started.
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/chromium, ffmpeg and ffprobe";
    }
    // The final 0 keeps a VIREON_PATH that is already set in the environment.
    setenv("VIREON_PATH", "/usr/bin/chromium", 0);
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/recording_encoder_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base::Error err = browser_.Start();
    ASSERT_TRUE(err.ok()) << err.message();
    // The encoder needs a secure origin.
    auto server = handover::FrameServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
  }

  // GoogleTest calls this after a skipped or failed SetUp too, so the server may be null and the
  // directory name empty.
  void TearDown() override {
    if (server_) server_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // PNG images of ffmpeg's test pattern, in order; `filter` follows it. The
  // images' directory is the source for PSNR.
  std::vector<std::string> TestImages(const std::string& size, int count,
                                      const std::string& filter = "") {
    // The filter's length keeps filtered and plain images of one size apart; two filters of equal
    // length would share a directory. source_ follows the latest call, so Psnr must be used before
    // images of another kind are made.
    source_ = fs::path(dir_) / ("in" + size + std::to_string(filter.size()));
    return base::testing::TestPatternImages(source_, size, count, filter);
  }

  struct Output {
    bool complete = false;
    fs::path file;  // the seekable WebM
    std::string codec;
    int frames = -1;
    double duration = 0;
    std::vector<int> keys;  // the key frames' indices
    int64_t bytes = 0;      // the frames' bytes
    std::string range, matrix;
    // For example, 312500 bytes over 5 s are 500000 bits/s. Needs a duration other than zero.
    double bits_per_second() const { return static_cast<double>(bytes) * 8 / duration; }
  };

  // Records `images` at `rate` frames/s, re-muxes the result into a
  // seekable file and reads it back with ffprobe.
  Output Record(const std::vector<std::string>& images, RecordingOptions options, int rate = 30) {
    return RecordSegments({images}, options, rate);
  }

  // Records each of `segments` in a recording of its own, one after the
  // other, and joins them in one file as the writer does for --jobs.
  Output RecordSegments(const std::vector<std::vector<std::string>>& segments,
                        RecordingOptions options, int rate = 30) {
    Output result;
    // Needs options.encoder to be set, as Encoder() does. options is a copy, so the caller's rate
    // is untouched.
    options.encoder->frame_rate = {static_cast<uint64_t>(rate), 1};
    // Numbered from 1, so a test that records several times does not overwrite its earlier files.
    result.file = fs::path(dir_) / ("out" + std::to_string(++outputs_) + ".webm");
    FILE* out = std::fopen(result.file.c_str(), "w+");
    auto remuxer = webm::Remuxer::Create(
        fileno(out), {webm::Output::kSeekable, webm::FrameRate{static_cast<uint64_t>(rate), 1}});
    EXPECT_TRUE(remuxer.ok());
    result.complete = true;
    for (const std::vector<std::string>& images : segments) {
      // Compares addresses to recognise the first segment; the later ones must announce a new
      // stream before their chunks are written.
      if (&images != &segments[0]) {
        // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the
        // call must succeed.
        EXPECT_FALSE(remuxer->NextStream());
      }
      auto frames = base::MakeChannel<FrameRecord>(10);
      auto rec = Recording::Start(browser_.ctx(), browser_.browser(), frames, options);
      EXPECT_TRUE(rec.ok()) << rec.error().message();
      if (!rec.ok()) return result;
      // Feeding needs its own thread: the channel holds ten images, and a feeder on this thread
      // would block on a full one before any chunk was read.
      std::thread feeder([&] {
        for (const std::string& image : images) {
          // Also gives up when the recording ends early, so the join below does not wait for a
          // send that nobody will take.
          if (frames->SendOr(FrameRecord{image, 0, 0}, &rec->Ended()) != base::SendStatus::kSent) {
            break;
          }
        }
        frames->Close();
      });
      // A new limit for every segment; it covers the whole of that segment's output, not a single
      // chunk.
      base::Context deadline = base::Context::WithTimeout(std::chrono::seconds(120));
      std::string chunk;
      while (rec->chunks()->ReceiveOr(&chunk, &deadline.Done()) == base::ReceiveStatus::kItem) {
        EXPECT_FALSE(remuxer->Write(chunk));
      }
      feeder.join();
      EXPECT_TRUE(rec->WaitFor(std::chrono::seconds(30)));
      // Asked after the wait, because the chunks can end before the recorder has finished. One
      // incomplete segment makes the whole result incomplete.
      result.complete = result.complete && rec->Complete();
    }
    EXPECT_FALSE(remuxer->Finish());
    // Closed after Finish, since the remuxer writes through this file's descriptor.
    std::fclose(out);

    const std::string stream = Capture(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=codec_name,color_range,color_space:format=duration -of default=nw=1 " +
        result.file.string());
    // Finds one value in ffprobe's name=value lines: for codec_name, the line codec_name=vp9 gives
    // vp9. A missing name gives an empty string, which atof turns into a duration of 0.
    auto field = [&](const std::string& name) {
      const size_t at = stream.find(name + "=");
      if (at == std::string::npos) return std::string();
      const size_t from = at + name.size() + 1;
      return stream.substr(from, stream.find('\n', from) - from);
    };
    result.codec = field("codec_name");
    result.range = field("color_range");
    result.matrix = field("color_space");
    result.duration = std::atof(field("duration").c_str());
    std::istringstream packets(
        Capture("ffprobe -v error -select_streams v:0 -show_entries "
                "packet=size,flags -of csv=p=0 " +
                result.file.string()));
    std::string line;
    // Until here the count is -1, so a recording that never started cannot pass for one with no
    // frames.
    result.frames = 0;
    while (std::getline(packets, line)) {
      if (line.empty()) continue;
      // A line has the form 1234,K__ and atoll stops at the comma, leaving the packet's size.
      result.bytes += std::atoll(line.c_str());
      // The count is raised after this, so it is still the index, from 0, of the current packet.
      if (line.find(",K") != std::string::npos) result.keys.push_back(result.frames);
      ++result.frames;
    }
    return result;
  }

  // The PSNR of `video` against the source images, by ffmpeg.
  double Psnr(const fs::path& video) {
    // The psnr filter pairs frames by time, so both inputs are renumbered with setpts=N: frame n
    // is compared with image n whatever its original time stamp. The summary is printed at the
    // info level, hence -v info.
    const std::string log = Capture("ffmpeg -v info -i " + video.string() + " -framerate 30 -i " +
                                    (source_ / "%04d.png").string() +
                                    " -lavfi \"[0:v]settb=1/30,setpts=N,format=rgb24[a];"
                                    "[1:v]settb=1/30,setpts=N,format=rgb24[b];[a][b]psnr\""
                                    " -f null - 2>&1");
    const size_t at = log.find("average:");
    // Skips the 8 characters of the label. Without a summary the result is 0, which fails any
    // lower bound.
    return at == std::string::npos ? 0 : std::atof(log.c_str() + at + 8);
  }

  RecordingOptions Encoder() const {
    RecordingOptions o;
    o.encoder.emplace();
    o.server = server_;
    return o;
  }

  std::string dir_;
  fs::path source_;
  int outputs_ = 0;
  browser::testing::RealBrowser browser_;
  std::shared_ptr<handover::FrameServer> server_;
};

TEST_F(EncoderChromiumTest, EveryFrameOnTheVideosClockAtTheBitRateAsked) {
  // 500k at 640x480: at 1280x720 the test pattern needs more than that even
  // at the encoder's coarsest quantizer (measured: 0.83 Mbit/s).
  const struct {
    const char* size;
    int64_t rate;
  } cases[] = {{"640x480", 500000}, {"1280x720", 4000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const int64_t rate = c.rate;
    RecordingOptions o = Encoder();
    o.encoder->bits_per_second = rate;
    Output out = Record(TestImages(c.size, 150), o);
    EXPECT_TRUE(out.complete);
    EXPECT_EQ(out.codec, "vp9");
    EXPECT_EQ(out.frames, 150);
    EXPECT_NEAR(out.duration, 5.0, 0.001);
    EXPECT_NEAR(out.bits_per_second() / static_cast<double>(rate), 1.0, 0.25);
    EXPECT_EQ(out.keys, (std::vector<int>{0, 128}));  // the default interval
    // What the encoder wrote: full range BT.709.
    EXPECT_EQ(out.range, "pc");
    EXPECT_EQ(out.matrix, "bt709");
  }
}

// An image whose fetch keeps failing is a lost frame, named, and the
// recording incomplete; one that arrives at a later try is a frame like any
// other.
TEST_F(EncoderChromiumTest, AnImageThatNeverArrivesIsALostFrame) {
  const std::vector<std::string> images = TestImages("640x480", 12);
  for (int failures : {1000, 2}) {
    SCOPED_TRACE(failures);
    auto failed = std::make_shared<std::atomic<int>>(0);
    handover::FrameServerOptions server_options;
    server_options.frame_fault = [failures, failed](uint64_t id) {
      if (id != 4 || failed->load() >= failures) return handover::FrameFault::kNone;
      failed->fetch_add(1);
      return handover::FrameFault::kNotFound;
    };
    auto server = handover::FrameServer::Start(server_options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    RecordingOptions o = Encoder();
    o.server = *server;
    ::testing::internal::CaptureStderr();
    Output out = Record(images, o);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.complete, failures == 2);
    EXPECT_EQ(out.frames, failures == 2 ? 12 : 11);
    EXPECT_EQ(failed->load(), failures == 2 ? 2 : 5);
    if (failures == 2) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("webm recorder: frames missing from the recording: 1; the page could not "
                         "fetch frame 4: HTTP 404 (5 tries)\n"),
                std::string::npos)
          << err;
    }
    EXPECT_EQ((*server)->held(), 0u);
  }
}

TEST_F(EncoderChromiumTest, ImagesOfAnotherSizeAreScaledToTheFirst) {
  std::vector<std::string> images = TestImages("320x240", 10);
  const std::vector<std::string> larger = TestImages("640x480", 10);
  // The order becomes five small, ten large and five small images, so the size changes in both
  // directions during the recording.
  images.insert(images.begin() + 5, larger.begin(), larger.end());
  RecordingOptions o = Encoder();
  Output out = Record(images, o);
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(out.frames, 20);
  const std::string size = Capture(
      "ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + out.file.string());
  // Compares the 7 characters of the size and leaves out the line end after them.
  EXPECT_EQ(size.substr(0, 7), "320,240") << size;
}

// Key frames where asked, and without an interval every 128 frames, as
// libvpx puts them: the encoder alone makes only the first one a key frame.
TEST_F(EncoderChromiumTest, KeyFramesExactlyAtTheInterval) {
  const std::vector<std::string> images = TestImages("320x240", 300);
  const struct {
    std::optional<int64_t> interval;
    Codec codec;
    std::vector<int> keys;
  } cases[] = {
      {15, Codec::kVP9, {0,   15,  30,  45,  60,  75,  90,  105, 120, 135,
                         150, 165, 180, 195, 210, 225, 240, 255, 270, 285}},
      {std::nullopt, Codec::kVP9, {0, 128, 256}},
      {std::nullopt, Codec::kAV1, {0, 128, 256}},
      {300, Codec::kAV1, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.value_or(0));
    RecordingOptions o = Encoder();
    o.encoder->key_frame_interval = c.interval;
    o.encoder->codec = c.codec;
    Output out = Record(images, o);
    EXPECT_TRUE(out.complete);
    EXPECT_EQ(out.frames, 300);
    EXPECT_EQ(out.keys, c.keys);
  }
}

TEST_F(EncoderChromiumTest, Av1EveryFrameSeekable) {
  RecordingOptions o = Encoder();
  o.encoder->codec = Codec::kAV1;
  Output out = Record(TestImages("640x360", 60), o, 25);
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(out.codec, "av1");
  EXPECT_EQ(out.frames, 60);
  // 60 frames at 25 frames/s last 2.4 s.
  EXPECT_NEAR(out.duration, 2.4, 0.001);
  EXPECT_EQ(out.range, "pc");
  // Seekable: a seek to 2 s lands on the frame there.
  const std::string seek = Capture("ffmpeg -v info -copyts -ss 2 -i " + out.file.string() +
                                   " -frames:v 1 -vf showinfo -f null - 2>&1");
  // Frame 50 is at 50 / 25 = 2 s, and -copyts keeps that time in the log. The space after the 2
  // stops the next frame, at 2.04 s, from matching.
  EXPECT_NE(seek.find("pts_time:2 "), std::string::npos) << seek;
}

TEST_F(EncoderChromiumTest, SegmentsStartWithKeyFramesAndJoin) {
  const std::vector<std::string> images = TestImages("640x360", 60);
  RecordingOptions o = Encoder();
  o.encoder->key_frame_interval = 25;
  // Segments of 20, 30 and 10 images, cut at places that are not multiples of the interval.
  Output out = RecordSegments({{images.begin(), images.begin() + 20},
                               {images.begin() + 20, images.begin() + 50},
                               {images.begin() + 50, images.end()}},
                              o);
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(out.frames, 60);
  EXPECT_NEAR(out.duration, 2.0, 0.001);
  // The interval is counted anew in each segment: the first ends before reaching 25, the second
  // has keys at 20 and 20 + 25 = 45, and the third starts at 50. One undivided recording would
  // give 0, 25 and 50.
  EXPECT_EQ(out.keys, (std::vector<int>{0, 20, 45, 50}));
}

// --quality's 0-63 spans the encoder's whole range on both codecs: sizes
// fall at every step, and the coarsest end is a small fraction of the
// finest (measured on this pattern: VP9 1/50, AV1 1/190).
TEST_F(EncoderChromiumTest, QuantizersSpanTheEncodersWholeRange) {
  const std::vector<std::string> images = TestImages("1280x720", 300);
  for (Codec codec : {Codec::kVP9, Codec::kAV1}) {
    SCOPED_TRACE(codec == Codec::kAV1 ? "av1" : "vp9");
    std::vector<int64_t> bytes;
    for (int64_t q : {0, 16, 32, 48, 63}) {
      RecordingOptions o = Encoder();
      o.encoder->codec = codec;
      o.encoder->quantizer = q;
      Output out = Record(images, o);
      EXPECT_TRUE(out.complete) << q;
      EXPECT_EQ(out.frames, 300) << q;
      if (!bytes.empty()) {
        EXPECT_LT(out.bytes, bytes.back()) << "quality " << q;
      }
      bytes.push_back(out.bytes);
    }
    EXPECT_LT(bytes.back() * 5, bytes.front());
  }
}

TEST_F(EncoderChromiumTest, LowerQuantizerLargerAndCloser) {
  const std::vector<std::string> images = TestImages("640x360", 45);
  std::vector<std::pair<int64_t, double>> got;  // bytes and PSNR by quantizer
  for (int64_t q : {10, 40}) {
    RecordingOptions o = Encoder();
    o.encoder->quantizer = q;
    Output out = Record(images, o);
    EXPECT_TRUE(out.complete);
    EXPECT_EQ(out.frames, 45);
    got.push_back({out.bytes, Psnr(out.file)});
  }
  EXPECT_GT(got[0].first, got[1].first);
  EXPECT_GT(got[0].second, got[1].second);
  EXPECT_GT(got[1].second, 30);
}

TEST_F(EncoderChromiumTest, TransparentInputKeepsTheMediaRecorderAndItsAlpha) {
  // Alpha is 128 in the left 160 columns and 255 elsewhere, so every image is partly transparent.
  const std::vector<std::string> images = TestImages(
      "320x240", 20, ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,160),128,255)'");
  // The media recorder keeps alpha in VP9 only (measured: its AV1 has none),
  // so AV1 is encoded opaque, on the encoder.
  for (Codec codec : {Codec::kVP9, Codec::kAV1}) {
    SCOPED_TRACE(codec == Codec::kAV1 ? "av1" : "vp9");
    RecordingOptions o = Encoder();
    // Both codec settings get the same value, so the expected codec does not depend on which way
    // of recording is taken.
    o.codec = codec;
    o.encoder->codec = codec;
    Output out = Record(images, o);
    EXPECT_TRUE(out.complete);
    EXPECT_EQ(out.frames, 20);
    EXPECT_EQ(out.codec, codec == Codec::kAV1 ? "av1" : "vp9");
    const std::string alpha = Capture(
        "ffprobe -v error -show_entries stream_tags=alpha_mode "
        "-of csv=p=0 " +
        out.file.string());
    // A file with alpha carries the tag alpha_mode 1; without the tag ffprobe prints an empty
    // line, so the first character is the line end.
    EXPECT_EQ(alpha.substr(0, 1), codec == Codec::kVP9 ? "1" : "\n") << alpha;
  }
}

}  // namespace
}  // namespace recording
