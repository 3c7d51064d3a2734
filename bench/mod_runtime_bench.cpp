// The mod runtime's hot hooks: the per-dispatch entry-point test as
// fntrace_record runs it (runtime uninitialised against a plan already
// applied), the per-sector patcher with a plan of 1,000 disc writes, the
// function-entry hook and the per-vblank plugin walk. Each reports its heap
// allocations per iteration, which must be zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "mods/mod_runtime.h"
#include "mods/mod_registry.h"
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

// The dispatcher's function-entry hook over 16 records, one of which matches
// every fourth address dispatched.
uint32_t s_entry_hits = 0;
void count_entry(uint32_t*, uint32_t) { ++s_entry_hits; }

void BM_FunctionEntryHook16Records(benchmark::State& st) {
  function_entry_plugins().clear();
  for (uint32_t i = 0; i < 16; ++i)
    psx_mod_register_function_entry_plugin("bench", 0x80010000 + i * 0x100, count_entry);
  CPUState ctx{};
  uint32_t addr = 0x80010000;
  const uint64_t before = g_allocs.load();
  for (auto _ : st) {
    psx_mod_function_entry(ctx.gpr, addr);
    addr = 0x80010000 + ((addr + 0x40) & 0xFC0);
  }
  st.counters["allocs"] = double(g_allocs.load() - before) / double(st.iterations());
  benchmark::DoNotOptimize(s_entry_hits);
  function_entry_plugins().clear();
}
BENCHMARK(BM_FunctionEntryHook16Records);

// The per-vblank walk of a plan with four plugins, each with a vblank callback.
void count_vblank() { ++s_entry_hits; }

void BM_VblankWalk4Plugins(benchmark::State& st) {
  RuntimeMods& rt = fresh_state();
  for (const char* id : {"bench.a", "bench.b", "bench.c", "bench.d"}) {
    mod_register_vblank_plugin(id, count_vblank);
    rt.plan.plugins.push_back({id, "bench", "main"});
  }
  rt.plan.ok = true;
  rt.initialized = true;
  const uint64_t before = g_allocs.load();
  for (auto _ : st) mod_runtime_on_vblank();
  st.counters["allocs"] = double(g_allocs.load() - before) / double(st.iterations());
  benchmark::DoNotOptimize(s_entry_hits);
  fresh_state();
}
BENCHMARK(BM_VblankWalk4Plugins);

}  // namespace

BENCHMARK_MAIN();
