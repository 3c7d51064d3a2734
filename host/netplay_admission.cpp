/*
 * Holds the host loop at each netplay frame until the session admits it, and decides what is shown
 * meanwhile. netplay_barrier_admit loops over pumping the session, checking for failures and time
 * limits, staging the local pad and polling for admission; passes that are not admitted handle
 * events and may re-present the last picture. Barrier times and present gaps collect in shared
 * counters until netplay_timing_report prints and clears them. Separate entry points choose live
 * or held pictures during re-simulation and move rendering to the software rasteriser, with OpenGL
 * optionally presenting.
 */
#include "host/netplay_admission.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/psx_scheduler.h"
#include "core/starvation_ring.h"
#include "devices/sio.h"
#include "gpu/gpu_ws_native_wide.h"
#include "host/fast_forward.h"
#include "host/frame_pacer.h"
#include "host/host_headless.h"
#include "host/host_hooks.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "host/host_time.h"
#include "host/keybinds.h"
#include "host/latency_ring.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "host/ws_projection.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "render/gpu_vk_renderer.h"
#include "state/netplay_input_hist.h"
#include "state/psx_lobby_client.h"
#include "state/psx_netplay.h"
#include "state/psx_netplay_rb.h"

// The netplay presentation flags (netplay_admission.h).
int32_t s_netplay_gl_present = 0;
// Becomes 1 on every path through psx_frontend_netplay_force_sw_gpu, even when opening the SDL
// presenter fails.
int32_t s_netplay_sim_native_scale = 0;
bool g_netplay_local_viewport = false;
int32_t g_netplay_local_viewport_aspect = 0;

