// The parallel recording against the fake browser, on both of its links,
// with a script that plays every tab's page: each frame comes back as a chunk holding the image
// itself, and the stop as a chunk naming the tab, so the joined output shows which frames went
// where, and in what order.
#include "pipeline/parallel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/base64.h"
#include "base/core/format.h"
#include "browser/browser.h"
#include "browser/testing/fake_browser.h"
#include "recording/handover/frame_server.h"
#include "recording/recorder_script.h"

namespace pipeline {
namespace {

namespace json = boost::json;
using browser::testing::FakeBrowser;
using browser::testing::Link;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(20);
constexpr std::string_view kBinding = recording::kBindingName;

// Runs tasks one after another, each due a delay after the one before: a
// tab that answers late without holding up the link's other tabs (over the
// pipe one reader serves them all). Once stopped, runs what is left at once.
class Delayer {
 public:
  Delayer() : thread_([this] { Loop(); }) {}
  ~Delayer() { Stop(); }

  void After(std::chrono::milliseconds delay, std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        due_ = std::max(due_, std::chrono::steady_clock::now()) + delay;
        tasks_.emplace_back(due_, std::move(task));
        cv_.notify_all();
        return;
      }
    }
    task();
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (tasks_.empty()) {
        if (stopped_) return;
        cv_.wait(lock);
        continue;
      }
      if (!stopped_ && cv_.wait_until(lock, tasks_.front().first) != std::cv_status::timeout) {
        continue;
      }
      std::function<void()> task = std::move(tasks_.front().second);
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point due_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> tasks_;
  std::thread thread_;
};

// The fake browser on a link, with a script that plays every tab's page.
class Tabs {
 public:
  // What the pages do; set before the run starts.
  std::string slow_tab;     // this tab answers each frame 40 ms late
  std::string failing_tab;  // this tab's second frame on gets an error
  // The pages play the video encoder's script: a config once, each frame
  // as an encoded chunk "frame <its index in the video>", a key frame at
  // each segment's start, and the segment's end where the program asks.
  bool encoder = false;

  // What each tab's encoder page was asked, in order: "+<first>" for a
  // segment's first frame, "." for another frame, "|" for a segment's end.
  std::map<std::string, std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  explicit Tabs(Link link) : fake(link) {
    fake.SetHandler([this](Page& page, const Request& req) { return Handle(page, req); });
  }
  // The delayed answers go out while the fake is still there.
  ~Tabs() { delayer_.Stop(); }

  // The recorder scripts, in the order evaluated.
  std::vector<std::string> Scripts() const {
    std::vector<std::string> out;
    for (const Request& r : fake.Requests()) {
      if (r.method == "Runtime.evaluate") out.emplace_back(r.params.at("expression").as_string());
    }
    return out;
  }

 private:
  using Page = FakeBrowser::Page;
  using Request = FakeBrowser::Request;

  static std::string Chunk(std::string_view bytes, bool done) {
    std::string b64;
    base::AppendBase64(b64, bytes);
    return json::serialize(json::object{{"data", b64}, {"done", done}});
  }

  // The encoder's page: the frame's index is the segment's first plus the
  // frames since.
  std::vector<std::string> EncoderPayloads(const std::string& tab, const json::string& decl,
                                           const json::array& args) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (decl == recording::kEndSegmentDeclaration) {
      calls_[tab] += "|";
      return {R"({"data":"","done":false,"segmentEnd":true})"};
    }
    if (decl == recording::kStopDeclaration) return {R"({"data":"","done":true,"lost":0})"};
    const bool first = decl == recording::kAddSegmentFrameDeclaration;
    if (first) {
      next_[tab] = args.at(1).as_object().at("value").to_number<int64_t>();
      calls_[tab] += base::Format("+%d", next_[tab]);
    } else {
      calls_[tab] += ".";
    }
    if (!configured_[tab]) {
      configured_[tab] = true;
      out.push_back(
          R"({"config":{"codec":"vp09.00.10.08","width":64,"height":48,"frameRateNum":25,)"
          R"("frameRateDen":1}})");
    }
    std::string b64;
    base::AppendBase64(b64, base::Format("frame %04d", next_[tab]++));
    out.push_back(json::serialize(json::object{{"chunk", b64}, {"key", first}}));
    out.push_back(R"({"data":"","done":false})");
    return out;
  }

