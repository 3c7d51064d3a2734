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
#include "core/memory.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "disc/cdrom.h"
#include "frontend/startup_cpu.h"

namespace {


constexpr uint32_t kBlockSteps = 8;

void setup(CPUState* c) {
  startup_init_cpu_context(c);
  psx_cycles_reset_for_boot();
  interrupts_init();
  c->cop0[PSX_COP0_SR] = 0x401;
}

void report_items(benchmark::State& st, uint64_t items, uint64_t allocs, const char* what) {
  st.SetItemsProcessed(int64_t(items));
  st.counters["allocs"] = double(allocs);
  if (allocs) st.SkipWithError(what);
}

void report(benchmark::State& st, uint64_t steps, uint64_t allocs) {
  st.counters["steps_per_second"] = benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
  st.counters["guest_cycles"] = double(psx_cycle_count);
  report_items(st, steps, allocs, "the step allocated");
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
  report_items(st, polls, g_allocs.load() - allocs0, "the poll allocated");
}
BENCHMARK(BM_PollFastExit);

// The program's own devices with counter 2 counting the system clock / 8
// towards an interrupt, as in the demo.
void setup_polled_devices(CPUState* c) {
  setup(c);
  timers_init();
  dma_init();
  timers_write(0x1F801128u, 0x1000);
  timers_write(0x1F801124u, PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_REPEAT | PSX_TIMER_MODE_RESET_ON_TARGET |
                                PSX_TIMER_MODE_SOURCE1);
}

void report_polls(benchmark::State& st, uint64_t polls, uint64_t allocs) {
  st.counters["guest_cycles"] = double(psx_cycle_count);
  report_items(st, polls, allocs, "the poll allocated");
}

// A guest polling a device register: a few cycles between accesses, each
// access synchronised first, so the scheduler runs with the devices a few
// cycles behind (the demo's drive-status polls). A fixed number of
// iterations makes instruction counts comparable between builds.
void BM_ServiceOnRegisterPoll(benchmark::State& st) {
  CPUState c;
  setup_polled_devices(&c);
  uint64_t polls = 0;
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : st) {
    psx_cyc_charge(12);
    psx_devices_mmio_sync();
    ++polls;
  }
  report_polls(st, polls, g_allocs.load() - allocs0);
}
BENCHMARK(BM_ServiceOnRegisterPoll)->Iterations(400000);

// The same poll as the guest makes it: a byte load of the drive's interrupt
// flag register (index 1, register 3) through the bus, a few cycles apart,
// so every load is the synchronisation, the decode, the drive's read and its
// register trace.
void BM_CdFlagRegisterPoll(benchmark::State& st) {
  CPUState c;
  setup_polled_devices(&c);
  cdrom_init(nullptr);
  psx_write_byte(0x1F801800u, 1);
  uint64_t polls = 0;
  uint32_t sum = 0;
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : st) {
    psx_cyc_charge(12);
    sum += psx_read_byte(0x1F801803u) & 7u;
    ++polls;
  }
  benchmark::DoNotOptimize(sum);
  report_polls(st, polls, g_allocs.load() - allocs0);
}
BENCHMARK(BM_CdFlagRegisterPoll)->Iterations(400000);

}  // namespace


BENCHMARK_MAIN();