namespace {

// Pad words are active low: a set bit is a released button, so START is held when its bit is 0.
constexpr uint16_t kReleased = 0xFFFF;
constexpr uint8_t kCentre = 0x80;
constexpr uint16_t kStartBit = 0x0008;

constexpr uint64_t kLoadBarrierLimitMs = 90000;
constexpr uint64_t kLinkLimitMs = 90000;
constexpr uint64_t kAdmitLimitMs = 20000;
// Serves both as the delay before the first waiting line and as the spacing of later ones.
constexpr uint64_t kWaitingLineMs = 2000;
constexpr uint32_t kDesyncStallMs = 16;
constexpr uint32_t kMaxGaps = 128;
constexpr uint32_t kResimConfirmedFloor = 25;
constexpr uint64_t kCatchupPresentMs = 150;

// Timing (PSX_NETPLAY_TIMING).
int32_t s_np_timing_enabled = -1;  // -1 until read
// Barrier entries since the last report; the divisor for its per-frame averages.
uint64_t s_np_timing_frames = 0;
// Ticks between one admission and the next barrier entry, the time spent outside the barrier.
uint64_t s_np_guest_ticks = 0;
uint64_t s_np_admit_ticks = 0;
uint64_t s_np_last_admit_end = 0;
uint64_t s_present_last_ms = 0;
uint32_t s_present_gaps_ms[kMaxGaps] = {};
uint32_t s_present_gaps_n = 0;

// Presentation.
uint64_t s_hold_last_ms = 0;  // never stored as 0
// Highest simulation tick netplay_resim_present_live has seen; ticks at or below it count as
// replayed.
uint32_t s_netplay_present_sim_watermark = 0;
uint64_t s_catchup_present_ms = 0;
uint32_t s_catchup_logged_tick = 0;
bool s_desync_noted = false;

// Software-GPU mode, read by the presenter.
int32_t s_netplay_sw_gpu_locked = 0;

bool timing_enabled() {
  if (s_np_timing_enabled < 0) {
    const char* v = std::getenv("PSX_NETPLAY_TIMING");
    // Unset, empty and anything beginning with 0 all mean off, so "01" is off too. The answer is
    // kept until the test reset.
    s_np_timing_enabled = (v && v[0] != '\0' && v[0] != '0') ? 1 : 0;
  }
  return s_np_timing_enabled == 1;
}

// Never 0, so 0 can mean "not yet".
uint64_t now_ms() {
  const uint64_t t = psx_host_mono_ms();
  return t != 0 ? t : 1;
}

// valid and analog stay 0 from the initialiser, so a caller can tell this pad from a real sample.
PsxNetPad neutral_pad() {
  PsxNetPad pad{};
  pad.buttons = kReleased;
  std::fill(std::begin(pad.sticks), std::end(pad.sticks), kCentre);
  return pad;
}

// Same released buttons and centred sticks, but marked valid, so a host without a usable device
// still has a sample to stage.
PsxNetPad headless_pad() {
  PsxNetPad pad = neutral_pad();
  pad.analog = 1;
  pad.valid = 1;
  return pad;
}

struct WaitInfo {
  char stall[96];
  uint32_t sim;
  int lead;
};

WaitInfo wait_info() {
  WaitInfo w{};
  psx_netplay_admit_wait_info(w.stall, sizeof w.stall, &w.sim, &w.lead);
  if (w.stall[0] == '\0') std::snprintf(w.stall, sizeof w.stall, "?");
  return w;
}

// Reads the wait state before leaving, since the exit hook does not return; the flush gets the
// line out first.
[[noreturn]] void leave_on_timeout(const char* what, const char* origin) {
  const WaitInfo w = wait_info();
  std::fprintf(stderr, "kestrovan: netplay %s timeout sim=%u stall=%s lead=%d \xE2\x80\x94 returning to lobby\n",
               what, w.sim, w.stall, w.lead);
  std::fflush(stderr);
  host_hook_netplay_soft_exit(origin);
}

// The local pad for this frame: the input player's, else the other's, else
// the headless pad.
PsxNetPad capture_local_pad() {
  PsxNetPad pad = neutral_pad();
  if (g_headless) {
    pad = headless_pad();
  } else {
    int player = psx_netplay_input_player();
    if (player < 0 || player > 1) player = 0;
    // The device comes from the input player, the slot policy from the session's local slot: input
    // player 1 in slot 0 is read from player 1's device under port 0's policy. Without a slot, the
    // player's own number serves as port.
    int port = psx_netplay_local_slot();
    if (port < 0) port = player;
    if (!capture_pad_slot_exclusive(player, &pad, port)) {
      const int other = 1 - player;
      if (!capture_pad_slot_exclusive(other, &pad, other)) pad = headless_pad();
    }
  }
  // Normalising comes before staging, so the session receives the same pad that is returned.
  psx_netplay_normalize_pad(&pad);
  psx_netplay_stage_local(&pad);
  return pad;
}

// Drains SDL's queue while waiting; leaves the program on Quit or Escape.
void drain_events() {
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    switch (ev.type) {
      case SDL_QUIT:
        // Needs no break because the hook ends the program instead of returning.
        host_hook_netplay_soft_exit("sdl_window_close");
      case SDL_KEYDOWN:
        if (ev.key.keysym.sym == SDLK_ESCAPE) host_hook_netplay_soft_exit("netplay_barrier_escape");
        break;
      case SDL_CONTROLLERDEVICEADDED:
      case SDL_CONTROLLERDEVICEREMOVED:
        refresh_player_devices();
        break;
      default:
        break;
    }
  }
  // Brings controller state up to date for the next capture, unless the bisect switch turns this
  // off.
  if (!psx_start_bisect_no_gc_update_in_admit() && SDL_WasInit(SDL_INIT_GAMECONTROLLER)) SDL_GameControllerUpdate();
}

}  // namespace

