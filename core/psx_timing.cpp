// Multiply/divide timing. Least form: see core/psx_timing.h.
#include "core/psx_timing.h"

#include "core/cpu_state.h"
#include "core/psx_cycles.h"

uint32_t psx_mult_latency_u(uint32_t m) {
  if (m < (1u << 11)) return 7;
  if (m < (1u << 20)) return 10;
  return 14;
}

uint32_t psx_mult_latency_s(int32_t rs) {
  uint32_t m = rs >= 0 ? uint32_t(rs) : ~uint32_t(rs);
  return psx_mult_latency_u(m);
}

void psx_muldiv_set(CPUState* ctx, uint32_t latency) { ctx->muldiv_ready_cycle = psx_cycle_count + latency; }

void psx_muldiv_stall(CPUState*) {}
