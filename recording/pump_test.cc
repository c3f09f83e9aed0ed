/*
 * Tests the decoding of binding messages, then runs the watcher and the pump as real tasks against
 * a fake event stream. A PumpFixture test starts both tasks, puts named payloads on the stream and
 * reads what the pump sends to the chunk queue. Since the pump closes `finished` and the ack queue
 * before the chunk queue, a test may read the flags and acknowledgements once a drain is over.
 * Muxed output is read back with the WebM test reader and compared frame by frame.
 */
#include "recording/pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/core/base64.h"
#include "base/core/context.h"
#include "recording/webm/testing/streams.h"

namespace recording {
namespace {

using browser::cdp::BindingCalled;

// A binding-call stream fed by the test; closing the channel ends it.
class FakeStream final {
 public:
  // Room for 100 events, so Call returns at once even when the watcher has not started or no
  // longer reads.
  base::Chan<BindingCalled> events = base::MakeChannel<BindingCalled>(100);
  const base::Waitable& Ready() const { return *events; }
  base::Result<BindingCalled> Receive() {
    BindingCalled e;
    // No signal can break this wait, so the watcher calls it only after Ready() is ready; a closed
    // and emptied channel becomes the error that ends the watcher.
    if (events->ReceiveOr(&e, nullptr) == base::ReceiveStatus::kItem) return e;
    return base::Error("zdp.Runtime: BindingCalled Recv: the connection is closing");
  }
  void Call(std::string name, std::string payload) {
    events->Send(BindingCalled{std::move(name), std::move(payload), 1});
  }
};

std::string Base64(std::string_view bytes) {
  std::string b64;
  base::AppendBase64(b64, bytes);
  return b64;
}

// 30 frames in 1 second, so the second frame of a stream is due at 1000 / 30 = 33 ms, which a test
// below checks.
constexpr std::string_view kVP9Config =
    R"({"config":{"codec":"vp09.00.10.08","width":64,"height":48,"frameRateNum":30,)"
    R"("frameRateDen":1,"matrix":"bt709","primaries":"bt709","transfer":"iec61966-2-1",)"
    R"("fullRange":true}})";

// Leaves out timestamp and duration: the muxer is given only the bytes and the key flag, and its
// time stamps follow from the config's frame rate.
std::string Chunk(std::string_view bytes, bool key) {
  return R"({"chunk":")" + Base64(bytes) + R"(","key":)" + (key ? "true" : "false") + "}";
}

std::string Message(std::string_view bytes, bool done) {
  std::string b64;
  base::AppendBase64(b64, bytes);
  return "{\"data\":\"" + b64 + "\",\"done\":" + (done ? "true" : "false") + "}";
}

// Holds the test's ends of what the two tasks share. StartChunkPump gets a copy of `out`, but the
// copy's pointers lead to the same queues, signal and counters, so results show up here.
struct PumpFixture : ::testing::Test {
  std::shared_ptr<base::TaskCounter> counter = std::make_shared<base::TaskCounter>();
  std::shared_ptr<base::Signal> stop = std::make_shared<base::Signal>();
  std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
  // One chunk of room makes the pump wait for the reader from the second chunk on. Four
  // acknowledgements are more than any test here sends, so none is dropped.
  PumpOutputs out{base::MakeChannel<std::string>(1), std::make_shared<base::Signal>(),
                  base::MakeChannel<FrameAck>(4), std::make_shared<std::atomic<bool>>(false)};

  void Start(std::shared_ptr<base::Signal> crashed = nullptr) {
    auto payloads = base::MakeChannel<std::string>(1);
    StartBindingWatcher(counter, payloads, stream, "sendWebMChunk", stop, crashed);
    StartChunkPump(counter, out, payloads, stop);
  }