void netplay_barrier_admit(int /*slot_or_word*/) {
  if (SDL_WasInit(SDL_INIT_EVENTS)) {
    // Pumping first moves waiting system events into SDL's queue, so the flush also drops a window
    // close that came before this barrier. One that arrives during the wait is handled by
    // drain_events.
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_QUIT);
  }
  const uint64_t t0 = now_ms();
  const bool timing = timing_enabled();
  const uint64_t wait_start = psx_host_perf_counter();
  if (timing) {
    s_np_timing_frames++;
    // The first frame has no earlier admission to measure from, so it adds no guest time.
    if (s_np_last_admit_end != 0 && wait_start > s_np_last_admit_end)
      s_np_guest_ticks += wait_start - s_np_last_admit_end;
  }

  // Time the session was first seen running in this call; 0 means not yet, which works because
  // now_ms never returns 0.
  uint64_t t_run = 0;
  uint64_t last_waiting_line = 0;
  bool first = true;
  for (;;) {
    const uint64_t now = now_ms();
    // Read before the pump, so a link that comes up during the pump is noticed on the next pass.
    const bool running = psx_netplay_is_running() != 0;
    psx_netplay_pump();
    if (first) {
      psx_netplay_touch_peer_liveness();
      first = false;
    }
    if (running && t_run == 0) t_run = now;

    // Disconnects and failed loads are tested before the time limits, so the exit carries the
    // specific reason rather than a time-out.
    if (psx_netplay_peer_disconnected()) host_hook_netplay_soft_exit("netplay_peer_disconnect");
    if (psx_netplay_consume_load_apply_failed()) host_hook_netplay_soft_exit("netplay_load_failed");

    const bool load_barrier = psx_netplay_in_load_barrier() != 0;
    if (load_barrier && now - t0 >= kLoadBarrierLimitMs) leave_on_timeout("state barrier", "netplay_load_stall");
    if (!running && !load_barrier && now - t0 >= kLinkLimitMs) leave_on_timeout("link stall", "netplay_link_stall");
    // Counted from t_run, not from entry: if linking took 30,000 ms, admission still gets its full
    // 20,000 ms. A load barrier suspends this check and has its own limit, counted from entry.
    if (running && !load_barrier && now - t_run >= kAdmitLimitMs)
      leave_on_timeout("admit stall", "netplay_admit_stall");

    const uint64_t waited = running ? now - t_run : now - t0;
    if (waited >= kWaitingLineMs && (last_waiting_line == 0 || now - last_waiting_line >= kWaitingLineMs)) {
      const WaitInfo w = wait_info();
      std::fprintf(stderr, "kestrovan: netplay admit waiting sim=%u stall=%s lead=%d (%llums%s)\n", w.sim, w.stall,
                   w.lead, static_cast<unsigned long long>(waited), running ? "" : ", linking");
      std::fflush(stderr);
      last_waiting_line = now;
    }

    psx_lobby_pump();

    uint32_t d_tick = 0, d_local = 0, d_remote = 0;
    // A desynced pass goes straight back to the top without sampling or polling. The limits above
    // still run, so a lasting desync in a running session ends as an admission time-out. The
    // message appears once until the next admission clears the flag.
    if (psx_netplay_input_desync(&d_tick, &d_local, &d_remote)) {
      if (!s_desync_noted) {
        std::printf("kestrovan: netplay INPUT desync tick=%u local=%08x remote=%08x \xE2\x80\x94 stalled\n", d_tick,
                    d_local, d_remote);
        std::fflush(stdout);
        s_desync_noted = true;
      }
      psx_host_sleep_ms(kDesyncStallMs);
      continue;
    }

    // Sampling comes before the poll so that the pad staged here is available to this same pass.
    // capture_local_pad does the staging itself; the returned copy is used only for the bisect
    // trace.
    if (psx_netplay_needs_local_sample() ||
        (psx_netplay_rb_tip_holding() && !psx_start_bisect_no_tiphold_capture())) {
      const PsxNetPad pad = capture_local_pad();
      if (psx_start_bisect_enabled()) {
        const int start = (pad.buttons & kStartBit) == 0 ? 1 : 0;
        psx_start_bisect_log("cap", psx_netplay_sim_tick(), g_headless ? -1 : netplay_sdl_start_held(0), start, -1,
                             -1, -1, psx_netplay_rb_tip_holding(), psx_netplay_is_resimulating());
      }
    }

    if (psx_netplay_poll_admit()) {
      s_desync_noted = false;
      const uint64_t end = psx_host_perf_counter();
      if (timing) {
        // Covers the whole barrier, from entry to admission; `end` then starts the guest time of
        // the next frame.
        if (end > wait_start) s_np_admit_ticks += end - wait_start;
        s_np_last_admit_end = end;
      }
      return;
    }

    psx_netplay_rb_flush_resume();
    if (!g_headless && SDL_WasInit(SDL_INIT_EVENTS)) drain_events();
    if (psx_return_to_lobby_requested()) return;

    // This runs on every waiting pass; netplay_hold_last_present_tick limits the rate itself.
    if (psx_netplay_rb_tip_holding() || psx_netplay_rb_media_kf_busy() ||
        (psx_netplay_rb_fmv_media_active() && psx_netplay_rb_active() && !psx_netplay_rb_is_resimulating())) {
      netplay_hold_last_present_tick();
    }
    psx_netplay_wait_recv();
    starvation_watchdog_heartbeat();
  }
}

