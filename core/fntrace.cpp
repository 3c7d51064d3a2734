// Function trace and game start. Least form: see core/fntrace.h.
#include "core/fntrace.h"

namespace {
uint32_t s_game_entry_phys = 0;
int s_game_started = 0;
}  // namespace

void fntrace_record(CPUState*, uint32_t) {}

void fntrace_set_game_range(uint32_t entry_pc, uint32_t) {
  s_game_started = 0;
  s_game_entry_phys = entry_pc & 0x1FFFFFFFu;
}

int fntrace_is_game_started() { return s_game_started; }

void fntrace_mark_game_started(CPUState*) { s_game_started = 1; }

void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t addr) {
  if (!s_game_started && s_game_entry_phys != 0 && (addr & 0x1FFFFFFFu) == s_game_entry_phys)
    fntrace_mark_game_started(ctx);
}
