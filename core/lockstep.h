// The lockstep verifier as the clock, the poll point and the memory bus meet
// it: while recording, every access through the memory bus is appended to a
// trace; while replaying, reads are answered from it, stores are compared
// with it and device time is frozen.
//
// Least form until the lockstep verifier is built: the mode is never set, no
// replay ever runs, the read hook hands back the value it is given and the
// write hook does nothing.
#pragma once
#include <cstdint>

// 0 off, 1 record, 2 replay.
extern int32_t g_ls_mode;
// Nonzero while a lockstep replay runs (device time is then frozen).
extern int32_t g_ls_replay_active;
// Nesting count, raised while the poll point runs; while positive nothing is
// recorded.
extern int32_t g_ls_suppress_record;
// Raise and lower (never below 0) the suppression, around work whose memory
// reads must stay out of the trace (the debug server's handlers).
void ls_suppress_begin();
void ls_suppress_end();

// --- Call/return watch ---------------------------------------------------------
// Interpreted JALR calls made inside the window [g_callret_lo, g_callret_hi)
// (armed when lo < hi; set by the debug server) are recorded with their
// outcome in a ring of 64 entries, slot g_callret_seq AND 63.
struct PsxCallretEntry {
  uint64_t cycle;      // at the call: psx_cycle_count
  uint32_t frame;      // at the call: low 32 bits of the host frame counter
  uint32_t call_pc;    // the JALR's address
  uint32_t target;
  uint32_t sp, ra, s0, s3;  // at the call, after linking
  // 0 at the call, then: 1 precise or replay mode (no nesting); after
  // translated code 2 bail, 3 it left a resume pc, 4 return contract failed,
  // 5 clean return (0x105 when the boundary check then redirected); 7-10 the
  // same after a native overlay module (0x10A); 14 dirty target interpreted
  // inline; else the BIOS dispatcher's exit code 11-13 (+0x100 when its
  // boundary check redirected after a clean return).
  uint32_t outcome;
  uint32_t pc_after, ra_after, sp_after, s0_after, s3_after, v0_after;
  uint32_t bail;                // g_psx_call_bail at the end
  uint32_t rfe_escape_pending;  // at the end
  uint32_t escape_reason;       // at the end
  uint32_t in_exception;        // at the end
  // Low 32 bits of each counter at the call, replaced by the difference at
  // the end: static dispatches, interpreted blocks, exception entries.
  uint32_t static_dispatches;
  uint32_t interp_blocks;
  uint32_t exception_entries;
  uint32_t func;  // at the end: g_debug_current_func_addr
};
constexpr uint32_t PSX_CALLRET_RING_SIZE = 64;
extern uint32_t g_callret_lo;
extern uint32_t g_callret_hi;
extern PsxCallretEntry g_callret_ring[PSX_CALLRET_RING_SIZE];
extern uint64_t g_callret_seq;
// 1 when g_callret_lo < g_callret_hi.
int callret_armed();

// Called by the memory bus: in replay its result is the value read; in record
// mode it is told the value that was read.
uint32_t ls_read_hook(uint32_t addr, uint32_t size, uint32_t value);
// Called by the memory bus for stores in record and replay mode.
void ls_write_hook(uint32_t addr, uint32_t size, uint32_t value);

struct CPUState;
// Around each call from interpreted code into translated game code: the
// entry, and the exit with the call's result. Least form: nothing recorded.
void ls_func_enter(uint32_t target, CPUState* ctx);
void ls_func_exit(uint32_t target, CPUState* ctx, int result);
