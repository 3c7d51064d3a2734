// Timed guest loads, the only way translated code, the interpreter and
// native overlay modules read memory, and the unaligned load/store helpers.
//
// A timed load charges the load instruction's own cycle (absorbed by the
// current slot's load-delay credit when it has any), charges the access by
// the region and width it touches, and parks its latency in the tracker of
// the CPUState: the next instruction step makes the loaded register the slot
// with that latency as credit, so the instructions after the load overlap it.
//
// Access costs in cycles (a load with no load pending pays 2 more):
//
//   region                                         byte half word LWC2
//   RAM (addr AND 0x1F800000 = 0)                    5    5    5    4
//   scratchpad 0x1F800000-0x1F8003FF                 0    0    0    0
//   SPU 0x1F801C00-0x1F801FFF                       18   18   38   37
//   CD-ROM 0x1F801800-0x1F80180F                     8   14   26   25
//   GPU, MDEC, memory control, serial, interrupts,
//     DMA and root counters                          3    3    3    2
//   the rest of 0x1F801000-0x1F802FFF, everything else 2  2    2    1
//
// With PSX_MMIO_WAIT off every I/O address costs 2 (LWC2 1). PSX_POLL_PROOF
// adds cycles to RAM loads outside the inline fast path; PSX_LOAD_DELAY off
// makes loads untimed.
//
// The word and halfword loads are header-inline: every module that includes
// this header compiles its own static copies, all behaving the same. The
// fast path (RAM, no lockstep, no data-shard recording) reads the RAM array
// directly; everything else goes through the out-of-line slow paths.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/cpu_state.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/quiet_switches.h"
#include "core/psx_hooks.h"

// Cached PSX_LOAD_DELAY switch; -1 until read, 0 off, 1 on.
inline int8_t& g_psx_load_delay = g_psx_quiet.load_delay;

// Reads and caches the load-delay switch (on when unset, off when the value
// starts with "0"); returns it.
int psx_load_delay_enabled();
// Forgets the cached PSX_LOAD_DELAY, PSX_MMIO_WAIT and PSX_POLL_PROOF values
// so the next load reads the environment again (tests).
void psx_loads_reread_env();

// Wait states of a load of `width` bytes (1, 2 or 4) at addr, without the
// extra 2 of a load with none pending; PSX_MMIO_WAIT applies.
uint32_t psx_load_wait_states(uint32_t addr, uint32_t width);
// The same for the LWC2 column.
uint32_t psx_lwc2_wait_states(uint32_t addr);

// The slow paths behind the inline loads: timed reads through the memory bus.
uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask);
uint32_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask);
// LB, LBU: the byte in the low 8 bits; the caller extends it.
uint32_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask);
// Charges and tracks exactly as psx_cyc_load_word_slow, reads nothing.
void psx_cyc_load_word_timing_only(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask);
// LWC2: a timed word read into a GTE register; charges the access but not the
// instruction's cycle and delays no general register.
uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr);

// RAM reads at a RAM offset that never leave the 2 MiB array: a misaligned
// access at its end wraps around to the start, as the bus does.
static inline uint32_t psx_ram_peek_word(uint32_t off) {
  off &= 0x1FFFFFu;
  uint32_t v;
  if (off <= 0x1FFFFCu) [[likely]] {
    std::memcpy(&v, g_psx_ram + off, 4);
    return v;
  }
  v = 0;
  for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(g_psx_ram[(off + i) & 0x1FFFFFu]) << (8 * i);
  return v;
}
static inline uint32_t psx_ram_peek_half(uint32_t off) {
  off &= 0x1FFFFFu;
  if (off != 0x1FFFFFu) [[likely]] {
    uint16_t v;
    std::memcpy(&v, g_psx_ram + off, 2);
    return v;
  }
  return uint32_t(g_psx_ram[off]) | uint32_t(g_psx_ram[0]) << 8;
}

// True when a word or halfword load at addr may take the inline fast path.
static inline bool psx_load_fast_ok(uint32_t addr) {
  return g_ls_mode == 0 && (addr & 0x1F800000u) == 0 && g_ds_recording == 0;
}

// Steps 1-6 of an inline RAM load: the instruction's cycle, the source
// registers' credit, the commit of the previous load and the access cost
// (7 with no load pending, 5 right after one). Returns false when load timing
// is off (nothing charged, tracker untouched).
// The load's issue cycle, paid from the current slot's load-delay credit
// when there is one; false (nothing charged) when load timing is off.
static inline bool psx_load_charge_issue(CPUState* ctx) {
  if (g_psx_load_delay < 0) psx_load_delay_enabled();
  if (!g_psx_load_delay) return false;
  uint8_t& credit = ctx->delay[ctx->slot];
  if (credit)
    --credit;
  else
    psx_cyc_charge(1);
  return true;
}

