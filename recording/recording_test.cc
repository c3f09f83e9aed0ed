// The recording against a fake browser endpoint that plays the page's part:
// it answers every call and, for each frame, sends back one WebM chunk and
// the page's acknowledgement through the binding.
#include "recording/recording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "base/core/base64.h"
#include "browser/browser.h"
#include "browser/session.h"
#include "browser/testing/fake_endpoint.h"
#include "browser/testing/replies.h"
#include "recording/ack_window.h"
#include "recording/recorder_script.h"

namespace recording {
namespace {

namespace json = boost::json;
using browser::testing::EmitBindingCalled;
using browser::testing::FakeEndpoint;
using browser::testing::Reply;
using browser::testing::ReplyError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(10);

struct Call {
  std::string target;  // the endpoint path it came in on
  std::string method;
  json::object params;
};

class FakeBrowser {
 public:
  // What the fake does; set before the recording starts.
  bool refuse_activate = false;
  std::chrono::milliseconds create_delay{0};  // before the new tab's id comes back
  bool fail_add_binding = false;
  std::optional<std::string> script_exception;
  bool send_done = true;
  int lost_on_done = 0;  // the final message's count of lost frames
  std::atomic<bool> hold_acks{false};
  int fail_frames_from = 0;  // addFrame calls from this one on get an error
  // The page's recorder fails on the first frame, with this error.
  std::optional<std::string> recorder_error;

  FakeBrowser() {
    endpoint_.SetHandler([this](FakeEndpoint::Session& s, std::string_view m) { Handle(s, m); });
  }

  std::string Url() const { return endpoint_.Url("/devtools/browser/fake"); }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.method);
    return out;
  }
  // Waits until `n` calls of `method` have arrived.
  bool WaitCalls(std::string_view method, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      size_t k = 0;
      for (const Call& c : calls_) k += c.method == method;
      return k >= n;
    });
  }
  std::chrono::steady_clock::time_point stop_time() {
    std::lock_guard lock(mu_);
    return stop_time_;
  }

  // Sends the acknowledgements held back so far.
  void ReleaseAcks() {
    hold_acks = false;
    std::lock_guard lock(mu_);
    for (; held_acks_ > 0; held_acks_--)
      EmitBindingCalled(*page_, "sendWebMChunk", R"({"data":"","done":false})");
  }

  FakeEndpoint::Session* PageSession() { return endpoint_.WaitSession(1, kWait); }

 private:
  static std::string Chunk(std::string_view bytes, bool done) {
    std::string b64;
    base::AppendBase64(b64, bytes);
    return json::serialize(json::object{{"data", b64}, {"done", done}});
  }

  void Handle(FakeEndpoint::Session& s, std::string_view text) {
    json::object req = json::parse(text).as_object();
    int64_t id = req["id"].as_int64();
    std::string method(req["method"].as_string());
    json::object params = req.contains("params") ? req["params"].as_object() : json::object{};
    bool add_frame = false, stop = false;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({s.target(), method, params});
      if (method == "Runtime.callFunctionOn") {
        std::string decl(params["functionDeclaration"].as_string());
        add_frame = decl == "function(dataURL) { this.addFrame(dataURL); }";
        stop = decl == "function() { this.stop(); }";
        if (stop) stop_time_ = std::chrono::steady_clock::now();
        if (add_frame) frames_++;
      }
      if (s.target() != "/devtools/browser/fake") page_ = &s;
    }
    cv_.notify_all();

    if (method == "Target.createTarget") {
      std::this_thread::sleep_for(create_delay);
      return Reply(s, id, R"({"targetId":"T1"})");
    }
    if (method == "Target.activateTarget" && refuse_activate) return ReplyError(s, id, "refused");
    if (method == "Runtime.addBinding" && fail_add_binding) return ReplyError(s, id, "no bindings");
    if (method == "Target.closeTarget") return Reply(s, id, R"({"success":true})");
    if (method == "Runtime.evaluate") {
      if (script_exception) {
        return Reply(
            s, id,
            json::serialize(json::object{
                {"result", json::object{{"type", "object"}}},
                {"exceptionDetails",
                 json::object{{"exception", json::object{{"description", *script_exception}}}}}}));
      }
      return Reply(s, id, R"({"result":{"type":"object","objectId":"C1"}})");
    }
    if (method != "Runtime.callFunctionOn") return Reply(s, id, "{}");
    if (add_frame && fail_frames_from > 0) {
      std::lock_guard lock(mu_);
      if (frames_ >= fail_frames_from) return ReplyError(s, id, "page crashed");
    }

    Reply(s, id, R"({"result":{"type":"undefined"}})");
    if (add_frame) {
      int n;
      {
        std::lock_guard lock(mu_);
        n = frames_;
      }
      if (recorder_error) {
        return EmitBindingCalled(s, "sendWebMChunk",
                                 json::serialize(json::object{
                                     {"data", ""}, {"done", true}, {"error", *recorder_error}}));
      }
      EmitBindingCalled(s, "otherBinding", Chunk("not ours", false));
      EmitBindingCalled(s, "sendWebMChunk", Chunk("frame" + std::to_string(n), false));
      std::lock_guard lock(mu_);
      if (hold_acks) {
        held_acks_++;
      } else {
        EmitBindingCalled(s, "sendWebMChunk", R"({"data":"","done":false})");
      }
    }
    if (stop && send_done) {
      std::string end = Chunk("end", true);
      if (lost_on_done) end.insert(end.size() - 1, ",\"lost\":" + std::to_string(lost_on_done));
      EmitBindingCalled(s, "sendWebMChunk", end);
    }
  }

  FakeEndpoint endpoint_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  int frames_ = 0;
  int held_acks_ = 0;
  FakeEndpoint::Session* page_ = nullptr;
  std::chrono::steady_clock::time_point stop_time_;
};

