// The costs of the logging hot path: a verbosity check that is off, a line
// to a sink that drops it, and a line with a few arguments to /dev/null.
// Each reports allocations per call, which must be 0 in steady use.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/log/log.h"
#include "benchmark/benchmark.h"

namespace {

std::atomic<int64_t> allocations{0};

}  // namespace

// Counts every allocation; GCC takes the malloc/free pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using base::logsink::Meta;
using base::logsink::WriteResult;

class DiscardSink : public base::logsink::TextSink {
 public:
  WriteResult Emit(const Meta&, std::string_view line) override {
    return {static_cast<int64_t>(line.size()), base::Error()};
  }
  bool Enabled(const Meta&) override { return true; }
};

// Allocations per iteration of the timed loop, after a warm-up round.
void ReportAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}

void BM_VOff(benchmark::State& state) {
  bool sink = false;
  sink |= static_cast<bool>(base::log::V(1));  // warm-up
  const int64_t before = allocations.load();
  for (auto _ : state) {
    sink |= static_cast<bool>(base::log::V(1));
    benchmark::DoNotOptimize(sink);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_VOff);

void BM_VOffInfof(benchmark::State& state) {
  base::log::V(1).Infof("frame %d", 1);
  const int64_t before = allocations.load();
  for (auto _ : state) base::log::V(1).Infof("frame %d", 1);
  ReportAllocations(state, before);
}
BENCHMARK(BM_VOffInfof);

void BM_InfofDiscard(benchmark::State& state) {
  DiscardSink discard;
  base::logsink::ScopedTextSinksForTest sinks({&discard});
  base::log::Infof("frame queued");
  const int64_t before = allocations.load();
  for (auto _ : state) base::log::Infof("frame queued");
  ReportAllocations(state, before);
}
BENCHMARK(BM_InfofDiscard);

void BM_InfofArgsDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::log::StderrTextSink devnull([fd](std::string_view b) -> WriteResult {
    const ssize_t n = ::write(fd, b.data(), b.size());
    return {n < 0 ? 0 : n, base::Error()};
  });
  base::logsink::ScopedTextSinksForTest sinks({&devnull});
  const base::Error err("broken pipe");
  base::log::Infof("frame %d of %q: %v", 17, "recorder", err);
  const int64_t before = allocations.load();
  for (auto _ : state) base::log::Infof("frame %d of %q: %v", 17, "recorder", err);
  ReportAllocations(state, before);
  ::close(fd);
}
BENCHMARK(BM_InfofArgsDevNull);

}  // namespace

BENCHMARK_MAIN();