int capture_pad_slot_exclusive(int player, PsxNetPad* pad, int port) {
  // Works in two steps: a candidate word and sticks are read in the base mode, the controller
  // policy picks the final mode from them, and the pad is then filled for that mode. Only a filled
  // pad is marked valid.
  if (!pad) return 0;
  *pad = neutral_pad();
  if (player < 0 || player > 1) return 0;
  const PlayerInput& p = g_players[player];
  const bool keyboard = p.kind == PLAYER_KIND_KEYBOARD;
  const bool controller = p.kind == PLAYER_KIND_CONTROLLER && p.controller;
  if (!keyboard && !controller) return 0;

  const uint8_t* keys = pad_sampling_keyboard_state();
  // Keyboards start out digital, controllers in their configured mode; a port on a multitap
  // without analog support is forced to digital.
  int base = keyboard ? PAD_MODE_DIGITAL : p.pad_mode;
  if (port >= 0 && port <= 1 && sio_pad_on_multitap(port) && !sio_get_multitap_analog()) base = PAD_MODE_DIGITAL;

  uint8_t sticks[4] = {kCentre, kCentre, kCentre, kCentre};
  uint16_t candidate;
  if (keyboard) {
    candidate = uint16_t(psx_keybinds_pad_word(keys, player + 1));
    psx_keybinds_sticks(keys, player + 1, sticks);
  } else {
    // Provisional: the button word depends on the analog flag, so a controller's word is built
    // again below once the mode is settled.
    candidate = uint16_t(controller_pad_buttons(pad_sampling_player_mapping(p), p.controller,
                                                base == PAD_MODE_ANALOG, player_threshold(p)));
    pad_sticks_for(p, sticks);
  }
  const PadSources sources{true, keyboard, false};
  const int mode = controller_policy_resolve_mode(port, player + 1, base, sources, p, candidate, sticks);
  const bool analog = mode == PAD_MODE_ANALOG;
  if (keyboard)
    pad->buttons = uint16_t(psx_keybinds_pad_word(keys, player + 1));
  else
    pad->buttons = uint16_t(controller_pad_buttons(pad_sampling_player_mapping(p), p.controller, analog,
                                                   player_threshold(p)));
  // In digital mode the pad keeps neutral_pad's centred sticks and analog 0, whatever the device's
  // sticks read.
  if (analog) {
    std::memcpy(pad->sticks, sticks, sizeof sticks);
    pad->analog = 1;
  }
  pad->valid = 1;
  return 1;
}

int netplay_sdl_start_held(int player) {
  // Asks the device directly instead of going through capture, so the bisect trace can set the raw
  // state beside the captured START bit.
  if (player < 0 || player > 1) return 0;
  const PlayerInput& p = g_players[player];
  if (p.kind == PLAYER_KIND_KEYBOARD)
    return (psx_keybinds_pad_word(SDL_GetKeyboardState(nullptr), player + 1) & kStartBit) == 0 ? 1 : 0;
  if (p.kind == PLAYER_KIND_CONTROLLER && p.controller)
    return SDL_GameControllerGetButton(p.controller, SDL_CONTROLLER_BUTTON_START) ? 1 : 0;
  return 0;
}

void netplay_note_present() {
  if (!psx_netplay_active() || !timing_enabled()) return;
  const uint64_t now = now_ms();
  // Once 128 gaps are stored, further ones are dropped until the report empties the window. The
  // time of the last present still moves on, so the next window does not begin with one oversized
  // gap.
  if (s_present_last_ms != 0 && s_present_gaps_n < kMaxGaps)
    s_present_gaps_ms[s_present_gaps_n++] = static_cast<uint32_t>(now - s_present_last_ms);
  s_present_last_ms = now;
}

uint32_t netplay_hold_interval_ms() {
  // Rounds to the nearest millisecond before clamping: 16.68 gives 17, 5 gives 8 and 50 gives 33.
  const int t = static_cast<int>(g_frame_period_ms + 0.5);
  return static_cast<uint32_t>(std::max(8, std::min(33, t)));
}

int netplay_hold_last_present_tick() {
  const uint64_t now = now_ms();
  if (s_hold_last_ms != 0 && now - s_hold_last_ms < netplay_hold_interval_ms()) return 0;
  int presented = 0;
  if (g_gl_active) {
    gl_renderer_set_interpolation_suspended(1);
    presented = gl_renderer_present_hold_last();
  } else if (!g_vk_active) {
    // With Vulkan active neither branch runs, so nothing is presented and the result is 0.
    presented = present_hold_last_sdl();
  }
  if (!presented) return 0;
  netplay_note_present();
  // Stored only after a successful present, so a failed attempt may be repeated on the next call
  // without waiting out the interval.
  s_hold_last_ms = now;
  return 1;
}

