// The recording against the fake browser, on both of its links, with a
// script that plays the page's part: it answers every call and, for each
// frame, sends back one WebM chunk and the page's acknowledgement through
// the binding.
#include "recording/recording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/base64.h"
#include "browser/browser.h"
#include "browser/session.h"
#include "browser/testing/fake_browser.h"
#include "browser/testing/fake_endpoint.h"
#include "recording/ack_window.h"
#include "recording/handover/frame_server.h"
#include "recording/page_script.h"
#include "recording/segments.h"

namespace recording {
namespace {

namespace json = boost::json;
using browser::testing::FakeBrowser;
using browser::testing::FakeEndpoint;
using browser::testing::Link;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(10);

// The page's part, as a script on the fake browser: the calls it answers
// otherwise than the fake's defaults, and for each frame one WebM chunk and
// the acknowledgement through the binding.
class PageScript {
 public:
  using Page = browser::testing::FakeBrowser::Page;
  using Request = browser::testing::FakeBrowser::Request;

  // What the page does; set before the recording starts.
  bool refuse_activate = false;
  bool fail_add_binding = false;
  std::optional<std::string> script_exception;
  bool send_done = true;
  int lost_on_done = 0;  // the final message's count of lost frames
  std::atomic<bool> hold_acks{false};
  int fail_frames_from = 0;  // addFrame calls from this one on get an error
  // The page's recorder fails on the first frame, with this error.
  std::optional<std::string> recorder_error;
  // On this addFrame call (from 1) the page goes: the event is sent, on the
  // page's side or the browser's, and the call is never answered, as a
  // crashed page answers nothing.
  int crash_at_frame = 0;
  bool crash_event_on_page = false;
  std::string crash_event, crash_params;

  FakeBrowser::Page* browser_side = nullptr;  // set before the recording starts

  std::chrono::steady_clock::time_point stop_time() {
    std::lock_guard lock(mu_);
    return stop_time_;
  }

  // Sends the acknowledgements held back so far.
  void ReleaseAcks() {
    hold_acks = false;
    std::lock_guard lock(mu_);
    for (; held_acks_ > 0; held_acks_--) page_->EmitBindingCalled(kBindingName, kAck);
  }

  bool Handle(Page& page, const Request& req) {
    const std::string& method = req.method;
    if (method == "Target.activateTarget" && refuse_activate) {
      page.ReplyError(req.id, "refused");
      return true;
    }
    if (method == "Runtime.addBinding" && fail_add_binding) {
      page.ReplyError(req.id, "no bindings");
      return true;
    }
    if (method == "Runtime.evaluate" && script_exception) {
      page.Reply(
          req.id,
          json::serialize(json::object{
              {"result", json::object{{"type", "object"}}},
              {"exceptionDetails",
               json::object{{"exception", json::object{{"description", *script_exception}}}}}}));
      return true;
    }
    if (method != "Runtime.callFunctionOn") return false;

    const json::value* decl = req.params.if_contains("functionDeclaration");
    const bool add_frame = decl != nullptr && decl->as_string() == kAddFrameDeclaration;
    const bool stop = decl != nullptr && decl->as_string() == kStopDeclaration;
    int n;
    {
      std::lock_guard lock(mu_);
      page_ = &page;
      if (stop) stop_time_ = std::chrono::steady_clock::now();
      n = frames_ += add_frame;
    }
    if (add_frame && crash_at_frame > 0 && n >= crash_at_frame) {
      if (n == crash_at_frame) {
        (crash_event_on_page ? page : *browser_side).Emit(crash_event, crash_params);
      }
      return true;
    }
    if (add_frame && fail_frames_from > 0 && n >= fail_frames_from) {
      page.ReplyError(req.id, "page crashed");
      return true;
    }
    page.Reply(req.id, R"({"result":{"type":"undefined"}})");
    if (add_frame) {
      if (recorder_error) {
        page.EmitBindingCalled(kBindingName,
                               json::serialize(json::object{
                                   {"data", ""}, {"done", true}, {"error", *recorder_error}}));
        return true;
      }
      page.EmitBindingCalled("otherBinding", Chunk("not ours", false));
      page.EmitBindingCalled(kBindingName, Chunk("frame" + std::to_string(n), false));
      std::lock_guard lock(mu_);
      if (hold_acks) {
        held_acks_++;
      } else {
        page.EmitBindingCalled(kBindingName, kAck);
      }
    }
    if (stop && send_done) page.EmitBindingCalled(kBindingName, Chunk("end", true, lost_on_done));
    return true;
  }

