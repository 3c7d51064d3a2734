// The mod runtime's hot hooks: the per-dispatch entry-point test as
// fntrace_record runs it (runtime uninitialised against a plan already
// applied), and the per-sector patcher with a plan of 1,000 disc writes.
// Both report their heap allocations per iteration, which must be zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"

namespace {
using namespace KestrovanV4;

// The record as a fresh process has it.
RuntimeMods& fresh_state() {
  RuntimeMods blank;
  state() = std::move(blank);
  return state();
}

void run_dispatches(benchmark::State& st) {
  CPUState ctx{};
  ctx.gpr[29] = 0x801FFF00;
  uint32_t addr = 0x80010000;
  const uint64_t before = g_allocs.load();
  for (auto _ : st) {
    fntrace_record(&ctx, addr);
    addr = 0x80020000 + ((addr + 4) & 0xFFFC);
  }
  st.counters["allocs"] = double(g_allocs.load() - before) / double(st.iterations());
}

void BM_DispatchHookNoRuntime(benchmark::State& st) {
  fresh_state();
  run_dispatches(st);
}
BENCHMARK(BM_DispatchHookNoRuntime);

void BM_DispatchHookPlanApplied(benchmark::State& st) {
  RuntimeMods& rt = fresh_state();
  rt.initialized = true;
  rt.entry_pc = 0x00010000;
  rt.plan.ok = true;
  rt.plan.writes.resize(8);
  rt.main_applied = true;
  run_dispatches(st);
}
BENCHMARK(BM_DispatchHookPlanApplied);

// 1,000 disc_user writes of 4 bytes, two in each of 500 sectors, whose
// replacement equals the guard, so every read of the same sector passes.
void BM_SectorHook1000Writes(benchmark::State& st) {
  RuntimeMods& rt = fresh_state();
  std::vector<uint8_t> sector(2352);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = uint8_t(i * 31);
  sector[15] = 2;
  sector[18] = 0x08;
  for (uint32_t k = 0; k < 1000; ++k) {
    ModResolution::Write w;
    w.target = ModPatchTarget::disc_user;
    const uint32_t lba = k / 2, at = (k % 2) * 1024 + 100;
    w.address = uint64_t(lba) * 2048 + at;
    w.expected.assign(sector.begin() + 24 + at, sector.begin() + 24 + at + 4);
    w.replacement = w.expected;
    rt.user_writes_by_lba[lba].push_back(k);
    rt.plan.writes.push_back(std::move(w));
  }
  rt.plan.ok = true;
  rt.initialized = true;
  rt.disc_patches_enabled = true;
  uint32_t lba = 0;
  const uint64_t before = g_allocs.load();
  for (auto _ : st) {
    mod_runtime_patch_disc_sector(lba, 1, sector.data(), 2352);
    lba = (lba + 1) % 1000;  // half of the reads hit a sector without writes
  }
  st.counters["allocs"] = double(g_allocs.load() - before) / double(st.iterations());
  st.counters["sectors/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
  if (rt.disc_patches_rejected) st.SkipWithError("a guard failed");
  fresh_state();
}
BENCHMARK(BM_SectorHook1000Writes);

}  // namespace

BENCHMARK_MAIN();
