// The overlay capture on its two costs: the per-vblank autocapture tick when
// its interval has not passed (every frame but one in 120; must not
// allocate), and one full commit of a 2 MiB capture holding executed code
// in every page (the capture file, the additive copy and the store).
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_capture_store.h"

namespace {

uint64_t s_ms = 0;
uint64_t bench_ms() { return s_ms; }

struct Store {
  std::string dir;
  Store() {
    char tmpl[] = "/tmp/kv-capture-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    overlay_capture_set_clock_for_test(bench_ms);
    overlay_capture_set_path((dir + "/overlay_captures.json").c_str());
    overlay_capture_set_enabled(1);
    CPUState ctx{};
    fntrace_set_game_range(0x80010000, 0);
    fntrace_mark_game_started(&ctx);
    const uint8_t b[4] = {1, 2, 3, 4};
    overlay_capture_on_dma(0x1F0000, 4, b);  // arms capture
    overlay_autocapture_set_enabled(1);
  }
  ~Store() {
    overlay_capture_wait_pending();
    overlay_capture_reset_for_test();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_AutocaptureTickIdle(benchmark::State& state) {
  Store store;
  // One sample at frame 120 sets the interval's start.
  g_dirty_window_dispatches = 0;
  overlay_autocapture_tick_at(120, 0);
  uint64_t frame = 121;
  const uint64_t allocs = g_allocs.load();
  for (auto _ : state) {
    overlay_autocapture_tick_at(frame, 100);
    frame = frame < 239 ? frame + 1 : 121;
  }
  const uint64_t used = g_allocs.load() - allocs;
  state.counters["allocs_per_tick"] = double(used) / double(state.iterations());
  if (used) state.SkipWithError("the idle tick allocated");
}
BENCHMARK(BM_AutocaptureTickIdle);

void BM_FullCommit(benchmark::State& state) {
  Store store;
  uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t i = 0; i < kCaptureRamBytes; ++i) ram[i] = static_cast<uint8_t>(i * 7);
  // Every 16th word of RAM executed, every 64th an entry.
  for (uint32_t o = 0; o < kCaptureRamBytes; o += 64) {
    g_dirty_ram_exec_pc_bitmap[o >> 7] |= 1u << ((o >> 2) & 31);
    if (o % 256 == 0) g_dirty_ram_dispatch_pc_bitmap[o >> 7] |= 1u << ((o >> 2) & 31);
  }
  uint32_t pages[kCapturePageWords];
  capture_executed_pages(pages, kCapturePageWords, g_dirty_ram_exec_pc_bitmap, 0, kCaptureRamBytes, 1);
  for (auto _ : state) {
    ++ram[0x20000];  // new content each time: a new additive file
    const uint64_t sig = write_and_commit_snapshot(kCapturePageWords, pages, g_dirty_ram_dispatch_pc_bitmap,
                                                   g_dirty_ram_exec_pc_bitmap, ram, "autocap",
                                                   capture_next_sequence());
    if (!sig) state.SkipWithError("the commit failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCaptureRamBytes);
}
BENCHMARK(BM_FullCommit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