 private:
  static constexpr std::string_view kAck = R"({"data":"","done":false})";

  static std::string Chunk(std::string_view bytes, bool done, int lost = 0) {
    std::string b64;
    base::AppendBase64(b64, bytes);
    json::object chunk{{"data", b64}, {"done", done}};
    if (lost > 0) chunk["lost"] = lost;
    return json::serialize(chunk);
  }

  std::mutex mu_;
  int frames_ = 0;
  int held_acks_ = 0;
  Page* page_ = nullptr;
  std::chrono::steady_clock::time_point stop_time_;
};

FrameRecord PNGFrame(double w, double h, std::string_view body = "rest of the image") {
  return FrameRecord{"\x89PNG\r\n\x1a\n" + std::string(body), w, h};
}

// Every test runs on both links: the WebSocket and the pipe.
struct EncodeFixture : ::testing::TestWithParam<Link> {
  PageScript script;  // outlives the fake, which calls it
  FakeBrowser fake{GetParam()};
  base::Context ctx = base::Context::WithCancel();
  std::shared_ptr<browser::Browser> browser;
  base::Chan<FrameRecord> frames = base::MakeChannel<FrameRecord>(10);

  void SetUp() override {
    fake.SetHandler([this](FakeBrowser::Page& page, const FakeBrowser::Request& req) {
      return script.Handle(page, req);
    });
    auto connected = fake.Connect(ctx);
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    browser = *connected;
    ASSERT_EQ(browser->over_pipe(), GetParam() == Link::kPipe);
  }
  void TearDown() override {
    (void)browser->Close();
    ctx.Cancel();
  }

  bool pipe() const { return GetParam() == Link::kPipe; }
  // `methods` as the fake sees them on this link: over the pipe the page is
  // a session, attached after the tab's activation.
  std::vector<std::string> OnLink(std::vector<std::string> methods) const {
    auto at = std::find(methods.begin(), methods.end(), "Target.activateTarget");
    if (pipe() && at != methods.end()) methods.insert(at + 1, "Target.attachToTarget");
    return methods;
  }

