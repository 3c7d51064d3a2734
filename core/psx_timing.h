// Multiply/divide and GTE result timing used by translated code, the
// interpreter and the GTE.
//
// Every wait compares against the committed clock psx_cycle_count alone:
// cycles still held in the batch do not shorten a wait; they are added to
// the clock together with it.
#pragma once
#include <cstdint>

struct CPUState;

// MULT latency by leading zeros of (magnitude OR 0x400): entries 0-11 are
// 14, 12-20 are 10, 21-23 are 7.
extern const uint8_t PSX_MULT_TAB24[24];
// MULT latency from the rs operand: 7 below 2^11, 10 below 2^20, else 14
// (a negative rs counts by its complement).
uint32_t psx_mult_latency_s(int32_t rs);
// MULTU latency from the rs operand.
uint32_t psx_mult_latency_u(uint32_t rs);
// The latency of DIV and DIVU.
constexpr uint32_t PSX_DIV_LATENCY = 37;
// After MULT, MULTU, DIV, DIVU: the result is ready `latency` cycles from now;
// a still-running operation is not waited for.
void psx_muldiv_set(CPUState* ctx, uint32_t latency);
// Before MFHI and MFLO: waits for a running multiply or divide. A one-cycle
// wait is free; a longer one also eats that much of the current slot's
// load-delay credit.
void psx_muldiv_stall(CPUState* ctx);

// Busy cycles after each GTE command, indexed by its function number.
extern const uint8_t PSX_GTE_LAT_M1[64];
// PSX_GTE_LAT_M1[command & 0x3F].
uint32_t psx_gte_cmd_latency(uint32_t command);
// At the end of every GTE command: waits out a command still running, then
// marks the GTE busy for `latency` cycles from now.
void psx_gte_set(CPUState* ctx, uint32_t latency);
// Before MTC2, CTC2, LWC2 and SWC2: waits for a running command.
void psx_gte_stall(CPUState* ctx);
// Before MFC2 and CFC2 with the destination register: waits for a running
// command and gives the destination that wait as its load-delay credit.
void psx_gte_read(CPUState* ctx, uint32_t reg);
