// GP0 port throughput: words per second for a CPU-to-VRAM upload and for a
// command stream of the kind a frame sends (environment, polygons,
// rectangles, lines, a polyline). The renderer is a table of empty
// operations, so the figures are the GPU core's own cost: framing, pixel
// streaming, the command ring and the counters. Also counts heap
// allocations per iteration, which must stay 0.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "gpu/gpu.h"
#include "render/gpu_render.h"

namespace {


GpuRenderBackend null_backend() {
  GpuRenderBackend b{};
  b.name = "null";
  b.init = [](uint16_t*) {};
  b.set_scale = [](int) {};
  b.scale = [] { return 1; };
  b.set_texture_filter = [](int) {};
  b.texture_filter = [] { return 0; };
  b.set_semi_transparency = [](int, int) {};
  b.set_mask_bits = [](int, int) {};
  b.set_texture_window = [](uint32_t) {};
  b.set_color_modulation = [](int, int, int, int) {};
  b.fill_rect = [](int, int, int, int, uint16_t) {};
  b.copy_rect = [](int, int, int, int, int, int) {};
  b.draw_flat_triangle = [](int, int, int, int, int, int, uint16_t) {};
  b.draw_gouraud_triangle = [](int, int, uint16_t, int, int, uint16_t, int, int, uint16_t) {};
  b.draw_textured_triangle = [](int, int, int, int, int, int, int, int, int, int, int, int, uint16_t, uint16_t,
                                uint16_t) {};
  b.draw_shaded_textured_triangle = [](int, int, int, int, int, int, int, int, int, int, int, int, int, int, int,
                                       uint16_t, uint16_t, uint16_t, int) {};
  b.draw_flat_rect = [](int, int, int, int, uint16_t) {};
  b.draw_textured_rect = [](int, int, int, int, int, int, uint16_t, uint16_t, uint16_t) {};
  b.draw_textured_rect_scaled = [](int, int, int, int, int, int, int, int, uint16_t, uint16_t, uint16_t) {};
  b.draw_line = [](int, int, int, int, uint16_t) {};
  b.draw_shaded_line = [](int, int, uint16_t, int, int, uint16_t) {};
  b.render_display = [](uint32_t*, int, int, int, int, int) { return 0; };
  b.render_display_hires = [](uint32_t*, int, int, int, int, int) { return 0; };
  b.vram_write = [](int, int, uint16_t) {};
  b.vram_read = [](int x, int y) { return gpu_get_vram()[(y & 511) * 1024 + (x & 1023)]; };
  b.vram_transfer_in = [](int, int, int, int, const uint16_t*) {};
  b.vram_transfer_out = [](int, int, int, int, uint16_t*) {};
  b.set_draw_area = [](int, int, int, int) {};
  b.get_draw_area = [](int*, int*, int*, int*) {};
  b.set_draw_offset = [](int, int) {};
  return b;
}

GpuRenderBackend s_null = null_backend();

void setup() {
  g_b = &s_null;
  gpu_init();
  const uint32_t warm[] = {0x20000000u, 0, 0, 0};  // allocates the command ring
  for (uint32_t w : warm) gpu_write_gp0(w);
}

void report(benchmark::State& st, uint64_t words, uint64_t allocs, uint64_t iterations) {
  st.SetItemsProcessed(static_cast<int64_t>(words));
  st.counters["allocs_per_iteration"] = double(allocs) / double(iterations ? iterations : 1);
  if (allocs) st.SkipWithError("the GP0 port allocated");
}

// One 256 x 256 upload per iteration: 3 set-up words and 32,768 pixel words.
// Argument 1 turns the mask test on (every pixel reads VRAM first).
void BM_Gp0Upload(benchmark::State& st) {
  setup();
  if (st.range(0)) gpu_write_gp0(0xE6000002u);
  uint64_t words = 0, iterations = 0, allocs0 = g_allocs.load();
  uint32_t v = 0x00010001u;
  for (auto _ : st) {
    gpu_write_gp0(0xA0000000u);
    gpu_write_gp0(0x00000100u);          // x 256, y 0
    gpu_write_gp0(0x01000100u);          // 256 x 256
    for (int i = 0; i < 256 * 256 / 2; ++i) gpu_write_gp0(v += 0x00020002u);
    words += 3 + 256 * 256 / 2;
    ++iterations;
  }
  report(st, words, g_allocs.load() - allocs0, iterations);
}
BENCHMARK(BM_Gp0Upload)->Arg(0)->Arg(1);

std::vector<uint32_t> frame_stream() {
  std::vector<uint32_t> s = {0xE1000605u, 0xE2000000u, 0xE3000000u, 0xE4000000u | 239u << 10 | 319u,
                             0xE5000000u, 0xE6000000u};
  for (int i = 0; i < 64; ++i) {
    const uint32_t x = static_cast<uint32_t>(i * 4) & 0x3FF, y = static_cast<uint32_t>(i * 3) & 0x1FF;
    const uint32_t v0 = y << 16 | x, v1 = (y + 16) << 16 | x, v2 = y << 16 | (x + 16), v3 = (y + 16) << 16 | (x + 16);
    s.insert(s.end(), {0x20808080u, v0, v1, v2});                                           // flat triangle
    s.insert(s.end(), {0x38FF0000u, v0, 0x0000FF00u, v1, 0x000000FFu, v2, 0x00FFFFFFu, v3});  // shaded quad
    s.insert(s.end(), {0x2C808080u, v0, 0x7FC00000u, v1, 0x00051000u, v2, 0x00001010u, v3, 0x00001F1Fu});
    s.insert(s.end(), {0x3C808080u, v0, 0x7FC00000u, 0x00404040u, v1, 0x00051000u, 0x00808080u, v2,
                       0x00001010u, 0x00C0C0C0u, v3, 0x00001F1Fu});                          // shaded textured quad
    s.insert(s.end(), {0x64808080u, v0, 0x7FC00000u, 0x00100010u});                        // textured sprite
    s.insert(s.end(), {0x60202020u, v0, 0x00080008u});                                     // rectangle
    s.insert(s.end(), {0x40FFFFFFu, v0, v3});                                              // line
    s.insert(s.end(), {0x48FFFFFFu, v0, v1, v2, v3, 0x55555555u});                         // polyline
    s.insert(s.end(), {0xE5000000u | (static_cast<uint32_t>(i) & 0x7FF)});                 // draw offset
  }
  return s;
}

void BM_Gp0CommandStream(benchmark::State& st) {
  setup();
  const std::vector<uint32_t> stream = frame_stream();
  uint64_t words = 0, iterations = 0, allocs0 = g_allocs.load();
  for (auto _ : st) {
    for (uint32_t w : stream) gpu_write_gp0(w);
    words += stream.size();
    ++iterations;
  }
  report(st, words, g_allocs.load() - allocs0, iterations);
}
BENCHMARK(BM_Gp0CommandStream);

}  // namespace


BENCHMARK_MAIN();