  // Every chunk until the queue closes; bounded.
  std::vector<std::string> Drain(const Recording& rec) {
    base::Context deadline = base::Context::WithTimeout(kWait);
    std::vector<std::string> got;
    std::string chunk;
    while (rec.chunks()->ReceiveOr(&chunk, &deadline.Done()) == base::ReceiveStatus::kItem) {
      got.push_back(chunk);
    }
    EXPECT_TRUE(rec.chunks()->closed());
    return got;
  }
};

// The log lines in captured standard error.
std::vector<std::string> Lines(const std::string& err) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) nl = err.size();
    lines.push_back(err.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

TEST_P(EncodeFixture, RefusedActivationWarnsOnceAndRecordingWorks) {
  script.refuse_activate = true;
  ::testing::internal::CaptureStderr();
  auto rec = Recording::Start(ctx, browser, frames);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rec.ok()) << rec.error().message();

  std::vector<std::string> lines = Lines(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(ERROR: logging before zorvex\.Init: W\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ )"
                 R"(recording\.cc:\d+\] webm encoder: failed to activate target: )"
                 R"(zdp\.Target: ActivateTarget: rpc error: refused \(code = -32000\))")))
      << lines[0];

  // The set-up made its calls in order, and nothing waits for a frame yet.
  EXPECT_EQ(fake.Methods(), OnLink({"Target.createTarget", "Target.activateTarget",
                                    "Runtime.enable", "Runtime.addBinding"}));
  EXPECT_EQ(rec->chunks()->size(), 0u);

  frames->Send(PNGFrame(1280.9, 720.2));
  frames->Send(PNGFrame(640, 480));
  frames->Send(FrameRecord{"\xff\xd8\xff not a png", 640, 480});
  frames->Close();
  // Chunks of another binding were ignored; ours came in order.
  EXPECT_THAT(Drain(*rec), ElementsAre("frame1", "frame2", "frame3", "end"));
  ASSERT_TRUE(rec->WaitFor(kWait));
  EXPECT_TRUE(rec->Complete());

  std::vector<FakeBrowser::Request> calls = fake.Requests();
  std::vector<std::string> page_methods, urls;
  int evaluates = 0;
  for (const FakeBrowser::Request& c : calls) {
    // Without a frame server (an attached browser) the tab opens blank.
    if (c.method == "Target.createTarget") {
      EXPECT_EQ(c.params.at("url").as_string(), "about:blank");
    }
    if (c.target != "T1") {
      EXPECT_EQ(c.session_id, "");  // the browser's own
      continue;
    }
    // Over the pipe the page's calls carry its session; over the WebSocket
    // they come on the page's own connection.
    EXPECT_EQ(c.session_id, pipe() ? "S1" : "");
    page_methods.push_back(c.method);
    if (c.method == "Runtime.evaluate") {
      evaluates++;
      std::string script(c.params.at("expression").as_string());
      // The page sizes the canvas from the first image it decodes; the
      // first image is too short to tell its transparency, which is kept.
      EXPECT_THAT(script, ::testing::Not(HasSubstr("1280")));
      EXPECT_THAT(script, HasSubstr("const alpha = true;"));
      EXPECT_THAT(script, HasSubstr("'sendWebMChunk'"));
      EXPECT_FALSE(c.params.at("returnByValue").as_bool());
    }
    if (c.method == "Runtime.callFunctionOn" &&
        c.params.at("functionDeclaration").as_string() ==
            "function(dataURL) { this.addFrame(dataURL); }") {
      EXPECT_EQ(c.params.at("objectId").as_string(), "C1");
      const json::array& args = c.params.at("arguments").as_array();
      ASSERT_EQ(args.size(), 1u);
      urls.push_back(std::string(args[0].as_object().at("value").as_string()));
    }
    if (c.method == "Runtime.callFunctionOn" &&
        c.params.at("functionDeclaration").as_string() == "function() { this.stop(); }") {
      EXPECT_FALSE(c.params.contains("arguments"));
    }
  }
  EXPECT_EQ(evaluates, 1);
  std::string png_url = "data:image/png;base64,";
  base::AppendBase64(png_url, PNGFrame(0, 0).data);
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0], png_url);
  EXPECT_EQ(urls[2].substr(0, 23), "data:image/jpeg;base64,");
  EXPECT_THAT(page_methods, ElementsAre("Runtime.enable", "Runtime.addBinding", "Runtime.evaluate",
                                        "Runtime.callFunctionOn", "Runtime.callFunctionOn",
                                        "Runtime.callFunctionOn", "Runtime.callFunctionOn",
                                        "Runtime.releaseObject"));
  EXPECT_EQ(calls.back().method, "Target.closeTarget");
  EXPECT_EQ(calls.back().params.at("targetId").as_string(), "T1");
  EXPECT_TRUE(fake.WaitAllClosed(kWait));
}

TEST_P(EncodeFixture, FailingAddBindingClosesPageAndTab) {
  script.fail_add_binding = true;
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().message(),
            "add runtime binding: zdp.Runtime: AddBinding: rpc error: no bindings (code = -32000)");
  EXPECT_TRUE(fake.WaitAllClosed(kWait));
  EXPECT_TRUE(fake.WaitRequests("Target.closeTarget", 1));
  // The tab's close is the browser's, not the page's.
  EXPECT_EQ(fake.Requests().back().target, "");
  EXPECT_EQ(fake.Requests().back().session_id, "");
}

// The caller gives up while the tab is being opened: the tab, which the
// browser opens all the same, is closed again.
TEST_P(EncodeFixture, ACancelDuringTheTabsOpeningStillClosesIt) {
  fake.create_delay = std::chrono::milliseconds(300);
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  auto rec = Recording::Start(ctx, browser, frames);
  cancel.join();
  ASSERT_FALSE(rec.ok());
  EXPECT_TRUE(rec.error().Is(base::ContextCanceled())) << rec.error().message();
  EXPECT_TRUE(fake.WaitRequests("Target.closeTarget", 1));
  EXPECT_EQ(fake.Requests().back().params.at("targetId").as_string(), "T1");
}

