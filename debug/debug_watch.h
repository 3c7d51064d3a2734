// Memory watches and write traces of the debug server: eight byte
// watchpoints, the 64-entry write-trace range table, the four write rings and
// the call-focus ring (their store hook records nothing, so they stay empty),
// the d44 ring of the memory bus, and the freeze-dump exporters.
#pragma once
#include <cstdint>
#include <cstdio>

#include "debug/debug_trace_ranges.h"

struct WatchpointSlot {
  uint32_t addr;
  uint8_t last;
  uint32_t active;
};

struct WriteTraceRecord {
  uint64_t seq;
  uint32_t addr, old, new_value, ra, func, pc, cpu_pc;
  uint32_t sp, v0, v1, a0, a1, a2, a3, t0, t1, s0, s1, s2, s3, s4, s5;
  uint32_t frame;
  uint8_t w;
  int8_t dma_ch;
};

constexpr int kWtraceMaxRanges = 64;
constexpr int kWatchpointSlots = 8;

// Server start: zeroes the ring counters, loads the 22 built-in ranges and
// frees the watch slots. The write rings have no recorder and are never
// allocated.
void debug_watch_on_server_start();
// Compares the armed watchpoints with guest memory; reports changes to the
// connected client, of which there is none (connections last one request),
// so only the remembered bytes change.
void debug_server_check_watchpoints();
// The freeze dump's sections: the newest n records of the main write trace
// and of the all-writes ring as JSON arrays ("[]" when empty); nothing when
// f is null.
void debug_server_freeze_dump_wtrace_json(FILE* f, uint32_t n);
void debug_server_freeze_dump_wtrace_all_json(FILE* f, uint32_t n);
// Tests: appends a record to the boot write log, allocating it (nothing in
// the runtime does either).
void debug_watch_boot_append_for_test(const WriteTraceRecord& r);
// Tests: frees the rings and empties the tables (the server not started).
void debug_watch_reset_for_test();
