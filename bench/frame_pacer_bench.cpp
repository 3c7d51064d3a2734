// The frame pacer on the real clock: 300 paced frames with a little work in
// between, reporting the achieved mean period against the asked one and the
// worst single frame. Also the cost of one windowless vblank body and its
// allocations, which must be zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "frontend/startup.h"
#include "frontend/startup_hooks.h"
#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "platform/clock.h"

namespace {

constexpr int kFrames = 300;

void spin_for_ns(uint64_t ns) {
  const uint64_t end = platform::monotonic_ns() + ns;
  while (platform::monotonic_ns() < end) {
  }
}

// Arg: the period in microseconds (16683 NTSC, 20000 PAL, 16667 a 60 Hz
// panel).
void BM_PacedFrames(benchmark::State& st) {
  const double period_ms = static_cast<double>(st.range(0)) / 1000.0;
  double mean_ms = 0.0;
  double worst_ms = 0.0;
  for (auto _ : st) {
    FramePacer pacer{0};
    frame_pacer_wait(&pacer, period_ms);
    const uint64_t first = platform::monotonic_ns();
    uint64_t last = first;
    worst_ms = 0.0;
    for (int i = 0; i < kFrames; ++i) {
      spin_for_ns(3000000);  // guest work of 3 ms
      frame_pacer_wait(&pacer, period_ms);
      const uint64_t now = platform::monotonic_ns();
      worst_ms = std::max(worst_ms, static_cast<double>(now - last) / 1e6);
      last = now;
    }
    mean_ms = static_cast<double>(last - first) / 1e6 / kFrames;
  }
  const double error_pct = (mean_ms - period_ms) / period_ms * 100.0;
  st.counters["period_ms"] = period_ms;
  st.counters["mean_ms"] = mean_ms;
  st.counters["error_pct"] = error_pct;
  st.counters["worst_frame_ms"] = worst_ms;
  if (std::fabs(error_pct) > 1.0) st.SkipWithError("the mean period is more than 1 % off");
}
BENCHMARK(BM_PacedFrames)->Arg(16683)->Arg(20000)->Arg(16667)->Iterations(1)->Unit(benchmark::kMillisecond);

// One windowless vblank with SDL's dummy video driver and pacing off.
void BM_VblankBody(benchmark::State& st) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    st.SkipWithError("SDL_Init failed");
    return;
  }
  g_headless = 0;
  g_frame_period_ms = 0.0;
  startup_install_host_hooks();  // as the program runs it: the recorder's call included
  sdl_vblank_present();  // first-use set-up outside the count
  const uint64_t allocs = g_allocs.load();
  for (auto _ : st) sdl_vblank_present();
  const uint64_t n = g_allocs.load() - allocs;
  st.counters["allocs"] = static_cast<double>(n);
  if (n) st.SkipWithError("the vblank body allocated");
  SDL_Quit();
}
BENCHMARK(BM_VblankBody);

}  // namespace

BENCHMARK_MAIN();