TEST_P(EncodeFixture, ScriptExceptionIsLoggedAndEndsTheRecording) {
  script.script_exception = "SyntaxError: boom";
  ::testing::internal::CaptureStderr();
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  frames->Send(PNGFrame(640, 480));
  EXPECT_THAT(Drain(*rec), ElementsAre());
  ASSERT_TRUE(rec->WaitFor(kWait));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec->outcome(), RecordingOutcome::kFailed);
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\] webm recorder: failed to init JS recorder: recorder script exception: )"
                      R"(SyntaxError: boom\n)")))
      << err;
  EXPECT_EQ(err.find("ERROR: logging before zorvex.Init: E"), 0u) << err;
  for (const std::string& m : fake.Methods()) {
    EXPECT_NE(m, "Runtime.callFunctionOn");  // no frame, no stop
    EXPECT_NE(m, "Runtime.releaseObject");
  }
  EXPECT_EQ(fake.Methods().back(), "Target.closeTarget");
  EXPECT_TRUE(fake.WaitAllClosed(kWait));
}

TEST_P(EncodeFixture, NoFramesNoScript) {
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  frames->Close();
  EXPECT_THAT(Drain(*rec), ElementsAre());
  ASSERT_TRUE(rec->WaitFor(kWait));
  EXPECT_EQ(fake.Methods(), OnLink({"Target.createTarget", "Target.activateTarget",
                                    "Runtime.enable", "Runtime.addBinding", "Target.closeTarget"}));
  EXPECT_TRUE(fake.WaitAllClosed(kWait));
  EXPECT_TRUE(rec->Complete());  // empty input, empty output
}

TEST_P(EncodeFixture, CancelledContextStillStopsAndCleansUp) {
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  frames->Send(PNGFrame(640, 480));
  // Its chunk came back, so the frame's call has had its reply.
  base::Context deadline = base::Context::WithTimeout(kWait);
  std::string chunk;
  ASSERT_EQ(rec->chunks()->ReceiveOr(&chunk, &deadline.Done()), base::ReceiveStatus::kItem);
  ::testing::internal::CaptureStderr();
  ctx.Cancel();
  std::thread reader([&] { Drain(*rec); });
  ASSERT_TRUE(rec->WaitFor(kWait));
  reader.join();
  (void)::testing::internal::GetCapturedStderr();
  // The stop, the release and the tab's close run under contexts of their own.
  EXPECT_TRUE(fake.WaitRequests("Runtime.callFunctionOn", 2));
  EXPECT_TRUE(fake.WaitRequests("Runtime.releaseObject", 1));
  EXPECT_EQ(fake.Methods().back(), "Target.closeTarget");
  EXPECT_TRUE(fake.WaitAllClosed(kWait));
  // Incomplete; or failed, when the cancel met the frame's call still returning.
  EXPECT_NE(rec->outcome(), RecordingOutcome::kComplete);
  frames->Close();
}

TEST_P(EncodeFixture, PageThatNeverSaysDoneTimesOut) {
  script.send_done = false;
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  frames->Send(PNGFrame(640, 480));
  frames->Close();
  ::testing::internal::CaptureStderr();
  base::Context deadline = base::Context::WithTimeout(std::chrono::seconds(20));
  std::string chunk;
  std::vector<std::string> got;
  while (rec->chunks()->ReceiveOr(&chunk, &deadline.Done()) == base::ReceiveStatus::kItem) {
    got.push_back(chunk);
  }
  auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(rec->WaitFor(kWait));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(got, ElementsAre("frame1"));
  EXPECT_THAT(err, HasSubstr("] webm recorder: timeout waiting for final chunks\n"));
  EXPECT_EQ(err.find("ERROR: logging before zorvex.Init: W"), 0u) << err;
  // The wait for the final message lasted its 5 seconds from the stop call.
  EXPECT_GE(closed_at - script.stop_time(), std::chrono::milliseconds(4900));
  EXPECT_EQ(rec->outcome(), RecordingOutcome::kFailed);
  EXPECT_TRUE(fake.WaitRequests("Runtime.releaseObject", 1));
  EXPECT_EQ(fake.Methods().back(), "Target.closeTarget");
}

TEST_P(EncodeFixture, FramesThePageLostLeaveTheRecordingIncomplete) {
  script.lost_on_done = 1;
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  frames->Send(PNGFrame(640, 480));
  frames->Send(PNGFrame(640, 480));
  frames->Close();
  ::testing::internal::CaptureStderr();
  // Everything that came back is still delivered.
  EXPECT_THAT(Drain(*rec), ElementsAre("frame1", "frame2", "end"));
  ASSERT_TRUE(rec->WaitFor(kWait));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("] webm recorder: frames missing from the recording: 1\n"));
  EXPECT_EQ(rec->outcome(), RecordingOutcome::kIncomplete);
}

