// Profiling and trace-control commands: the execution-phase shares and the
// hottest code addresses from the phase sampler, the host stack profile, the
// call-entry stack profile placeholder, and the switches and dumps of the
// parity and device traces.
#pragma once
#include <cstddef>
#include <cstdint>

#include "debug/debug_server.h"

extern const DebugCommand g_debug_profile_commands[];

// The call-entry stack profile: this build keeps none, so the text is always
// the empty profile (cur_frame 4294967295, no frames). Returns the length
// written (below size; 0 for size 0).
size_t ce_profile_json(char* buf, size_t size);

// Phase counts summed over the window whole seconds before now_s (the
// current second is not counted); a slot counts only when it holds that
// second.
struct DebugPhaseWindow {
  uint32_t total, interp, native, statik, gpu, exc;
};
DebugPhaseWindow debug_phase_window_sum(const DebugPhaseTables& t, uint64_t now_s, int32_t window);

// The top (at most 64) occupied slots of a hot-address table by count,
// highest first, earlier slots first among equal counts. Returns how many.
int32_t debug_phase_hot_top(const uint32_t* addrs, const uint64_t* counts, int32_t top, uint32_t* out_addr,
                            uint64_t* out_count);
