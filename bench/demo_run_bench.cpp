// The whole demo, headless and unpaced: the machine of the end-to-end runs
// (BIOS built here with the boot skip, the demo disc, pad 1) from the reset
// vector through the guest-thread scheduler for 600 vblanks, with Start
// pressed to leave the title and the d-pad held in the scene. Reports guest
// seconds per host second (x_realtime), vblanks per host second, and the
// allocations made per vblank after the first 120. The second case loads the
// demo's widescreen site tables (its game.toml's cull sites) with the aspect
// at 4:3, as a run without the widescreen package does.
//
// Finds the BIOS and the disc in the build tree beside build/bench/.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/alloc_counter.h"
#include "bench/demo_exe_header.h"
#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_scheduler.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "disc/cdrom.h"
#include "disc/spu.h"
#include "frontend/startup_cpu.h"
#include "generated/psx_standin.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "host/host_loop.h"
#include "platform/exe_path.h"

namespace {

constexpr double kGuestHz = 33868800.0;
constexpr uint32_t kVblanks = 600;
constexpr uint32_t kWarmVblanks = 120;

uint32_t s_vblanks = 0;
uint64_t s_allocs_at_warm = 0;

void on_vblank() {
  ++s_frame_count;
  const uint32_t v = ++s_vblanks;
  // Start (active low 0x0008) around 2 s in, then right and down in turn.
  uint16_t held = 0;
  if (v >= 120 && v < 126) held = 0x0008;
  else if (v >= 200 && v < 300) held = 0x0020;
  else if (v >= 300 && v < 400) held = 0x0040;
  sio_set_pad_state(uint16_t(~held));
  if (v == kWarmVblanks) s_allocs_at_warm = g_allocs.load();
  if (v >= kVblanks) psx_request_return_to_lobby();
}

void BM_DemoRun(benchmark::State& st) {
  const std::string build = platform::executable_path().parent_path().parent_path().string();
  const std::string bios = build + "/guest/bios/openbios.bin";
  const std::string disc = build + "/guest/demo/demo_disc.cue";
  DemoExeHeader exe;
  const char* error = nullptr;
  if (!bench_read_exe_header(build + "/guest/demo/demo.exe", &exe, &error)) {
    st.SkipWithError(error);
    return;
  }
  const uint32_t entry = exe.entry, t_addr = exe.t_addr, t_size = exe.t_size;

  uint64_t cycles = 0, vblanks = 0, warm_allocs = 0, warm_vblanks = 0;
  CPUState ctx{};
  for (auto _ : st) {
    memory_init(bios.c_str());
    psx_bios_activate(psx_bios_bundled());
    ctx = CPUState{};
    startup_init_cpu_context(&ctx);
    psx_cycles_reset_for_boot();
    interrupts_init();
    timers_init();
    dma_init();
    mdec_init();
    gpu_init();
    spu_init();
    sio_init();
    sio_set_pad_connected(0, 1);
    sio_set_pad_state(0xFFFF);
    memcard_init(nullptr);
    cdrom_set_game_speed(2);
    s_frame_count += 64;
    if (!cdrom_init(disc.c_str())) {
      st.SkipWithError("demo disc not found in the build tree");
      return;
    }
    fntrace_set_game_range(entry, 0);
    psx_standin_set_game_text(t_addr, t_addr + t_size);
    psx_bios_hle_configure(0, 1);
    s_vblanks = 0;
    gpu_set_vblank_callback(on_vblank);
    const uint64_t c0 = psx_get_cycle_count();
    ctx.pc = 0xBFC00000;
    psx_scheduler_run(&ctx);
    gpu_set_vblank_callback(nullptr);
    psx_clear_return_to_lobby();
    const uint64_t allocs_end = g_allocs.load();
    cycles += psx_get_cycle_count() - c0;
    vblanks += s_vblanks;
    if (s_vblanks >= kVblanks) {
      warm_allocs += allocs_end - s_allocs_at_warm;
      warm_vblanks += s_vblanks - kWarmVblanks;
    }
    g_psx_bios_hle_hook = nullptr;
    psx_bios_hle_configure(0, 0);
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    g_psx_cyc_bb_defer = 0;
    cdrom_shutdown();
    psx_standin_set_game_text(0, 0);
    fntrace_set_game_range(0, 0);
    if (s_vblanks < kVblanks) {
      st.SkipWithError("the demo stopped before its vblanks");
      return;
    }
  }
  st.counters["x_realtime"] = benchmark::Counter(double(cycles) / kGuestHz, benchmark::Counter::kIsRate);
  st.counters["vblanks_per_s"] = benchmark::Counter(double(vblanks), benchmark::Counter::kIsRate);
  st.counters["allocs_per_vblank"] = warm_vblanks ? double(warm_allocs) / double(warm_vblanks) : 0.0;
}
BENCHMARK(BM_DemoRun)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The first address of `key = ["0x..."]` in the text, 0 when absent.
uint32_t first_site(const std::string& text, const std::string& key) {
  const size_t at = text.find("\n" + key + " = [\"");
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(text.c_str() + at + key.size() + 6, nullptr, 16));
}

void BM_DemoRunSiteTables43(benchmark::State& st) {
  const std::string build = platform::executable_path().parent_path().parent_path().string();
  std::ifstream in(build + "/guest/demo/game.toml");
  std::stringstream text;
  text << in.rdbuf();
  const uint32_t left = first_site(text.str(), "slti_lower_sites"), right = first_site(text.str(), "slti_sites");
  if (!left || !right) {
    st.SkipWithError("the demo's game.toml has no cull sites");
    return;
  }
  gpu_ws_configure(4, 3, 0, 0, 0);
  gpu_ws_set_slti_lower_cull_sites(&left, 1);
  gpu_ws_set_explicit_cull_sites(nullptr, 0, &right, 1, nullptr, 0);
  BM_DemoRun(st);
  gpu_ws_set_slti_lower_cull_sites(nullptr, 0);
  gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
}
BENCHMARK(BM_DemoRunSiteTables43)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