TEST_P(EncodeFixture, FeedsOnlyAFewFramesAheadOfThePage) {
  script.hold_acks = true;
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  std::thread reader([&] { Drain(*rec); });
  std::thread feeder([&] {
    for (int i = 0; i < 20; i++) frames->Send(PNGFrame(64, 48));
    frames->Close();
  });
  ASSERT_TRUE(fake.WaitRequests("Runtime.callFunctionOn", kFramesAhead));
  // Without acknowledgements no further frame goes out, however long we wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> methods = fake.Methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Runtime.callFunctionOn"),
            static_cast<long>(kFramesAhead));
  script.ReleaseAcks();
  // Each acknowledgement lets one more frame go; the fake acknowledges the
  // later ones at once.
  EXPECT_TRUE(fake.WaitRequests("Runtime.callFunctionOn", 21));  // 20 frames and the stop
  feeder.join();
  reader.join();
  ASSERT_TRUE(rec->WaitFor(kWait));
  EXPECT_TRUE(rec->Complete());
}

TEST_P(EncodeFixture, PageGoingAwayEndsTheFeedingLoop) {
  script.hold_acks = true;
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  std::thread feeder([&] {
    for (size_t i = 0; i < kFramesAhead + 1; i++) frames->Send(PNGFrame(64, 48));
  });
  ASSERT_TRUE(fake.WaitRequests("Runtime.callFunctionOn", kFramesAhead));
  // Usually the loop is waiting for an acknowledgement by now; when the last
  // call is still under way it fails instead. Either way the loop ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::testing::internal::CaptureStderr();
  fake.WaitPage("T1")->Drop();
  Drain(*rec);
  ASSERT_TRUE(rec->WaitFor(kWait));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_NE(rec->outcome(), RecordingOutcome::kComplete);
  feeder.join();
  frames->Close();
}

// Several addFrame calls may be in flight: they go out in frame order, the
// first failure is logged once and ends the feeding, no frame follows the
// stop call, and the stop sequence still runs.
TEST_P(EncodeFixture, AFailedFrameIsLoggedOnceAndEndsTheFeeding) {
  script.fail_frames_from = 3;
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  ::testing::internal::CaptureStderr();
  for (int i = 1; i <= 10; i++) frames->Send(PNGFrame(64, 48, "frame " + std::to_string(i)));
  frames->Close();
  std::vector<std::string> chunks = Drain(*rec);
  ASSERT_TRUE(rec->WaitFor(kWait));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec->outcome(), RecordingOutcome::kFailed);
  EXPECT_THAT(chunks, ElementsAre("frame1", "frame2", "end"));

  std::vector<std::string> lines = Lines(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_THAT(lines[0],
              HasSubstr("] webm recorder: failed to send frame: zdp.Runtime: CallFunctionOn: "
                        "rpc error: page crashed (code = -32000)"));

  std::vector<std::string> bodies;
  bool stopped = false;
  for (const FakeBrowser::Request& c : fake.Requests()) {
    if (c.method != "Runtime.callFunctionOn") continue;
    if (c.params.at("functionDeclaration").as_string() == "function() { this.stop(); }") {
      stopped = true;
      continue;
    }
    EXPECT_FALSE(stopped) << "a frame after the stop call";
    auto body = base::DecodeBase64(
        std::string(c.params.at("arguments").as_array()[0].as_object().at("value").as_string())
            .substr(22));
    ASSERT_TRUE(body.ok());
    bodies.push_back(body->substr(8));
  }
  EXPECT_TRUE(stopped);
  // Up to the failing third frame, and at most the few calls already in
  // flight behind it; all in frame order.
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_LT(bodies.size(), 10u);
  for (size_t i = 0; i < bodies.size(); i++) EXPECT_EQ(bodies[i], "frame " + std::to_string(i + 1));
  EXPECT_TRUE(fake.WaitRequests("Runtime.releaseObject", 1));
}

