// The lockstep memory trace: while recording, every access through the memory
// bus is appended to a trace; while replaying, reads are answered from it and
// stores are compared with it.
//
// Least form until the lockstep verifier is built: the mode is never set, the
// read hook hands back the value it is given and the write hook does nothing.
#pragma once
#include <cstdint>

// 0 off, 1 record, 2 replay.
extern int32_t g_ls_mode;
// Nesting count; while positive the bus records nothing.
extern int32_t g_ls_suppress_record;

// Called by the memory bus: in replay its result is the value read; in record
// mode it is told the value that was read.
uint32_t ls_read_hook(uint32_t addr, uint32_t size, uint32_t value);
// Called by the memory bus for stores in record and replay mode.
void ls_write_hook(uint32_t addr, uint32_t size, uint32_t value);
