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