// A page whose recorder failed gives up at once: the recording ends without
// waiting for more frames, and the failure is logged.
TEST_P(EncodeFixture, ARecorderFailureInThePageEndsTheRecordingAtOnce) {
  script.recorder_error = "recorder error: EncodingError: Encoder initialization failed.";
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  ::testing::internal::CaptureStderr();
  frames->Send(PNGFrame(64, 48));  // the input goes on: the queue stays open
  EXPECT_THAT(Drain(*rec), ElementsAre());
  ASSERT_TRUE(rec->WaitFor(kWait));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec->outcome(), RecordingOutcome::kFailed);
  EXPECT_THAT(err, HasSubstr("] webm recorder: the page's recorder failed: recorder error: "
                             "EncodingError: Encoder initialization failed.\n"));
  EXPECT_EQ(fake.Methods().back(), "Target.closeTarget");
  frames->Close();
}

INSTANTIATE_TEST_SUITE_P(Links, EncodeFixture, ::testing::Values(Link::kWebSocket, Link::kPipe),
                         [](const auto& info) { return browser::testing::LinkName(info.param); });

// The browser says the page crashed, or its session went: the recording
// ends at once (the fake never answers the call in flight, whose deadline
// is 30 s, three times the test's bound), with one line, keeping what came
// back before. Another tab's crash is not ours.
TEST(PageCrashTest, ACrashedPageEndsTheRecordingAtOnce) {
  struct Case {
    const char* name;
    bool on_page;
    std::string event, params;
    bool ours;
  };
  const Case cases[] = {
      {"renderer crash", true, "Inspector.targetCrashed", "{}", true},
      {"target crash", false, "Target.targetCrashed",
       R"({"targetId":"T1","status":"crashed","errorCode":11})", true},
      {"detach", false, "Target.detachedFromTarget", R"({"sessionId":"S1","targetId":"T1"})", true},
      {"another tab's crash", false, "Target.targetCrashed",
       R"({"targetId":"T9","status":"crashed","errorCode":11})", false},
  };
  for (Link link : {Link::kWebSocket, Link::kPipe}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(browser::testing::LinkName(link)) + ", " + c.name);
      PageScript script;
      FakeBrowser fake(link);
      script.browser_side = &fake.BrowserSide();
      script.crash_at_frame = c.ours ? 3 : 0;
      script.crash_event_on_page = c.on_page;
      script.crash_event = c.event;
      script.crash_params = c.params;
      fake.SetHandler([&script](FakeBrowser::Page& page, const FakeBrowser::Request& req) {
        return script.Handle(page, req);
      });
      const base::Context ctx = base::Context::WithCancel();
      auto browser = fake.Connect(ctx);
      ASSERT_TRUE(browser.ok()) << browser.error().message();
      auto frames = base::MakeChannel<FrameRecord>(10);
      auto rec = Recording::Start(ctx, *browser, frames);
      ASSERT_TRUE(rec.ok()) << rec.error().message();
      ::testing::internal::CaptureStderr();
      // One frame at a time, so that each one's chunk and acknowledgement
      // are back before the next call goes out.
      const base::Context deadline = base::Context::WithTimeout(kWait);
      std::vector<std::string> chunks;
      std::string chunk;
      for (int i = 0; i < 2; i++) {
        frames->Send(PNGFrame(64, 48));
        ASSERT_EQ(rec->chunks()->ReceiveOr(&chunk, &deadline.Done()), base::ReceiveStatus::kItem);
        chunks.push_back(chunk);
      }
      if (!c.ours) fake.BrowserSide().Emit(c.event, c.params);
      frames->Send(PNGFrame(64, 48));
      if (!c.ours) frames->Close();
      while (rec->chunks()->ReceiveOr(&chunk, &deadline.Done()) == base::ReceiveStatus::kItem) {
        chunks.push_back(chunk);
      }
      const bool ended = rec->WaitFor(kWait);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(ended);
      frames->Close();
      if (!c.ours) {
        EXPECT_EQ(err, "");
        EXPECT_THAT(chunks, ElementsAre("frame1", "frame2", "frame3", "end"));
        EXPECT_TRUE(rec->Complete());
      } else {
        EXPECT_THAT(chunks, ElementsAre("frame1", "frame2"));
        EXPECT_EQ(rec->outcome(), RecordingOutcome::kFailed);
        std::vector<std::string> lines = Lines(err);
        ASSERT_EQ(lines.size(), 1u) << err;
        EXPECT_EQ(lines[0].find("ERROR: logging before zorvex.Init: E"), 0u) << lines[0];
        EXPECT_THAT(lines[0], HasSubstr("] webm recorder: the page crashed after 2 frames"));
        // Nothing more is asked of a page gone; its tab is still closed.
        EXPECT_TRUE(fake.WaitRequests("Target.closeTarget", 1));
        for (const FakeBrowser::Request& r : fake.Requests()) {
          EXPECT_NE(r.method, "Runtime.releaseObject");
          if (r.method == "Runtime.callFunctionOn") {
            EXPECT_NE(r.params.at("functionDeclaration").as_string(), kStopDeclaration);
          }
        }
      }
      (void)(*browser)->Close();
    }
  }
}

