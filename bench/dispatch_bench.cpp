// Dispatch loop throughput on a hand-written BIOS table of the real module's
// size (3989 rows: 907 kernel keys, 3082 ROM keys), with translated functions
// that follow the compiled-code contract. Also counts heap allocations per
// dispatch iteration, which must be zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/psx_bios_backend.h"
#include "core/psx_contract.h"
#include "frontend/startup_cpu.h"

namespace {


constexpr uint32_t kKernelRows = 907;
constexpr uint32_t kRomRows = 3082;
constexpr uint32_t kRomLo = 0x1FC00000;
constexpr uint32_t kRomEnd = kRomLo + 16 * kRomRows;
constexpr uint32_t kRet = 0x8005F000;

// A translated function of four instructions:
//   addiu v0, v0, 1 / addiu v1, v1, 1 / j next / nop
// where next is the following ROM key, or the caller's ra after the last one.
void hop(CPUState* c) {
  uint32_t key, next;
  ++g_psx_cyc_bb_defer;
  key = g_debug_current_func_addr;
  g_psx_last_fn_entry = key;
  if (c->pc) c->pc = 0;
  psx_icache_fetch(c, key | 0xA0000000u);
  psx_cyc_step(c, 1u << 2);
  c->gpr[2] += 1;
  psx_cyc_step(c, 1u << 3);
  c->gpr[3] += 1;
  psx_cyc_step(c, 0);
  psx_cyc_step(c, 0);
  next = key + 16 < kRomEnd ? (key + 16) | 0xA0000000u : c->gpr[31];
  psx_cyc_batch_flush();
  psx_check_interrupts_at(c, next);
  c->pc = next;
  psx_cyc_bb_defer_end();
}

// jr ra / nop
void ret_fn(CPUState* c) {
  ++g_psx_cyc_bb_defer;
  g_psx_last_fn_entry = g_debug_current_func_addr;
  if (c->pc) c->pc = 0;
  psx_cyc_step(c, 1u << 31);
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  psx_check_interrupts_at(c, c->gpr[31]);
  c->pc = c->gpr[31];
  psx_cyc_bb_defer_end();
}

std::vector<DispatchEntry> make_table() {
  std::vector<DispatchEntry> t;
  for (uint32_t i = 0; i < kKernelRows; ++i) t.push_back({0x500 + 4 * i, ret_fn});
  for (uint32_t i = 0; i < kRomRows; ++i) t.push_back({kRomLo + 16 * i, hop});
  return t;
}

const std::vector<DispatchEntry> k_table = make_table();
const PsxBiosModule k_module = {k_table.data(), uint32_t(k_table.size()),
                                {0x500, 0x4BA0, 0x1FC1E4D4, 0x30000, 0x43D44, 0x1FC0A500}};
void bench_dispatch(CPUState* c, uint32_t a) { psx_dispatch_impl(k_module, c, a, 0); }
void bench_dispatch_call(CPUState* c, uint32_t a, uint32_t r) { psx_dispatch_impl(k_module, c, a, r); }
const PsxBiosImage k_image = {0x500, 0x4BA0, 0x1E4D4, 0x30000, 0, 0x80000, 0, 0, "", "BENCH", 1};
// One 4-byte body per kernel key. RAM and the unloaded ROM are both zero, so
// kernel bless finds every body intact and runs the rows translated.
std::vector<PsxKernelBody> make_bodies() {
  std::vector<PsxKernelBody> b;
  for (uint32_t i = 0; i < kKernelRows; ++i) b.push_back({0x500 + 4 * i, 0x500 + 4 * i, 0x504 + 4 * i});
  return b;
}
const std::vector<PsxKernelBody> k_bodies = make_bodies();
const PsxBiosBackend k_backend = {&k_image, bench_dispatch, bench_dispatch_call, k_bodies.data(), kKernelRows};

void setup(CPUState* c) {
  psx_bios_activate(&k_backend);
  startup_init_cpu_context(c);
  c->gpr[29] = 0x801FFF00;
  c->gpr[31] = kRet;
}

void report(benchmark::State& st, uint64_t iterations, uint64_t allocs) {
  st.SetItemsProcessed(int64_t(iterations));
  st.counters["allocs_per_iteration"] = double(allocs) / double(iterations ? iterations : 1);
  if (allocs) st.SkipWithError("the dispatch loop allocated");
}

// A chain through every ROM row: one dispatch iteration per row.
void BM_DispatchChain(benchmark::State& st) {
  CPUState c;
  setup(&c);
  uint64_t iterations = 0, allocs0 = g_allocs.load();
  for (auto _ : st) {
    c.gpr[31] = kRet;
    psx_dispatch_call(&c, 0xBFC00000, kRet);
    iterations += kRomRows;
  }
  report(st, iterations, g_allocs.load() - allocs0);
}
BENCHMARK(BM_DispatchChain);

// A nested call that returns at once: the entry and finish of one loop.
void BM_DispatchCallReturn(benchmark::State& st) {
  CPUState c;
  setup(&c);
  uint64_t iterations = 0, allocs0 = g_allocs.load();
  for (auto _ : st) {
    psx_dispatch_call(&c, 0x80000540, kRet);
    ++iterations;
  }
  report(st, iterations, g_allocs.load() - allocs0);
}
BENCHMARK(BM_DispatchCallReturn);

}  // namespace


BENCHMARK_MAIN();
