// State capture costs: the raw in-memory snapshot and its load (what the
// self-check takes every few hundred frames), the compressed save with no
// VRAM change and with every row dirty, and whole-state digests.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "devices/sio.h"
#include "disc/spu.h"
#include "frontend/startup_cpu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "platform/exe_path.h"
#include "state/boot_state.h"
#include "state/netplay_digest.h"

namespace {

CPUState s_ctx{};
bool s_ready = false;

// The machine powered on, with RAM, VRAM and SPU RAM holding a pattern
// that compresses like game data rather than like zeros.
bool machine() {
  if (s_ready) return true;
  const std::string build = platform::executable_path().parent_path().parent_path().string();
  memory_init((build + "/guest/bios/openbios.bin").c_str());
  psx_bios_activate(psx_bios_bundled());
  startup_init_cpu_context(&s_ctx);
  psx_cycles_reset_for_boot();
  interrupts_init();
  timers_init();
  dma_init();
  gpu_init();
  spu_init();
  sio_init();
  uint32_t x = 12345;
  auto fill = [&](uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      x = x * 1103515245u + 12345u;
      p[i] = (i & 64) ? uint8_t(x >> 24) : uint8_t(i >> 5);
    }
  };
  fill(memory_get_ram_ptr(), 2u << 20);
  fill(reinterpret_cast<uint8_t*>(gpu_get_vram()), BOOT_STATE_VRAM_BYTES);
  fill(spu_get_ram_ptr(), spu_get_ram_bytes());
  s_ready = true;
  return true;
}

uint32_t bios() { return memory_get_bios_checksum(); }

void BM_RawSnapshot(benchmark::State& st) {
  machine();
  gpu_vram_dirty_set_tracking(1);
  boot_state_vram_mirror_reset();
  size_t bytes = 0;
  for (auto _ : st) {
    uint8_t* p = nullptr;
    size_t n = 0;
    if (!boot_state_save_buffer_raw(&s_ctx, bios(), 0, &p, &n)) {
      st.SkipWithError("the snapshot failed");
      break;
    }
    bytes = n;
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  gpu_vram_dirty_set_tracking(0);
  st.counters["raw_bytes"] = double(bytes);
}
BENCHMARK(BM_RawSnapshot)->Unit(benchmark::kMillisecond);

void BM_RawLoad(benchmark::State& st) {
  machine();
  uint8_t* p = nullptr;
  size_t n = 0;
  boot_state_save_buffer_raw(&s_ctx, bios(), 0, &p, &n);
  // The timing line would flood the output.
  FILE* old = stderr;
  stderr = std::fopen("/dev/null", "w");
  int ok = 1;
  for (auto _ : st) ok &= boot_state_load_buffer(p, n, bios(), 0, &s_ctx);
  std::fclose(stderr);
  stderr = old;
  std::free(p);
  if (!ok) st.SkipWithError("the load failed");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK(BM_RawLoad)->Unit(benchmark::kMillisecond);

// range(0): 1 = every VRAM row dirty since the last save, 0 = none.
void BM_CompressedSave(benchmark::State& st) {
  machine();
  gpu_vram_dirty_set_tracking(1);
  size_t bytes = 0;
  for (auto _ : st) {
    if (st.range(0)) gpu_vram_dirty_mark_all();
    uint8_t* p = nullptr;
    size_t n = 0;
    boot_state_save_buffer(&s_ctx, bios(), 0, &p, &n);
    bytes = n;
    std::free(p);
  }
  gpu_vram_dirty_set_tracking(0);
  st.counters["container_bytes"] = double(bytes);
}
BENCHMARK(BM_CompressedSave)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WholeStateDigests(benchmark::State& st) {
  machine();
  for (auto _ : st) {
    CoreDigestParts c;
    netplay_core_digest_parts(&s_ctx, &c);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(netplay_av_digest());
    benchmark::DoNotOptimize(netplay_baseline_ext_digest());
    benchmark::DoNotOptimize(netplay_master_digest(&s_ctx));
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_WholeStateDigests)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
