// The recording spread over several browsers, against fake browsers on
// their WebSocket endpoints, with a script that plays every tab's page on
// the media recorder: each frame comes back as a chunk holding the image
// itself and the stop as a chunk naming the tab, so the joined output shows
// which frames came out, in what order. Each fake can misbehave: drop its
// link after some segments, leave its frames unanswered from some frame on,
// or answer every frame late.
#include "pipeline/spread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/base64.h"
#include "base/core/format.h"
#include "browser/testing/fake_browser.h"
#include "recording/recorder_script.h"

namespace pipeline {
namespace {

namespace json = boost::json;
using browser::testing::FakeBrowser;
using browser::testing::Link;
using ::testing::ElementsAre;
using ::testing::Field;

constexpr auto kWait = std::chrono::seconds(30);

// One fake browser and its pages' script.
class Host {
 public:
  int drop_after_segments = 0;  // its link drops once this many segments have stopped
  int silent_from_frame = 0;    // from this frame (from 1, over all its tabs) on, none is answered
  std::chrono::milliseconds frame_delay{0};  // each frame answered this late

  Host() {
    fake.SetHandler([this](FakeBrowser::Page& page, const FakeBrowser::Request& req) {
      return Handle(page, req);
    });
  }
  ~Host() {
    if (dropper_.joinable()) dropper_.join();
  }

  int frames_asked() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  static std::string Chunk(std::string_view bytes, bool done) {
    std::string b64;
    base::AppendBase64(b64, bytes);
    return json::serialize(json::object{{"data", b64}, {"done", done}});
  }

  bool Handle(FakeBrowser::Page& page, const FakeBrowser::Request& req) {
    if (req.method != "Runtime.callFunctionOn") return false;
    const json::string& decl = req.params.at("functionDeclaration").as_string();
    std::vector<std::string> payloads;
    bool drop = false;
    if (decl == recording::kAddFrameDeclaration) {
      int n;
      {
        std::lock_guard lock(mu_);
        n = ++frames_;
      }
      if (silent_from_frame > 0 && n >= silent_from_frame) return true;  // never answered
      if (frame_delay.count() > 0) std::this_thread::sleep_for(frame_delay);
      const std::string url(
          req.params.at("arguments").as_array()[0].as_object().at("value").as_string());
      base::Result<std::string> image = base::DecodeBase64(url.substr(url.find(',') + 1));
      payloads = {Chunk(image.ok() ? *image : "?", false), R"({"data":"","done":false})"};
    } else if (decl == recording::kStopDeclaration) {
      payloads = {Chunk("end of " + page.target_id(), true)};
      std::lock_guard lock(mu_);
      drop = ++stops_ == drop_after_segments;
    }
    page.Reply(req.id, R"({"result":{"type":"undefined"}})");
    for (const std::string& payload : payloads)
      page.EmitBindingCalled(recording::kBindingName, payload);
    if (drop) {
      // Once the segment's end is out, from a thread of its own: the
      // handler runs on the link's reader.
      dropper_ = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fake.Drop();
      });
    }
    return true;
  }

  std::mutex mu_;
  int frames_ = 0;
  int stops_ = 0;
  std::thread dropper_;

 public:
  FakeBrowser fake{Link::kWebSocket};  // last: gone before the script it calls
};

// Keeps what the joiner hands over; "|" marks a NextSegment.
class KeepingSink final : public SegmentSink {
 public:
  base::Error Write(std::string_view chunk) override {
    std::lock_guard lock(mu_);
    got_.emplace_back(chunk);
    return base::Error();
  }
  base::Error NextSegment() override {
    std::lock_guard lock(mu_);
    got_.emplace_back("|");
    return base::Error();
  }
  // The images that came out, in order.
  std::vector<std::string> images() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& c : got_) {
      if (c.rfind("\x89PNG", 0) == 0) out.push_back(c);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

recording::FrameRecord Image(int i) {
  return {std::string("\x89PNG\r\n\x1a\n", 8) + "image " + std::to_string(i), 64, 48};
}

std::vector<std::string> Images(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) out.push_back(Image(i).data);
  return out;
}

struct SpreadFixture : ::testing::Test {
  base::Context ctx = base::Context::WithCancel();
  std::shared_ptr<KeepingSink> sink = std::make_shared<KeepingSink>();
  SpreadOptions options;

  SpreadFixture() {
    options.segment_frames = 4;
    options.tabs_per_browser = 2;
    options.stall_timeout = std::chrono::milliseconds(500);
  }
  ~SpreadFixture() override { ctx.Cancel(); }