static inline bool psx_load_fast_timing(CPUState* ctx, int dest_reg, uint32_t src_mask) {
  if (!psx_load_charge_issue(ctx)) return false;
  if (src_mask == 0)
    ctx->delay[PSX_NO_REG] = 0;
  for (uint32_t m = src_mask; m; m &= m - 1) ctx->delay[std::countr_zero(m)] = 0;
  const uint8_t g = ctx->pending_load_reg <= PSX_NO_REG ? ctx->pending_load_reg : PSX_NO_REG;
  const uint8_t lat = uint8_t(ctx->pending_latency);
  uint32_t cost;
  if (int(g) == dest_reg) {
    // Both loads write the same register: the first one's latency is parked
    // in delay[0].
    ctx->delay[0] = lat;
    ctx->prev_slot = 0;
    ctx->delay[ctx->slot] = 0;
    cost = 5;
  } else {
    ctx->delay[g] = lat;
    ctx->prev_slot = g;
    ctx->delay[ctx->slot | (g & 31u)] = 0;
    cost = 5u + ((g >> 4) & 2u);
  }
  ctx->pending_load_reg = PSX_NO_REG;
  ctx->slot = 0;
  ctx->pending_latency = 5;
  psx_cyc_charge(cost);
  ctx->pending_load_reg = uint8_t(dest_reg);
  return true;
}

// psx_load_fast_timing for the interpreter's quiet path: load timing known
// on, psx_cyc_charge_plain's conditions known to hold, a single source
// register rs. The same effects; true when a charge advanced the clock.
template <bool Deferred>
[[gnu::always_inline]] static inline bool psx_load_fast_timing_plain(CPUState* ctx, int dest_reg, uint32_t rs) {
  uint8_t* const d = ctx->delay;
  bool advanced = false;
  uint8_t& credit = d[ctx->slot];
  if (credit == 0) [[likely]]
    advanced = psx_cyc_charge_plain<Deferred>(1);
  else
    --credit;
  d[rs] = 0;
  const uint8_t g = ctx->pending_load_reg <= PSX_NO_REG ? ctx->pending_load_reg : PSX_NO_REG;
  const uint8_t lat = uint8_t(ctx->pending_latency);
  uint32_t cost;
  if (int(g) == dest_reg) {
    d[0] = lat;
    ctx->prev_slot = 0;
    d[ctx->slot] = 0;
    cost = 5;
  } else {
    d[g] = lat;
    ctx->prev_slot = g;
    d[ctx->slot | (g & 31u)] = 0;
    cost = 5u + ((g >> 4) & 2u);
  }
  ctx->pending_load_reg = PSX_NO_REG;
  ctx->slot = 0;
  ctx->pending_latency = 5;
  advanced |= psx_cyc_charge_plain<Deferred>(cost);
  ctx->pending_load_reg = uint8_t(dest_reg);
  return advanced;
}

// LW.
static inline uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask) {
  if (!psx_load_fast_ok(addr)) [[unlikely]]
    return psx_cyc_load_word_slow(ctx, addr, dest_reg, src_mask);
  psx_load_fast_timing(ctx, dest_reg, src_mask);
  return psx_ram_peek_word(addr);
}

// LH, LHU: the halfword zero-extended; the caller sign-extends it for LH.
static inline uint32_t psx_cyc_load_half(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask) {
  if (!psx_load_fast_ok(addr)) [[unlikely]]
    return psx_cyc_load_half_slow(ctx, addr, dest_reg, src_mask);
  psx_load_fast_timing(ctx, dest_reg, src_mask);
  return psx_ram_peek_half(addr);
}

// The aligned word under an unaligned load, timed as an LW into rt.
static inline uint32_t psx_unaligned_load_word(CPUState* ctx, uint32_t addr, int rt, uint32_t src_mask) {
  if (!psx_load_fast_ok(addr)) [[unlikely]]
    return psx_cyc_load_word_slow(ctx, addr & ~3u, rt, src_mask);
  psx_load_fast_timing(ctx, rt, src_mask);
  return psx_ram_peek_word(addr & 0x1FFFFCu);
}

// LWL: the aligned word's low bytes into the high bytes of the old rt value.
static inline uint32_t psx_lwl(CPUState* ctx, uint32_t addr, uint32_t old_rt, int rt, uint32_t src_mask) {
  const uint32_t w = psx_unaligned_load_word(ctx, addr, rt, src_mask);
  const uint32_t sh = (addr & 3u) * 8u;
  return (old_rt & (0x00FFFFFFu >> sh)) | (w << (24u - sh));
}

// LWR: the aligned word's high bytes into the low bytes of the old rt value.
static inline uint32_t psx_lwr(CPUState* ctx, uint32_t addr, uint32_t old_rt, int rt, uint32_t src_mask) {
  const uint32_t w = psx_unaligned_load_word(ctx, addr, rt, src_mask);
  const uint32_t sh = (addr & 3u) * 8u;
  return (old_rt & uint32_t(uint64_t(0xFFFFFF00u) << (24u - sh))) | (w >> sh);
}

// SWL: the high bytes of rt into the low bytes of the aligned word
// (read-merge-write through the context's untimed slots).
static inline void psx_swl(CPUState* ctx, uint32_t addr, uint32_t rt_value) {
  const uint32_t a = addr & ~3u;
  const uint32_t sh = (addr & 3u) * 8u;
  const uint32_t m = ctx->read32(a);
  ctx->write32(a, (m & uint32_t(uint64_t(0xFFFFFF00u) << sh)) | (rt_value >> (24u - sh)));
}

// SWR: the low bytes of rt into the high bytes of the aligned word.
static inline void psx_swr(CPUState* ctx, uint32_t addr, uint32_t rt_value) {
  const uint32_t a = addr & ~3u;
  const uint32_t sh = (addr & 3u) * 8u;
  const uint32_t m = ctx->read32(a);
  ctx->write32(a, (m & (0x00FFFFFFu >> (24u - sh))) | (rt_value << sh));
}
