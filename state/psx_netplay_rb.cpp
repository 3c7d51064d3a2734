/*
 * Gives the linker bodies for the rollback entry points in a build where no rollback session can
 * exist. The bodies keep no state, so calls may come in any order, before or after a bind, start
 * or shutdown, and the answers stay the same. Pointer arguments are neither read nor written,
 * which makes null acceptable for them.
 */
#include "state/psx_netplay_rb.h"

void psx_netplay_rb_bind(CPUState*) {}
void psx_netplay_rb_start() {}
void psx_netplay_rb_shutdown() {}
void psx_netplay_rb_cold_reset() {}
void psx_netplay_rb_poll(CPUState*, uint32_t) {}
void psx_netplay_rb_flush_resume() {}
void psx_netplay_rb_request_snap() {}
void psx_netplay_rb_clear_fmv_desync_hold() {}
void psx_netplay_rb_request_post_fmv_heal_kf() {}
void psx_netplay_rb_poll_replay_stall() {}
void psx_netplay_rb_pump() {}
void psx_netplay_rb_boot_dig0_note_local(uint64_t) {}
void psx_netplay_rb_boot_dig0_note_peer(uint64_t) {}
void psx_netplay_rb_tip_hold_block_quiet() {}
void psx_netplay_rb_finish_frame() {}
void psx_netplay_rb_ownership_step() {}
int psx_netplay_rb_top_level_resume_active() { return 0; }
// The address variable stays untouched, so a caller must test the result before using it: after a
// 0 it still holds what the caller put there.
int psx_netplay_rb_recover_null_pc(CPUState*, uint32_t*) { return 0; }
int psx_netplay_rb_begin_rewind() { return 0; }
int psx_netplay_rb_tip_extend() { return 0; }
int psx_netplay_rb_rewind_suppressed() { return 0; }
int psx_netplay_rb_fmv_defer_rewind() { return 0; }
int psx_netplay_rb_fmv_media_active() { return 0; }
int psx_netplay_rb_lockstep_no_invent() { return 0; }
int psx_netplay_rb_fmv_settle_active() { return 0; }
int psx_netplay_rb_fmv_desync_hold() { return 0; }
int psx_netplay_rb_post_fmv_heal_eligible() { return 0; }
int psx_netplay_rb_fmv_episode_unsafe() { return 0; }
int psx_netplay_rb_media_kf_probe_match() { return 0; }
int psx_netplay_rb_media_kf_on_ready() { return 0; }
int psx_netplay_rb_media_kf_busy() { return 0; }
int psx_netplay_rb_take_promote_sweep() { return 0; }
int psx_netplay_rb_fmv_unlock_grace_active() { return 0; }
int psx_netplay_rb_boot_dig0_gate() { return 0; }
int psx_netplay_rb_active() { return 0; }
int psx_netplay_rb_is_resimulating() { return 0; }
int psx_netplay_rb_tip_holding() { return 0; }
// By value alone this 0 cannot be told from tick 0, so whether a session exists has to be asked
// through psx_netplay_rb_active.
uint32_t psx_netplay_rb_episode_target() { return 0; }
int psx_netplay_rb_tip_hold_invent_slack() { return 0; }
int psx_netplay_rb_tip_hold_rereplay_pending() { return 0; }
uint32_t psx_netplay_rb_tip_hold_rereplay_from() { return 0; }
uint32_t psx_netplay_rb_tip_runway() { return 0; }
int psx_netplay_rb_ignore_peer_frame_commit(uint32_t) { return 0; }
int psx_netplay_rb_abort_resim_core_mismatch() { return 0; }
int psx_netplay_rb_load_pending() { return 0; }
uint32_t psx_netplay_rb_baseline_fork_cap() { return 0; }
int psx_netplay_rb_try_admit() { return 0; }
uint32_t psx_netplay_rb_confirmed_frontier() { return 0; }
uint32_t psx_netplay_rb_confirmed_remaining() { return 0; }
uint32_t psx_netplay_rb_episode_count() { return 0; }
// Nothing is accumulated between calls, so taking the count has no reset to perform and a second
// call gives the same 0.
uint32_t psx_netplay_rb_take_replay_ticks() { return 0; }
uint64_t psx_netplay_rb_replay_ticks_total() { return 0; }
int psx_netplay_rb_phase() { return 0; }
uint32_t psx_netplay_rb_snap_count() { return 0; }
uint32_t psx_netplay_rb_sticky_bb_pc() { return 0; }
uint32_t psx_netplay_rb_rtt_estimate_ms() { return 0; }
