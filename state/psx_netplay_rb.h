// The rollback layer of the netplay interface. Without a netplay library no
// rollback session exists: actions do nothing and every query answers 0
// (not active, nothing pending, no tick, no address).
#pragma once
#include <cstdint>

struct CPUState;

// Actions: no effect.
void psx_netplay_rb_bind(CPUState* ctx);
void psx_netplay_rb_start();
void psx_netplay_rb_shutdown();
void psx_netplay_rb_cold_reset();
void psx_netplay_rb_poll(CPUState* ctx, uint32_t pc);
void psx_netplay_rb_flush_resume();
void psx_netplay_rb_request_snap();
void psx_netplay_rb_clear_fmv_desync_hold();
void psx_netplay_rb_request_post_fmv_heal_kf();
void psx_netplay_rb_poll_replay_stall();
void psx_netplay_rb_pump();
void psx_netplay_rb_boot_dig0_note_local(uint64_t digest);
void psx_netplay_rb_boot_dig0_note_peer(uint64_t digest);
void psx_netplay_rb_tip_hold_block_quiet();
void psx_netplay_rb_finish_frame();
void psx_netplay_rb_ownership_step();

// Queries: 0.
int psx_netplay_rb_top_level_resume_active();
// No recovery address: returns 0 and leaves *pc alone.
int psx_netplay_rb_recover_null_pc(CPUState* ctx, uint32_t* pc);
int psx_netplay_rb_begin_rewind();
int psx_netplay_rb_tip_extend();
int psx_netplay_rb_rewind_suppressed();
int psx_netplay_rb_fmv_defer_rewind();
int psx_netplay_rb_fmv_media_active();
int psx_netplay_rb_lockstep_no_invent();
int psx_netplay_rb_fmv_settle_active();
int psx_netplay_rb_fmv_desync_hold();
int psx_netplay_rb_post_fmv_heal_eligible();
int psx_netplay_rb_fmv_episode_unsafe();
int psx_netplay_rb_media_kf_probe_match();
int psx_netplay_rb_media_kf_on_ready();
int psx_netplay_rb_media_kf_busy();
int psx_netplay_rb_take_promote_sweep();
int psx_netplay_rb_fmv_unlock_grace_active();
int psx_netplay_rb_boot_dig0_gate();
int psx_netplay_rb_active();
int psx_netplay_rb_is_resimulating();
int psx_netplay_rb_tip_holding();
uint32_t psx_netplay_rb_episode_target();
int psx_netplay_rb_tip_hold_invent_slack();
int psx_netplay_rb_tip_hold_rereplay_pending();
uint32_t psx_netplay_rb_tip_hold_rereplay_from();
uint32_t psx_netplay_rb_tip_runway();
int psx_netplay_rb_ignore_peer_frame_commit(uint32_t tick);
int psx_netplay_rb_abort_resim_core_mismatch();
int psx_netplay_rb_load_pending();
uint32_t psx_netplay_rb_baseline_fork_cap();
int psx_netplay_rb_try_admit();
uint32_t psx_netplay_rb_confirmed_frontier();
uint32_t psx_netplay_rb_confirmed_remaining();
uint32_t psx_netplay_rb_episode_count();
uint32_t psx_netplay_rb_take_replay_ticks();
uint64_t psx_netplay_rb_replay_ticks_total();
int psx_netplay_rb_phase();
uint32_t psx_netplay_rb_snap_count();
// The rollback layer's sticky basic-block address; 0 = none.
uint32_t psx_netplay_rb_sticky_bb_pc();
uint32_t psx_netplay_rb_rtt_estimate_ms();

// A copy of the CPU context for the present digest: the whole record with
// the copy's pc zeroed, as every digest user does. Nothing happens unless
// both pointers are given.
template <class Cpu>
inline void psx_netplay_rb_cpu_for_present_digest(Cpu* dst, const Cpu* src) {
  if (!dst || !src) return;
  *dst = *src;
  dst->pc = 0;
}