int netplay_resim_present_live() {
  const uint32_t tick = psx_netplay_sim_tick();
  // Excludes 0 and 0xFFFFFFFF, which neither count as new ticks nor move the watermark.
  const bool valid = tick >= 1 && tick <= 0xFFFFFFFEu;
  const bool fmv = psx_netplay_rb_fmv_media_active() != 0;
  int live;
  // With the watermark at 500, tick 501 is new and shown live unless FMV media is active. Ticks up
  // to 500 are replays: they are held, except that one per 150 ms goes live while at least 25
  // confirmed ticks remain and no FMV is active.
  if (valid && tick > s_netplay_present_sim_watermark) {
    live = fmv ? 0 : 1;
  } else {
    const uint64_t now = now_ms();
    if (fmv || psx_netplay_rb_confirmed_remaining() < kResimConfirmedFloor ||
        (s_catchup_present_ms != 0 && now - s_catchup_present_ms < kCatchupPresentMs)) {
      live = 0;
    } else {
      live = 1;
      s_catchup_present_ms = now;
      if (tick != s_catchup_logged_tick) {
        std::fprintf(stderr, "kestrovan: rb catchup frontier_rem=%u sim=%u target=%u present=live\n",
                     psx_netplay_rb_confirmed_remaining(), tick, psx_netplay_rb_episode_target());
        s_catchup_logged_tick = tick;
      }
    }
  }
  // Raised even when FMV made the answer 0, so that tick counts as a replay if it comes round
  // again.
  if (valid && tick > s_netplay_present_sim_watermark) s_netplay_present_sim_watermark = tick;
  return live;
}

uint32_t netplay_gap_p95(uint32_t* gaps, uint32_t n) {
  if (!gaps || n == 0) return 0;
  std::sort(gaps, gaps + n);
  // Integer arithmetic truncates: 20 gaps give index 18, 128 give 120 and a single gap gives 0.
  return gaps[(n - 1) * 95 / 100];
}

int netplay_timing_report(double game_fps, uint64_t vblanks) {
  if (!timing_enabled() || s_np_timing_frames == 0) return 0;
  const uint32_t n = s_present_gaps_n;
  const uint32_t p95 = netplay_gap_p95(s_present_gaps_ms, n);
  // Relies on netplay_gap_p95 having just sorted the array, which puts the largest gap last;
  // reading it before that call would give the most recent gap.
  const uint32_t max = n ? s_present_gaps_ms[n - 1] : 0;
  const uint64_t freq = psx_host_perf_frequency();
  // At 10 MHz, 6,000,000 guest ticks over 60 frames print as 10.00 ms/f. A frequency of 0 makes
  // both times print as 0.
  const double to_ms = freq ? 1000.0 / static_cast<double>(freq) : 0.0;
  const double frames = static_cast<double>(s_np_timing_frames);
  const double replay = 100.0 * static_cast<double>(psx_netplay_rb_take_replay_ticks()) / frames;
  std::fprintf(stderr,
               "[FPS] game: %.1f fps (%.2fx) | frames: %llu | guest=%.2f ms/f admit=%.2f ms/f replay=%.0f%% "
               "present_gap_p95=%u ms max=%u ms (n=%llu)\n",
               game_fps, game_fps / 59.94, static_cast<unsigned long long>(vblanks),
               static_cast<double>(s_np_guest_ticks) * to_ms / frames,
               static_cast<double>(s_np_admit_ticks) * to_ms / frames, replay, p95, max,
               static_cast<unsigned long long>(s_np_timing_frames));
  std::fflush(stderr);
  // The last present and last admission times are kept, so the first gap and guest interval of the
  // new window are still measured.
  s_present_gaps_n = 0;
  s_np_guest_ticks = s_np_admit_ticks = 0;
  s_np_timing_frames = 0;
  return 1;
}

