// The debug server's cost to the emulation thread: one idle poll with the
// server listening (no request pending), and the per-dispatch recording of
// the unknown-dispatch ring with its distinct-key table, beside the
// dispatch-loop hook. Reports ns per call and the heap allocations (which
// must be zero).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/alloc_counter.h"

#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/debug_frames.h"
#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "host/host_loop.h"

namespace {

void BM_IdlePollListening(benchmark::State& st) {
  static bool started = false;
  if (!started) {
    debug_server_init(47391);
    started = true;
  }
  int32_t listening = 0;
  debug_server_get_status(&listening, nullptr, nullptr);
  if (!listening) {
    st.SkipWithError("the server could not listen on 47391");
    return;
  }
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : st) debug_server_poll();
  const uint64_t allocs = g_allocs.load() - allocs0;
  st.SetItemsProcessed(int64_t(st.iterations()));
  st.counters["allocs"] = double(allocs);
  if (allocs) st.SkipWithError("the idle poll allocated");
}
BENCHMARK(BM_IdlePollListening);

void BM_DispatchRecording(benchmark::State& st) {
  // 64 distinct keys in turn, as a guest wandering through unknown code.
  uint32_t k = 0;
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : st) {
    const uint32_t phys = 0x10000u + ((k++ & 63u) << 2);
    debug_server_trace_dispatch(phys);
    psx_unknown_dispatch_record(phys | 0x80000000u, phys, 0x80001000u, k, 0);
  }
  const uint64_t allocs = g_allocs.load() - allocs0;
  st.SetItemsProcessed(int64_t(st.iterations()));
  st.counters["allocs"] = double(allocs);
  if (allocs) st.SkipWithError("recording allocated");
}
BENCHMARK(BM_DispatchRecording);

// The per-frame recorder with a 320 x 240 display shown: the history and
// fingerprint records alone (display ring off), and with the display ring
// copying the picture and the whole VRAM (on). The first frame with the
// ring on allocates its store and touches each slot's pages for the first
// time, so a full round of the ring is recorded before timing.
void BM_RecordFrame(benchmark::State& st) {
  static CPUState cpu{};
  debug_frames_on_server_start();
  gpu_init();
  gpu_write_gp1(0x03000000);
  debug_server_set_cpu(&cpu);
  debug_frames_set_display_ring_for_test(int(st.range(0)));
  for (uint32_t i = 0; i < kDisplayRingSize; ++i) debug_server_record_frame();
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : st) debug_server_record_frame();
  const uint64_t allocs = g_allocs.load() - allocs0;
  st.SetItemsProcessed(int64_t(st.iterations()));
  st.counters["allocs"] = double(allocs);
  debug_server_set_cpu(nullptr);
  if (allocs) st.SkipWithError("recording allocated");
}
BENCHMARK(BM_RecordFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Guest RAM word stores through the bus with the server off and with it
// listening and nothing armed: the store hook must cost nothing extra.
void BM_RamWordStores(benchmark::State& st) {
  if (st.range(0)) {
    debug_server_init(47392);
    int32_t listening = 0;
    debug_server_get_status(&listening, nullptr, nullptr);
    if (!listening) {
      st.SkipWithError("the server could not listen on 47392");
      return;
    }
  }
  uint32_t a = 0;
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : st) {
    psx_write_word(0x80100000u + (a & 0xFFFCu), a);
    a += 4;
  }
  const uint64_t allocs = g_allocs.load() - allocs0;
  st.SetItemsProcessed(int64_t(st.iterations()));
  st.counters["allocs"] = double(allocs);
  if (allocs) st.SkipWithError("stores allocated");
}
BENCHMARK(BM_RamWordStores)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
