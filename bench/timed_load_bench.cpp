// Timed guest loads per second: the inline RAM word and halfword fast paths
// (each followed by one instruction step, as translated code runs them), the
// out-of-line byte load and word slow path, an SPU register load, LWL, and
// instruction-cache fetches. Also counts heap allocations per load, which
// must be zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/psx_loads.h"
#include "disc/cdrom.h"
#include "frontend/startup_cpu.h"

namespace {


constexpr uint32_t kSpan = 0x10000;
constexpr uint32_t kBatch = 1024;
constexpr uint32_t kSpBit = 1u << 29;

void report(benchmark::State& st, uint64_t ops, uint64_t allocs) {
  st.SetItemsProcessed(int64_t(ops));
  st.counters["allocs_per_op"] = double(allocs) / double(ops ? ops : 1);
  if (allocs) st.SkipWithError("a timed load allocated");
}

template <class Load>
void run_loads(benchmark::State& st, uint32_t base, uint32_t stride, Load load) {
  CPUState c;
  startup_init_cpu_context(&c);
  uint64_t ops = 0, allocs0 = g_allocs.load();
  uint32_t a = base, sum = 0;
  for (auto _ : st) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      sum += load(&c, a);
      psx_cyc_step(&c, 1u << 8);
      a = base | ((a + stride) & (kSpan - 4));
    }
    ops += kBatch;
  }
  psx_cyc_batch_flush();
  benchmark::DoNotOptimize(sum);
  report(st, ops, g_allocs.load() - allocs0);
  memory_set_sr_ptr(nullptr);
}

void BM_RamWordFastPath(benchmark::State& st) {
  run_loads(st, 0x80010000, 68, [](CPUState* c, uint32_t a) { return psx_cyc_load_word(c, a, 8, kSpBit); });
}
BENCHMARK(BM_RamWordFastPath);

void BM_RamHalfFastPath(benchmark::State& st) {
  run_loads(st, 0x80010000, 66, [](CPUState* c, uint32_t a) { return psx_cyc_load_half(c, a, 8, kSpBit); });
}
BENCHMARK(BM_RamHalfFastPath);

void BM_RamByte(benchmark::State& st) {
  run_loads(st, 0x80010000, 67, [](CPUState* c, uint32_t a) { return psx_cyc_load_byte(c, a, 8, kSpBit); });
}
BENCHMARK(BM_RamByte);

void BM_RamWordSlowPath(benchmark::State& st) {
  run_loads(st, 0x80010000, 68, [](CPUState* c, uint32_t a) { return psx_cyc_load_word_slow(c, a, 8, kSpBit); });
}
BENCHMARK(BM_RamWordSlowPath);

void BM_RamLwl(benchmark::State& st) {
  run_loads(st, 0x80010000, 69,
            [](CPUState* c, uint32_t a) { return psx_lwl(c, a | 1, 0xAABBCCDD, 8, kSpBit); });
}
BENCHMARK(BM_RamLwl);

void BM_SpuWord(benchmark::State& st) {
  run_loads(st, 0x1F801C00, 4, [](CPUState* c, uint32_t a) {
    return psx_cyc_load_word(c, 0x1F801C00 | (a & 0x1FC), 8, kSpBit);
  });
}
BENCHMARK(BM_SpuWord);

// The BIOS drive poll: a timed byte load of the drive's interrupt flag
// register (index 1) and two instruction steps, so every load pays its
// charge, the bus decode, the device service a few cycles on, the drive's
// read and its register trace. Fixed iterations keep instruction counts
// comparable between builds.
void BM_CdFlagByteLoad(benchmark::State& st) {
  CPUState c;
  startup_init_cpu_context(&c);
  psx_cycles_reset_for_boot();
  cdrom_init(nullptr);
  psx_write_byte(0x1F801800u, 1);
  uint64_t ops = 0, allocs0 = g_allocs.load();
  uint32_t sum = 0;
  for (auto _ : st) {
    sum += psx_cyc_load_byte(&c, 0xBF801803u, 8, kSpBit);
    psx_cyc_step(&c, 1u << 8);
    psx_cyc_step(&c, 1u << 8);
    ++ops;
  }
  psx_cyc_batch_flush();
  benchmark::DoNotOptimize(sum);
  report(st, ops, g_allocs.load() - allocs0);
  memory_set_sr_ptr(nullptr);
}
BENCHMARK(BM_CdFlagByteLoad)->Iterations(400000);

// One fetch per 16-byte line over 4 KiB of code: every fetch hits once warm.
void BM_ICacheHits(benchmark::State& st) {
  CPUState c;
  startup_init_cpu_context(&c);
  uint64_t ops = 0, allocs0 = g_allocs.load();
  uint32_t pc = 0x80010000;
  for (auto _ : st) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      psx_icache_fetch(&c, pc);
      pc = 0x80010000 | ((pc + 16) & 0xFF0);
    }
    ops += kBatch;
  }
  psx_cyc_batch_flush();
  report(st, ops, g_allocs.load() - allocs0);
  memory_set_sr_ptr(nullptr);
}
BENCHMARK(BM_ICacheHits);

// Lines 4 KiB apart share an index: every fetch misses and fills.
void BM_ICacheMisses(benchmark::State& st) {
  CPUState c;
  startup_init_cpu_context(&c);
  uint64_t ops = 0, allocs0 = g_allocs.load();
  uint32_t pc = 0x80010000;
  for (auto _ : st) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      psx_icache_fetch(&c, pc);
      pc ^= 0x1000;
    }
    ops += kBatch;
  }
  psx_cyc_batch_flush();
  report(st, ops, g_allocs.load() - allocs0);
  memory_set_sr_ptr(nullptr);
}
BENCHMARK(BM_ICacheMisses);

}  // namespace


BENCHMARK_MAIN();
