// The protocol link to the real browser, the WebSocket beside the pipe:
//  - out: one Runtime.callFunctionOn carrying a large data URL, as the
//    feeding loop sends each frame (time from the call to its reply);
//  - in: one Runtime.evaluate whose reply carries a large string by value;
//  - a small call's round trip (Runtime.evaluate "1"), many times.
// Per link: MB/s each way, the client's own CPU per MB, and the round trip.
// The WebSocket runs with compression (as the program opens it) and
// without; the pipe belongs to a second browser started here with
// --remote-debugging-pipe.
//
//   cdp_bench [runs]     (VIREON_PATH names the browser)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/core/base64.h"
#include "base/core/context.h"
#include "base/core/format.h"
#include "browser/browser.h"
#include "browser/cdp.h"
#include "browser/conn.h"
#include "browser/launcher.h"
#include "browser/session.h"
#include "browser/testing/real_browser.h"

namespace {

using Clock = std::chrono::steady_clock;

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

std::string Fixed(double v, int digits = 1) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

void Die(const base::Error& err) {
  std::fprintf(stderr, "cdp_bench: %s\n", err.message().c_str());
  std::exit(1);
}

// Random bytes behind a PNG signature: like image data, it hardly compresses.
std::string Image(size_t bytes) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  std::mt19937_64 rng(7);
  while (s.size() < bytes) {
    const uint64_t v = rng();
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  s.resize(bytes);
  return s;
}

struct Timing {
  std::vector<double> ms;
  double cpu = 0;
  double mb = 0;  // per call
};

// Runs `call` `runs` times: wall time of each, CPU of all.
Timing Measure(int runs, const std::function<void()>& call) {
  Timing t;
  for (int r = 0; r < runs; ++r) {
    const double cpu0 = CPUSeconds();
    const auto t0 = Clock::now();
    call();
    const auto t1 = Clock::now();
    t.cpu += CPUSeconds() - cpu0;
    t.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(t.ms.begin(), t.ms.end());
  return t;
}

void Row(std::string_view link, std::string_view way, size_t mb, const Timing& t, int runs) {
  const double median = t.ms[t.ms.size() / 2];
  std::printf("%s\n",
              base::Format("| %s | %s | %d | %s | %s [%s-%s] | %s | %s |", link, way, mb,
                           Fixed(t.mb), Fixed(median), Fixed(t.ms.front()), Fixed(t.ms.back()),
                           Fixed(t.mb / (median / 1000)), Fixed(t.cpu * 1000 / runs / t.mb))
                  .c_str());
}

void Suite(const base::Context& ctx, std::string_view link, browser::cdp::Client& client,
           int runs) {
  if (base::Error err = client.Runtime().Enable(ctx)) Die(err);
  auto obj = client.Runtime().Evaluate(ctx, {"({})", false});
  if (!obj.ok()) Die(obj.error());
  const std::string object_id = obj->result.object_id.value_or("");

  for (size_t mb : {1, 4, 10}) {
    const std::string image = Image(mb << 20);
    double request_mb = 0;
    Timing out = Measure(runs, [&] {
      browser::cdp::CallFunctionOnArgs args;
      args.function_declaration = "function(dataURL) { return dataURL.length; }";
      args.object_id = object_id;
      browser::cdp::CallArgument arg;
      arg.write_value = [&](std::string& o) {
        const size_t start = o.size();
        o.append("\"data:image/png;base64,");
        base::AppendBase64(o, image);
        o.push_back('"');
        request_mb = static_cast<double>(o.size() - start) / (1 << 20);
      };
      args.arguments.push_back(std::move(arg));
      auto reply = client.Runtime().CallFunctionOn(ctx, args);
      if (!reply.ok()) Die(reply.error());
    });
    out.mb = request_mb;
    Row(link, "out", mb, out, runs);

    // A string of random base64 text, as incoming chunks are.
    const std::string expr = base::Format(
        "(() => { const a = new Uint8Array(%d); for (let i = 0; i < a.length; i++) a[i] = "
        "(i * 2654435761) >>> 24; let s = ''; for (let i = 0; i < a.length; i += 65536) s += "
        "String.fromCharCode.apply(null, a.subarray(i, i + 65536)); globalThis.big = btoa(s); "
        "})()",
        (mb << 20) * 3 / 4);
    auto made = client.Runtime().Evaluate(ctx, {expr, true});
    if (!made.ok()) Die(made.error());
    Timing in = Measure(runs, [&] {
      auto reply = client.Runtime().Evaluate(ctx, {"globalThis.big", true});
      if (!reply.ok()) Die(reply.error());
    });
    in.mb = static_cast<double>(mb);
    Row(link, "in", mb, in, runs);
  }

  const int small_runs = runs * 100;
  Timing rt = Measure(small_runs, [&] {
    auto reply = client.Runtime().Evaluate(ctx, {"1", true});
    if (!reply.ok()) Die(reply.error());
  });
  std::printf("%s\n", base::Format("| %s | round trip | - | - | %s us [%s-%s] | - | - |", link,
                                   Fixed(rt.ms[rt.ms.size() / 2] * 1000, 0),
                                   Fixed(rt.ms.front() * 1000, 0), Fixed(rt.ms.back() * 1000, 0))
                          .c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const base::Context ctx = base::Context::Background();

  std::printf(
      "| link | way | payload MB | message MB | ms (median [min-max]) | MB/s | client CPU ms/MB "
      "|\n");
  std::printf("|---|---|---|---|---|---|---|\n");

  {
    auto launched = browser::LaunchPrivateBrowser(ctx, {.link = browser::DebugLink::kPort});
    if (!launched.ok()) Die(launched.error());
    auto session = browser::OpenSession(ctx, launched->ws_url);
    if (!session.ok()) Die(session.error());
    auto target = (*session)->CreateHiddenTarget(ctx, "about:blank");
    if (!target.ok()) Die(target.error());
    auto page_url = browser::BrowserWSToPageWS(launched->ws_url, target->target_id);
    if (!page_url.ok()) Die(page_url.error());
    for (bool compression : {true, false}) {
      auto conn = browser::Conn::Open(ctx, *page_url, {103809024, compression, nullptr});
      if (!conn.ok()) Die(conn.error());
      browser::cdp::Client client(*conn);
      Suite(ctx, compression ? "WebSocket, compression" : "WebSocket", client, runs);
      (void)(*conn)->Close();
    }
    (void)(*session)->Close();
    (void)launched->process->Kill();
    (void)launched->process->Cleanup();
  }

  browser::testing::RealBrowser real;
  if (base::Error err = real.Start()) Die(err);
  const std::shared_ptr<browser::Browser>& b = real.browser();
  auto target = b->CreateHiddenTarget(ctx, "about:blank");
  if (!target.ok()) Die(target.error());
  auto page = b->OpenPage(ctx, target->target_id);
  if (!page.ok()) Die(page.error());
  Suite(ctx, "pipe", (*page)->Client(), runs);
  (void)(*page)->Close();
  return 0;
}
