// The event ring's append, as the interrupt and DMA paths call it, and the
// vertical-blank query's offer on every translated game dispatch: declined
// (nothing configured, or another address) and carried out (the native
// re-run). Reports calls per host second and heap allocations (which must
// be zero).
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include "core/event_ring.h"
#include "core/interrupts.h"
#include "core/load_accel.h"
#include "core/memory.h"
#include "core/psx_contract.h"
#include "frontend/startup_cpu.h"

namespace {

void report_allocs(benchmark::State& st, uint64_t allocs0, const char* what) {
  const uint64_t allocs = g_allocs.load() - allocs0;
  st.counters["allocs"] = double(allocs);
  if (allocs) st.SkipWithError(what);
}

void BM_EventRingRecord(benchmark::State& st) {
  event_ring_clear();
  const uint64_t allocs0 = g_allocs.load();
  uint32_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(event_ring_record_aux(EVENT_RING_ENQ, 16, i++));
  }
  report_allocs(st, allocs0, "the append allocated");
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_EventRingRecord);

constexpr uint32_t kFunc = 0x80013A00, kCounter = 0x80090100, kGpuPtr = 0x80090104, kT1Ptr = 0x80090108,
                   kT1Cache = 0x8009010C;

void BM_VsyncQueryOffer(benchmark::State& st) {
  CPUState c;
  startup_init_cpu_context(&c);
  const int mode = int(st.range(0));  // 0 unconfigured, 1 another address, 2 the re-run
  psx_vsync_query_hle_configure(mode ? kFunc : 0, kCounter, kGpuPtr, kT1Ptr, kT1Cache);
  psx_write_word(kGpuPtr, 0x1F801814);
  psx_write_word(kT1Ptr, 0x1F801110);
  const uint32_t addr = mode == 2 ? kFunc : 0x80013B00;
  psx_cycles_reset_for_boot();
  interrupts_init();
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : st) {
    c.gpr[4] = 0xFFFFFFFFu;
    c.gpr[29] = 0x801FFF00;
    c.gpr[31] = 0x80010000;
    benchmark::DoNotOptimize(psx_vsync_query_hle_try(&c, addr));
  }
  report_allocs(st, allocs0, "the offer allocated");
  st.SetItemsProcessed(int64_t(st.iterations()));
  psx_vsync_query_hle_configure(0, 0, 0, 0, 0);
}
BENCHMARK(BM_VsyncQueryOffer)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode");

}  // namespace

BENCHMARK_MAIN();