TEST(InstallPageScriptTest, Outcomes) {
  struct Case {
    std::string reply;  // the whole reply after the id
    std::string want;   // the controller object ID, or the error text
    bool ok;
  };
  const Case cases[] = {
      {R"("result":{"result":{"type":"object","objectId":"C7"}})", "C7", true},
      {R"("result":{"result":{"type":"object"},"exceptionDetails":{"exception":{"description":"Error: x"}}})",
       "recorder script exception: Error: x", false},
      {R"("result":{"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught"}})",
       "recorder script exception: unknown", false},
      {R"("result":{"result":{"type":"object"},"exceptionDetails":{"exception":{"type":"object"}}})",
       "recorder script exception: unknown", false},
      {R"("result":{"result":{"type":"undefined"}})",
       "recorder script did not return controller object", false},
      {R"("error":{"code":-32000,"message":"M"})",
       "evaluate recorder script: zdp.Runtime: Evaluate: rpc error: M (code = -32000)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeEndpoint endpoint;
    endpoint.SetHandler([&](FakeEndpoint::Session& s, std::string_view text) {
      json::object req = json::parse(text).as_object();
      s.SendText(base::Format("{\"id\":%d,%s}", req["id"].as_int64(), c.reply));
    });
    base::Context ctx = base::Context::WithTimeout(kWait);
    auto page = browser::OpenSession(ctx, endpoint.Url("/devtools/page/T1"));
    ASSERT_TRUE(page.ok()) << page.error().message();
    PageScriptParams params;
    params.binding_name = "sendWebMChunk";
    auto id = InstallPageScript(ctx, **page, params);
    if (c.ok) {
      ASSERT_TRUE(id.ok()) << id.error().message();
      EXPECT_EQ(*id, c.want);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().message(), c.want);
    }
    (void)(*page)->Close();
  }
}

// A PNG's signature and header: 64x48, 8 bits of the colour type given (2:
// RGB, opaque; 6: RGBA, which can hold transparency).
FrameRecord PNGOfColourType(char colour_type) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string("\0\0\0\x0dIHDR\0\0\0\x40\0\0\0\x30\x08", 17) + colour_type;
  png += std::string("\0\0\0\0\0\0\0", 7) + std::string("\0\0\0\0IDAT", 8);
  return FrameRecord{png, 64, 48};
}