  // Every chunk until the queue closes, waiting at most 10 s in all.
  std::vector<std::string> Drain() {
    base::Context deadline = base::Context::WithTimeout(std::chrono::seconds(10));
    std::vector<std::string> got;
    std::string chunk;
    while (out.chunks->ReceiveOr(&chunk, &deadline.Done()) == base::ReceiveStatus::kItem) {
      got.push_back(chunk);
    }
    // The loop also ends at the deadline; only a closed queue proves that the pump ended.
    EXPECT_TRUE(out.chunks->closed()) << "chunk queue not closed in time";
    return got;
  }

  // Ends the tasks of the case before and gives the next case fresh ones.
  void Restart() {
    // The old tasks must be over first. Then everything is replaced, since the old queues and
    // signals are closed and ended_on_done may be true.
    TearDown();
    counter = std::make_shared<base::TaskCounter>();
    stop = std::make_shared<base::Signal>();
    stream = std::make_shared<FakeStream>();
    out = {base::MakeChannel<std::string>(1), std::make_shared<base::Signal>(),
           base::MakeChannel<FrameAck>(4), std::make_shared<std::atomic<bool>>(false)};
  }

  // Ends both tasks and checks that they did end.
  void TearDown() override {
    // Needs an earlier Start(): without a pump `finished` never closes and the check fails after
    // 10 s. The counter reaches 0 only when the watcher is done too, so no task outlives the test.
    stop->Close();
    EXPECT_TRUE(out.finished->WaitFor(std::chrono::seconds(10)));
    counter->Wait();
  }
};

// Keys match in any letter case, unknown keys are skipped, and null counts as absent; a value of
// the wrong type fails the whole message.
TEST(WebMMessageTest, DecodesLeniently) {
  struct Case {
    const char* payload;
    bool ok;
    std::string data;
    bool done;
    int64_t lost = 0;
    std::string error = {};
    int64_t skipped = 0;
    std::vector<int64_t> skipped_at = {};
    std::vector<int64_t> lost_at = {};
    std::string lost_why = {};
  };
  const Case cases[] = {
      {R"({"data":"QUJD","done":false})", true, "QUJD", false},
      {R"({"DATA":"QUJD","Done":true,"extra":[1,2]})", true, "QUJD", true},
      {R"({"done":true})", true, "", true},
      {R"({"data":"","done":true,"lost":2})", true, "", true, 2},
      {R"({"data":"","done":true,"error":"recorder error: x"})", true, "", true, 0,
       "recorder error: x"},
      {R"({"done":true,"error":7})", false, "", false},
      {R"({"done":true,"skipped":4,"SKIPPEDAT":[0,7,9]})", true, "", true, 0, "", 4, {0, 7, 9}},
      {R"({"done":true,"skippedAt":null})", true, "", true},
      {R"({"done":true,"skippedAt":[1,"two"]})", false, "", false},
      {R"({"done":true,"skippedAt":3})", false, "", false},
      {R"x({"done":true,"lost":2,"lostAt":[17],"lostWhy":"HTTP 404 (5 tries)"})x",
       true,
       "",
       true,
       2,
       "",
       0,
       {},
       {17},
       "HTTP 404 (5 tries)"},
      {R"({"done":true,"lostAt":null,"lostWhy":null})", true, "", true},
      {R"({"done":true,"lostAt":[1,2.5]})", false, "", false},
      {R"({"done":true,"lostAt":"17"})", false, "", false},
      {R"({"done":true,"lostWhy":404})", false, "", false},
      {R"({})", true, "", false},
      {R"({"data":null,"done":null})", true, "", false},
      {R"({"data":5})", false, "", false},
      {R"({"done":"yes"})", false, "", false},
      {R"({"done":true,"lost":"two"})", false, "", false},
      {R"(["data"])", false, "", false},
      {R"(not json)", false, "", false},
      // The encoder's messages are no acknowledgements; they are decoded below.
      {R"({"config":{"codec":"vp09"}})", true, "", false},
      {R"({"chunk":"QUJD","key":true})", true, "", false},
      {R"({"config":{},"chunk":"QUJD"})", false, "", false},
      {R"({"config":"vp09"})", false, "", false},
      {R"({"config":{"width":-1}})", false, "", false},
      {R"({"config":{"fullRange":1}})", false, "", false},
      {R"({"chunk":"QUJD","timestamp":"0"})", false, "", false},
      {R"({"chunk":7})", false, "", false},
  };
  for (const Case& c : cases) {
    auto msg = DecodeWebMMessage(c.payload);
    // ASSERT, as the checks below read through msg, which holds no message after a failure.
    ASSERT_EQ(msg.ok(), c.ok) << c.payload;
    if (!c.ok) continue;
    EXPECT_EQ(msg->data, c.data) << c.payload;
    EXPECT_EQ(msg->done, c.done) << c.payload;
    EXPECT_EQ(msg->lost, c.lost) << c.payload;
    EXPECT_EQ(msg->error, c.error) << c.payload;
    EXPECT_EQ(msg->skipped, c.skipped) << c.payload;
    EXPECT_EQ(msg->skipped_at, c.skipped_at) << c.payload;
    EXPECT_EQ(msg->lost_at, c.lost_at) << c.payload;
    EXPECT_EQ(msg->lost_why, c.lost_why) << c.payload;
    EXPECT_EQ(msg->AcknowledgesFrame(),
              !msg->done && msg->data.empty() && !msg->config && !msg->chunk);
  }
}

// An empty lost_at gives an empty text even when a reason is set. With frames 3, 9 and 17 the
// reason is tied to the first, since lost_why holds a single text for them all.
TEST(WebMMessageTest, NamesTheFramesWhoseImagesNeverArrived) {
  struct Case {
    std::vector<int64_t> at;
    std::string why, want;
  };
  const Case cases[] = {
      {{}, "HTTP 404 (5 tries)", ""},
      {{17}, "HTTP 404 (5 tries)", "; the page could not fetch frame 17: HTTP 404 (5 tries)"},
      {{3, 9, 17},
       "Failed to fetch (5 tries)",
       "; the page could not fetch frames 3, 9, 17 (the first: Failed to fetch (5 tries))"},
      {{0}, "", "; the page could not fetch frame 0: no reason given"},
  };
  for (const Case& c : cases) {
    WebMMessage last;
    last.lost_at = c.at;
    last.lost_why = c.why;
    EXPECT_EQ(UnfetchedFrames(last), c.want);
  }
}

TEST(WebMMessageTest, DecodesTheEncodersMessages) {
  // WIDTH in capitals shows that nested keys ignore case too; 30000/1001 is a rate that only a
  // fraction states exactly.
  auto config = DecodeWebMMessage(
      R"({"config":{"codec":"av01.0.08M.08","WIDTH":640,"height":360,"frameRateNum":30000,)"
      R"("frameRateDen":1001,"matrix":"bt709","primaries":"bt709","transfer":"iec61966-2-1",)"
      R"("fullRange":true,"description":""}})");
  ASSERT_TRUE(config.ok()) << config.error().message();
  ASSERT_TRUE(config->config);
  EXPECT_FALSE(config->AcknowledgesFrame());
  EXPECT_EQ(config->config->codec, "av01.0.08M.08");
  EXPECT_EQ(config->config->width, 640u);
  EXPECT_EQ(config->config->height, 360u);
  EXPECT_EQ(config->config->frame_rate_num, 30000u);
  EXPECT_EQ(config->config->frame_rate_den, 1001u);
  EXPECT_EQ(config->config->transfer, "iec61966-2-1");
  EXPECT_EQ(config->config->full_range, true);

  auto chunk =
      DecodeWebMMessage(R"({"chunk":"QUJD","key":true,"timestamp":33333,"duration":33333})");
  ASSERT_TRUE(chunk.ok());
  ASSERT_TRUE(chunk->chunk);
  // Still base64: decoding the message leaves the data as sent, and the pump decodes it when it
  // adds the frame.
  EXPECT_EQ(chunk->chunk->data, "QUJD");
  EXPECT_TRUE(chunk->chunk->key);
  EXPECT_EQ(chunk->chunk->timestamp, 33333);
}

// Binding names are compared exactly, so sendwebmchunk is dropped like a foreign binding. The
// payload after done is never decoded, as the pump has already returned.
TEST_F(PumpFixture, DeliversChunksInOrderAndEndsOnDone) {
  Start();
  stream->Call("sendWebMChunk", Message("one", false));
  stream->Call("otherBinding", Message("intruder", false));
  stream->Call("sendWebMChunk", Message("two", false));
  stream->Call("sendwebmchunk", Message("case differs", false));
  stream->Call("sendWebMChunk", Message("three", false));
  stream->Call("sendWebMChunk", Message("four", false));
  stream->Call("sendWebMChunk", R"({"data":"","done":true})");
  stream->Call("sendWebMChunk", Message("after done", false));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_TRUE(out.finished->WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(out.ended_on_done->load());
}

// The pump hands on a message's data before it looks at done, so the last bytes come out before
// the queue closes.
TEST_F(PumpFixture, LastChunkMayCarryDone) {
  Start();
  stream->Call("sendWebMChunk", Message("last", true));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"last"}));
  EXPECT_TRUE(out.ended_on_done->load());
  EXPECT_EQ(out.lost->load(), 0);
}

