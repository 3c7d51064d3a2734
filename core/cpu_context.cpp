/*
 * Prepares a CPUState for a run and leaves debug_cpu_ptr pointing at it, so the context must stay
 * alive afterwards.
 */
#include "core/cpu_context.h"

#include <cstring>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_hooks.h"
#include "core/psx_icache.h"

void psx_cpu_context_init(CPUState* ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  // Zero would name r0, so "none" must be written after the memset.
  ctx->pending_load_reg = PSX_NO_REG;
  ctx->read32 = psx_read_word;
  ctx->write32 = psx_write_word;
  ctx->read16 = psx_read_half;
  ctx->write16 = psx_write_half;
  ctx->read8 = psx_read_byte;
  ctx->write8 = psx_write_byte;
  psx_icache_reset();
  memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
  psx_irq_set_cause_ptr(&ctx->cop0[PSX_COP0_CAUSE]);
  debug_cpu_ptr = ctx;
}
