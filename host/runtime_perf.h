// Runtime performance diagnostics of the per-vblank callback, switched on by
// PSX_RUNTIME_PERF_DIAG: a cadence line on stdout every interval
// (PSX_RUNTIME_PERF_DIAG_MS, 250..600,000 ms, default 5000) and one
// "[BENCH]" line for the vblank window PSX_BENCH_WINDOW="start:end". The
// callback's pacer wait, overlay autocapture and code-provider poll are
// timed into the record while diagnostics are on.
//
// Main thread only.
#pragma once
#include <cstdint>

// The counters one measurement compares against the previous one.
struct RuntimePerfSnapshot {
  uint64_t now;  // performance counter
  uint64_t frame;
  uint64_t guest_work, pacer, autocapture, provider_poll;  // counter ticks
  uint64_t dirty_insns, dirty_dispatches;
  uint64_t overlay_native, overlay_interp, overlay_stale;
  uint32_t overlay_loads, overlay_invalidations, overlay_unregistered, overlay_revalidations;
  uint32_t hot_native_addr;
  uint64_t hot_native_count;
  uint64_t shadow_runs, shadow_divergences;
  uint32_t shadow_first_div;
  uint32_t capture_triggers;
  uint64_t capture_last_dispatch_delta;
  int32_t capture_overlays;
};

struct RuntimePerf {
  uint8_t initialised;  // the environment was read
  uint8_t enabled;
  uint32_t interval_ms;
  uint64_t frequency;        // at least 1
  uint64_t last_vblank_end;  // 0: none yet
  uint64_t guest_work, pacer, autocapture, provider_poll;
  uint8_t bench_set, bench_started, bench_done;
  uint64_t bench_start, bench_end;
  RuntimePerfSnapshot bench_baseline;
};
extern RuntimePerf g_runtime_perf;

// Fills `out` with the counters as they stand at counter value `now`.
void runtime_perf_snapshot(RuntimePerfSnapshot* out, uint64_t now);

// Start of every vblank: reads the environment at first use, adds the guest
// work since the previous vblank's end and runs the bench window.
void runtime_perf_vblank_begin();
// The cadence line, once per interval.
void runtime_perf_diag_tick();
// End of every vblank: the next guest-work interval starts now.
void runtime_perf_vblank_end();

// Timing of one step: the counter now while diagnostics are on, else 0; the
// add puts the time since `start` on `total` (nothing for start 0).
uint64_t runtime_perf_mark();
void runtime_perf_add(uint64_t* total, uint64_t start);

// Tests: forget the environment and every total.
void runtime_perf_reset_for_test();
