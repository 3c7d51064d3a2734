// The interpreter's newest control-flow and block records, with the count of
// records written. Nothing records into them yet, so both counts stay 0; the
// debug server and the freeze dump read them.
#pragma once
#include <cstdint>

struct DirtyRamFlowLogRecord {
  uint64_t seq;
  uint32_t pc, target, ra, a0, a1, a2, a3, sp, frame;
};
struct DirtyRamBlockLogRecord {
  uint64_t seq;
  uint32_t target, ra, a0, a1, a2, a3, t0, t1, t2, sp, frame;
};

extern DirtyRamFlowLogRecord g_dirty_ram_flow_log;
extern uint64_t g_dirty_ram_flow_log_seq;
extern DirtyRamBlockLogRecord g_dirty_ram_block_log;
extern uint64_t g_dirty_ram_block_log_seq;
