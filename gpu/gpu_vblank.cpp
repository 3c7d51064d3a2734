// GPU core: the vblank tick and the deferred present.
#include "core/guest_log.h"
#include "core/interrupts.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "gpu/gpu_hooks.h"
#include "gpu/gpu_state.h"

int32_t g_doff_min_this = 0x7FFFFFFF, g_doff_max_this = static_cast<int32_t>(0x80000001u), g_doff_cnt_this = 0;
int32_t g_doff_min_last = 0, g_doff_max_last = 0, g_doff_cnt_last = 0;

SplitTraceRecord split_trace_this, split_trace_last;
uint16_t split_recent_display_w, split_recent_display_h;
uint8_t split_recent_left_age = 255, split_recent_right_age = 255;

namespace {

GpuVblankCallback vblank_callback = nullptr;
int32_t s_present_pending = 0;
int32_t s_flushing_present = 0;

// Stops at 255 instead of wrapping to 0, because 255 stands for "never seen" and a wrapped 0 would
// read as "seen this frame". 254 becomes 255, and 255 stays there until the half is seen again.
inline uint8_t age_one(uint8_t age, uint8_t seen) {
  if (seen) return 0;
  return age < 255 ? static_cast<uint8_t>(age + 1) : age;
}

// Closes the frame's trace. A new display size first sets both ages to 255, so halves seen at the
// old size cannot combine with ones seen at the new size. A frame whose display_w is 0 recorded no
// size and leaves the remembered one alone.
void age_split_trace() {
  split_trace_last = split_trace_this;
  const SplitTraceRecord& r = split_trace_this;
  if (r.display_w != 0 && (r.display_w != split_recent_display_w || r.display_h != split_recent_display_h)) {
    split_recent_left_age = split_recent_right_age = 255;
    split_recent_display_w = r.display_w;
    split_recent_display_h = r.display_h;
  }
  split_recent_left_age = age_one(split_recent_left_age, r.left_seen);
  split_recent_right_age = age_one(split_recent_right_age, r.right_seen);
  split_trace_this = SplitTraceRecord{};
}

// Guest code addresses at which a deferred present must not run.
bool present_blocked_at(uint32_t pc) { return pc == 0x8006CD54u || pc == 0x800768C8u; }

}  // namespace

void gpu_vblank_tick() {
  // Keeps the value before the toggle, since interlace_field takes the old lcf and not the flipped
  // one.
  const uint32_t prev = lcf;
  lcf ^= 1;
  if (vertical_interlace) interlace_field = prev;

  // A frame that set no draw offset leaves the last statistics standing.
  if (g_doff_cnt_this != 0) {
    g_doff_cnt_last = g_doff_cnt_this;
    g_doff_min_last = g_doff_min_this;
    g_doff_max_last = g_doff_max_this;
  }
  g_doff_min_this = 0x7FFFFFFF;
  g_doff_max_this = static_cast<int32_t>(0x80000001u);
  g_doff_cnt_this = 0;

  age_split_trace();
  gpustat_poll_count = 0;
  if (g_gpu_hooks.on_vblank) g_gpu_hooks.on_vblank();
  sio_orl_card_unstick_pump();
  psx_irq_raise(0, 0);
  guest_log_pump();

  if (!vblank_callback) return;
  if (!g_gpu_hooks.netplay_active || !g_gpu_hooks.netplay_active()) {
    vblank_callback();
    return;
  }
  // A second vblank before the flush does not queue a second present.
  if (s_present_pending <= 0) s_present_pending = 1;
}

// The halves need not show up in the same frame: ages of 0 and 8 still count as a split screen,
// while 9 on either side ends it.
int gpu_last_frame_vertical_split_screen() {
  return split_recent_left_age <= 8 && split_recent_right_age <= 8 ? 1 : 0;
}

void gpu_vertical_split_debug(int* flag, int* left_age, int* right_age) {
  if (flag) *flag = gpu_last_frame_vertical_split_screen();
  if (left_age) *left_age = split_recent_left_age;
  if (right_age) *right_age = split_recent_right_age;
}

void gpu_set_vblank_callback(GpuVblankCallback cb) { vblank_callback = cb; }

void gpu_vblank_flush_present() {
  if (s_flushing_present || s_present_pending <= 0) return;
  if (psx_get_in_exception()) return;
  if (g_gpu_hooks.netplay_active && g_gpu_hooks.netplay_active()) {
    if (sio_hold_present_for_card()) return;
    uint32_t pc = psx_compiled_irq_resume_pc();
    // Zero means no address from that source, so the next one is tried. If all of them give zero,
    // the present goes ahead.
    if (!pc) pc = psx_last_irq_check_pc();
    if (!pc && g_gpu_hooks.netplay_sticky_pc) pc = g_gpu_hooks.netplay_sticky_pc();
    if (pc && present_blocked_at(pc)) return;
  }
  // Makes a flush called from inside the callback return at once instead of recursing.
  s_flushing_present = 1;
  while (vblank_callback && s_present_pending > 0) {
    // Counted down before the call, so a present armed by the callback itself is picked up by this
    // loop.
    --s_present_pending;
    vblank_callback();
  }
  if (!vblank_callback && s_present_pending > 0) s_present_pending = 0;
  s_flushing_present = 0;
}

int gpu_vblank_arm_deferred_present() {
  const int prev = s_present_pending;
  if (s_present_pending <= 0) s_present_pending = 1;
  return prev;
}

int gpu_vblank_present_pending() { return s_present_pending > 0 ? 1 : 0; }

void gpu_vblank_clear_deferred_present() {
  s_present_pending = 0;
  s_flushing_present = 0;
}

void gpu_vblank_release_present_flush_guard() { s_flushing_present = 0; }
