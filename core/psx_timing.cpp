// Multiply/divide and GTE timing.
#include "core/psx_timing.h"

#include <bit>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"

const uint8_t PSX_MULT_TAB24[24] = {
    14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,  // 0-11: 2^20 and above
    10, 10, 10, 10, 10, 10, 10, 10, 10,              // 12-20: 2^11 up to 2^20
    7,  7,  7,                                       // 21-23: below 2^11
};

// OR 0x400 bounds the count of leading zeros at 21, so it always indexes the
// table.
uint32_t psx_mult_latency_u(uint32_t m) { return PSX_MULT_TAB24[std::countl_zero(m | 0x400u)]; }

uint32_t psx_mult_latency_s(int32_t rs) {
  uint32_t m = rs >= 0 ? uint32_t(rs) : ~uint32_t(rs);
  return psx_mult_latency_u(m);
}

void psx_muldiv_set(CPUState* ctx, uint32_t latency) { ctx->muldiv_ready_cycle = psx_cycle_count + latency; }

void psx_muldiv_stall(CPUState* ctx) {
  const uint64_t now = psx_cycle_count;
  const uint64_t ready = ctx->muldiv_ready_cycle;
  if (now >= ready) return;
  if (ready == now + 1) {
    ctx->muldiv_ready_cycle = now;
    return;
  }
  const uint32_t w = uint32_t(ready - now);
  uint8_t& credit = ctx->delay[ctx->slot];
  credit = w < credit ? uint8_t(credit - w) : 0;
  psx_advance_cycles(w);
}

const uint8_t PSX_GTE_LAT_M1[64] = {
    // 0x00-0x0F: 0x00, RTPS, NCLIP, OP
    14, 14, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 5, 0, 0, 0,
    // 0x10-0x1F: DPCS, INTPL, MVMVA, NCDS, CDP, NCDT, 0x1A, NCCS, CC, NCS
    7, 7, 7, 18, 12, 0, 43, 0, 0, 0, 7, 16, 10, 0, 13, 0,
    // 0x20-0x2F: NCT, SQR, DCPL, DPCT, AVSZ3, AVSZ4
    29, 0, 0, 0, 0, 0, 0, 0, 4, 7, 16, 0, 0, 4, 4, 0,
    // 0x30-0x3F: RTPT, GPF, GPL, NCCT
    22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 38,
};

uint32_t psx_gte_cmd_latency(uint32_t command) { return PSX_GTE_LAT_M1[command & 0x3F]; }

// Waits compare against the committed clock only: cycles still in the batch
// are added together with the wait.
void psx_gte_set(CPUState* ctx, uint32_t latency) {
  if (psx_cycle_count < ctx->gte_ready_cycle) psx_advance_cycles(uint32_t(ctx->gte_ready_cycle - psx_cycle_count));
  ctx->gte_ready_cycle = psx_cycle_count + latency;
}

void psx_gte_stall(CPUState* ctx) {
  if (psx_cycle_count < ctx->gte_ready_cycle) psx_advance_cycles(uint32_t(ctx->gte_ready_cycle - psx_cycle_count));
}

void psx_gte_read(CPUState* ctx, uint32_t reg) {
  uint32_t w = 0;
  if (psx_cycle_count < ctx->gte_ready_cycle) {
    w = uint32_t(ctx->gte_ready_cycle - psx_cycle_count);
    psx_advance_cycles(w);
  }
  ctx->pending_latency = int32_t(w);
  ctx->pending_load_reg = uint8_t(reg);
}
