// Instruction-cache timing: a tag-only model of the R3000's 4 KiB
// direct-mapped instruction cache with 16-byte lines. It holds no data; it
// charges the cycles of line fills and uncached fetches to the guest clock.
//
// Translated code calls psx_icache_fetch with the address of the first
// instruction it executes in each 16-byte line; the interpreter checks the
// tag itself and calls psx_icache_fetch_miss on a mismatch; native overlay
// modules get psx_icache_fetch_fn.
//
//   hit                         0 cycles
//   cached miss at word w       7 - w cycles; fills words w..3 of the line
//   KSEG1/KSEG2 (pc > 0x9FFFFFFF) 4 cycles every time, tags unchanged
//
// A miss or uncached fetch ends the current slot's load-delay credit.
// PSX_ICACHE starting with "0" switches the model off. During a lockstep
// replay the model is idle unless a shadow replay of the tags is running.
#pragma once
#include <cstdint>

#include "core/cpu_state.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/quiet_switches.h"

constexpr uint32_t PSX_ICACHE_WORDS = 1024;

// One tag per cached word, index (address >> 2) AND 0x3FF: the guest address
// of the word cached there, or an address with bit 1 set when invalid.
extern uint32_t g_psx_icache_tv[PSX_ICACHE_WORDS];
// The switch in force: -1 until the reset or the first fetch takes it, 0 off.
inline int8_t& g_psx_icache_active = g_psx_quiet.icache_active;
// The interpreter's held tags: the guest address of a word whose tag
// matches and whose executed-code mark is made (or which needs none, outside
// the first 2 MiB), at the word's tag index; 1 where that is not known.
// Every tag change and every clear of the executed-code word map forgets
// them.
extern uint32_t g_psx_icache_tm[PSX_ICACHE_WORDS];
// Forgets every entry of g_psx_icache_tm.
void psx_icache_forget_marks();
// The entry of g_psx_icache_tv or g_psx_icache_tm at pc's tag index, found
// by pc's byte offset in the array (one mask, no shift).
inline uint32_t& psx_icache_entry(uint32_t* words, uint32_t pc) {
  static_assert(PSX_ICACHE_WORDS * 4 == 0x1000u);
  return *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(words) + (pc & 0xFFCu));
}

// The full fetch model out of line (misses, uncached fetches, switch and
// replay handling); a hit charges nothing here either.
void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc);
void psx_icache_fetch_fn(CPUState* ctx, uint32_t pc);

// The fetch model; a hit is one masked index, one load and one compare.
static inline void psx_icache_fetch(CPUState* ctx, uint32_t pc) {
  if (g_psx_icache_active > 0 && !g_ls_replay_active && psx_icache_entry(g_psx_icache_tv, pc) == pc) [[likely]]
    return;
  psx_icache_fetch_miss(ctx, pc);
}

// The tag update of a fetch at pc whose tag does not match, and its cycles:
// an uncached fetch (pc above 0x9FFFFFFF) leaves the tags and costs 4; a
// cached miss at word w fills words w..3 of the line and costs 7 - w.
static inline uint32_t psx_icache_miss_fill(uint32_t pc) {
  if (pc > 0x9FFFFFFFu) return 4;
  const uint32_t b = pc & 0xFFFFFFF0u;
  const uint32_t w = (pc >> 2) & 3u;
  uint32_t* line = g_psx_icache_tv + ((pc >> 2) & 0x3FCu);
  uint32_t* marked = g_psx_icache_tm + ((pc >> 2) & 0x3FCu);
  for (uint32_t k = 0; k < 4; ++k) {
    line[k] = (b + 4 * k) | (k < w ? 2u : 0u);
    marked[k] = 1;
  }
  return 7 - w;
}

// psx_icache_fetch_miss for the interpreter's quiet path, which knows the
// model is on (g_psx_icache_active > 0), no lockstep replay runs,
// psx_cyc_charge_is_plain() holds and the tag of pc does not match: the
// same effects inline. True when the scheduler ran.
static inline bool psx_icache_fetch_miss_plain(CPUState* ctx, uint32_t pc) {
  ctx->delay[ctx->slot] = 0;
  ctx->slot = 0;
  return psx_advance_cycles_plain(psx_icache_miss_fill(pc));
}

// Takes the switch (reading PSX_ICACHE if still unread) and invalidates every
// word (tag 1); called by the start-up.
void psx_icache_reset();
// The PSX_ICACHE switch: 1 on (unset), 0 off (value starting with "0").
int psx_icache_enabled();
// Forgets the cached PSX_ICACHE value and the switch in force (tests).
void psx_icache_reread_env();

// Shadow copies of the tags for the native-overlay shadow comparison:
// record before the native run, replay-begin before the interpreted replay
// of the same stretch, replay-end after it, abort when it is abandoned.
// Record: from idle, saves the tags; 1 when it did, else 0.
int psx_icache_shadow_record_begin();
// Replay-begin: while recording, puts the live tags aside and installs the
// saved ones; 1 when it did, else 0.
int psx_icache_shadow_replay_begin();
// Replay-end: while replaying, brings back the live tags; back to idle.
void psx_icache_shadow_replay_end();
// Abort: restores the live tags when replaying; always back to idle.
void psx_icache_shadow_abort();