  // Runs `count` images over `hosts`; gives the run once it has ended.
  SpreadRecording Run(int count, const std::vector<Host*>& hosts) {
    std::vector<SpreadBrowser> browsers;
    for (Host* host : hosts) {
      auto connected = host->fake.Connect(ctx);
      EXPECT_TRUE(connected.ok()) << connected.error().message();
      if (connected.ok()) browsers.push_back({host->fake.Url(), *connected});
    }
    auto frames = base::MakeChannel<recording::FrameRecord>(10);
    SpreadRecording run = SpreadRecording::Start(ctx, browsers, frames, options, sink);
    for (int i = 0; i < count; i++) {
      if (frames->SendOr(Image(i), &run.Ended()) != base::SendStatus::kSent) break;
    }
    frames->Close();
    EXPECT_TRUE(run.WaitFor(kWait));
    for (const SpreadBrowser& b : browsers) (void)b.browser->Close();
    return run;
  }
};

TEST_F(SpreadFixture, EverySegmentGoesToSomeTabAndTheyJoinInOrder) {
  Host a, b, c;
  SpreadRecording run = Run(41, {&a, &b, &c});
  ASSERT_TRUE(run.Complete());
  EXPECT_EQ(sink->images(), Images(41));
  EXPECT_TRUE(run.lost().empty());
  EXPECT_EQ(run.stats().segments, 11);
  EXPECT_EQ(run.stats().joined, 11);
  // At most two segments for each of the six tabs held at once.
  EXPECT_LE(run.stats().peak_held, 12);
  // Work is pulled: every browser took some.
  EXPECT_GT(a.frames_asked(), 0);
  EXPECT_GT(b.frames_asked(), 0);
  EXPECT_GT(c.frames_asked(), 0);
}

TEST_F(SpreadFixture, ALostBrowsersSegmentsAreDealtAgainAndNoFrameIsLost) {
  Host healthy, dropping, silent;
  dropping.drop_after_segments = 2;  // its link closes after its second segment
  silent.silent_from_frame = 3;      // its third frame is never answered
  // Lost by the stall's bound, not saved by a second copy of its segment.
  options.straggler_factor = 1e9;
  SpreadRecording run = Run(60, {&healthy, &dropping, &silent});
  ASSERT_TRUE(run.Complete());
  EXPECT_EQ(sink->images(), Images(60));
  const std::vector<LostBrowser> lost = run.lost();
  ASSERT_EQ(lost.size(), 2u);
  for (const LostBrowser& l : lost) {
    EXPECT_TRUE(l.name == dropping.fake.Url() || l.name == silent.fake.Url()) << l.name;
    EXPECT_GE(l.dealt_again, 1) << l.name;
  }
  EXPECT_GT(run.stats().recordings, run.stats().segments);
}

TEST_F(SpreadFixture, EveryBrowserLostEndsTheRunWithTheJoinedPrefix) {
  Host a, b;
  a.drop_after_segments = 2;
  b.silent_from_frame = 9;  // two segments, then silence
  options.tabs_per_browser = 1;
  options.straggler_factor = 1e9;
  SpreadRecording run = Run(60, {&a, &b});
  EXPECT_FALSE(run.Complete());
  EXPECT_EQ(run.lost().size(), 2u);
  // What came out is whole segments from the input's start, in order.
  const std::vector<std::string> got = sink->images();
  const std::vector<std::string> all = Images(60);
  EXPECT_EQ(got.size() % 4, 0u);
  EXPECT_LT(got.size(), all.size());
  EXPECT_EQ(got,
            std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(got.size())));
}

TEST_F(SpreadFixture, AStragglerIsDealtAgainAndTheFirstStreamKept) {
  Host quick, slow;
  slow.frame_delay = std::chrono::milliseconds(300);
  options.tabs_per_browser = 1;
  options.stall_timeout = std::chrono::seconds(20);  // slow is not lost
  SpreadRecording run = Run(40, {&quick, &slow});
  ASSERT_TRUE(run.Complete());
  EXPECT_EQ(sink->images(), Images(40));
  EXPECT_TRUE(run.lost().empty());
  EXPECT_GE(run.stats().stragglers, 1);
}

TEST_F(SpreadFixture, TheCallersEndEndsTheRunAndLosesNoBrowser) {
  Host a, b;
  a.silent_from_frame = 2;
  b.silent_from_frame = 2;
  options.stall_timeout = std::chrono::seconds(60);
  std::thread interrupt([this, &a, &b] {
    a.fake.WaitRequests("Runtime.callFunctionOn", 2);
    b.fake.WaitRequests("Runtime.callFunctionOn", 2);
    ctx.Cancel();
  });
  SpreadRecording run = Run(20, {&a, &b});
  interrupt.join();
  EXPECT_FALSE(run.Complete());
  EXPECT_TRUE(run.lost().empty());
}

}  // namespace
}  // namespace pipeline
