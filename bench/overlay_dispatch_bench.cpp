// The overlay dispatcher on its three common answers: a valid native
// candidate (validated by the page-generation shortcut and run), a repeated
// miss of modified code no module covers (answered by the miss cache), and a
// clean-static address below the overlay floor; and the valid candidate
// shadow-compared against the interpreter on every call. Counts heap
// allocations per dispatch, which must be zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/cpu_state.h"
#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "generated/codegen_fingerprint.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_module.h"

namespace {

constexpr uint32_t kHash = 0x1234ABCDu;
constexpr uint32_t kEntry = 0x801F1000u;  // the module's one function
constexpr uint32_t kMissPc = 0x80150000u;  // above the overlay floor, no module
constexpr uint32_t kCleanPc = 0x80020000u;

// A temporary cache holding the module for kEntry, with the code it was
// compiled from in RAM and its manifest beside it.
struct Cache {
  std::string root;
  Cache() {
    char tmpl[] = "/tmp/kv-dispatch-bench-XXXXXX";
    root = std::string(mkdtemp(tmpl)) + "/cache";
    const std::string dir = overlay_cache_module_dir(root, "BENCH", OVERLAY_DIR_GCC, PSX_CODEGEN_FINGERPRINT, kHash);
    std::filesystem::create_directories(dir);
    const std::string mod = dir + "/801f1000_00000001.so";
    std::filesystem::copy_file(KV_BENCH_OVERLAY_MODULE, mod);
    const uint32_t words[3] = {0x24020001u, 0x03E00008u, 0x00000000u};
    std::memcpy(memory_get_ram_ptr() + (kEntry & 0x1FFFFFu), words, sizeof words);
    const uint32_t crc = ~crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(words), sizeof words);
    char man[96];
    std::snprintf(man, sizeof man, "F %08X %08X\nR %08X C\n", kEntry, crc, kEntry);
    std::ofstream(overlay_module_sibling_path(mod, kOverlayManifestSuffix)) << man;
  }
  ~Cache() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(root).parent_path(), ec);
  }
};

// Starts the loader on the cache and makes the first dispatch of pc, which
// loads what there is to load and fills the caches.
void start(const Cache& cache, CPUState& ctx, uint32_t pc) {
  overlay_loader_reset_for_test();
  overlay_loader_init(cache.root.c_str(), "BENCH", kHash);
  std::memset(&ctx, 0, sizeof ctx);
  ctx.gpr[31] = 0x80012340u;
  overlay_loader_dispatch(&ctx, pc);
}

// The shadowed case's native code: what the interpreter makes of the words
// in RAM (v0 = 1, back to ra) at the interpreter's cost, so every comparison
// is clean.
uint32_t s_interp_cycles = 0;
void equal_native(CPUState* c) {
  c->gpr[2] = 1;
  c->pc = c->gpr[31];
  psx_advance_cycles(s_interp_cycles);
}

// Measured with the loader stopped, so the interpreter runs the words.
void measure_interp_cycles() {
  overlay_loader_reset_for_test();
  CPUState c;
  std::memset(&c, 0, sizeof c);
  c.slot = c.prev_slot = c.pending_load_reg = PSX_NO_REG;
  c.gpr[31] = 0x80012340u;
  dirty_ram_dispatch(&c, kEntry, c.gpr[31]);  // fills the instruction cache
  const uint64_t before = psx_get_cycle_count();
  dirty_ram_dispatch(&c, kEntry, c.gpr[31]);
  s_interp_cycles = uint32_t(psx_get_cycle_count() - before);
}

void run(benchmark::State& state, uint32_t pc, int want, bool shadow = false) {
  static Cache cache;
  CPUState ctx;
  // A diff address keeps the candidate compared on every dispatch.
  if (shadow) {
    measure_interp_cycles();
    setenv("PSX_OVERLAY_DIFF_ADDR", "0x801F1000", 1);
  }
  start(cache, ctx, pc);
  unsetenv("PSX_OVERLAY_DIFF_ADDR");
  if (shadow) {
    ctx.slot = ctx.prev_slot = ctx.pending_load_reg = PSX_NO_REG;
    overlay_cand_mut(0)->fn = equal_native;
    overlay_loader_set_diff_mode(1);
  }
  int wrong = 0;
  const uint64_t allocs = g_allocs.load();
  for (auto _ : state) {
    ctx.pc = 0;
    wrong += overlay_loader_dispatch(&ctx, pc) != want;
    benchmark::ClobberMemory();
  }
  const uint64_t used = g_allocs.load() - allocs;
  state.counters["allocs_per_dispatch"] = double(used) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
  if (wrong) state.SkipWithError("the dispatcher gave another answer");
  if (used) state.SkipWithError("the dispatch loop allocated");
  overlay_loader_reset_for_test();
}

void BM_DispatchValidNative(benchmark::State& state) { run(state, kEntry, 1); }
BENCHMARK(BM_DispatchValidNative);

void BM_DispatchShadowed(benchmark::State& state) { run(state, kEntry, 1, true); }
BENCHMARK(BM_DispatchShadowed);

void BM_DispatchRepeatedMiss(benchmark::State& state) { run(state, kMissPc, 0); }
BENCHMARK(BM_DispatchRepeatedMiss);

void BM_DispatchCleanStatic(benchmark::State& state) {
  if (dirty_ram_is_dirty(kCleanPc & 0x1FFFFFu)) state.SkipWithError("the clean-static page is modified");
  run(state, kCleanPc, 0);
}
BENCHMARK(BM_DispatchCleanStatic);

}  // namespace

BENCHMARK_MAIN();
