// A guest poll loop as the poll point sees it, with idle-loop skipping off
// and on: 20 cycles per iteration, no stores, no I/O, nothing enabled in
// I_MASK, so only the vblank bounds a skip. Reports guest cycles run per
// host second and the heap allocations (which must be zero).
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include "core/idle_skip.h"
#include "core/interrupts.h"
#include "core/psx_contract.h"
#include "frontend/startup_cpu.h"

namespace {

void BM_PollLoop(benchmark::State& st) {
  CPUState c;
  startup_init_cpu_context(&c);
  psx_cycles_reset_for_boot();
  interrupts_init();
  c.cop0[PSX_COP0_SR] = 0x401;
  i_mask = 0;
  g_idle_skip_enabled = int(st.range(0));
  psx_idle_skip_forget_candidate(psx_cycle_count);
  const uint64_t cycles0 = psx_cycle_count;
  uint64_t polls = 0;
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : st) {
    psx_cyc_charge(20);
    psx_check_interrupts_at(&c, 0x80010000);
    ++polls;
  }
  const uint64_t allocs = g_allocs.load() - allocs0;
  st.SetItemsProcessed(int64_t(polls));
  st.counters["guest_cycles_per_second"] =
      benchmark::Counter(double(psx_cycle_count - cycles0), benchmark::Counter::kIsRate);
  st.counters["skips"] = double(g_idle_skip_count);
  st.counters["allocs"] = double(allocs);
  if (allocs) st.SkipWithError("the poll allocated");
  g_idle_skip_enabled = 0;
}
BENCHMARK(BM_PollLoop)->Arg(0)->Arg(1)->ArgName("skip");

}  // namespace

BENCHMARK_MAIN();
