// The interpreter on a CPU-bound guest loop in RAM (arithmetic, loads,
// stores, branches), driven the way the mixed dispatcher drives it: fetch
// the word, exec_one_fetched, follow the resume pc. Reports guest
// instructions and guest cycles per host second and the ratio of guest time
// to real time (33.8688 MHz), plus heap allocations, which must be zero.
// A second case runs the same loop in the kernel area, where loads go
// through the load-delay latch. The widescreen case runs the game loop in
// native-wide mode at 16:9 with eight listed sites in every site list (none
// in the loop itself), so each hooked instruction asks the engine. The PGXP
// cases run the game loop with the precision shadows on (every load, store
// and ALU instruction calls its hook), then also with CPU mode and geometry
// correction. The 4:3 site-table case loads one slti and one slti_lower
// site, as a game's tables do, with the aspect left at 4:3.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "bench/guest_loop.h"

#include <cstring>

#include "core/cpu_state.h"
#include "core/interpreter.h"
#include "core/interpreter_ws.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "frontend/startup_cpu.h"
#include "gpu/gpu_ws.h"
#include "gpu/ws_view_cone.h"
#include "tests/support/mips_asm.h"

namespace {

using bench::guest_loop;

using namespace mips;

constexpr double kGuestHz = 33868800.0;
constexpr uint32_t kBatch = 4096;  // guest instructions per benchmark iteration

void run_guest(benchmark::State& st, uint32_t origin, uint32_t data) {
  CPUState c;
  startup_init_cpu_context(&c);
  dirty_ram_ld_delay_discard();
  guest_loop(origin, data, bench::LoopEnd::kRestart).store_to(memory_get_ram_ptr());
  const uint64_t allocs0 = g_allocs.load();
  const uint64_t cycles0 = psx_get_cycle_count();
  uint64_t insns = 0;
  uint32_t pc = origin;
  for (auto _ : st) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      uint32_t next;
      const int r = exec_one_fetched(&c, pc, fetch_word(pc & 0x1FFFFCu), &next);
      pc = r ? c.pc : next;
    }
    insns += kBatch;
  }
  psx_cyc_batch_flush();
  g_dirty_ram_insns_run += insns;
  const uint64_t cycles = psx_get_cycle_count() - cycles0;
  const uint64_t allocs = g_allocs.load() - allocs0;
  st.SetItemsProcessed(int64_t(insns));
  st.counters["guest_insns_per_s"] = benchmark::Counter(double(insns), benchmark::Counter::kIsRate);
  st.counters["guest_cycles_per_s"] = benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
  st.counters["x_realtime"] = benchmark::Counter(double(cycles) / kGuestHz, benchmark::Counter::kIsRate);
  st.counters["cycles_per_insn"] = double(cycles) / double(insns ? insns : 1);
  st.counters["allocs_per_insn"] = double(allocs) / double(insns ? insns : 1);
  if (allocs) st.SkipWithError("the interpreter allocated");
  if (g_unsupported_seen) st.SkipWithError("the guest loop hit an unsupported instruction");
  memory_set_sr_ptr(nullptr);
}

void BM_InterpreterGameLoop(benchmark::State& st) { run_guest(st, 0x80010000, 0x80020000); }
BENCHMARK(BM_InterpreterGameLoop);

void BM_InterpreterKernelLoop(benchmark::State& st) { run_guest(st, 0x80001000, 0x80002000); }
BENCHMARK(BM_InterpreterKernelLoop);

}  // namespace

void BM_InterpreterGameLoopWidescreen(benchmark::State& st) {
  uint32_t sites[8], words[8];
  for (uint32_t i = 0; i < 8; ++i) {
    sites[i] = 0x80040000u + 0x100u * i;
    words[i] = addiu(t0, zero, int32_t(100 + i));
  }
  gpu_ws_configure(16, 9, 0, 0, 2);
  gpu_ws_set_explicit_cull_sites(sites, 8, sites, 8, sites, 8);
  gpu_ws_set_slti_lower_cull_sites(sites, 8);
  gpu_ws_set_negsub_cull_sites(sites, 8);
  gpu_ws_set_vxrange_cull_sites(sites, 8);
  gpu_ws_set_depth_cull_sites(sites, 8);
  gpu_ws_set_plane_nx_sites(sites, 8);
  gpu_ws_set_xclip_load_sites(sites, 8);
  gpu_ws_set_cull_keep_sites(sites, words, words, 8);
  gpu_ws_set_angle_sites(sites, words, 8);
  gpu_ws_set_signed_x_bound_sites(sites, words, 8);
  gpu_ws_set_aspect_cone(sites, words, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 8, 0, 0, 0, 0, nullptr,
                         nullptr, nullptr);
  gpu_ws_set_auto_hooks(1, 1);
  run_guest(st, 0x80010000, 0x80020000);
  gpu_ws_set_auto_hooks(0, 0);
  gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
  gpu_ws_set_slti_lower_cull_sites(nullptr, 0);
  gpu_ws_set_negsub_cull_sites(nullptr, 0);
  gpu_ws_set_vxrange_cull_sites(nullptr, 0);
  gpu_ws_set_depth_cull_sites(nullptr, 0);
  gpu_ws_set_plane_nx_sites(nullptr, 0);
  gpu_ws_set_xclip_load_sites(nullptr, 0);
  gpu_ws_set_cull_keep_sites(nullptr, nullptr, nullptr, 0);
  gpu_ws_set_angle_sites(nullptr, nullptr, 0);
  gpu_ws_set_signed_x_bound_sites(nullptr, nullptr, 0);
  gpu_ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0,
                         nullptr, nullptr, nullptr);
  gpu_ws_configure(4, 3, 0, 0, 0);
}
BENCHMARK(BM_InterpreterGameLoopWidescreen);

// The site lists a game's tables give at 4:3 (one compare site of each
// kind, none in the loop): what every instruction pays while the tables are
// loaded but no wide aspect is active.
void BM_InterpreterGameLoopSiteTables43(benchmark::State& st) {
  const uint32_t left = 0x80040000u, right = 0x8004000Cu;
  gpu_ws_configure(4, 3, 0, 0, 0);
  gpu_ws_set_slti_lower_cull_sites(&left, 1);
  gpu_ws_set_explicit_cull_sites(nullptr, 0, &right, 1, nullptr, 0);
  st.counters["hooks_armed"] = g_interp_ws_hooks;
  run_guest(st, 0x80010000, 0x80020000);
  gpu_ws_set_slti_lower_cull_sites(nullptr, 0);
  gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
}
BENCHMARK(BM_InterpreterGameLoopSiteTables43);

// Enabled before the run starts, so the shadows' one allocation is not counted.
void BM_InterpreterGameLoopPgxp(benchmark::State& st) {
  pgxp_set_enabled(1);
  run_guest(st, 0x80010000, 0x80020000);
  pgxp_set_enabled(0);
}
BENCHMARK(BM_InterpreterGameLoopPgxp);

void BM_InterpreterGameLoopPgxpCpuModeGeometry(benchmark::State& st) {
  gte_geometry_correction_set(1);
  pgxp_set_cpu_mode(1);
  run_guest(st, 0x80010000, 0x80020000);
  pgxp_set_cpu_mode(0);
  gte_geometry_correction_set(0);
}
BENCHMARK(BM_InterpreterGameLoopPgxpCpuModeGeometry);

BENCHMARK_MAIN();
