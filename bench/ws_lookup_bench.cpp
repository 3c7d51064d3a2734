// Widescreen site lookups on the interpreter's per-instruction path: a miss
// over a full 64-entry list (the worst case, asked for every instruction of
// the matching kind), and a widened compare at a listed site in X-squash
// mode. Items are lookups (or compares).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "gpu/gpu_ws.h"

namespace {

void fill_lists() {
  uint32_t sites[kWsSiteCap];
  for (int i = 0; i < kWsSiteCap; ++i) sites[i] = 0x80010000u + 4u * static_cast<uint32_t>(i);
  gpu_ws_set_explicit_cull_sites(sites, kWsSiteCap, sites, kWsSiteCap, sites, kWsSiteCap);
}

void BM_SiteLookupMiss(benchmark::State& st) {
  fill_lists();
  uint32_t pc = 0x80020000u;
  for (auto _ : st) {
    int hit = psx_ws_is_cull_slti_site(pc);
    benchmark::DoNotOptimize(hit);
    pc += 4;
    if (pc > 0x80028000u) pc = 0x80020000u;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SiteLookupMiss);

void BM_WidenedSlti(benchmark::State& st) {
  fill_lists();
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, 0, 0, 1);
  int32_t x = -200;
  for (auto _ : st) {
    int r = psx_ws_is_cull_slti_site(0x80010040u) ? psx_ws_cull_slti(x, 320) : 0;
    benchmark::DoNotOptimize(r);
    x = x < 600 ? x + 1 : -200;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_WidenedSlti);

}  // namespace

BENCHMARK_MAIN();