// The choice between the page's two encoders, as the page sees it: the
// script it is given to evaluate (and what that script is told), and the
// warnings, on the frame server's page and an attached browser's, for
// opaque and transparent first images, VP9 and AV1, with and without the
// video encoder's options (those of --frame-rate, constant quality among
// them). A parallel recording's tabs make the same choice.
TEST(PageEncoderChoiceTest, TheScriptThePageReceives) {
  constexpr const char* kAV1Warning = "AV1 cannot keep transparency: the video is encoded opaque";
  constexpr const char* kQualityWarning =
      "constant quality needs an opaque first image: the transparent input is recorded at the "
      "media recorder's own rate";
  struct Case {
    const char* name;
    bool served;
    bool transparent;
    Codec codec;
    bool encoder;  // the video encoder's options are given
    bool quality;  // and ask for constant quality
    PageEncoder want;
    bool want_alpha;      // the recorder's canvas keeps transparency
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      // An attached browser's page has no encoder: the media recorder, and
      // the stream as the browser writes it. Constant quality is the run's
      // to warn about, once, not each page's.
      {"attached opaque", false, false, Codec::kVP9, true, false, PageEncoder::kMediaRecorder,
       false, nullptr},
      {"attached transparent, quality", false, true, Codec::kVP9, true, true,
       PageEncoder::kMediaRecorder, true, nullptr},
      {"attached transparent AV1", false, true, Codec::kAV1, false, false,
       PageEncoder::kMediaRecorder, false, kAV1Warning},
      // The frame server's page.
      {"served opaque, no encoder options", true, false, Codec::kVP9, false, false,
       PageEncoder::kMediaRecorder, false, nullptr},
      {"served opaque", true, false, Codec::kVP9, true, false, PageEncoder::kVideoEncoder, false,
       nullptr},
      {"served opaque AV1, quality", true, false, Codec::kAV1, true, true,
       PageEncoder::kVideoEncoder, false, nullptr},
      {"served transparent", true, true, Codec::kVP9, true, false, PageEncoder::kMediaRecorder,
       true, nullptr},
      {"served transparent, quality", true, true, Codec::kVP9, true, true,
       PageEncoder::kMediaRecorder, true, kQualityWarning},
      {"served transparent, no encoder options", true, true, Codec::kVP9, false, true,
       PageEncoder::kMediaRecorder, true, nullptr},
      // AV1 drops the alpha, so the encoder takes over; its warning was
      // given above, and is given once in the process.
      {"served transparent AV1, quality", true, true, Codec::kAV1, true, true,
       PageEncoder::kVideoEncoder, false, nullptr},
      {"served transparent AV1, no encoder options", true, true, Codec::kAV1, false, false,
       PageEncoder::kMediaRecorder, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser fake(Link::kPipe);
    fake.SetHandler([](FakeBrowser::Page& page, const FakeBrowser::Request& req) {
      if (req.method != "Runtime.callFunctionOn") return false;
      page.Reply(req.id, R"({"result":{"type":"undefined"}})");
      const bool stop = req.params.at("functionDeclaration").as_string() == kStopDeclaration;
      page.EmitBindingCalled(kBindingName,
                             stop ? R"({"data":"","done":true})" : R"({"data":"","done":false})");
      return true;
    });
    base::Context ctx = base::Context::WithTimeout(kWait);
    auto browser = fake.Connect(ctx);
    ASSERT_TRUE(browser.ok()) << browser.error().message();

    RecordingOptions options;
    options.codec = c.codec;
    if (c.encoder) {
      options.encoder.emplace();
      options.encoder->frame_rate = {25, 1};
      options.encoder->codec = c.codec;
      if (c.quality) options.encoder->quantizer = 20;
    }
    std::shared_ptr<handover::FrameServer> server;
    if (c.served) {
      auto started = handover::FrameServer::Start();
      ASSERT_TRUE(started.ok()) << started.error().message();
      server = *started;
      options.server = server;
    }
    EXPECT_EQ(KeepsEncoderAcrossSegments(options, c.transparent),
              c.want == PageEncoder::kVideoEncoder);

    ::testing::internal::CaptureStderr();
    auto frames = base::MakeChannel<FrameRecord>(1);
    auto rec = Recording::Start(ctx, *browser, frames, options);
    if (rec.ok()) {
      frames->Send(PNGOfColourType(c.transparent ? '\x06' : '\x02'));
      frames->Close();
      EXPECT_TRUE(rec->WaitFor(kWait));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    EXPECT_TRUE(rec->Complete()) << err;

    RecorderScriptParams recorder;
    recorder.binding_name = kBindingName;
    recorder.alpha = c.want_alpha;
    recorder.mark_opaque = c.served;
    recorder.codec = c.codec;
    const base::Result<std::string> want = c.want == PageEncoder::kVideoEncoder
                                               ? RenderEncoderScript(kBindingName, *options.encoder)
                                               : RenderRecorderScript(recorder);
    ASSERT_TRUE(want.ok()) << want.error().message();
    std::vector<std::string> scripts;
    for (const FakeBrowser::Request& r : fake.Requests()) {
      if (r.method != "Runtime.evaluate") continue;
      std::string expression(r.params.at("expression").as_string());
      // The wait for the frame server's page to load is no script.
      if (expression.starts_with("if (document.readyState")) continue;
      scripts.push_back(std::move(expression));
    }
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(scripts[0] == *want) << "the page received another script";

    if (c.warning == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      std::vector<std::string> lines = Lines(err);
      ASSERT_EQ(lines.size(), 1u) << err;
      EXPECT_EQ(lines[0].find("ERROR: logging before zorvex.Init: W"), 0u) << lines[0];
      EXPECT_THAT(lines[0], HasSubstr(std::string("] ") + c.warning));
    }
    (void)(*browser)->Close();
    if (server) server->Stop();
  }
}

}  // namespace
}  // namespace recording
