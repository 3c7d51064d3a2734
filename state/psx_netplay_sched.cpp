/*
 * Answers input scheduling calls with no session behind them: notes about ticks are dropped, and
 * no call changes what a later one returns.
 */
#include "state/psx_netplay_sched.h"

void np_sched_bind() {}
void np_sched_reset_session() {}
void np_sched_sync_delay_from_session() {}
void np_sched_note_remote_hit(uint32_t) {}
void np_sched_post_admit(uint32_t) {}
void np_sched_set_admit_stall(const char*) {}
void np_sched_clear_admit_stall() {}
void np_sched_note_mispredict(uint32_t) {}
void np_sched_note_episode_boundary(uint32_t) {}
void np_sched_arm_absurd_invent_catchup() {}
void psx_netplay_timesync_on_episode_boundary(uint32_t) {}

int np_sched_pre_admit(uint32_t) { return 0; }
int np_sched_real_delay_enabled() { return 1; }
const char* np_sched_admit_stall_tag() { return ""; }
uint32_t np_sched_wire_for_sim(uint32_t tick) { return tick; }

int np_sched_on_remote_miss(uint32_t, int, uint32_t, int, int, const char** reason) {
  // The text is a string literal, so the stored pointer stays valid for the whole run and must not
  // be freed.
  if (reason) *reason = "stub";
  return 1;
}