  bool Handle(Page& page, const Request& req) {
    if (req.method != "Runtime.callFunctionOn") return false;
    const std::string& tab = page.target_id();
    const json::string& decl = req.params.at("functionDeclaration").as_string();
    const bool frame =
        decl == recording::kAddFrameDeclaration || decl == recording::kAddSegmentFrameDeclaration;
    // What the page sends through the binding after its reply.
    std::vector<std::string> payloads;
    if (frame) {
      int n;
      {
        std::lock_guard lock(mu_);
        n = ++frames_[tab];
      }
      if (tab == failing_tab && n >= 2) {
        page.ReplyError(req.id, "page crashed");
        return true;
      }
    }
    if (encoder) {
      const json::value* args = req.params.if_contains("arguments");
      payloads = EncoderPayloads(tab, decl, args ? args->as_array() : json::array());
    } else if (frame) {
      // The data URL's image, as the frame's "encoding", and the acknowledgement.
      const std::string url(
          req.params.at("arguments").as_array()[0].as_object().at("value").as_string());
      base::Result<std::string> image = base::DecodeBase64(url.substr(url.find(',') + 1));
      payloads = {Chunk(image.ok() ? *image : "?", false), R"({"data":"","done":false})"};
    } else if (decl == recording::kStopDeclaration) {
      payloads = {Chunk("end of " + tab, true)};
    }
    auto answer = [&page, id = req.id, payloads = std::move(payloads)] {
      page.Reply(id, R"({"result":{"type":"undefined"}})");
      for (const std::string& payload : payloads) page.EmitBindingCalled(kBinding, payload);
    };
    if (tab != slow_tab) {
      answer();
    } else {
      // In order: the stop's answer follows the frames'.
      delayer_.After(std::chrono::milliseconds(frame ? 40 : 0), std::move(answer));
    }
    return true;
  }

  std::mutex mu_;
  std::map<std::string, int> frames_;
  std::map<std::string, std::string> calls_;
  std::map<std::string, int64_t> next_;
  std::map<std::string, bool> configured_;
  Delayer delayer_;

 public:
  FakeBrowser fake;  // last: gone before the script it calls
};

// Keeps what the joiner hands over; "|" marks a NextSegment.
class RecordingSink final : public SegmentSink {
 public:
  int fail_at_write = 0;       // this Write (from 1) gets an error
  bool output_failed = false;  // the error is a failed write of the output

  base::Error Write(std::string_view chunk) override {
    std::lock_guard lock(mu_);
    if (++writes_ == fail_at_write) {
      return output_failed ? recording::webm::OutputFailed().Wrap("writing the output")
                           : base::Error("the stream does not read");
    }
    got_.emplace_back(chunk);
    return base::Error();
  }
  base::Error NextSegment() override {
    std::lock_guard lock(mu_);
    got_.emplace_back("|");
    return base::Error();
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  int writes_ = 0;
  std::vector<std::string> got_;
};

// `jobs` tabs, segments of `frames`.
ParallelOptions Jobs(int64_t jobs, int64_t frames) {
  ParallelOptions options;
  options.jobs = jobs;
  options.segment_frames = frames;
  return options;
}

// Image i: a PNG signature and a header that gives its size, then its number.
recording::FrameRecord Image(int i) {
  return {std::string("\x89PNG\r\n\x1a\n", 8) + "image " + std::to_string(i), 64, 48};
}

// An opaque PNG's first chunks: its size, RGB without alpha, then its data
// (here its number).
recording::FrameRecord OpaqueImage(int i) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string("\0\0\0\x0dIHDR\0\0\0\x40\0\0\0\x30\x08\x02\0\0\0\0\0\0\0", 25);
  png += std::string("\0\0\0\0IDAT", 8) + "image " + std::to_string(i);
  return {png, 64, 48};
}

