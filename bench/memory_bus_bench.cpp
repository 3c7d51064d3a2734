// Memory bus throughput: RAM word loads and stores through the CPU context's
// accessors, as translated code and the interpreter make them, plus a
// scratchpad and an I/O register case for comparison. Also counts heap
// allocations per access, which must be zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "frontend/startup_cpu.h"

namespace {


// Accesses walk 64 KiB of RAM in a stride that touches every cache line.
constexpr uint32_t kSpan = 0x10000;
constexpr uint32_t kBatch = 1024;

void report(benchmark::State& st, uint64_t ops, uint64_t allocs) {
  st.SetItemsProcessed(int64_t(ops));
  st.counters["allocs_per_op"] = double(allocs) / double(ops ? ops : 1);
  if (allocs) st.SkipWithError("the memory bus allocated");
}

void BM_RamWordLoad(benchmark::State& st) {
  CPUState c;
  startup_init_cpu_context(&c);
  uint64_t ops = 0, allocs0 = g_allocs.load();
  uint32_t a = 0x80010000, sum = 0;
  for (auto _ : st) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      sum += c.read32(a);
      a = 0x80010000 | ((a + 68) & (kSpan - 4));
    }
    ops += kBatch;
  }
  benchmark::DoNotOptimize(sum);
  report(st, ops, g_allocs.load() - allocs0);
  memory_set_sr_ptr(nullptr);
}
BENCHMARK(BM_RamWordLoad);

void BM_RamWordStore(benchmark::State& st) {
  CPUState c;
  startup_init_cpu_context(&c);
  uint64_t ops = 0, allocs0 = g_allocs.load();
  uint32_t a = 0x80010000, v = 1;
  for (auto _ : st) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      c.write32(a, v++);
      a = 0x80010000 | ((a + 68) & (kSpan - 4));
    }
    ops += kBatch;
  }
  report(st, ops, g_allocs.load() - allocs0);
  memory_set_sr_ptr(nullptr);
}
BENCHMARK(BM_RamWordStore);

// A load and a store of the same word, as a read-modify-write loop makes them.
void BM_RamWordLoadStore(benchmark::State& st) {
  CPUState c;
  startup_init_cpu_context(&c);
  uint64_t ops = 0, allocs0 = g_allocs.load();
  uint32_t a = 0x80010000;
  for (auto _ : st) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      c.write32(a, c.read32(a) + 1);
      a = 0x80010000 | ((a + 68) & (kSpan - 4));
    }
    ops += 2 * kBatch;
  }
  report(st, ops, g_allocs.load() - allocs0);
  memory_set_sr_ptr(nullptr);
}
BENCHMARK(BM_RamWordLoadStore);

void BM_ScratchpadWordLoad(benchmark::State& st) {
  CPUState c;
  startup_init_cpu_context(&c);
  uint64_t ops = 0, allocs0 = g_allocs.load();
  uint32_t a = 0x1F800000, sum = 0;
  for (auto _ : st) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      sum += c.read32(a);
      a = 0x1F800000 | ((a + 4) & 0x3FC);
    }
    ops += kBatch;
  }
  benchmark::DoNotOptimize(sum);
  report(st, ops, g_allocs.load() - allocs0);
  memory_set_sr_ptr(nullptr);
}
BENCHMARK(BM_ScratchpadWordLoad);

// I_STAT reads: the catch-up before I/O and the register decode.
void BM_IoStatusWordLoad(benchmark::State& st) {
  CPUState c;
  startup_init_cpu_context(&c);
  uint64_t ops = 0, allocs0 = g_allocs.load();
  uint32_t sum = 0;
  for (auto _ : st) {
    for (uint32_t i = 0; i < kBatch; ++i) sum += c.read32(0x1F801070);
    ops += kBatch;
  }
  benchmark::DoNotOptimize(sum);
  report(st, ops, g_allocs.load() - allocs0);
  memory_set_sr_ptr(nullptr);
}
BENCHMARK(BM_IoStatusWordLoad);

}  // namespace


BENCHMARK_MAIN();
