// One Runtime.callFunctionOn carrying a large data URL to the real browser,
// as the feeding loop sends each frame: the time from the call to its reply,
// with and without compression, and the client's own CPU per MB.
//
//   cdp_bench [runs]     (VIREON_PATH names the browser)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/core/base64.h"
#include "base/core/context.h"
#include "base/core/format.h"
#include "browser/cdp.h"
#include "browser/conn.h"
#include "browser/launcher.h"
#include "browser/session.h"

namespace {

using Clock = std::chrono::steady_clock;

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

std::string Fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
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

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const base::Context ctx = base::Context::Background();

  auto launched = browser::LaunchPrivateBrowser(ctx, {.link = browser::DebugLink::kPort});
  if (!launched.ok()) Die(launched.error());
  auto session = browser::OpenSession(ctx, launched->ws_url);
  if (!session.ok()) Die(session.error());
  auto target = (*session)->CreateHiddenTarget(ctx, "about:blank");
  if (!target.ok()) Die(target.error());
  auto page_url = browser::BrowserWSToPageWS(launched->ws_url, target->target_id);
  if (!page_url.ok()) Die(page_url.error());

  std::printf(
      "| compression | image MB | request MB | reply ms (median [min-max]) | client CPU ms/MB |\n");
  std::printf("|---|---|---|---|---|\n");
  for (bool compression : {true, false}) {
    auto conn = browser::Conn::Open(ctx, *page_url, {103809024, compression, nullptr});
    if (!conn.ok()) Die(conn.error());
    browser::cdp::Client client(*conn);
    if (base::Error err = client.Runtime().Enable(ctx)) Die(err);
    auto obj = client.Runtime().Evaluate(ctx, {"({})", false});
    if (!obj.ok()) Die(obj.error());
    const std::string object_id = obj->result.object_id.value_or("");

    for (size_t mb : {1, 4, 10}) {
      const std::string image = Image(mb << 20);
      std::vector<double> ms;
      double cpu = 0, request_mb = 0;
      for (int r = 0; r < runs; ++r) {
        browser::cdp::CallFunctionOnArgs args;
        args.function_declaration = "function(dataURL) { return dataURL.length; }";
        args.object_id = object_id;
        browser::cdp::CallArgument arg;
        arg.write_value = [&](std::string& out) {
          const size_t start = out.size();
          out.append("\"data:image/png;base64,");
          base::AppendBase64(out, image);
          out.push_back('"');
          request_mb = static_cast<double>(out.size() - start) / (1 << 20);
        };
        args.arguments.push_back(std::move(arg));
        const double cpu0 = CPUSeconds();
        const auto t0 = Clock::now();
        auto reply = client.Runtime().CallFunctionOn(ctx, args);
        const auto t1 = Clock::now();
        cpu += CPUSeconds() - cpu0;
        if (!reply.ok()) Die(reply.error());
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      std::sort(ms.begin(), ms.end());
      std::printf("%s\n",
                  base::Format("| %s | %d | %s | %s [%s-%s] | %s |", compression ? "on" : "off", mb,
                               Fixed(request_mb), Fixed(ms[ms.size() / 2]), Fixed(ms.front()),
                               Fixed(ms.back()), Fixed(cpu * 1000 / runs / request_mb))
                      .c_str());
    }
    (void)(*conn)->Close();
  }
  (void)(*session)->Close();
  (void)launched->process->Kill();
  (void)launched->process->Cleanup();
  return 0;
}
