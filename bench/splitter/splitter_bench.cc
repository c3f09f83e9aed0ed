// Splitting speed for one large image among small ones: the time must grow
// linearly with the image (compare the 32, 64 and 128 MiB rows). The
// allocator is told to keep freed memory, so that after a warm-up run the
// rows measure the splitter rather than the kernel handing out fresh pages.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>

#include "pipeline/splitter.h"
#include "recording/png.h"

namespace {

std::string Stream(size_t big_image_bytes) {
  std::mt19937 rng(1);
  std::string s;
  std::string block(1 << 20, '\0');
  for (char& c : block)
    c = static_cast<char>(rng() & 0x7f);  // never the 0x89 that starts a signature
  auto image = [&](size_t n) {
    s.append(recording::kPNGSignature);
    for (; n >= block.size(); n -= block.size()) s.append(block);
    s.append(block, 0, n);
  };
  image(100000);
  image(big_image_bytes);
  image(100000);
  return s;
}

void BM_SplitLargeImage(benchmark::State& state) {
  const std::string input = Stream(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    pipeline::StringReader reader(input);
    base::Channel<std::string> images(pipeline::kImageQueueCapacity);
    pipeline::SplitPNGStream(reader, images);  // 3 images fit in the queue
    benchmark::DoNotOptimize(images.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_SplitLargeImage)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(1);

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