TEST_F(PumpFixture, FinalMessageSaysHowManyFramesWereLost) {
  Start();
  stream->Call("sendWebMChunk", Message("one", false));
  stream->Call("sendWebMChunk", R"({"data":"","done":true,"lost":3})");
  EXPECT_EQ(Drain(), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(out.ended_on_done->load());
  EXPECT_EQ(out.lost->load(), 3);
}

// The stream stays open here, so the chunk queue is read once rather than drained to its end.
TEST_F(PumpFixture, EmptyDataIsAnAcknowledgement) {
  Start();
  stream->Call("sendWebMChunk", R"({"data":"","done":false})");
  stream->Call("sendWebMChunk", R"({"done":false})");
  stream->Call("sendWebMChunk", Message("x", false));
  base::Context deadline = base::Context::WithTimeout(std::chrono::seconds(10));
  std::string chunk;
  ASSERT_EQ(out.chunks->ReceiveOr(&chunk, &deadline.Done()), base::ReceiveStatus::kItem);
  EXPECT_EQ(chunk, "x");  // the acknowledgements gave no chunk
  FrameAck ack;
  // The pump works through payloads in order, so both acknowledgements were queued before x came
  // out.
  EXPECT_EQ(out.acks->ReceiveOr(&ack, &deadline.Done()), base::ReceiveStatus::kItem);
  EXPECT_EQ(out.acks->ReceiveOr(&ack, &deadline.Done()), base::ReceiveStatus::kItem);
  EXPECT_FALSE(out.ended_on_done->load());
}

// The first payload fails as JSON, the second only when its data is decoded as base64; both end
// the pump without a done.
TEST_F(PumpFixture, BadPayloadEndsThePumpKeepingEarlierChunks) {
  const char* bad_payloads[] = {"not json", R"({"data":"@@@@","done":false})"};
  for (const char* bad : bad_payloads) {
    SCOPED_TRACE(bad);
    // Compares pointers to find the first round, which needs no Restart: its TearDown would wait
    // for a pump that was never started.
    if (bad != bad_payloads[0]) Restart();
    Start();
    stream->Call("sendWebMChunk", Message("kept", false));
    stream->Call("sendWebMChunk", bad);
    stream->Call("sendWebMChunk", Message("lost", false));
    EXPECT_EQ(Drain(), (std::vector<std::string>{"kept"}));
    EXPECT_FALSE(out.ended_on_done->load());
    EXPECT_TRUE(out.acks->closed());
  }
}

TEST_F(PumpFixture, EncodedFramesComeOutAsOneWebMStream) {
  Start();
  stream->Call("sendWebMChunk", std::string(kVP9Config));
  stream->Call("sendWebMChunk", Chunk("key frame", true));
  stream->Call("sendWebMChunk", R"({"data":"","done":false})");
  stream->Call("sendWebMChunk", Chunk("delta", false));
  stream->Call("sendWebMChunk", R"({"data":"","done":false})");
  stream->Call("sendWebMChunk", R"({"data":"","done":true,"lost":0})");
  std::string webm;
  // So few bytes stay below kMuxedPieceSize (65536), so they are held until done and come as one
  // piece; joining the pieces keeps the test independent of that.
  for (const std::string& piece : Drain()) webm += piece;
  EXPECT_TRUE(out.ended_on_done->load());
  base::Error err;
  webm::testing::Collected got = webm::testing::ReadAll(webm, 0, &err);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.info.tracks.size(), 1u);
  EXPECT_EQ(got.info.tracks[0].codec_id, "V_VP9");
  // 2 is Matroska's value for full range, from fullRange in the config.
  EXPECT_EQ(got.info.tracks[0].colour.range, 2u);
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[0].data, "key frame");
  EXPECT_TRUE(got.frames[0].key);
  EXPECT_EQ(got.frames[1].timestamp, 33);
  EXPECT_FALSE(got.frames[1].key);
  FrameAck ack;
  // The queue is closed by now, so these calls cannot hang without a deadline; items queued before
  // the close are still received.
  EXPECT_EQ(out.acks->ReceiveOr(&ack, nullptr), base::ReceiveStatus::kItem);
  EXPECT_EQ(out.acks->ReceiveOr(&ack, nullptr), base::ReceiveStatus::kItem);
}