// Every test runs on both links: the WebSocket and the pipe.
struct ParallelFixture : ::testing::TestWithParam<Link> {
  Tabs tabs{GetParam()};
  FakeBrowser& fake = tabs.fake;
  base::Context ctx = base::Context::WithCancel();
  std::shared_ptr<browser::Browser> browser;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  void SetUp() override {
    auto connected = fake.Connect(ctx);
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    browser = *connected;
    ASSERT_EQ(browser->over_pipe(), GetParam() == Link::kPipe);
  }
  void TearDown() override {
    (void)browser->Close();
    ctx.Cancel();
  }

  // Runs `count` images through jobs x segment_frames; gives the run once
  // it has ended.
  ParallelRecording Run(int count, ParallelOptions options) {
    auto frames = base::MakeChannel<recording::FrameRecord>(10);
    ParallelRecording run = ParallelRecording::Start(ctx, browser, frames, options, sink);
    for (int i = 0; i < count; i++) {
      if (frames->SendOr(Image(i), &run.Ended()) != base::SendStatus::kSent) break;
    }
    frames->Close();
    EXPECT_TRUE(run.WaitFor(kWait));
    return run;
  }
};

TEST_P(ParallelFixture, SegmentsAreJoinedInInputOrderWithAtMostJobsInFlight) {
  tabs.slow_tab = "T1";  // the first segment ends last: the others wait for it
  ParallelRecording run = Run(23, Jobs(3, 5));
  ASSERT_TRUE(run.Complete());

  // Segment k is images 5k to 5k+4 from tab T(k+1), then its end, in order.
  std::vector<std::string> want;
  for (int k = 0; k < 5; k++) {
    if (k > 0) want.push_back("|");
    for (int i = 5 * k; i < std::min(5 * k + 5, 23); i++) want.push_back(Image(i).data);
    want.push_back(base::Format("end of T%d", k + 1));
  }
  EXPECT_EQ(sink->got(), want);

  const ParallelStats stats = run.stats();
  EXPECT_EQ(stats.segments, 5);
  EXPECT_EQ(stats.joined, 5);
  EXPECT_GE(stats.peak_waiting, 2);  // T2 and T3 finished before T1
  EXPECT_LE(stats.peak_waiting, 3);
  EXPECT_GT(stats.peak_held_bytes, 0);

  ASSERT_TRUE(fake.WaitAllClosed());
  const FakeBrowser::Tally tally = fake.tally();
  EXPECT_EQ(tally.created, 5);
  EXPECT_LE(tally.most_open, 4);         // 3 recording, and the next one's opened ahead
  EXPECT_EQ(tabs.Scripts().size(), 5u);  // a recorder of its own for each segment
}

TEST_P(ParallelFixture, NoImagesOpenNoTab) {
  ParallelRecording run = Run(0, Jobs(4, 5));
  EXPECT_TRUE(run.Complete());
  EXPECT_TRUE(sink->got().empty());
  EXPECT_EQ(fake.tally().created, 0);
}

