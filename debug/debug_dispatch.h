// Dispatch and function-trace family of the debug server: the records it
// keeps itself (unknown dispatches, the dispatch ring, BIOS calls, function
// entries and exits) and its commands. The hooks and getters the rest of the
// runtime calls are declared in debug/debug_server.h.
#pragma once
#include <cstdint>

// Server start: the function-trace rings count as present, their counts and
// counters are zeroed, the filter is [0, 0xFFFFFFFF] and off; then
// PSX_FN_FILTER ("lo<sep>hi", sep one of : ; , -) and PSX_FNTRACE_ARM apply.
void debug_dispatch_on_server_start();

struct DebugFnEntryRecord {
  uint64_t seq;
  uint64_t exit_seq;  // sequence of the matching exit record
  uint32_t func;      // entry address
  uint32_t ra, a0, a1, a2, a3, t1, s0, s1, s2, s3;
  uint32_t depth;
  uint32_t frame;
};
struct DebugFnExitRecord {
  uint64_t seq;
  uint64_t entry_seq;
  uint32_t func;
  uint32_t v0, v1;
  uint32_t depth;
  uint32_t frame;
};
constexpr uint32_t kFnRingSize = 262144;

// The function-entry ring (null until the server starts) and the records
// written to it.
const DebugFnEntryRecord* debug_fn_entry_ring();
uint64_t debug_fn_entry_total();

// Tests: appends one record to a function ring (nothing in the runtime writes
// them), stamping seq with the ring's count; false when the ring cannot be
// allocated.
bool debug_fn_entry_append_for_test(DebugFnEntryRecord r);
bool debug_fn_exit_append_for_test(DebugFnExitRecord r);
// Tests: the family's state as at process start (the server not started).
void debug_dispatch_reset_for_test();