void apply_netplay_local_viewport_aspect(int enable) {
  if (!enable || !g_netplay_local_viewport || g_netplay_local_viewport_aspect < 1 ||
      g_netplay_local_viewport_aspect > 3) {
    // Display aspects set by an earlier call are left as they are; only the viewport is switched
    // off.
    gpu_ws_set_netplay_local_viewport(0, 0);
    return;
  }
  // A negative slot, meaning none assigned, is treated as slot 0.
  gpu_ws_set_netplay_local_viewport(1, std::max(0, psx_netplay_local_slot()));
  switch (g_netplay_local_viewport_aspect) {
    case 1:
      host_hook_set_fixed_display_aspect(16, 9);
      break;
    case 2:
      host_hook_set_fixed_display_aspect(21, 9);
      break;
    default:
      host_hook_set_fixed_display_aspect(16, 9);
      host_hook_set_adaptive_display_aspect(21, 9);
      break;
  }
}

extern "C" void psx_frontend_netplay_force_sw_gpu() {
  const bool want_gl = g_gl_active != 0;
  // Repeated calls in an unchanged mode end here without rebuilding anything. If g_gl_active has
  // changed since the lock, the whole switch runs again.
  if (s_netplay_sw_gpu_locked && (s_netplay_gl_present != 0) == want_gl) {
    // The simulation stays at scale 1; dual raster keeps its present scale.
    if (!want_gl) gr_set_scale(1);
    s_netplay_sim_native_scale = 1;
    return;
  }
  if (g_vk_active) {
    // The sync has to come before the shutdown, while the renderer can still hand its VRAM to the
    // CPU side.
    vk_renderer_sync_cpu();
    vk_renderer_shutdown();
    g_vk_active = 0;
  }
  // Needed only when leaving plain OpenGL; under dual raster the CPU copy is already the
  // authority. It must run before the dual flag is set below.
  if (want_gl && gr_backend() == 1 && !gl_renderer_cpu_auth_dual()) gl_renderer_sync_cpu();

  if (want_gl) {
    gr_set_backend(1);
    gl_renderer_set_cpu_auth_dual(1);
    // Only the presented picture is scaled, within 1 to 4: a setting of 0 becomes 1 and 6 becomes
    // 4.
    const int scale = std::max(1, std::min(4, static_cast<int>(g_video_scale)));
    gr_set_scale(scale);
    g_gl_fbo_present = 1;
    s_netplay_gl_present = 1;
    s_netplay_sim_native_scale = 1;
    gl_renderer_restage_vram_after_savestate();
    gl_renderer_invalidate_present();
    s_netplay_sw_gpu_locked = 1;
    latency_ring_set_backend("opengl");
    std::fprintf(stderr,
                 "kestrovan: netplay dual-raster (SW@1x CPU-auth + OpenGL@%dx present; no FBO readback)\n", scale);
    return;
  }
  gr_set_backend(0);
  gr_set_scale(1);
  g_gl_fbo_present = 0;
  s_netplay_gl_present = 0;
  s_netplay_sim_native_scale = 1;
  if (ensure_sw_sdl_present() != 0) {
    // Leaving the lock clear keeps the next call from taking the early return, so it tries the
    // presenter again.
    s_netplay_sw_gpu_locked = 0;
    std::fprintf(stderr,
                 "kestrovan: netplay SW GPU forced but present path failed (expect black/empty window \xE2\x80\x94 "
                 "will retry)\n");
    return;
  }
  s_netplay_sw_gpu_locked = 1;
  latency_ring_set_backend("software");
  std::fprintf(stderr, "kestrovan: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n");
}

int netplay_sw_gpu_locked() { return s_netplay_sw_gpu_locked; }
int netplay_sim_native_scale() { return s_netplay_sim_native_scale; }

void netplay_admission_reset_for_test() {
  s_netplay_sw_gpu_locked = s_netplay_gl_present = s_netplay_sim_native_scale = 0;
  // Makes timing_enabled read the environment again, so a test can change the variable between
  // runs.
  s_np_timing_enabled = -1;
  s_np_timing_frames = s_np_guest_ticks = s_np_admit_ticks = s_np_last_admit_end = 0;
  s_present_last_ms = 0;
  // Clearing the count is enough; old entries in the gap array are not read beyond it.
  s_present_gaps_n = 0;
  s_hold_last_ms = 0;
  s_netplay_present_sim_watermark = 0;
  s_catchup_present_ms = 0;
  s_catchup_logged_tick = 0;
  s_desync_noted = false;
}
