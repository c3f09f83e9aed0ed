// One recording of PNG images (back to back on standard input) in the
// program's own kind of browser tab, on either of the page's encoders, the
// result re-muxed into a seekable WebM on standard output (a file). The
// recording's pace goes to standard error:
//
//   codecs_bench webcodecs|recorder vp9|av1 RATE [BITS] < in.pngs > out.webm
//   frames=300 seconds=2.91 fps=103.1
//
// The tab's page and the images come from the frame server, as in a run of
// the program's own browser.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "browser/testing/real_browser.h"
#include "pipeline/splitter.h"
#include "recording/handover/frame_server.h"
#include "recording/recording.h"
#include "recording/webm/remuxer.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s webcodecs|recorder vp9|av1 RATE [BITS] < in.pngs > out.webm\n",
                 argv[0]);
    return 2;
  }
  const bool webcodecs = std::strcmp(argv[1], "webcodecs") == 0;
  const recording::Codec codec =
      std::strcmp(argv[2], "av1") == 0 ? recording::Codec::kAV1 : recording::Codec::kVP9;
  const uint64_t rate = std::strtoull(argv[3], nullptr, 10);
  const int64_t bits = argc > 4 ? std::strtoll(argv[4], nullptr, 10) : 0;

  // Every image in memory before the recording starts, cut as the program
  // cuts them, so that only the recording is timed.
  std::vector<std::string> images;
  {
    auto split = pipeline::SplitPNGFrames(std::make_unique<pipeline::FdReader>(STDIN_FILENO));
    std::string image;
    while (split->ReceiveOr(&image, nullptr) == base::ReceiveStatus::kItem) {
      images.push_back(std::move(image));
    }
  }

  setenv("VIREON_PATH", "/usr/bin/chromium", 0);
  browser::testing::RealBrowser real;
  if (base::Error err = real.Start()) {
    std::fprintf(stderr, "browser: %s\n", err.message().c_str());
    return 1;
  }
  auto server = recording::handover::FrameServer::Start();
  if (!server.ok()) return 1;

  recording::RecordingOptions options;
  options.server = *server;
  options.codec = codec;
  if (bits > 0) options.recorder.bits_per_second = bits;
  if (webcodecs) {
    options.encoder.emplace();
    options.encoder->frame_rate = {rate, 1};
    options.encoder->codec = codec;
    if (bits > 0) options.encoder->bits_per_second = bits;
  }
  auto frames = base::MakeChannel<recording::FrameRecord>(10);
  const auto start = std::chrono::steady_clock::now();
  auto rec = recording::Recording::Start(real.ctx(), real.browser(), frames, options);
  if (!rec.ok()) return 1;
  std::thread feeder([&] {
    for (const std::string& image : images) {
      if (frames->SendOr(recording::FrameRecord{image, 0, 0}, &rec->Ended()) !=
          base::SendStatus::kSent) {
        break;
      }
    }
    frames->Close();
  });
  auto remuxer = recording::webm::Remuxer::Create(
      STDOUT_FILENO, {recording::webm::Output::kSeekable, recording::webm::FrameRate{rate, 1}});
  if (!remuxer.ok()) return 1;
  std::string chunk;
  bool ok = true;
  while (rec->chunks()->ReceiveOr(&chunk, nullptr) == base::ReceiveStatus::kItem) {
    if (remuxer->Write(chunk)) ok = false;
  }
  if (remuxer->Finish()) ok = false;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  feeder.join();
  rec->WaitFor(std::chrono::seconds(30));
  (*server)->Stop();
  std::fprintf(stderr, "frames=%llu seconds=%.3f fps=%.1f\n",
               static_cast<unsigned long long>(remuxer->frames()), seconds,
               static_cast<double>(remuxer->frames()) / seconds);
  return ok && rec->Complete() ? 0 : 1;
}