// A segment's end closes its stream and passes on the empty chunk; the next
// frame (a key frame of the same encoder) begins a stream of its own, with
// its own header and time stamps from 0, and the config is not sent again.
TEST_F(PumpFixture, SegmentEndsSplitTheEncodedFramesIntoStreams) {
  Start();
  stream->Call("sendWebMChunk", std::string(kVP9Config));
  stream->Call("sendWebMChunk", Chunk("first", true));
  stream->Call("sendWebMChunk", Chunk("second", false));
  stream->Call("sendWebMChunk", R"({"data":"","done":false,"segmentEnd":true})");
  stream->Call("sendWebMChunk", Chunk("third", true));
  stream->Call("sendWebMChunk", R"({"data":"","done":false,"segmentEnd":true})");
  // No frame has come since the last segment end, so there is no muxer to finish and done adds no
  // bytes.
  stream->Call("sendWebMChunk", R"({"data":"","done":true,"lost":0})");
  // Starts with one open stream and adds one at each marker, so two segment ends give three
  // entries, the last one empty.
  std::vector<std::string> streams(1);
  for (const std::string& piece : Drain()) {
    if (piece == kSegmentEndChunk) {
      streams.emplace_back();
    } else {
      streams.back() += piece;
    }
  }
  EXPECT_TRUE(out.ended_on_done->load());
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[2], "");  // nothing after the last segment's end
  const std::vector<std::vector<std::string>> want = {{"first", "second"}, {"third"}};
  for (size_t k = 0; k < want.size(); k++) {
    SCOPED_TRACE(k);
    base::Error err;
    webm::testing::Collected got = webm::testing::ReadAll(streams[k], 0, &err);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(got.frames.size(), want[k].size());
    for (size_t i = 0; i < want[k].size(); i++) {
      EXPECT_EQ(got.frames[i].data, want[k][i]);
      EXPECT_EQ(got.frames[i].key, i == 0);
    }
    EXPECT_EQ(got.frames[0].timestamp, 0);
  }
  // A segment's end is no frame's acknowledgement.
  FrameAck ack;
  EXPECT_EQ(out.acks->ReceiveOr(&ack, nullptr), base::ReceiveStatus::kClosed);
}

