// Guest-level traps raised by translated code, and the dispatch of an address
// that nothing can run.
//
// Least form until traps and unknown dispatch are built: the three traps
// print their message and end the program with exit code 1; an unknown
// dispatch is recorded and continues with pc = 0 (the call counts as done).
#pragma once
#include <cstdint>

struct CPUState;

// BREAK: code is the instruction's 20-bit code field, pc its address.
void psx_break(CPUState* ctx, uint32_t code, uint32_t pc);
// ADD/ADDI signed overflow.
void psx_arith_overflow(CPUState* ctx);
// BIOS code: a misaligned word or halfword access at addr by the instruction at pc.
void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc);
// A dispatch to addr (dispatch key `key`) that no translated function or
// dispatcher could run; sets pc to where execution continues.
void psx_unknown_dispatch(CPUState* ctx, uint32_t addr, uint32_t key);
