// CPU per megabyte of the browser's stream: the reader alone, and the
// re-muxer to a seekable file and to a live output, fed in chunks the size
// the recorder's pump hands over. Build and run:
//   cmake --build build --target recording_webm_benchmark
//   build/recording/webm/recording_webm_benchmark
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "recording/webm/reader.h"
#include "recording/webm/remuxer.h"
#include "recording/webm/testing/streams.h"

namespace {

using recording::webm::Output;

// Only the sizes matter to the reader and the muxer, not what the bytes
// are: a 1080p-like stream of 300 frames, a 60 KB key frame every 100 and
// 12 KB deltas, with alpha planes a quarter of that.
const std::string& Stream(bool alpha) {
  static const std::string* streams[2] = {};
  const std::string*& s = streams[alpha];
  if (s == nullptr) {
    std::mt19937 rng(1);
    recording::webm::testing::StreamPlan plan = recording::webm::testing::Frames(300, 100, alpha);
    for (auto& f : plan.frames) {
      f.data.resize(f.key ? 60000 : 12000);
      for (char& c : f.data) c = static_cast<char>(rng());
      if (alpha) f.addition.resize(f.data.size() / 4, 'a');
    }
    s = new std::string(recording::webm::testing::LiveStream(plan));
  }
  return *s;
}

constexpr size_t kChunk = 16 << 10;

void BM_Read(benchmark::State& state) {
  const std::string& stream = Stream(state.range(0) != 0);
  for (auto _ : state) {
    recording::webm::testing::Collector sink;
    recording::webm::Reader reader(sink);
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      benchmark::DoNotOptimize(reader.Feed(std::string_view(stream).substr(at, kChunk)));
    }
    benchmark::DoNotOptimize(reader.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Remux(benchmark::State& state) {
  const std::string& stream = Stream(state.range(1) != 0);
  const Output output = state.range(0) != 0 ? Output::kLive : Output::kSeekable;
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/remux-bench-XXXXXX";
  const int fd = mkstemp(path.data());
  for (auto _ : state) {
    ftruncate(fd, 0);
    lseek(fd, 0, SEEK_SET);
    recording::webm::Options options;
    options.output = output;
    options.frame_rate = recording::webm::FrameRate{30, 1};
    base::Result<recording::webm::Remuxer> r = recording::webm::Remuxer::Create(fd, options);
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      if (base::Error err = r->Write(std::string_view(stream).substr(at, kChunk))) {
        state.SkipWithError(err.message().c_str());
      }
    }
    if (base::Error err = r->Finish()) state.SkipWithError(err.message().c_str());
  }
  close(fd);
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Remux)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"live", "alpha"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