TEST_F(PumpFixture, EncodedFramesThatCannotBeMuxedEndThePump) {
  // Each row is one or two payloads, an empty second one meaning none. The avc1 and zero-width
  // configs are taken as configs and fail only with the first frame, when a muxer is needed.
  const std::string cases[][2] = {
      {Chunk("no config yet", true), ""},
      {std::string(kVP9Config), R"({"chunk":"@@@@","key":true})"},
      {std::string(kVP9Config), Chunk("not a key frame", false)},
      {std::string(kVP9Config), std::string(kVP9Config)},
      {R"({"config":{"codec":"avc1.42001f","width":64,"height":48,"frameRateNum":30,"frameRateDen":1}})",
       Chunk("k", true)},
      {R"({"config":{"codec":"vp09.00.10.08","width":0,"height":48,"frameRateNum":30,"frameRateDen":1}})",
       Chunk("k", true)},
      // An AV1 key frame without its sequence header.
      {R"({"config":{"codec":"av01.0.08M.08","width":64,"height":48,"frameRateNum":30,"frameRateDen":1}})",
       Chunk("\x12\x00", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0] + " then " + c[1]);
    if (&c != &cases[0]) Restart();
    Start();
    stream->Call("sendWebMChunk", c[0]);
    if (!c[1].empty()) stream->Call("sendWebMChunk", c[1]);
    stream->Call("sendWebMChunk", R"({"data":"","done":true})");
    EXPECT_EQ(Drain(), std::vector<std::string>{});
    EXPECT_FALSE(out.ended_on_done->load());
  }
}

