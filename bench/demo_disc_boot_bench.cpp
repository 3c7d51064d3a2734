// The boot of the demo disc, headless: the BIOS built here, run by the
// interpreting stand-in from the reset vector, reads SYSTEM.CNF and the
// demo's EXE from the raw image through the drive and DMA channel 3 up to
// the EXE's entry point. Reports guest seconds booted per host second
// (x_realtime), with the boot skip on (arg 1) and off (arg 0).
//
// Finds the BIOS and the disc in the build tree beside build/bench/.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench/demo_exe_header.h"
#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "disc/cdrom.h"
#include "frontend/startup_cpu.h"
#include "generated/psx_standin.h"
#include "gpu/gpu.h"
#include "platform/exe_path.h"

namespace {

constexpr double kGuestHz = 33868800.0;

struct AtEntry {};
uint32_t s_entry_phys = 0;

int stop_at_entry(CPUState* ctx, uint32_t phys) {
  if (phys == s_entry_phys) throw AtEntry{};
  return bios_hle_dispatch(ctx, phys);
}

void BM_DemoDiscBoot(benchmark::State& st) {
  const std::string build = platform::executable_path().parent_path().parent_path().string();
  const std::string bios = build + "/guest/bios/openbios.bin";
  const std::string disc = build + "/guest/demo/demo_disc.cue";
  // The demo's entry, from its EXE header on the disc's source file.
  DemoExeHeader exe;
  const char* error = nullptr;
  if (!bench_read_exe_header(build + "/guest/demo/demo.exe", &exe, &error)) {
    st.SkipWithError(error);
    return;
  }
  const uint32_t entry = exe.entry;
  s_entry_phys = entry & 0x1FFFFFFFu;

  uint64_t cycles = 0;
  for (auto _ : st) {
    CPUState ctx{};
    memory_init(bios.c_str());
    psx_bios_activate(psx_bios_bundled());
    startup_init_cpu_context(&ctx);
    psx_cycles_reset_for_boot();
    interrupts_init();
    timers_init();
    dma_init();
    gpu_init();
    if (!cdrom_init(disc.c_str())) {
      st.SkipWithError("demo disc not found in the build tree");
      return;
    }
    fntrace_set_game_range(entry, 0);
    psx_bios_hle_configure(0, int(st.range(0)));
    g_psx_bios_hle_hook = stop_at_entry;
    bool reached = false;
    ctx.pc = 0xBFC00000;
    try {
      psx_dispatch(&ctx, 0xBFC00000);
    } catch (const AtEntry&) {
      reached = true;
    }
    psx_cyc_batch_flush();
    cycles += psx_get_cycle_count();
    g_psx_bios_hle_hook = nullptr;
    psx_bios_hle_configure(0, 0);
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    g_psx_cyc_bb_defer = 0;
    if (!reached) {
      st.SkipWithError("the boot did not reach the demo's entry");
      return;
    }
  }
  st.counters["guest_s_per_boot"] = double(cycles) / kGuestHz / double(st.iterations());
  st.counters["x_realtime"] = benchmark::Counter(double(cycles) / kGuestHz, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DemoDiscBoot)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
