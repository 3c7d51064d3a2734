// Throughput of the resampling audio buffer at the host's values: 44,100 Hz
// stereo in, 48,000 Hz out, 32 taps, 512 phases. Each iteration pushes one
// vblank of input (735 frames) and pulls what a device would take in the
// same time, in 1024-frame callbacks; the figure is output frames per
// second. Also counts heap allocations in push and pull, which must be zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <cmath>
#include <vector>

#include "host/resampling_audio_buffer.h"

namespace {

void BM_Resample44100To48000(benchmark::State& st) {
  RabConfig cfg;
  rab_config_defaults(&cfg);
  cfg.input_rate = 44100;
  cfg.output_rate = 48000;
  RabState rab{};
  if (rab_init(&rab, &cfg) != 0) {
    st.SkipWithError("rab_init failed");
    return;
  }
  std::vector<int16_t> in(735 * 2), out(1024 * 2);
  for (int i = 0; i < 735; ++i)
    in[2 * i] = in[2 * i + 1] = static_cast<int16_t>(16000 * std::sin(2 * 3.14159265358979 * 1000.0 * i / 44100.0));
  // Prime to the target fill.
  for (int i = 0; i < 12; ++i) rab_push(&rab, in.data(), 735);

  uint64_t pulled = 0;
  double owed = 0;  // output frames the device would have taken by now
  const uint64_t allocs_before = g_allocs.load();
  for (auto _ : st) {
    rab_push(&rab, in.data(), 735);
    owed += 735.0 * 48000.0 / 44100.0;
    while (owed >= 1024) {
      rab_pull(&rab, out.data(), 1024);
      owed -= 1024;
      pulled += 1024;
    }
    benchmark::DoNotOptimize(out.data());
  }
  const uint64_t allocs = g_allocs.load() - allocs_before;
  RabStats s;
  rab_get_stats(&rab, &s);
  st.counters["frames_per_second"] = benchmark::Counter(double(pulled), benchmark::Counter::kIsRate);
  st.counters["realtime_x"] = benchmark::Counter(double(pulled) / 48000.0, benchmark::Counter::kIsRate);
  st.counters["underruns"] = double(s.underruns);
  st.counters["allocs"] = double(allocs);
  if (allocs) st.SkipWithError("push or pull allocated");
  rab_free(&rab);
}
BENCHMARK(BM_Resample44100To48000);

}  // namespace

BENCHMARK_MAIN();
