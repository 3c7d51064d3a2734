// The debug server's cost to the emulation thread: one idle poll with the
// server listening (no request pending), and the per-dispatch recording of
// the unknown-dispatch ring with its distinct-key table, beside the
// dispatch-loop hook. Reports ns per call and the heap allocations (which
// must be zero).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/alloc_counter.h"

#include "debug/debug_server.h"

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

}  // namespace

BENCHMARK_MAIN();