// A failure anywhere ends the run: it is logged once (a failed write, as
// any, not at all), every tab is closed, and no segment after it is joined.
TEST_P(ParallelFixture, TheFirstFailureIsLoggedOnceAndClosesEveryTab) {
  struct Case {
    const char* name;
    std::string failing_tab;
    int refuse_tab_number = 0;
    int fail_at_write = 0;
    bool output_failed = false;
    const char* logged;  // nullptr: nothing
    // The segments before the failing one (100: any; the encoder tabs that
    // opened record on until the failure reaches them).
    int64_t joined_at_most;
    bool encoder = false;  // the tabs keep their page's encoder
  };
  const Case cases[] = {
      {"a frame fails in a tab", "T2", 0, 0, false,
       "webm recorder: failed to send frame: zdp.Runtime: CallFunctionOn: rpc error: page crashed",
       1},
      {"a tab does not open", "", 3, 0, false,
       "parallel recording: segment 2: create hidden tab: rpc error: no more tabs", 2},
      {"the stream goes bad", "", 0, 6, false,
       "parallel recording: joining segment 1: the stream does not read", 1},
      {"the output fails", "", 0, 6, true, nullptr, 1},
      {"a frame fails in an encoder tab", "T2", 0, 0, false,
       "webm recorder: failed to send frame: zdp.Runtime: CallFunctionOn: rpc error: page crashed",
       100, true},
      {"an encoder tab does not open", "", 3, 0, false,
       "parallel recording: open a tab: create hidden tab: rpc error: no more tabs", 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tabs tabs(GetParam());
    FakeBrowser& fake = tabs.fake;
    tabs.failing_tab = c.failing_tab;
    tabs.encoder = c.encoder;
    fake.refuse_tab_number = c.refuse_tab_number;
    auto session = fake.Connect(ctx);
    ASSERT_TRUE(session.ok()) << session.error().message();
    auto sink = std::make_shared<RecordingSink>();
    sink->fail_at_write = c.fail_at_write;
    sink->output_failed = c.output_failed;

    ::testing::internal::CaptureStderr();
    auto frames = base::MakeChannel<recording::FrameRecord>(10);
    ParallelOptions options = Jobs(3, 4);
    std::shared_ptr<recording::handover::FrameServer> server;
    if (c.encoder) {
      server = *recording::handover::FrameServer::Start();
      options.recording.server = server;
      options.recording.encoder.emplace();
      options.recording.encoder->frame_rate = {25, 1};
    }
    ParallelRecording run = ParallelRecording::Start(ctx, *session, frames, options, sink);
    for (int i = 0; i < 400; i++) {
      if (frames->SendOr(c.encoder ? OpaqueImage(i) : Image(i), &run.Ended()) !=
          base::SendStatus::kSent) {
        break;
      }
    }
    frames->Close();
    const bool ended = run.WaitFor(kWait);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(run.Complete());

    std::vector<std::string> lines;
    for (size_t at = 0; at < err.size();) {
      const size_t nl = err.find('\n', at);
      lines.push_back(err.substr(at, nl - at));
      at = nl == std::string::npos ? err.size() : nl + 1;
    }
    if (c.logged == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      ASSERT_EQ(lines.size(), 1u) << err;
      EXPECT_THAT(lines[0], HasSubstr(c.logged));
    }

    // Every tab that opened is closed, and the run stopped soon: far fewer
    // segments than the input's 100 were begun.
    EXPECT_TRUE(fake.WaitAllClosed());
    const FakeBrowser::Tally tally = fake.tally();
    EXPECT_LE(tally.created, 8);
    // A tab whose set-up the failure cut short was opened, and closed, but
    // began no segment.
    // (A tab that keeps its encoder begins many.)
    if (!c.encoder) {
      EXPECT_LE(run.stats().segments, tally.created);
    }
    EXPECT_LE(run.stats().joined, c.joined_at_most);
    (void)(*session)->Close();
    if (server) server->Stop();
  }
}

// With the page's video encoder, each tab keeps its page for the whole run:
// the segments go to whichever tab is free, each begins with its first
// frame's index in the video and ends where the program says, and each
// comes back as a WebM stream of its own, joined in input order.
TEST_P(ParallelFixture, EncoderTabsRecordSegmentAfterSegment) {
  tabs.encoder = true;
  tabs.slow_tab = "T1";
  auto server = recording::handover::FrameServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  ParallelOptions options = Jobs(3, 5);
  options.recording.server = *server;
  options.recording.encoder.emplace();
  options.recording.encoder->frame_rate = {25, 1};

  constexpr int kCount = 23;
  auto frames = base::MakeChannel<recording::FrameRecord>(10);
  ParallelRecording run = ParallelRecording::Start(ctx, browser, frames, options, sink);
  for (int i = 0; i < kCount; i++) {
    if (frames->SendOr(OpaqueImage(i), &run.Ended()) != base::SendStatus::kSent) break;
  }
  frames->Close();
  ASSERT_TRUE(run.WaitFor(kWait));
  ASSERT_TRUE(run.Complete());
  EXPECT_EQ(run.stats().segments, 5);
  EXPECT_EQ(run.stats().joined, 5);

  // Every frame once, in order; each segment a stream of its own (its EBML
  // header first), "|" between them.
  std::vector<std::string> segments(1);
  for (const std::string& piece : sink->got()) {
    if (piece == "|") {
      segments.emplace_back();
    } else {
      segments.back() += piece;
    }
  }
  ASSERT_EQ(segments.size(), 5u);
  int next = 0;
  for (size_t k = 0; k < segments.size(); k++) {
    EXPECT_TRUE(segments[k].starts_with("\x1a\x45\xdf\xa3")) << "segment " << k;
    for (size_t at = segments[k].find("frame "); at != std::string::npos;
         at = segments[k].find("frame ", at + 1)) {
      EXPECT_EQ(segments[k].substr(at, 10), base::Format("frame %04d", next)) << "segment " << k;
      next++;
    }
    EXPECT_EQ(next, std::min<int>(5 * (k + 1), kCount)) << "segment " << k;
  }

  // Three tabs for five segments, one script in each tab that got any (the
  // slow one may get none); each tab's calls are whole segments, each begun
  // at its first frame's index.
  ASSERT_TRUE(fake.WaitAllClosed());
  EXPECT_EQ(fake.tally().created, 3);
  // (The other evaluations wait for the frame server's page.)
  const std::vector<std::string> scripts = tabs.Scripts();
  EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(),
                          [](const std::string& s) { return s.find("VideoEncoder") != s.npos; }),
            static_cast<std::ptrdiff_t>(tabs.calls().size()));
  std::map<int, int> got;  // first frame -> frames
  const std::regex segment(R"(\+(\d+)(\.*)\|)");
  for (const auto& [tab, calls] : tabs.calls()) {
    EXPECT_TRUE(std::regex_match(calls, std::regex(R"((\+\d+\.*\|)+)"))) << tab << ": " << calls;
    for (std::sregex_iterator m(calls.begin(), calls.end(), segment), end; m != end; ++m) {
      got[std::stoi((*m)[1])] += 1 + static_cast<int>((*m)[2].length());
    }
  }
  EXPECT_EQ(got, (std::map<int, int>{{0, 5}, {5, 5}, {10, 5}, {15, 5}, {20, 3}}));
  (*server)->Stop();
}

// The counts measured best on 15 cores, the rule before them kept where it
// gives more (few cores) or where nothing was measured again (above
// 1920x1080), and the bounds.
TEST(AutoJobsTest, Counts) {
  struct Case {
    int64_t cores;
    uint64_t width, height;
    int64_t tabs;
  } cases[] = {
      {15, 1920, 1080, 8},                       // cores / 2; cores / busy gave 4
      {15, 1280, 720, 8},                        // cores / 2; cores / busy gave 6
      {15, 640, 480, 8},   {15, 3840, 2160, 4},  // above 1920x1080: cores / busy, and one more
      {4, 1280, 720, 3},  // cores / busy, and one more, is more than cores / 2
      {1, 320, 240, 2},    {64, 1280, 720, 16},  // at most kMaxAutoJobs
      {0, 1920, 1080, 1},                        // cores unknown: one tab
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AutoJobs(c.cores, c.width, c.height), c.tabs)
        << c.cores << " cores, " << c.width << "x" << c.height;
  }
}

INSTANTIATE_TEST_SUITE_P(Links, ParallelFixture, ::testing::Values(Link::kWebSocket, Link::kPipe),
                         [](const auto& info) { return browser::testing::LinkName(info.param); });

}  // namespace
}  // namespace pipeline
