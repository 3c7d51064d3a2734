// Cost of one frame's share of making the always-on rings resident: a
// fresh paced allocation, one step of the given size, timed per step.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/resident_memory.h"

static void BM_ResidentPaceStep(benchmark::State& st) {
  const size_t step = size_t(st.range(0));
  const size_t bytes = size_t(64) << 20;
  void* p = nullptr;
  for (auto _ : st) {
    st.PauseTiming();
    if (!p || platform::resident_pace_pending() == 0) {
      platform::free_paced(p);
      p = platform::calloc_paced(bytes, 1);
    }
    st.ResumeTiming();
    benchmark::DoNotOptimize(platform::resident_pace_step(step));
  }
  platform::free_paced(p);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(step));
}
BENCHMARK(BM_ResidentPaceStep)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
