// The runtime's tools for checking that translated code and the interpreter
// agree, and for watching the boundary between them:
// - a memory trace with a record and a replay mode: while recording, every
//   access through the memory bus is appended; while replaying, reads are
//   answered from it, stores are compared with it and device time is frozen.
//   The native-overlay shadow comparison drives it through the shadow
//   interface;
// - the block and function verifiers: within a window of frames they record
//   what a translated block or function does to memory, replay it in the
//   interpreter from a copy of the context taken at its start, and report
//   the first divergence as JSON. They start recording at ls_at_leader, which
//   a code generator calls at every block start;
// - the execution probe (xprobe): per-frame counts of the calls native
//   overlay modules make into guest code for watched targets, with the host
//   stack depth, kept in rings; it stops the program when an armed threshold
//   is crossed;
// - the call/return watch over interpreted JALR calls;
// - the JSON of the per-frame site counters of the mixed dispatcher.
//
// Main thread only; the rings are plain memory read without locks.
#pragma once
#include <cstdint>

#include "core/quiet_switches.h"

// 0 off, 1 record, 2 replay.
inline int8_t& g_ls_mode = g_psx_quiet.ls_mode;
// Nonzero while a lockstep replay runs (device time is then frozen).
inline int8_t& g_ls_replay_active = g_psx_quiet.ls_replay_active;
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

// --- Memory trace ----------------------------------------------------------------
struct LsTraceEntry {
  uint8_t kind;  // 0 read, 1 write
  uint8_t size;  // access width in bytes
  uint32_t addr;   // guest address as passed to the bus
  uint32_t value;
};
constexpr int32_t LS_TRACE_SIZE = 65536;
// Mismatch kinds: 1 read of another address, 2 write of another address,
// 3 write of another value.
enum : uint32_t { LS_MISMATCH_READ_ADDR = 1, LS_MISMATCH_WRITE_ADDR = 2, LS_MISMATCH_WRITE_VAL = 3 };

// Called by the memory bus: in replay its result is the value read; in record
// mode it is told the value that was read.
uint32_t ls_read_hook(uint32_t addr, uint32_t size, uint32_t value);
// Called by the memory bus for stores in record and replay mode.
void ls_write_hook(uint32_t addr, uint32_t size, uint32_t value);

// The shadow interface. Record: refused (0) while any other user holds the
// trace; clears it and starts recording. Record end: 0 unless recording for
// the shadow; stores the count and whether an exception was delivered
// meanwhile; 1 when nothing overflowed. Replay: refused after an overflow or
// while anything else runs; keeps the entries and answers from them. Replay
// end: 0 unless replaying for the shadow; 1 when the whole trace was
// consumed without a mismatch; every output is optional.
int ls_shadow_record_begin();
int ls_shadow_record_end(int32_t* out_count, int32_t* out_saw_exception);
int ls_shadow_replay_begin();
int ls_shadow_replay_end(int32_t* out_consumed, uint32_t* out_kind, uint32_t* out_pc, uint32_t* out_addr,
                         uint32_t* out_expected, uint32_t* out_actual);
void ls_shadow_abort();
// Called for every exception the poll point delivers.
void ls_note_exception_entry();

struct CPUState;

// --- Block and function verifiers ----------------------------------------------
// Frame windows [lo, hi] (hi 0 = disarmed); record-only mode counts what
// would be checked without replaying.
void ls_set_window(uint32_t lo, uint32_t hi);
void ls_set_record_only(int flag);
void ls_func_set_window(uint32_t lo, uint32_t hi);
void ls_func_set_record_only(int flag);
// Around each call from interpreted code into translated game code: the
// entry, and the exit with the call's result (nonzero: it ran).
void ls_func_enter(uint32_t target, CPUState* ctx);
void ls_func_exit(uint32_t target, CPUState* ctx, int handled);
// The block-start hook a code generator calls with the block's pc; returns
// ctx.
CPUState* ls_at_leader(uint32_t pc, CPUState* ctx);
// The replays: the recorded block up to next_pc, and the recorded function
// call against the context the translated call left.
void ls_replay_and_compare(uint32_t frame, uint32_t next_pc);
void lsf_replay_and_compare(CPUState* ctx, uint32_t frame, uint32_t entry);
// The reports (the first divergence found); each returns the length written.
int ls_get_diverge_json(char* buf, int size);
int ls_get_func_json(char* buf, int size);
extern uint64_t g_blocks_checked;

// --- Execution probe -------------------------------------------------------------
// Clears the tripped flag and sets the thresholds (crossings per frame, host
// stack KiB, first frame that may trip; 0 = off).
void dirty_ram_xprobe_arm(int frame_trip, int stk_kb, int warmup);
// Replaces the watch list (separators tab, space, comma, semicolon; numbers
// in C notation; at most 32; parsing stops at the first non-number); null
// empties it.
void dirty_ram_xprobe_watch_set(const char* list);
int dirty_ram_xprobe_watch_get(int i, uint32_t* out_pc);
int dirty_ram_xprobe_watch_count();
// Before (kind 0) and after (kind 1) each call a native overlay module makes
// into guest code through the BIOS dispatcher.
void dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t return_pc, int kind);
int dirty_ram_xprobe_json(char* buf, int size);
// The message of the probe's fatal stop.
extern const char* const PSX_XPROBE_TRIP_MESSAGE;

// The mixed dispatcher's three site counters as JSON members; returns the
// length written.
int dirty_ram_re954_json(char* buf, int size);
