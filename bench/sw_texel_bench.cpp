// Software rasteriser texel throughput: CLUT and direct texel fetch, bilinear
// fetch, and fetch + modulation + semi-transparent write into VRAM, over a
// 256 x 256 texture. Items are texels (pixels) processed.
#include <benchmark/benchmark.h>

#include <vector>

#include "render/gpu_sw_renderer.h"

namespace {

std::vector<uint16_t>& vram() {
  static std::vector<uint16_t> v = [] {
    std::vector<uint16_t> p(1024 * 512);
    uint32_t x = 0x12345678u;
    for (auto& px : p) {
      x = x * 1664525u + 1013904223u;
      px = static_cast<uint16_t>(x >> 16);
    }
    return p;
  }();
  return v;
}

void setup(int semi) {
  sw_renderer_set_scale(1);
  sw_renderer_init(vram().data());
  sw_set_semi_transparency(semi, 0);
}

constexpr int kClutX = 512, kClutY = 480;

// Page 5 (x 320) with the depth bits of the given depth (0 4-bit, 1 8-bit, 2 15-bit).
uint16_t page(int depth) { return static_cast<uint16_t>(5 | depth << 7); }

void BM_TexelFetch(benchmark::State& st) {
  setup(0);
  const uint16_t tp = page(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    uint32_t sum = 0;
    for (int v = 0; v < 256; ++v)
      for (int u = 0; u < 256; ++u) sum += texel_fetch(u, v, tp, kClutX, kClutY);
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * 256 * 256);
}
BENCHMARK(BM_TexelFetch)->ArgName("depth")->Arg(0)->Arg(1)->Arg(2);

void BM_TexelFetchWindowed(benchmark::State& st) {
  setup(0);
  sw_set_texture_window(0x1F | (0x1F << 5) | (3 << 10) | (3 << 15));
  const uint16_t tp = page(0);
  for (auto _ : st) {
    uint32_t sum = 0;
    for (int v = 0; v < 256; ++v)
      for (int u = 0; u < 256; ++u) sum += texel_fetch(u, v, tp, kClutX, kClutY);
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * 256 * 256);
}
BENCHMARK(BM_TexelFetchWindowed);

void BM_TexelFetchBilinear(benchmark::State& st) {
  setup(0);
  const uint16_t tp = page(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    uint32_t sum = 0;
    for (int v = 0; v < 256; ++v)
      for (int u = 0; u < 256; ++u)
        sum += texel_fetch_bilinear(u + 0.3f, v + 0.7f, tp, kClutX, kClutY);
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * 256 * 256);
}
BENCHMARK(BM_TexelFetchBilinear)->ArgName("depth")->Arg(0)->Arg(2);

// Fetch, modulate, blend (mode 0 when the texel asks for it) and store:
// the inner loop of a textured primitive.
void BM_TexelBlendWrite(benchmark::State& st) {
  setup(static_cast<int>(st.range(1)));
  const uint16_t tp = page(static_cast<int>(st.range(0)));
  std::vector<uint16_t> saved = vram();
  const SwRasterTarget t = sw_target_vram();
  for (auto _ : st) {
    for (int v = 0; v < 256; ++v)
      for (int u = 0; u < 256; ++u)
        sw_write_texel(&t, 600 + u, 200 + v, texel_fetch(u, v, tp, kClutX, kClutY), 12, 16, 20, 0);
    benchmark::ClobberMemory();
  }
  vram() = saved;
  st.SetItemsProcessed(int64_t(st.iterations()) * 256 * 256);
}
BENCHMARK(BM_TexelBlendWrite)->ArgNames({"depth", "semi"})->Args({0, 0})->Args({0, 1})->Args({2, 1});

}  // namespace

BENCHMARK_MAIN();