// A crashed page sends nothing more, and its stream stays open: what came
// before the crash is passed on, and the muxed stream ends as a whole file
// (its last frames were still held for the next piece).
TEST_F(PumpFixture, ACrashPassesOnWhatCameBeforeAndEndsTheMuxedStream) {
  auto crashed = std::make_shared<base::Signal>();
  // Queued before Start(), so all five events wait when the watcher first looks, with the crash
  // already known.
  stream->Call("sendWebMChunk", std::string(kVP9Config));
  stream->Call("sendWebMChunk", Chunk("key frame", true));
  stream->Call("sendWebMChunk", R"({"data":"","done":false})");
  stream->Call("sendWebMChunk", Chunk("delta", false));
  stream->Call("sendWebMChunk", R"({"data":"","done":false})");
  crashed->Close();
  Start(crashed);
  std::string webm;
  for (const std::string& piece : Drain()) webm += piece;
  EXPECT_FALSE(out.ended_on_done->load());
  EXPECT_EQ(out.acknowledged->load(), 2);
  base::Error err;
  webm::testing::Collected got = webm::testing::ReadAll(webm, 0, &err);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[1].data, "delta");
  // Still open, so it was the crash signal and not the stream's end that let the watcher finish.
  EXPECT_FALSE(stream->events->closed());
}

TEST_F(PumpFixture, StreamEndClosesEverything) {
  Start();
  stream->Call("sendWebMChunk", Message("a", false));
  // The event queued before the close is still delivered; only then does Receive() fail and the
  // watcher close the payload queue.
  stream->events->Close();  // the page connection went away
  EXPECT_EQ(Drain(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(out.finished->WaitFor(std::chrono::seconds(10)));
  EXPECT_FALSE(out.ended_on_done->load());
}

TEST_F(PumpFixture, StopSignalEndsAPumpWaitingForRoom) {
  Start();
  stream->Call("sendWebMChunk", Message("fills the queue", false));
  stream->Call("sendWebMChunk", Message("waits for room", false));
  // Nobody reads: the pump waits on the second chunk until the stop signal.
  while (!out.chunks->Ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first chunk is in the queue now. The second is either waiting for room or not yet decoded;
  // both ways it is dropped once `stop` closes.
  stop->Close();
  // Waited for before draining, as a read could make room for the second chunk.
  EXPECT_TRUE(out.finished->WaitFor(std::chrono::seconds(10)));
  counter->Wait();
  EXPECT_EQ(Drain(), (std::vector<std::string>{"fills the queue"}));
}

}  // namespace
}  // namespace recording
