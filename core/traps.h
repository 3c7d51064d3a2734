// Guest-level traps raised by translated code and the interpreter, the
// dispatch of an address that nothing can run, and two diagnostics of the
// dispatch machinery: the ledger of calls that did not return where expected
// (call bails) and a one-shot tripwire for a return address of 1.
//
// Fatal reports go through trap_crash: the message is written to
// "psx_crash.txt" and psx_fatal_halt stops the program.
#pragma once
#include <cstdint>

struct CPUState;

// BREAK: code is the instruction's 20-bit code field, pc its address. Fatal.
[[noreturn]] void psx_break(CPUState* ctx, uint32_t code, uint32_t pc);
// ADD/ADDI signed overflow at the CPU pc. Fatal.
[[noreturn]] void psx_arith_overflow(CPUState* ctx);
// BIOS code: a misaligned word or halfword load at addr by the instruction at
// pc. Fatal.
[[noreturn]] void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc);
// A dispatch to addr (dispatch key `key`) that no translated function or
// dispatcher could run: follows a jump trampoline at addr without running it,
// or sets pc = 0, or stops the program with a report. Sets pc to where
// execution continues; may long-jump out of an interrupt handler.
void psx_unknown_dispatch(CPUState* ctx, uint32_t addr, uint32_t key);

// --- Call-bail ledger ----------------------------------------------------------

// One ledger entry, keyed on (site_ra, wild_pc).
struct PsxBailLedgerEntry {
  uint32_t site_ra;   // return address the call site expected
  uint32_t wild_pc;   // where the call went instead
  uint32_t site_sp;   // stack pointer the call site expected
  uint32_t guest_sp;  // guest stack pointer found
  uint64_t count;
  uint32_t frame;     // host frame of first sight
  uint8_t used;
};
constexpr uint32_t PSX_BAIL_LEDGER_SIZE = 1024;

// Notes a compiled call that did not return where expected.
void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp);
// The entry with the highest count (the first in slot order among equals);
// zeros when the ledger is empty. unique = entries in use. Null pointers are
// skipped.
void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* unique);
// Empties the ledger and the first-bail latch (tests).
void psx_bail_ledger_reset();

// The first bail ever, latched.
extern int32_t s_bail_first_latched;
extern uint32_t g_bail_first_site_ra;
extern uint32_t g_bail_first_wild_pc;
extern uint32_t g_bail_first_site_sp;
extern uint32_t g_bail_first_guest_sp;
extern uint32_t g_bail_first_frame;
extern int32_t g_bail_first_in_exc;

// --- Return-address tripwire ---------------------------------------------------

// Latches once, when register 31 equals 1 and prev_ra is not 1.
void psx_ra_tripwire(CPUState* ctx, uint32_t prev_ra, uint32_t pc, uint32_t site);
extern int32_t g_ra_tw_latched;
extern uint32_t g_ra_tw_prev_ra;
extern uint32_t g_ra_tw_pc;
extern uint32_t g_ra_tw_site;
extern uint32_t g_ra_tw_frame;
extern int32_t g_ra_tw_in_exc;
extern uint32_t g_ra_tw_sp;

// --- Counters ------------------------------------------------------------------

// Dispatches of the exception sentinel outside a handler.
extern uint64_t g_sentinel_reach_traps;
// Sentinel dispatches resolved through the interpreter's asynchronous RFE pc.
extern uint64_t g_async_rfe_fire_count;

// Tests: drop the cached PSX_FAIL_FAST_UNKNOWN_DISPATCH switch.
void traps_reset_env_cache_for_test();
