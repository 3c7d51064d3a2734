// Multiply/divide and GTE result timing used by translated code, the
// interpreter and the GTE.
//
// Least form until the CPU timing model is built: the multiply/divide ready
// cycle is kept, but MFHI/MFLO never wait for it. The GTE busy time is
// complete: a command waits for the one before it, and moves to, from and
// through the GTE wait for a running command.
#pragma once
#include <cstdint>

struct CPUState;

// MULT latency from the rs operand: 7, 10 or 14 cycles by its magnitude.
uint32_t psx_mult_latency_s(int32_t rs);
// MULTU latency from the rs operand.
uint32_t psx_mult_latency_u(uint32_t rs);
// After MULT, MULTU, DIV, DIVU: the result is ready `latency` cycles from now.
void psx_muldiv_set(CPUState* ctx, uint32_t latency);
// Before MFHI and MFLO: waits for a running multiply or divide.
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
