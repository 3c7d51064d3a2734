// OpenGL mirror traffic: queued uploads from the CPU copy into the mirror
// (per second and MB/s of 16-bit VRAM moved) and the whole-VRAM readback.
// Needs an OpenGL 3.3 context: run it under xvfb-run for Mesa's llvmpipe.
// Every iteration ends with glFinish, so the time is the work done, not the
// work queued.
#include <SDL.h>
#include <SDL_opengl.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/gl_bench_context.h"
#include "render/gpu_gl_renderer.h"

namespace {

bool context(int scale) {
  if (!kvbench::gl_context(scale)) return false;
  return true;
}

// Up to sixteen isolated transfers of side n (a pixel apart, so never
// merged; one of 1024 x 512 for the whole VRAM), then one flush.
void BM_QueuedUploads(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!context(static_cast<int>(state.range(1)))) {
    state.SkipWithError("no OpenGL context (run under xvfb-run)");
    return;
  }
  const int per_row = 1024 / (n + 1) > 0 ? 1024 / (n + 1) : 1;
  const int fit = n >= 512 ? 1 : per_row * (512 / (n + 1));
  const int rects = fit < 16 ? fit : 16;
  std::vector<uint16_t> src(static_cast<size_t>(n) * (n < 512 ? n : 512), 0x1234);
  for (auto _ : state) {
    for (int i = 0; i < rects; ++i) {
      const int x = (i % per_row) * (n + 1), y = (i / per_row) * (n + 1);
      glb_vram_transfer_in(x, y, n, n < 512 ? n : 512, src.data());
    }
    gl_renderer_flush_cpu_uploads();
    glFinish();
  }
  const double px = double(rects) * n * (n < 512 ? n : 512);
  state.counters["rects/s"] = benchmark::Counter(double(rects), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] =
      benchmark::Counter(px * 2.0 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_QueuedUploads)
    ->ArgNames({"side", "scale"})
    ->Args({8, 1})
    ->Args({8, 2})
    ->Args({8, 3})
    ->Args({64, 1})
    ->Args({256, 1})
    ->Args({1024, 1})
    ->Args({8, 4})
    ->Args({64, 4})
    ->Args({256, 4})
    ->Args({1024, 4})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole 16-bit VRAM read back into the CPU copy.
void BM_WholeVramReadback(benchmark::State& state) {
  if (!context(static_cast<int>(state.range(0)))) {
    state.SkipWithError("no OpenGL context (run under xvfb-run)");
    return;
  }
  for (auto _ : state) {
    gl_renderer_mark_gpu_dirty_for_test();
    gl_renderer_sync_cpu();
  }
  state.counters["MB/s"] = benchmark::Counter(1024.0 * 512 * 2 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WholeVramReadback)->ArgName("scale")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole-VRAM comparison: pack of the whole image, readback and compare.
void BM_WholeVramDiff(benchmark::State& state) {
  if (!context(static_cast<int>(state.range(0)))) {
    state.SkipWithError("no OpenGL context (run under xvfb-run)");
    return;
  }
  uint32_t count = 0;
  for (auto _ : state) {
    gl_renderer_vram_diff(&count, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(count);
  }
  if (count != 0) state.SkipWithError("the mirror differs from the CPU copy");
}
BENCHMARK(BM_WholeVramDiff)->ArgName("scale")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
