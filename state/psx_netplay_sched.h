// Input scheduling of the netplay interface. Without a netplay library the
// scheduler holds no session: actions do nothing and the queries give fixed
// answers.
#pragma once
#include <cstdint>

// Actions: no effect.
void np_sched_bind();
void np_sched_reset_session();
void np_sched_sync_delay_from_session();
void np_sched_note_remote_hit(uint32_t tick);
void np_sched_post_admit(uint32_t tick);
void np_sched_set_admit_stall(const char* tag);
void np_sched_clear_admit_stall();
void np_sched_note_mispredict(uint32_t tick);
void np_sched_note_episode_boundary(uint32_t tick);
void np_sched_arm_absurd_invent_catchup();
void psx_netplay_timesync_on_episode_boundary(uint32_t tick);

// 0: nothing to wait for before admission.
int np_sched_pre_admit(uint32_t tick);
// 1: the configured delay is the real one.
int np_sched_real_delay_enabled();
// Empty text: no admission stall.
const char* np_sched_admit_stall_tag();
// The tick unchanged: no wire offset.
uint32_t np_sched_wire_for_sim(uint32_t tick);
// A remote input missed: returns 1 and stores "stub" in *reason when given.
int np_sched_on_remote_miss(uint32_t tick, int slot, uint32_t remote_tick, int lead, int flags,
                            const char** reason);
