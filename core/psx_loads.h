// Timed guest loads, the only way translated code reads memory, and the
// unaligned load/store helpers.
//
// Header-inline: every module that includes this header compiles its own
// static copies.
//
// Least form until timed loads and wait states are built: a load costs its
// instruction step only and registers no load delay.
#pragma once
#include <cstdint>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"

// Cached PSX_LOAD_DELAY switch; -1 until read.
extern int g_psx_load_delay;

// Reads and caches the load-delay switch.
int psx_load_delay_enabled();
// The slow paths behind the inline loads.
uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_regmask);
uint32_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_regmask);

// LW.
static inline uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_regmask) {
  return psx_cyc_load_word_slow(ctx, addr, dest_reg, src_regmask);
}

// LH, LHU: the halfword in the low 16 bits; the caller extends it.
static inline uint32_t psx_cyc_load_half(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_regmask) {
  return psx_cyc_load_half_slow(ctx, addr, dest_reg, src_regmask);
}

// LB, LBU: the byte in the low 8 bits; the caller extends it.
static inline uint32_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_regmask) {
  psx_cyc_step(ctx, src_regmask | (dest_reg >= 0 && dest_reg < 32 ? 1u << dest_reg : 0u));
  return psx_read_byte(addr) & 0xFFu;
}

// LWL: the aligned word merged into the high bytes of the old rt value.
static inline uint32_t psx_lwl(CPUState* ctx, uint32_t addr, uint32_t old_rt, uint32_t rt, uint32_t src_regmask) {
  uint32_t word = psx_cyc_load_word(ctx, addr & ~3u, int(rt), src_regmask);
  uint32_t sh = (addr & 3u) * 8u;
  return (old_rt & (0x00FFFFFFu >> sh)) | (word << (24u - sh));
}

// LWR: the aligned word merged into the low bytes of the old rt value.
static inline uint32_t psx_lwr(CPUState* ctx, uint32_t addr, uint32_t old_rt, uint32_t rt, uint32_t src_regmask) {
  uint32_t word = psx_cyc_load_word(ctx, addr & ~3u, int(rt), src_regmask);
  uint32_t sh = (addr & 3u) * 8u;
  return (old_rt & (0xFFFFFF00u << (24u - sh))) | (word >> sh);
}

// SWL: the high bytes of rt into the aligned word.
static inline void psx_swl(CPUState* ctx, uint32_t addr, uint32_t rt_value) {
  uint32_t a = addr & ~3u;
  uint32_t sh = (addr & 3u) * 8u;
  uint32_t mem = psx_read_word(a);
  ctx->write32(a, (mem & (0xFFFFFF00u << sh)) | (rt_value >> (24u - sh)));
}

// SWR: the low bytes of rt into the aligned word.
static inline void psx_swr(CPUState* ctx, uint32_t addr, uint32_t rt_value) {
  uint32_t a = addr & ~3u;
  uint32_t sh = (addr & 3u) * 8u;
  uint32_t mem = psx_read_word(a);
  ctx->write32(a, (mem & (0x00FFFFFFu >> (24u - sh))) | (rt_value << sh));
}
