// Software rasteriser with a wide surface selected: a 16:9 frame of a
// 320 x 240 display (W 426, margin 53) drawn into VRAM, the copy at scale 4
// and the wide surface, with primitives spanning the whole wide width
// (x -53 .. 372); and the wide surface's clear and presentation readout.
// Counters: primitives or frames per second, pixels per second (every
// target), and allocations in the timed loop (must be 0).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/alloc_counter.h"
#include "render/gpu_sw_renderer.h"

namespace {

constexpr int kW = 426, kM = 53;
constexpr uint16_t kPage4 = 10 | 0 << 7;

std::vector<uint16_t>& vram() {
  static std::vector<uint16_t> v(1024 * 512);
  return v;
}

void setup(int scale) {
  auto& v = vram();
  uint32_t x = 0x9E3779B9u;
  for (auto& px : v) {
    x = x * 1664525u + 1013904223u;
    px = static_cast<uint16_t>((x >> 16) | 1);
  }
  sw_renderer_set_scale(scale);
  sw_renderer_init(v.data());
  sw_set_draw_area(0, 0, 319, 239);
  sw_wide_configure(kW, kM);
  sw_wide_set_target(0);
}

void teardown() {
  sw_wide_configure(0, 0);
  sw_renderer_set_scale(1);
}

void report(benchmark::State& st, int64_t items, int64_t pixels, uint64_t allocs) {
  st.counters["prims/s"] = benchmark::Counter(double(items), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["pixels/s"] = benchmark::Counter(double(pixels), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["allocs"] = double(allocs);
  if (allocs) st.SkipWithError("drawing allocated");
}

// Pixels a wide-width primitive covers in every target: VRAM keeps the 320
// columns inside the draw area, the copy S x S of each, the surface all 426.
int64_t wide_pixels(int scale, int64_t rows_native, int64_t cols_wide) {
  const int64_t inner = cols_wide < 320 ? cols_wide : 320;
  const int64_t copy = scale > 1 ? int64_t(scale) * scale : 0;
  return rows_native * (inner + copy * inner + int64_t(scale) * scale * cols_wide);
}

// A mesh of right triangles of side n over x -53 .. 372, rows 0 .. 239.
void BM_WideTriangles(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0)), scale = static_cast<int>(st.range(1));
  const bool textured = st.range(2) != 0;
  struct Tri {
    int x[3], y[3];
  };
  std::vector<Tri> tris;
  for (int y = 0; y + n <= 240; y += n)
    for (int x = -kM; x + n <= 320 + kM; x += n) {
      tris.push_back({{x, x + n, x}, {y, y, y + n}});
      tris.push_back({{x + n, x + n, x}, {y, y + n, y + n}});
    }
  setup(scale);
  sw_set_color_modulation(128, 128, 128, 0);
  const int m = n > 255 ? 255 : n;
  const uint64_t a0 = g_allocs.load();
  for (auto _ : st) {
    for (const Tri& t : tris) {
      if (textured)
        sw_draw_textured_triangle(t.x[0], t.y[0], 0, 0, t.x[1], t.y[1], m, 0, t.x[2], t.y[2], 0, m, 512, 480,
                                  kPage4);
      else
        sw_draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], 0x4210);
    }
    benchmark::ClobberMemory();
  }
  const int64_t cols = (320 + 2 * kM) / n * n;
  report(st, static_cast<int64_t>(tris.size()), wide_pixels(scale, 240 / n * n, cols), g_allocs.load() - a0);
  teardown();
}
BENCHMARK(BM_WideTriangles)->ArgNames({"size", "scale", "textured"})->ArgsProduct({{16, 64}, {1, 4}, {0, 1}});

// 16 x 16 sprites (4-bit CLUT) over the whole wide width.
void BM_WideSprites(benchmark::State& st) {
  const int scale = static_cast<int>(st.range(0));
  setup(scale);
  sw_set_color_modulation(128, 96, 64, 0);
  int64_t count = 0;
  for (int x = -kM; x + 16 <= 320 + kM; x += 16) ++count;
  count *= 240 / 16;
  const uint64_t a0 = g_allocs.load();
  for (auto _ : st) {
    for (int y = 0; y < 240; y += 16)
      for (int x = -kM; x + 16 <= 320 + kM; x += 16)
        sw_draw_textured_rect(x, y, 16, 16, (x * 3) & 255, y & 255, 512, 480, kPage4);
    benchmark::ClobberMemory();
  }
  report(st, count, wide_pixels(scale, 240, count / 15 * 16), g_allocs.load() - a0);
  teardown();
}
BENCHMARK(BM_WideSprites)->ArgName("scale")->Arg(1)->Arg(4);

// One frame's wide-surface blocks: the fill of the framebuffer's rows, and
// the readout of the 426 x 240 picture for presentation.
void BM_WideBlocks(benchmark::State& st) {
  const int op = static_cast<int>(st.range(0)), scale = static_cast<int>(st.range(1));
  setup(scale);
  std::vector<uint32_t> out(static_cast<size_t>(kW * scale) * (240 * scale));
  const uint64_t a0 = g_allocs.load();
  for (auto _ : st) {
    if (op == 0)
      sw_wide_clear(0, 0, 240, 0x1234);
    else
      sw_render_wide_display(out.data(), kW * scale * 4, 0, 0, 240);
    benchmark::ClobberMemory();
  }
  report(st, 1, int64_t(kW) * 240 * scale * scale, g_allocs.load() - a0);
  teardown();
}
BENCHMARK(BM_WideBlocks)->ArgNames({"op", "scale"})->ArgsProduct({{0, 1}, {1, 4}});

}  // namespace

BENCHMARK_MAIN();
