// The parallel recording against a fake browser endpoint that plays every
// tab's page: each frame comes back as a chunk holding the image itself, and
// the stop as a chunk naming the tab, so the joined output shows which
// frames went where, and in what order.
#include "pipeline/parallel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/core/base64.h"
#include "base/core/format.h"
#include "browser/browser.h"
#include "browser/session.h"
#include "browser/testing/fake_endpoint.h"
#include "browser/testing/replies.h"
#include "recording/recorder_script.h"

namespace pipeline {
namespace {

namespace json = boost::json;
using browser::testing::EmitBindingCalled;
using browser::testing::FakeEndpoint;
using browser::testing::Reply;
using browser::testing::ReplyError;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(20);
constexpr std::string_view kBinding = recording::kBindingName;

class FakeBrowser {
 public:
  // What the fake does; set before the run starts.
  std::string slow_tab;       // this tab answers each frame 40 ms late
  std::string failing_tab;    // this tab's second frame on gets an error
  int refuse_tab_number = 0;  // the n-th createTarget (from 1) gets an error

  FakeBrowser() {
    endpoint_.SetHandler([this](FakeEndpoint::Session& s, std::string_view m) { Handle(s, m); });
  }
  std::string Url() const { return endpoint_.Url("/devtools/browser/fake"); }

  struct Tally {
    int created = 0;
    int closed = 0;
    int most_open = 0;  // tabs open at one time
    std::set<std::string> closed_ids;
    std::vector<std::string> scripts;  // the recorder scripts, in the order evaluated
  };
  Tally tally() {
    std::lock_guard lock(mu_);
    return tally_;
  }
  // Waits until every tab created has been closed and its page has gone.
  bool WaitAllClosed() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return tally_.closed == tally_.created; })) return false;
    const size_t sessions = endpoint_.session_count();
    lock.unlock();
    for (size_t i = 1; i < sessions; i++) {
      if (!endpoint_.WaitSession(i)->WaitGone(kWait)) return false;
    }
    return true;
  }

 private:
  static std::string Chunk(std::string_view bytes, bool done) {
    std::string b64;
    base::AppendBase64(b64, bytes);
    return json::serialize(json::object{{"data", b64}, {"done", done}});
  }

  void Handle(FakeEndpoint::Session& s, std::string_view text) {
    json::object req = json::parse(text).as_object();
    const int64_t id = req["id"].as_int64();
    const std::string method(req["method"].as_string());
    json::object params = req.contains("params") ? req["params"].as_object() : json::object{};
    const std::string tab = s.target().substr(s.target().rfind('/') + 1);

    if (method == "Target.createTarget") {
      std::lock_guard lock(mu_);
      const int n = ++created_calls_;
      if (n == refuse_tab_number) return ReplyError(s, id, "no more tabs");
      tally_.created++;
      tally_.most_open = std::max(tally_.most_open, tally_.created - tally_.closed);
      return Reply(s, id, base::Format("{\"targetId\":\"T%d\"}", n));
    }
    if (method == "Target.closeTarget") {
      {
        std::lock_guard lock(mu_);
        tally_.closed++;
        tally_.closed_ids.insert(std::string(params["targetId"].as_string()));
      }
      cv_.notify_all();
      return Reply(s, id, R"({"success":true})");
    }
    if (method == "Runtime.evaluate") {
      std::lock_guard lock(mu_);
      tally_.scripts.push_back(std::string(params["expression"].as_string()));
      return Reply(s, id, R"({"result":{"type":"object","objectId":"C1"}})");
    }
    if (method != "Runtime.callFunctionOn") return Reply(s, id, "{}");

    const std::string decl(params["functionDeclaration"].as_string());
    if (decl == recording::kAddFrameDeclaration) {
      int n;
      {
        std::lock_guard lock(mu_);
        n = ++frames_[tab];
      }
      if (tab == failing_tab && n >= 2) return ReplyError(s, id, "page crashed");
      if (tab == slow_tab) std::this_thread::sleep_for(std::chrono::milliseconds(40));
      Reply(s, id, R"({"result":{"type":"undefined"}})");
      // The data URL's image, as the frame's "encoding".
      const std::string url(params["arguments"].as_array()[0].as_object()["value"].as_string());
      base::Result<std::string> image = base::DecodeBase64(url.substr(url.find(',') + 1));
      EmitBindingCalled(s, kBinding, Chunk(image.ok() ? *image : "?", false));
      EmitBindingCalled(s, kBinding, R"({"data":"","done":false})");  // the acknowledgement
      return;
    }
    Reply(s, id, R"({"result":{"type":"undefined"}})");
    if (decl == recording::kStopDeclaration)
      EmitBindingCalled(s, kBinding, Chunk("end of " + tab, true));
  }

  FakeEndpoint endpoint_;
  std::mutex mu_;
  std::condition_variable cv_;
  int created_calls_ = 0;
  std::map<std::string, int> frames_;
  Tally tally_;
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

struct ParallelFixture : ::testing::Test {
  FakeBrowser fake;
  base::Context ctx = base::Context::WithCancel();
  std::shared_ptr<browser::Browser> browser;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  void SetUp() override {
    auto session = browser::Browser::Connect(ctx, fake.Url());
    ASSERT_TRUE(session.ok()) << session.error().message();
    browser = *session;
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

TEST_F(ParallelFixture, SegmentsAreJoinedInInputOrderWithAtMostJobsInFlight) {
  fake.slow_tab = "T1";  // the first segment ends last: the others wait for it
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
  EXPECT_LE(tally.most_open, 4);        // 3 recording, and the next one's opened ahead
  EXPECT_EQ(tally.scripts.size(), 5u);  // a recorder of its own for each segment
}

TEST_F(ParallelFixture, NoImagesOpenNoTab) {
  ParallelRecording run = Run(0, Jobs(4, 5));
  EXPECT_TRUE(run.Complete());
  EXPECT_TRUE(sink->got().empty());
  EXPECT_EQ(fake.tally().created, 0);
}

// A failure anywhere ends the run: it is logged once (a failed write, as
// any, not at all), every tab is closed, and no segment after it is joined.
TEST_F(ParallelFixture, TheFirstFailureIsLoggedOnceAndClosesEveryTab) {
  struct Case {
    const char* name;
    std::string failing_tab;
    int refuse_tab_number = 0;
    int fail_at_write = 0;
    bool output_failed = false;
    const char* logged;      // nullptr: nothing
    int64_t joined_at_most;  // the segments before the failing one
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser fake;
    fake.failing_tab = c.failing_tab;
    fake.refuse_tab_number = c.refuse_tab_number;
    auto session = browser::Browser::Connect(ctx, fake.Url());
    ASSERT_TRUE(session.ok());
    auto sink = std::make_shared<RecordingSink>();
    sink->fail_at_write = c.fail_at_write;
    sink->output_failed = c.output_failed;

    ::testing::internal::CaptureStderr();
    auto frames = base::MakeChannel<recording::FrameRecord>(10);
    ParallelRecording run = ParallelRecording::Start(ctx, *session, frames, Jobs(3, 4), sink);
    for (int i = 0; i < 400; i++) {
      if (frames->SendOr(Image(i), &run.Ended()) != base::SendStatus::kSent) break;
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
    EXPECT_LE(run.stats().segments, tally.created);
    EXPECT_LE(run.stats().joined, c.joined_at_most);
    (void)(*session)->Close();
  }
}

}  // namespace
}  // namespace pipeline
