// Idle-loop skipping as the poll point and the clock meet it.
//
// Least form until idle-loop skipping is built: the switch is decided as
// designed, but no loop is ever detected, so the clock is never moved.
#pragma once
#include <cstdint>

struct CPUState;

// -1 not yet decided, 0 off, 1 on. The start-up may write it directly.
extern int g_idle_skip_enabled;
// Set by the native-overlay poll wrapper while it runs; suppresses detection.
extern int g_idle_note_suppress;

// 0 while netplay is active or the self-check is enabled; otherwise the
// switch, read first from PSX_IDLE_SKIP ("1" as first character: on) while
// still undecided.
int psx_idle_skip_is_enabled();
// Detection and skip at a poll point whose resume pc is pc.
void psx_idle_note_check(CPUState* ctx, uint32_t pc);
// Forgets the candidate loop; now is the clock value its timing restarts
// from (used after a save-state load).
void psx_idle_skip_forget_candidate(uint64_t now);
