// Idle-loop skipping. Least form: see core/idle_skip.h.
#include "core/idle_skip.h"

#include <cstdlib>

#include "state/psx_netplay.h"
#include "state/psx_selfcheck.h"

int g_idle_skip_enabled = -1;
int g_idle_note_suppress = 0;

namespace {
uint32_t s_idle_pc = 0;
uint32_t s_idle_streak = 0;
int s_idle_have_snap = 0;
int32_t s_idle_progress_reg = -2;
uint64_t s_idle_last_cycle = 0;
}  // namespace

int psx_idle_skip_is_enabled() {
  if (psx_netplay_active() || psx_selfcheck_enabled()) return 0;
  if (g_idle_skip_enabled < 0) {
    const char* v = std::getenv("PSX_IDLE_SKIP");
    g_idle_skip_enabled = v && v[0] == '1' ? 1 : 0;
  }
  return g_idle_skip_enabled;
}

void psx_idle_note_check(CPUState*, uint32_t) {}

void psx_idle_skip_forget_candidate(uint64_t now) {
  s_idle_pc = 0;
  s_idle_streak = 0;
  s_idle_have_snap = 0;
  s_idle_progress_reg = -2;
  s_idle_last_cycle = now;
}
