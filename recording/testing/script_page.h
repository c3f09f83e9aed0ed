// A page script alone in a real browser's tab, for tests of what the script
// itself does. The tab opens at a frame server's page (a secure origin,
// where the video encoder is, as the program's own browser's tabs do), the
// rendered script is evaluated there, the test calls its controller, and
// every message the script sends through its binding is kept, parsed, in
// arrival order.
//
//   ScriptPageTest, the fixture, starts the browser and the frame server,
//   skips without Chromium or ffmpeg, and serves test images (name its
//   tests ...ChromiumTest: the sanitizer builds leave those out, as the
//   browser is not instrumented):
//     ScriptPage page = OpenPage();
//     ASSERT_TRUE(page.Run(*RenderRecorderScript(params)).ok());
//     page.Call(kAddFrameDeclaration, {Serve(png)});  // its address, as JSON
//     page.Call(kStopDeclaration);
//     std::vector<boost::json::object> messages = page.UntilDone();
#ifndef QEL_RECORDING_TESTING_SCRIPT_PAGE_H_
#define QEL_RECORDING_TESTING_SCRIPT_PAGE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/format.h"
#include "base/core/waitable.h"
#include "base/testing/shell.h"
#include "browser/browser.h"
#include "browser/session.h"
#include "browser/testing/real_browser.h"
#include "recording/handover/frame_server.h"

namespace recording::testing {

inline constexpr std::string_view kTestBinding = "scriptTestBinding";

class ScriptPage {
 public:
  ScriptPage() = default;
  ScriptPage(ScriptPage&&) = default;
  ~ScriptPage() {
    if (page_) (void)page_->Close();
    if (browser_ && !target_.empty()) {
      const base::Context ctx = base::Context::WithTimeout(std::chrono::seconds(5));
      (void)browser_->Client().Target().CloseTarget(ctx, {target_});
      ctx.Cancel();
    }
  }

  // Opens the tab at `url`, adds the binding and waits for the page to load.
  base::Error Open(const base::Context& ctx, std::shared_ptr<browser::Browser> browser,
                   const std::string& url) {
    ctx_ = ctx;
    browser_ = std::move(browser);
    auto target = browser_->CreateHiddenTarget(ctx, url);
    if (!target.ok()) return target.error();
    target_ = target->target_id;
    auto page = browser_->OpenPage(ctx, target_);
    if (!page.ok()) return page.error();
    page_ = std::move(*page);
    if (base::Error err = page_->Client().Runtime().Enable(ctx)) return err;
    if (base::Error err = page_->Client().Runtime().AddBinding(ctx, {std::string(kTestBinding)})) {
      return err;
    }
    auto stream = page_->Client().Runtime().BindingCalled(ctx);
    if (!stream.ok()) return stream.error();
    stream_ = std::move(*stream);
    for (int i = 0; i < 500; i++) {
      auto loaded = Evaluate(base::Format(
          "if (document.readyState !== 'complete' || location.href !== %q) throw 'loading'; 0",
          url));
      if (loaded.ok()) return {};
      usleep(20000);
    }
    return base::Error("the page did not load");
  }

  // Evaluates the script, which gives its controller object.
  base::Error Run(std::string script) {
    auto id = Evaluate(std::move(script));
    if (!id.ok()) return id.error();
    controller_ = std::move(*id);
    return {};
  }

  // Calls `declaration` on the controller, with arguments given as JSON.
  base::Error Call(std::string_view declaration, std::vector<std::string> json_arguments = {}) {
    browser::cdp::CallFunctionOnArgs args;
    args.function_declaration = std::string(declaration);
    args.object_id = controller_;
    for (std::string& a : json_arguments) args.arguments.push_back({std::move(a), nullptr});
    return page_->Client().Runtime().CallFunctionOn(ctx_, args).error();
  }

  // The script's messages until its last one (done: true), that one
  // included; what came within `guard`, a hang guard, otherwise.
  std::vector<boost::json::object> UntilDone(
      std::chrono::seconds guard = std::chrono::seconds(60)) {
    std::vector<boost::json::object> messages;
    const auto until = base::Clock::now() + guard;
    while (base::WaitAnyUntil({&stream_->Ready()}, until)) {
      auto event = stream_->Receive();
      if (!event.ok()) break;
      if (event->name != kTestBinding) continue;
      messages.push_back(boost::json::parse(event->payload).as_object());
      const boost::json::value* done = messages.back().if_contains("done");
      if (done != nullptr && done->as_bool()) break;
    }
    return messages;
  }

