// Timed load slow paths. Least form: see core/psx_loads.h.
#include "core/psx_loads.h"

int g_psx_load_delay = -1;

int psx_load_delay_enabled() {
  if (g_psx_load_delay < 0) g_psx_load_delay = 0;
  return g_psx_load_delay;
}

static uint32_t dest_bit(int dest_reg) { return dest_reg >= 0 && dest_reg < 32 ? 1u << dest_reg : 0u; }

uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_regmask) {
  psx_cyc_step(ctx, src_regmask | dest_bit(dest_reg));
  return psx_read_word(addr);
}

uint32_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_regmask) {
  psx_cyc_step(ctx, src_regmask | dest_bit(dest_reg));
  return psx_read_half(addr) & 0xFFFFu;
}
