// Multiply/divide result timing used by translated code at MULT, DIV and
// MFHI/MFLO.
//
// Least form until the CPU timing model is built: the ready cycle is kept,
// but MFHI/MFLO never wait for it.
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
