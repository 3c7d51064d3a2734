// The parity trace's store notes.
//
// Least form until the parity trace is built: it is never armed, so notes
// and records are dropped.
#pragma once
#include <cstdint>

// A guest store of length bytes at address by the instruction at store_pc.
void parity_trace_note_write(uint32_t address, uint32_t length, uint32_t store_pc);

// Reads the guest word at addr for the trace; ctx is the reader's context.
using ParityWordReader = uint32_t (*)(void* ctx, uint32_t addr);

// Nonzero while the trace is armed (never, here).
int parity_trace_is_armed();
// Appends one event record when armed and not frozen: kind 0 is a dispatch,
// 3 a thread switch.
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         ParityWordReader reader, void* reader_ctx);

// Start-up: the watched TCB address, the trigger pc, the TCB's pc offset, the
// flags and up to 6 watched addresses; then arming. Least form: the trace is
// never armed.
void parity_trace_config(uint32_t tcb, uint32_t trigger, uint32_t tcb_pc_offset, uint32_t flags,
                         const uint32_t* watch, int watch_count);
void parity_trace_arm(int on);
