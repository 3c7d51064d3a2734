// Instruction-cache timing.
#include "core/psx_icache.h"

#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"

// Charges guest cycles for instruction fetches whose tag does not match, and lets a stretch be
// fetched again from the tags it began with. The shadow calls step from idle to recording to
// replaying and back, swapping whole tag arrays; each swap also drops the held marks, which
// describe the replaced tags.
uint32_t g_psx_icache_tv[PSX_ICACHE_WORDS];
uint32_t g_psx_icache_tm[PSX_ICACHE_WORDS];

void psx_icache_forget_marks() {
  // 1 is not word-aligned, so it equals no instruction address; 0 would match address 0.
  for (uint32_t& t : g_psx_icache_tm) t = 1;
}

namespace {

// Address 0 is a word the block loop may fetch: the entries start unknown.
const bool s_marks_unknown = (psx_icache_forget_marks(), true);

int s_icache_switch = -1;  // cached PSX_ICACHE; -1 unread
int s_icache_shadow_state = 0;  // 0 idle, 1 recording, 2 replaying
uint32_t s_icache_shadow_entry[PSX_ICACHE_WORDS];
uint32_t s_icache_shadow_live[PSX_ICACHE_WORDS];

void fetch(CPUState* ctx, uint32_t pc) {
  if (g_ls_replay_active && s_icache_shadow_state != 2) return;
  if (g_psx_icache_active < 0) g_psx_icache_active = psx_icache_enabled();
  if (!g_psx_icache_active) return;
  if (psx_icache_entry(g_psx_icache_tv, pc) == pc) return;
  // Clear the credit before slot changes, or the wrong entry loses it.
  ctx->delay[ctx->slot] = 0;
  ctx->slot = 0;
  // At 0x80010008 w is 2: 5 cycles, after which 0x8001000C hits but 0x80010000 still misses and
  // costs 7.
  psx_advance_cycles(psx_icache_miss_fill(pc));
}

}  // namespace

void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc) { fetch(ctx, pc); }
void psx_icache_fetch_fn(CPUState* ctx, uint32_t pc) { fetch(ctx, pc); }

int psx_icache_enabled() {
  if (s_icache_switch < 0) {
    const char* v = std::getenv("PSX_ICACHE");
    s_icache_switch = (v && v[0] == '0') ? 0 : 1;
  }
  return s_icache_switch;
}

void psx_icache_reread_env() {
  s_icache_switch = -1;
  // fetch asks for the switch again only while this is negative.
  g_psx_icache_active = -1;
}

void psx_icache_reset() {
  g_psx_icache_active = psx_icache_enabled();
  for (uint32_t& t : g_psx_icache_tv) t = 1;
  psx_icache_forget_marks();
}

int psx_icache_shadow_record_begin() {
  if (s_icache_shadow_state != 0) return 0;
  std::memcpy(s_icache_shadow_entry, g_psx_icache_tv, sizeof g_psx_icache_tv);
  s_icache_shadow_state = 1;
  return 1;
}

int psx_icache_shadow_replay_begin() {
  if (s_icache_shadow_state != 1) return 0;
  // Keeps the tags as the recorded run left them, before the next copy overwrites them.
  std::memcpy(s_icache_shadow_live, g_psx_icache_tv, sizeof g_psx_icache_tv);
  std::memcpy(g_psx_icache_tv, s_icache_shadow_entry, sizeof g_psx_icache_tv);
  psx_icache_forget_marks();
  s_icache_shadow_state = 2;
  return 1;
}

void psx_icache_shadow_replay_end() {
  if (s_icache_shadow_state != 2) return;
  std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
  psx_icache_forget_marks();
  s_icache_shadow_state = 0;
}

void psx_icache_shadow_abort() {
  // While only recording, the live tags were never displaced and the saved copy is stale.
  if (s_icache_shadow_state == 2) {
    std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
    psx_icache_forget_marks();
  }
  s_icache_shadow_state = 0;
}
