// Throughput of the per-instruction step with the clock's service test, in
// the two ways it runs: inside compiled functions (batched, flushed at every
// block's transfer of control before the poll point) and outside them (the
// batch limited to the distance to the service point). Devices are the
// program's own, so the scheduler runs at every service point and every
// vblank. Also counts heap allocations, which must be zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/interrupts.h"
#include "core/psx_contract.h"
#include "frontend/startup_cpu.h"

namespace {


constexpr uint32_t kBlockSteps = 8;

void setup(CPUState* c) {
  startup_init_cpu_context(c);
  psx_cycles_reset_for_boot();
  interrupts_init();
  c->cop0[PSX_COP0_SR] = 0x401;
}

void report(benchmark::State& st, uint64_t steps, uint64_t allocs) {
  st.SetItemsProcessed(int64_t(steps));
  st.counters["steps_per_second"] = benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
  st.counters["guest_cycles"] = double(psx_cycle_count);
  st.counters["allocs"] = double(allocs);
  if (allocs) st.SkipWithError("the step allocated");
}

// A translated block of eight instructions: seven ALU steps naming two
// registers, a jump, the flush and the poll of its transfer of control.
void BM_StepCompiledBlock(benchmark::State& st) {
  CPUState c;
  setup(&c);
  uint64_t steps = 0;
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : st) {
    ++g_psx_cyc_bb_defer;
    for (uint32_t i = 0; i < kBlockSteps - 1; ++i) psx_cyc_step(&c, (1u << 2) | (1u << 3));
    psx_cyc_step(&c, 0);
    psx_cyc_batch_flush();
    psx_check_interrupts_at(&c, 0x80010000);
    psx_cyc_bb_defer_end();
    steps += kBlockSteps;
  }
  report(st, steps, g_allocs.load() - allocs0);
}
BENCHMARK(BM_StepCompiledBlock);

// Steps outside compiled functions, as the interpreter makes them.
void BM_StepOutsideCompiledCode(benchmark::State& st) {
  CPUState c;
  setup(&c);
  uint64_t steps = 0;
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : st) {
    for (uint32_t i = 0; i < kBlockSteps; ++i) psx_cyc_step(&c, 1u << 2);
    steps += kBlockSteps;
  }
  report(st, steps, g_allocs.load() - allocs0);
}
BENCHMARK(BM_StepOutsideCompiledCode);

// The poll point's fast exit alone (nothing pending).
void BM_PollFastExit(benchmark::State& st) {
  CPUState c;
  setup(&c);
  uint64_t polls = 0;
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : st) {
    psx_check_interrupts_at(&c, 0x80010000);
    ++polls;
  }
  const uint64_t allocs = g_allocs.load() - allocs0;
  st.SetItemsProcessed(int64_t(polls));
  st.counters["allocs"] = double(allocs);
  if (allocs) st.SkipWithError("the poll allocated");
}
BENCHMARK(BM_PollFastExit);

}  // namespace


BENCHMARK_MAIN();
