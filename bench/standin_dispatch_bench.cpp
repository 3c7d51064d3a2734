// Guest instructions per second through the interpreting stand-in's
// dispatch: a loop of eight instructions (ALU, a RAM load and store, a taken
// branch) run from the BIOS ROM and from the game's text in RAM, one dispatch
// iteration per transfer of control, exactly as the program runs the BIOS and
// a game. items_per_second is guest instructions per second (33.8688 MHz is
// the console's own rate). Also counts heap allocations, which must be zero.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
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

using namespace mips;

constexpr uint32_t kRet = 0x8005F000;
constexpr uint32_t kRomLoop = 0xBFC01000;
constexpr uint32_t kRamLoop = 0x80010000;
constexpr uint32_t kData = 0x80100000;
constexpr uint32_t kIterations = 4096;
constexpr uint32_t kInsnsPerIteration = 8;

// t0 counts down; each pass loads, adds, stores and mixes, then branches back.
std::vector<uint32_t> loop_code() {
  return {
      addiu(t0, t0, -1),   //
      lw(t1, 0, a0),       //
      xor_(t3, t2, t0),    // the load's delay slot
      addu(t2, t2, t1),    //
      sw(t2, 4, a0),       //
      sll(t4, t3, 2),      //
      bne(t0, zero, -7),   // back to the addiu
      andi(t5, t4, 0xFF),  // delay slot
      jr(ra),              //
      nop(),
  };
}

// A ROM image holding the loop, written once to a temporary file.
std::string rom_with_loop() {
  std::vector<uint8_t> rom(0x80000, 0);
  const std::vector<uint32_t> code = loop_code();
  std::memcpy(rom.data() + (kRomLoop & 0x7FFFF), code.data(), code.size() * 4);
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
  const std::vector<uint32_t> code = loop_code();
  std::memcpy(memory_get_ram_ptr() + (kRamLoop & 0x1FFFFF), code.data(), code.size() * 4);
  c->gpr[29] = 0x801FFF00;
}

void run(benchmark::State& st, uint32_t entry) {
  CPUState c;
  setup(&c);
  uint64_t insns = 0;
  const uint64_t allocs0 = g_allocs.load();
  const uint64_t blocks0 = g_standin_blocks_run;
  for (auto _ : st) {
    c.gpr[t0] = kIterations;
    c.gpr[a0] = kData;
    c.gpr[ra] = kRet;
    psx_dispatch_call(&c, entry, kRet);
    insns += uint64_t(kIterations) * kInsnsPerIteration + 2;
  }
  const uint64_t allocs = g_allocs.load() - allocs0;
  st.SetItemsProcessed(int64_t(insns));
  st.counters["guest_MHz"] = benchmark::Counter(double(insns) / 1e6, benchmark::Counter::kIsRate);
  st.counters["x_console"] = benchmark::Counter(double(insns) / 33.8688e6, benchmark::Counter::kIsRate);
  st.counters["insns_per_dispatch"] = double(insns) / double(g_standin_blocks_run - blocks0 ? g_standin_blocks_run - blocks0 : 1);
  st.counters["allocs"] = double(allocs);
  if (c.gpr[t0] != 0) st.SkipWithError("the loop did not run to its end");
  if (allocs) st.SkipWithError("the stand-in's dispatch allocated");
}

void BM_StandinRomLoop(benchmark::State& st) { run(st, kRomLoop); }
BENCHMARK(BM_StandinRomLoop);

void BM_StandinRamLoop(benchmark::State& st) { run(st, kRamLoop); }
BENCHMARK(BM_StandinRamLoop);

}  // namespace

BENCHMARK_MAIN();