FrameRecord PNGFrame(double w, double h, std::string_view body = "rest of the image") {
  return FrameRecord{"\x89PNG\r\n\x1a\n" + std::string(body), w, h};
}

struct EncodeFixture : ::testing::Test {
  FakeBrowser fake;
  base::Context ctx = base::Context::WithCancel();
  std::shared_ptr<browser::Browser> browser;
  base::Chan<FrameRecord> frames = base::MakeChannel<FrameRecord>(10);

  void SetUp() override {
    auto session = browser::Browser::Connect(ctx, fake.Url());
    ASSERT_TRUE(session.ok()) << session.error().message();
    browser = *session;
  }
  void TearDown() override {
    (void)browser->Close();
    ctx.Cancel();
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

TEST_F(EncodeFixture, RefusedActivationWarnsOnceAndRecordingWorks) {
  fake.refuse_activate = true;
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
  EXPECT_THAT(fake.Methods(), ElementsAre("Target.createTarget", "Target.activateTarget",
                                          "Runtime.enable", "Runtime.addBinding"));
  EXPECT_EQ(rec->chunks()->size(), 0u);

  frames->Send(PNGFrame(1280.9, 720.2));
  frames->Send(PNGFrame(640, 480));
  frames->Send(FrameRecord{"\xff\xd8\xff not a png", 640, 480});
  frames->Close();
  // Chunks of another binding were ignored; ours came in order.
  EXPECT_THAT(Drain(*rec), ElementsAre("frame1", "frame2", "frame3", "end"));
  ASSERT_TRUE(rec->WaitFor(kWait));
  EXPECT_TRUE(rec->Complete());

  std::vector<Call> calls = fake.Calls();
  std::vector<std::string> page_methods, urls;
  int evaluates = 0;
  for (const Call& c : calls) {
    // Without a frame server (an attached browser) the tab opens blank.
    if (c.method == "Target.createTarget") {
      EXPECT_EQ(c.params.at("url").as_string(), "about:blank");
    }
    if (c.target != "/devtools/page/T1") continue;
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
  EXPECT_TRUE(fake.PageSession()->WaitGone(kWait));
}

TEST_F(EncodeFixture, FailingAddBindingClosesPageAndTab) {
  fake.fail_add_binding = true;
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().message(),
            "add runtime binding: zdp.Runtime: AddBinding: rpc error: no bindings (code = -32000)");
  EXPECT_TRUE(fake.PageSession()->WaitGone(kWait));
  EXPECT_TRUE(fake.WaitCalls("Target.closeTarget", 1));
  EXPECT_EQ(fake.Calls().back().target, "/devtools/browser/fake");
}

// The caller gives up while the tab is being opened: the tab, which the
// browser opens all the same, is closed again.
TEST_F(EncodeFixture, ACancelDuringTheTabsOpeningStillClosesIt) {
  fake.create_delay = std::chrono::milliseconds(300);
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  auto rec = Recording::Start(ctx, browser, frames);
  cancel.join();
  ASSERT_FALSE(rec.ok());
  EXPECT_TRUE(rec.error().Is(base::ContextCanceled())) << rec.error().message();
  EXPECT_TRUE(fake.WaitCalls("Target.closeTarget", 1));
  EXPECT_EQ(fake.Calls().back().params.at("targetId").as_string(), "T1");
}

TEST_F(EncodeFixture, ScriptExceptionIsLoggedAndEndsTheRecording) {
  fake.script_exception = "SyntaxError: boom";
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
  EXPECT_TRUE(fake.PageSession()->WaitGone(kWait));
}

TEST_F(EncodeFixture, NoFramesNoScript) {
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  frames->Close();
  EXPECT_THAT(Drain(*rec), ElementsAre());
  ASSERT_TRUE(rec->WaitFor(kWait));
  EXPECT_THAT(fake.Methods(),
              ElementsAre("Target.createTarget", "Target.activateTarget", "Runtime.enable",
                          "Runtime.addBinding", "Target.closeTarget"));
  EXPECT_TRUE(fake.PageSession()->WaitGone(kWait));
  EXPECT_TRUE(rec->Complete());  // empty input, empty output
}

TEST_F(EncodeFixture, CancelledContextStillStopsAndCleansUp) {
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
  EXPECT_TRUE(fake.WaitCalls("Runtime.callFunctionOn", 2));
  EXPECT_TRUE(fake.WaitCalls("Runtime.releaseObject", 1));
  EXPECT_EQ(fake.Methods().back(), "Target.closeTarget");
  EXPECT_TRUE(fake.PageSession()->WaitGone(kWait));
  // Incomplete; or failed, when the cancel met the frame's call still returning.
  EXPECT_NE(rec->outcome(), RecordingOutcome::kComplete);
  frames->Close();
}

TEST_F(EncodeFixture, PageThatNeverSaysDoneTimesOut) {
  fake.send_done = false;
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
  EXPECT_GE(closed_at - fake.stop_time(), std::chrono::milliseconds(4900));
  EXPECT_EQ(rec->outcome(), RecordingOutcome::kFailed);
  EXPECT_TRUE(fake.WaitCalls("Runtime.releaseObject", 1));
  EXPECT_EQ(fake.Methods().back(), "Target.closeTarget");
}

TEST_F(EncodeFixture, FramesThePageLostLeaveTheRecordingIncomplete) {
  fake.lost_on_done = 1;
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

TEST_F(EncodeFixture, FeedsOnlyAFewFramesAheadOfThePage) {
  fake.hold_acks = true;
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  std::thread reader([&] { Drain(*rec); });
  std::thread feeder([&] {
    for (int i = 0; i < 20; i++) frames->Send(PNGFrame(64, 48));
    frames->Close();
  });
  ASSERT_TRUE(fake.WaitCalls("Runtime.callFunctionOn", kFramesAhead));
  // Without acknowledgements no further frame goes out, however long we wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> methods = fake.Methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Runtime.callFunctionOn"),
            static_cast<long>(kFramesAhead));
  fake.ReleaseAcks();
  // Each acknowledgement lets one more frame go; the fake acknowledges the
  // later ones at once.
  EXPECT_TRUE(fake.WaitCalls("Runtime.callFunctionOn", 21));  // 20 frames and the stop
  feeder.join();
  reader.join();
  ASSERT_TRUE(rec->WaitFor(kWait));
  EXPECT_TRUE(rec->Complete());
}

TEST_F(EncodeFixture, PageGoingAwayEndsTheFeedingLoop) {
  fake.hold_acks = true;
  auto rec = Recording::Start(ctx, browser, frames);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  std::thread feeder([&] {
    for (size_t i = 0; i < kFramesAhead + 1; i++) frames->Send(PNGFrame(64, 48));
  });
  ASSERT_TRUE(fake.WaitCalls("Runtime.callFunctionOn", kFramesAhead));
  // Usually the loop is waiting for an acknowledgement by now; when the last
  // call is still under way it fails instead. Either way the loop ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::testing::internal::CaptureStderr();
  fake.PageSession()->Drop();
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
TEST_F(EncodeFixture, AFailedFrameIsLoggedOnceAndEndsTheFeeding) {
  fake.fail_frames_from = 3;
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
  for (const Call& c : fake.Calls()) {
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
  EXPECT_TRUE(fake.WaitCalls("Runtime.releaseObject", 1));
}

// A page whose recorder failed gives up at once: the recording ends without
// waiting for more frames, and the failure is logged.
TEST_F(EncodeFixture, ARecorderFailureInThePageEndsTheRecordingAtOnce) {
  fake.recorder_error = "recorder error: EncodingError: Encoder initialization failed.";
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

TEST(InitRecorderJSTest, Outcomes) {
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
    auto id = InitRecorderJS(ctx, **page, {.binding_name = "sendWebMChunk"});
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

}  // namespace
}  // namespace recording
