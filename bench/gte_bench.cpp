// GTE command throughput: RTPT (three projected vertices) and NCDS (one lit,
// depth-cued vertex colour) through gte_execute on a CPU context, as the
// interpreter issues them, and on the working copy alone. RTPT also runs
// with PGXP on (the screen shadows pushed), then with CPU mode and geometry
// correction (each vertex recorded in the cache), and at 16:9 with far
// suppression. Also counts heap allocations per command, which must be zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/cpu_state.h"
#include "devices/gte.h"
#include "devices/pgxp.h"

namespace {


constexpr uint32_t kRtpt = 0x00080030;  // sf = 1
constexpr uint32_t kNcds = 0x00080413;  // sf = 1, lm = 1

// A rotated cube corner in front of the camera, lit from one side.
void load_scene(CPUState* c) {
  *c = CPUState{};
  const uint32_t ctrl[32] = {0x00000FA0, 0x0000FF00, 0x00000F00, 0x01000000, 0x00000FF0, 12, 0xFFFFFFDE, 3000,
                             0x08000800, 0x0000F800, 0x00000800, 0x0400FC00, 0x00000C00, 0x100, 0x80, 0x40,
                             0x00001000, 0x00000000, 0x00001000, 0x00000000, 0x00001000, 0x200, 0x300, 0x400,
                             160 << 16,  120 << 16,  500,        0xFFFFF000, 0x01400000, 0x155, 0x100, 0};
  for (uint32_t r = 0; r < 32; ++r) gte_write_ctrl(c, r, ctrl[r]);
  const uint32_t data[][2] = {{0, 0x0040FFC0}, {1, 0x0080}, {2, 0xFF800030}, {3, 0xFFA0}, {4, 0x00200100},
                              {5, 0x0010},     {6, 0x30808080}, {8, 0x0800}};
  for (const auto& d : data) gte_write_data(c, d[0], d[1]);
}

void report(benchmark::State& st, uint64_t commands, uint64_t allocs) {
  st.SetItemsProcessed(int64_t(commands));
  st.counters["allocs_per_command"] = double(allocs) / double(commands ? commands : 1);
  if (allocs) st.SkipWithError("a GTE command allocated");
}

void run_execute(benchmark::State& st, uint32_t command) {
  CPUState c;
  load_scene(&c);
  uint64_t n = 0, allocs0 = g_allocs.load();
  for (auto _ : st) {
    gte_execute(&c, command);
    benchmark::DoNotOptimize(c.gte_data[14]);
    ++n;
  }
  report(st, n, g_allocs.load() - allocs0);
}

void BM_GteExecuteRtpt(benchmark::State& st) { run_execute(st, kRtpt); }
void BM_GteExecuteNcds(benchmark::State& st) { run_execute(st, kNcds); }
BENCHMARK(BM_GteExecuteRtpt);
BENCHMARK(BM_GteExecuteNcds);

// The switches are set before the run, so their one-time allocations are
// not counted.
void BM_GteExecuteRtptPgxp(benchmark::State& st) {
  pgxp_set_enabled(1);
  run_execute(st, kRtpt);
  pgxp_set_enabled(0);
}
void BM_GteExecuteRtptPgxpCpuModeGeometry(benchmark::State& st) {
  gte_geometry_correction_set(1);
  pgxp_set_cpu_mode(1);
  run_execute(st, kRtpt);
  pgxp_set_cpu_mode(0);
  gte_geometry_correction_set(0);
}
void BM_GteExecuteRtptWide(benchmark::State& st) {
  gte_set_display_aspect(16, 9);
  gte_ws_set_suppress(1);
  run_execute(st, kRtpt);
  gte_ws_set_suppress(0);
  gte_set_display_aspect(4, 3);
}
BENCHMARK(BM_GteExecuteRtptPgxp);
BENCHMARK(BM_GteExecuteRtptPgxpCpuModeGeometry);
BENCHMARK(BM_GteExecuteRtptWide);

// The arithmetic alone, without unpacking and packing the context.
template <uint32_t (*Fn)(Kestrovan::GTE::GTEState&, uint32_t)>
void run_state(benchmark::State& st, uint32_t command) {
  CPUState c;
  load_scene(&c);
  Kestrovan::GTE::GTEState s;
  Kestrovan::GTE::gte_load_state(&c, s);
  uint64_t n = 0, allocs0 = g_allocs.load();
  for (auto _ : st) {
    benchmark::DoNotOptimize(Fn(s, command));
    ++n;
  }
  report(st, n, g_allocs.load() - allocs0);
}

void BM_GteStateRtpt(benchmark::State& st) { run_state<Kestrovan::GTE::gte_rtpt>(st, kRtpt); }
void BM_GteStateNcds(benchmark::State& st) { run_state<Kestrovan::GTE::gte_ncds>(st, kNcds); }
BENCHMARK(BM_GteStateRtpt);
BENCHMARK(BM_GteStateNcds);

}  // namespace


BENCHMARK_MAIN();
