// The interpreter bench's guest loop run through the interpreting stand-in's
// dispatch, from the BIOS ROM and from the game's text in RAM, exactly as the
// program runs the BIOS and a game: the loop's branches, calls and returns go
// on inside the stand-in wherever the dispatch loop would only run it again.
// items_per_second is guest instructions per second; x_realtime is guest
// time over real time (33.8688 MHz); insns_per_block and insns_per_dispatch
// are instructions per run to a transfer of control and per dispatch-loop
// iteration. Also counts heap allocations, which must be zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "bench/guest_loop.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_icache.h"
#include "frontend/startup_cpu.h"
#include "generated/psx_standin.h"
#include "tests/support/mips_asm.h"

namespace {

using bench::guest_loop;

using namespace mips;

constexpr uint32_t kRet = 0x8005F000;
constexpr uint32_t kRomLoop = 0xBFC01000;
constexpr uint32_t kRamLoop = 0x80010000;
constexpr uint32_t kData = 0x80100000;

// A ROM image holding the loop, written once to a temporary file.
std::string rom_with_loop() {
  std::vector<uint8_t> rom(0x80000, 0);
  const Program code = guest_loop(kRomLoop, kData, bench::LoopEnd::kReturn);
  std::memcpy(rom.data() + (kRomLoop & 0x7FFFF), code.words.data(), code.words.size() * 4);
  const std::string path = "/tmp/kestrovan_standin_bench_rom.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "";
  std::fwrite(rom.data(), 1, rom.size(), f);
  std::fclose(f);
  return path;
}

void setup(CPUState* c) {
  static const std::string rom = rom_with_loop();
  memory_init(rom.c_str());
  psx_bios_activate(&psx_standin_bios_backend);
  startup_init_cpu_context(c);
  psx_cycles_reset_for_boot();
  interrupts_init();
  // The game's text: the RAM copy of the loop.
  psx_standin_set_game_text(kRamLoop & 0x1FFFFFFF, (kRamLoop & 0x1FFFFFFF) + 0x10000);
  guest_loop(kRamLoop, kData, bench::LoopEnd::kReturn).store_to(memory_get_ram_ptr());
  c->gpr[29] = 0x801FFF00;
}

void run(benchmark::State& st, uint32_t entry) {
  CPUState c;
  setup(&c);
  const uint64_t allocs0 = g_allocs.load();
  const uint64_t blocks0 = g_standin_blocks_run;
  const uint64_t dispatches0 = g_disp_tail_seq;
  const uint64_t insns0 = g_standin_insns_run;
  const uint64_t cycles0 = psx_get_cycle_count();
  for (auto _ : st) {
    c.gpr[ra] = kRet;
    psx_dispatch_call(&c, entry, kRet);
  }
  const uint64_t insns = g_standin_insns_run - insns0;
  const uint64_t cycles = psx_get_cycle_count() - cycles0;
  const uint64_t allocs = g_allocs.load() - allocs0;
  st.SetItemsProcessed(int64_t(insns));
  st.counters["guest_insns_per_s"] = benchmark::Counter(double(insns), benchmark::Counter::kIsRate);
  st.counters["guest_cycles_per_s"] = benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
  st.counters["x_realtime"] = benchmark::Counter(double(cycles) / 33868800.0, benchmark::Counter::kIsRate);
  const uint64_t blocks = g_standin_blocks_run - blocks0, dispatches = g_disp_tail_seq - dispatches0;
  st.counters["insns_per_block"] = double(insns) / double(blocks ? blocks : 1);
  st.counters["insns_per_dispatch"] = double(insns) / double(dispatches ? dispatches : 1);
  st.counters["allocs"] = double(allocs);
  if (c.gpr[t0] != 0 || c.pc != 0) st.SkipWithError("the loop did not run to its end");
  if (allocs) st.SkipWithError("the stand-in's dispatch allocated");
}

void BM_StandinRomLoop(benchmark::State& st) { run(st, kRomLoop); }
BENCHMARK(BM_StandinRomLoop);

void BM_StandinRamLoop(benchmark::State& st) { run(st, kRamLoop); }
BENCHMARK(BM_StandinRamLoop);

}  // namespace

BENCHMARK_MAIN();