 private:
  base::Result<std::string> Evaluate(std::string expression) {
    browser::cdp::EvaluateArgs args;
    args.expression = std::move(expression);
    args.return_by_value = false;
    auto reply = page_->Client().Runtime().Evaluate(ctx_, args);
    if (!reply.ok()) return reply.error();
    if (reply->exception_details) {
      const auto& exception = reply->exception_details->exception;
      return base::Error(exception && exception->description ? *exception->description
                                                             : "exception");
    }
    return reply->result.object_id.value_or("");
  }

  base::Context ctx_ = base::Context::WithCancel();
  std::shared_ptr<browser::Browser> browser_;
  std::string target_;
  std::shared_ptr<browser::Session> page_;
  std::unique_ptr<browser::cdp::BindingCalledStream> stream_;
  std::string controller_;
};

// A JSON string.
inline std::string Quoted(std::string_view s) {
  return boost::json::serialize(boost::json::string(s));
}

// The messages of one kind: those that have member `name`.
inline std::vector<boost::json::object> Having(const std::vector<boost::json::object>& messages,
                                               std::string_view name) {
  std::vector<boost::json::object> out;
  for (const auto& m : messages) {
    if (m.contains(name)) out.push_back(m);
  }
  return out;
}

// Acknowledgements: {"data":"","done":false} and nothing else.
inline int Acknowledgements(const std::vector<boost::json::object>& messages) {
  int n = 0;
  for (const auto& m : messages) {
    if (m.size() == 2 && m.contains("data") && m.at("data").as_string().empty() &&
        m.contains("done") && !m.at("done").as_bool()) {
      n++;
    }
  }
  return n;
}

class ScriptPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/chromium, ffmpeg and ffprobe";
    }
    setenv("VIREON_PATH", "/usr/bin/chromium", 0);
    char tmpl[] = "/tmp/script_page_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base::Error err = browser_.Start();
    ASSERT_TRUE(err.ok()) << err.message();
    handover::FrameServerOptions options;
    options.frame_fault = [faults = faults_](uint64_t id) { return faults->Request(id); };
    auto server = handover::FrameServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  ScriptPage OpenPage() {
    ScriptPage page;
    base::Error err = page.Open(browser_.ctx(), browser_.browser(), server_->PageURL());
    EXPECT_TRUE(err.ok()) << err.message();
    return page;
  }

  // PNG images of ffmpeg's test pattern.
  std::vector<std::string> Images(const std::string& size, int count) {
    return base::testing::TestPatternImages(std::filesystem::path(dir_) / ("in" + size), size,
                                            count);
  }

  // Serves `image` and gives its address, as a JSON string; its first
  // `failures` requests get `fault` instead.
  std::string Serve(std::string image, int failures = 0,
                    handover::FrameFault fault = handover::FrameFault::kNotFound) {
    const uint64_t id = server_->Put(std::move(image));
    if (failures > 0) faults_->Fail(id, failures, fault);
    last_id_ = id;
    return Quoted(server_->FrameURL(id));
  }
  uint64_t last_id() const { return last_id_; }
  // The requests for image `id` so far.
  int Requests(uint64_t id) const { return faults_->Requests(id); }

  // A file of the test's directory.
  std::filesystem::path File(const std::string& name) const {
    return std::filesystem::path(dir_) / name;
  }

 private:
  // What the frame server answers, by image: its own threads ask.
  struct Faults {
    std::mutex mu;
    std::map<uint64_t, std::pair<int, handover::FrameFault>> failing;
    std::map<uint64_t, int> requests;
    void Fail(uint64_t id, int n, handover::FrameFault fault) {
      std::lock_guard lock(mu);
      failing[id] = {n, fault};
    }
    handover::FrameFault Request(uint64_t id) {
      std::lock_guard lock(mu);
      requests[id]++;
      auto it = failing.find(id);
      if (it == failing.end() || it->second.first == 0) return handover::FrameFault::kNone;
      it->second.first--;
      return it->second.second;
    }
    int Requests(uint64_t id) {
      std::lock_guard lock(mu);
      return requests[id];
    }
  };

  std::string dir_;
  browser::testing::RealBrowser browser_;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
  std::shared_ptr<handover::FrameServer> server_;
  uint64_t last_id_ = 0;
};

}  // namespace recording::testing

#endif  // QEL_RECORDING_TESTING_SCRIPT_PAGE_H_
