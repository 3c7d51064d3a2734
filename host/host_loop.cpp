/*
 * Runs the host's share of each vblank: it advances the frame counter, feeds the recorders,
 * handles events and hotkeys, settles the pads, updates the audio, then waits and presents.
 * sdl_vblank_present calls the body and adds what a netplay session needs afterwards. Offline
 * frames wait inside the body, before a second pad sample and the picture; netplay frames wait in
 * the wrapper, after the picture. Edges such as held chords and load transitions are found by
 * comparing with statics from the previous frame, which have no lock, so the loop belongs to one
 * thread. Ordered exits pass through exit_program.
 */
#include "host/host_loop.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "core/fntrace.h"
#include "core/psx_scheduler.h"
#include "devices/sio.h"
#include "disc/cdrom.h"
#include "disc/cdrom_speed.h"
#include "gpu/gpu.h"
#include "host/fast_forward.h"
#include "host/frame_pacer.h"
#include "host/host_headless.h"
#include "host/host_hooks.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "host/host_keymap.h"
#include "host/host_audio_output.h"
#include "host/latency_ring.h"
#include "host/netplay_admission.h"
#include "host/runtime_perf.h"
#include "host/post_load_probe.h"
#include "host/savestate_menu.h"
#include "host/stack_profile.h"
#include "host/ws_projection.h"
#include "host/host_osd.h"
#include "host/host_present.h"
#include "host/host_time.h"
#include "host/host_volume.h"
#include "host/psx_rewind.h"
#include "host/vsync_cadence.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "platform/resident_memory.h"
#include "platform/thread_stack.h"
#include "render/gpu_gl_renderer.h"
#include "state/crash_trace.h"
#include "state/psx_netplay.h"
#include "state/psx_netplay_rb.h"
#include "state/psx_selfcheck.h"
#include "state/savestate.h"


SDL_Window* sdl_window = nullptr;
SDL_Renderer* sdl_renderer = nullptr;
int g_headless = 0;
int32_t g_gl_active = 0;
int32_t g_vk_active = 0;
int32_t g_low_latency_input = 1;
int32_t g_fullscreen = 0;
int32_t g_video_scanlines = 0;
float g_video_scanline_strength = 0.5f;
double g_frame_interpolation_fps = 0.0;
int32_t g_ws_adaptive_view = 0;
int32_t g_ws_adaptive_max_num = 16;
int32_t g_ws_adaptive_max_den = 9;

namespace {

constexpr uint16_t kPadReleased = 0xFFFF;

VblankBodyResult s_last_result = {0, 0, -1, 0};

// The always-on recorders set up while frames run become resident this much
// per frame: about a millisecond of page faults, and a quarter of a GB in
// about a second, where all at once stalled a frame.
constexpr size_t kResidentBytesPerFrame = size_t(4) << 20;

// FPS readout.
int32_t s_fps_telemetry_enabled = -1;  // -1: not read yet
// This zero is what restarts the measurement: the toggle and host_loop_restart_fps_readout both
// set it.
uint64_t s_fps_last_time = 0;          // counter ticks; 0 = not started
uint64_t s_fps_last_frame = 0;
std::string s_fps_base_title;

// Pad-chord edges.
int s_prev_menu_chord = 0;
int s_prev_rewind_chord = 0;

// Load-transition edges (-1: nothing noted yet).
int s_prev_data_read = -1;
int s_prev_load_frame = -1;
int s_prev_turbo = -1;

uintptr_t s_stack_base = 0;
bool s_stack_base_read = false;

void (*s_exit_hook)(int) = nullptr;
HostInputOverrideSource s_input_source = nullptr;
HostAxisOverrideSource s_axis_source = nullptr;

int sdl_rumble_sender(SDL_GameController* c, uint16_t low, uint16_t high, uint32_t ms) {
  return SDL_GameControllerRumble(c, low, high, ms);
}
HostRumbleSender s_rumble_sender = sdl_rumble_sender;

// The list is built on first use, so a hook can be registered from another file's static
// initialiser whatever the initialisation order.
std::vector<void (*)()>& frame_hooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}

// Set, not empty and not starting with "0".
bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] != '\0' && v[0] != '0';
}

bool rumble_trace_enabled() {
  static const bool on = env_flag("PSX_RUMBLE_TRACE");
  return on;
}

// While this holds, neither the offline wait nor the netplay wait runs; a second wait would slow
// the game below the cadence the interpolation keeps.
bool interpolation_owns_cadence() {
  return g_frame_interpolation && g_gl_active && gl_renderer_interpolation_owns_cadence();
}

// The pacer's wait, timed into the diagnostics while they are on.
void paced_wait() {
  const uint64_t t0 = runtime_perf_mark();
  frame_pacer_wait(&s_frame_pacer, g_frame_period_ms);
  runtime_perf_add(&g_runtime_perf.pacer, t0);
}

// Records why the process ends, tears netplay down when it runs (its own
// exit), shuts the runtime down and exits with code 0.
[[noreturn]] void exit_program(const char* origin) {
  // This call does not return, so the steps below belong to exits without a netplay session.
  if (psx_netplay_active()) host_hook_netplay_soft_exit(origin);
  psx_crash_trace_set_exit_origin(origin);
  host_hook_shutdown_runtime();
  host_exit_process(0);
}

// ---- FPS readout ----

void fps_readout() {
  if (s_fps_telemetry_enabled < 0) s_fps_telemetry_enabled = env_flag("PSX_FPS_TELEMETRY") ? 1 : 0;
  if (!s_fps_telemetry_enabled || psx_netplay_in_load_barrier()) return;
  const uint64_t now = psx_host_perf_counter();
  const uint64_t freq = psx_host_perf_frequency();
  if (s_fps_last_time == 0) {
    // Zero is reserved for "not started", so a counter that really reads 0 is stored as 1.
    s_fps_last_time = now != 0 ? now : 1;
    s_fps_last_frame = s_frame_count;
    // The title is taken only while none is saved. After a mere restart the window already shows a
    // readout suffix, and reading it again would stack suffixes.
    if (sdl_window && s_fps_base_title.empty()) {
      const char* t = SDL_GetWindowTitle(sdl_window);
      s_fps_base_title = t ? t : "";
    }
    return;
  }
  // At least one second must pass between reports. The check for a clock that went backwards comes
  // before the subtraction, which is unsigned and would wrap to a huge span.
  if (freq == 0 || now < s_fps_last_time || now - s_fps_last_time < freq) return;
  const double secs = static_cast<double>(now - s_fps_last_time) / static_cast<double>(freq);
  const double game = static_cast<double>(s_frame_count - s_fps_last_frame) / secs;
  // For example, 120 frames in 1.0 s give 120 fps and a ratio of 120 / 59.94, shown as 2.00x.
  const double ratio = game / 59.94;
  double display = 0.0;
  // A display rate is shown only with interpolation on the GL renderer. A configured rate of at
  // least 1.0 wins over the host's refresh rate; if neither is usable it stays 0 and the text
  // omits it.
  if (g_frame_interpolation && g_gl_active) {
    if (g_frame_interpolation_fps >= 1.0) {
      display = g_frame_interpolation_fps;
    } else if (g_host_refresh_hz > 0.0) {
      display = g_host_refresh_hz;
    }
  }
  if (!g_headless) {
    if (sdl_window) {
      char title[256];
      if (display > 0.0) {
        std::snprintf(title, sizeof(title), "%s  [Game %.0f fps %.2fx | Display %.0f fps]", s_fps_base_title.c_str(),
                      game, ratio, display);
      } else {
        std::snprintf(title, sizeof(title), "%s  [Game %.0f fps %.2fx]", s_fps_base_title.c_str(), game, ratio);
      }
      SDL_SetWindowTitle(sdl_window, title);
    }
    char status[96];
    if (display > 0.0) {
      std::snprintf(status, sizeof(status), "Game %.0f FPS  %.2fx | Display %.0f FPS", game, ratio, display);
    } else {
      std::snprintf(status, sizeof(status), "Game %.0f FPS  %.2fx", game, ratio);
    }
    host_osd_set_status(status);
  }
  // The plain line is printed unless a netplay session is active and its own timing report returns
  // true.
  if (!(psx_netplay_active() && netplay_timing_report(game, s_frame_count))) {
    std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", game, ratio,
                 static_cast<unsigned long long>(s_frame_count));
    std::fflush(stderr);
  }
  s_fps_last_time = now;
  s_fps_last_frame = s_frame_count;
}

void toggle_fps_readout() {
  if (s_fps_telemetry_enabled < 0) {
    const char* v = std::getenv("PSX_FPS_TELEMETRY");
    // If the setting has not been read yet, the toggle must reverse what the variable would have
    // given: unset or "0" turns the readout on, "1" turns it off.
    s_fps_telemetry_enabled = v ? (env_flag("PSX_FPS_TELEMETRY") ? 0 : 1) : 1;
  } else {
    s_fps_telemetry_enabled = s_fps_telemetry_enabled ? 0 : 1;
  }
  s_fps_last_time = 0;
  s_fps_last_frame = 0;
  if (!s_fps_telemetry_enabled) {
    if (sdl_window && !s_fps_base_title.empty()) SDL_SetWindowTitle(sdl_window, s_fps_base_title.c_str());
    host_osd_set_status(nullptr);
  }
  // Cleared after the restore above, which needs it. The next start then picks up the title the
  // window has at that time.
  s_fps_base_title.clear();
  host_osd_push(s_fps_telemetry_enabled ? "FPS readout on" : "FPS readout off", 1500);
}

// ---- stack sample ----

void stack_sample() {
  if (!s_stack_base_read) {
    s_stack_base = platform::current_thread_stack_base();
    s_stack_base_read = true;
  }
  // The address of a local stands in for the stack pointer; volatile keeps it in memory.
  volatile int marker = 0;
  const uintptr_t here = reinterpret_cast<uintptr_t>(&marker);
  // The stack grows downwards, so the use is base minus current address: 0x100000 - 0xFC000 is
  // 16384 bytes, or 16 KB. An unknown base or an address above it reads as 0 instead of wrapping.
  const uint32_t kb = (s_stack_base != 0 && here < s_stack_base) ? static_cast<uint32_t>((s_stack_base - here) >> 10) : 0;
  g_stack_frame_now = s_frame_count;
  g_stack_used_now_kb = kb;
  if (kb > g_stack_used_max_kb) g_stack_used_max_kb = kb;
  if (s_frame_count % 128 == 0) {
    // A ring of 512 samples, one per 128 frames. The sequence number keeps counting and its
    // remainder picks the slot, so sample 512 overwrites sample 0.
    g_stack_prof[g_stack_prof_seq % 512] = {static_cast<uint32_t>(s_frame_count), kb};
    ++g_stack_prof_seq;
  }
}

// ---- events and hotkeys ----

void toggle_savestate_menu(int key_code) {
  if (savestate_menu_open) {
    savestate_menu_close(true);
  } else {
    savestate_menu_open_with(key_code);
  }
}

void toggle_fullscreen() {
  if (!sdl_window) return;
  if (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_FULLSCREEN) {
    SDL_SetWindowFullscreen(sdl_window, 0);
    host_osd_push("Windowed", 1500);
  } else {
    // Mode 2 changes the video mode; other values use a borderless window at desktop size.
    SDL_SetWindowFullscreen(sdl_window, g_fullscreen == 2 ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP);
    host_osd_push("Fullscreen", 1500);
  }
}

void handle_key_down(const SDL_KeyboardEvent& key) {
  const int sym = key.keysym.sym;
  const int scan = key.keysym.scancode;
  const int mod = key.keysym.mod;
  const bool repeat = key.repeat != 0;
  // The tests run in a fixed order and return on a hit, so when two actions share a key the one
  // tested first wins. Toggles ignore auto-repeat, which would flip them back and forth; the
  // volume keys accept it, so holding one keeps stepping by 5.
  auto match = [&](int action) { return host_keymap_match_event(action, sym, scan, mod) != 0; };

  if (sym == SDLK_ESCAPE && psx_netplay_active()) exit_program("netplay_escape");
  if (!repeat && match(HOST_ACTION_REWIND)) {
    psx_rewind_toggle();
    return;
  }
  if (!repeat && match(HOST_ACTION_SAVE_STATE_MENU)) {
    // The key is consumed even when the open rewind strip keeps the menu from toggling.
    if (!psx_rewind_is_open()) toggle_savestate_menu(sym);
    return;
  }
  if (sym == SDLK_c && (mod & KMOD_CTRL)) {
    std::printf("[DEBUG] Forzando reinserción de CD...\n");
    std::fflush(stdout);
    debug_force_cd_reinsert();
    host_osd_push("CD reinsert", 1500);
    return;
  }
  if (!repeat && match(HOST_ACTION_DISPLAY_PERF)) {
    toggle_fps_readout();
    return;
  }
  if (!repeat && match(HOST_ACTION_SCANLINES)) {
    g_video_scanlines = g_video_scanlines ? 0 : 1;
    gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);
    char text[32];
    std::snprintf(text, sizeof(text), "Scanlines %s", g_video_scanlines ? "on" : "off");
    host_osd_push(text, 1200);
    return;
  }
  if (match(HOST_ACTION_VOLUME_UP)) {
    host_volume_adjust(5);
    return;
  }
  if (match(HOST_ACTION_VOLUME_DOWN)) {
    host_volume_adjust(-5);
    return;
  }
  if (!repeat && match(HOST_ACTION_FULLSCREEN)) toggle_fullscreen();
}

void event_stage() {
  SDL_Event ev;
  // A key that opens the save-state menu or the rewind strip ends this
  // poll: the events queued behind it (keys pressed right after it, or
  // queued together during a long frame) belong to that modal loop.
  bool modal = false;
  while (!modal && SDL_PollEvent(&ev)) {
    if (host_loop_hotplug_event(ev)) continue;
    switch (ev.type) {
      case SDL_QUIT:
        // exit_program never returns, so this case needs no break.
        exit_program("sdl_window_close");
      case SDL_KEYDOWN:
        handle_key_down(ev.key);
        modal = savestate_menu_open || psx_rewind_is_open();
        break;
      default:
        break;
    }
  }

  const int menu_chord = hotkey_pad_binding_down(g_hotkey_pad_save_state_menu) ? 1 : 0;
  if (menu_chord && !s_prev_menu_chord && !psx_rewind_is_open()) toggle_savestate_menu(0);
  // Stored even when the rewind strip blocked the action. A chord held throughout then does not
  // count as a new press once the strip closes.
  s_prev_menu_chord = menu_chord;
  const int rewind_chord = hotkey_pad_binding_down(g_hotkey_pad_rewind) ? 1 : 0;
  if (rewind_chord && !s_prev_rewind_chord && !psx_rewind_is_open()) psx_rewind_toggle();
  s_prev_rewind_chord = rewind_chord;

  psx_rewind_note_frame();
  psx_rewind_present_tick(SDL_GetTicks());
  // Keys and chords only change the open state; the modal loops are entered here, after the event
  // poll has ended.
  if (savestate_menu_open) savestate_menu_run_loop();
  if (psx_rewind_is_open()) rewind_input_run_loop();
}

// ---- input ----

void sample_pads() {
  // Replayed input has already settled the pads, so nothing below may overwrite it.
  if (psx_selfcheck_replay_input()) return;
  uint16_t word = kPadReleased;
  const int32_t injected = s_input_source ? s_input_source() : -1;
  uint32_t axes = 0;
  const bool injected_axes = s_axis_source && s_axis_source(&axes) == 1;
  // The first source that answers wins: the self-check's word, then injected buttons (negative
  // means none), then released pads when headless, then the real devices.
  if (psx_selfcheck_mash_override(&word)) {
    apply_input_override_to_sio(word);
  } else if (injected >= 0) {
    apply_input_override_to_sio(uint16_t(injected));
  } else if (g_headless) {
    sio_set_pad_state_slot(0, kPadReleased);
    sio_set_pad_state_slot(1, kPadReleased);
  } else {
    sample_pad_into_sio();
  }
  // Injected sticks go in last, on top of whichever button source won, lowest byte first:
  // 0x40302010 passes 0x10, 0x20, 0x30, 0x40.
  if (injected_axes)
    sio_set_pad_sticks(0, uint8_t(axes), uint8_t(axes >> 8), uint8_t(axes >> 16), uint8_t(axes >> 24));
}

void offline_input_stage() {
  // The multitap is switched on only after the game has started, and the last test stops this from
  // repeating each frame.
  if (g_offline_pad_count > 2 && fntrace_is_game_started() && !sio_get_multitap()) {
    sio_set_multitap();
    for (int slot = 0; slot < 2; ++slot) {
      // Without analog support on the multitap, its pads are made digital with centred sticks
      // (128) and lose their configuration ability.
      if (sio_pad_on_multitap(slot) && !sio_get_multitap_analog()) {
        sio_set_pad_config_capable(slot, 0);
        sio_set_pad_analog(slot, 0, 128, 128, 128, 128);
      }
    }
  }
  sample_pads();
  // Passes 1 while more than two pads are wanted but the multitap is not yet in place.
  psx_selfcheck_finish_frame((g_offline_pad_count > 2 && !sio_get_multitap()) ? 1 : 0);
  psx_selfcheck_print_frame_digests(s_frame_count);
  savestate_frame_tick(s_frame_count);
}

// ---- adaptive aspect ----

void adaptive_aspect_step() {
  if (!g_ws_adaptive_view || !sdl_window) return;
  int w = 0;
  int h = 0;
  SDL_GetWindowSize(sdl_window, &w, &h);
  int num = 4;
  int den = 3;
  if (!host_adaptive_aspect(w, h, g_ws_adaptive_max_num, g_ws_adaptive_max_den, &num, &den)) return;
  // Polled for each frame that reaches presentation, so an unchanged aspect must leave before the
  // renderer and projection are touched.
  if (num == g_video_aspect_num && den == g_video_aspect_den) return;
  g_video_aspect_num = num;
  g_video_aspect_den = den;
  gl_renderer_set_display_aspect(num, den);
  if (sdl_renderer && !g_gl_active) {
    // The multiplication comes before the division to keep precision: 16:9 at scale 2 gives 16 * 2
    // * 480 / 9 = 1706, beside a height of 960.
    g_logical_w = num * g_video_scale * 480 / den;
    SDL_RenderSetLogicalSize(sdl_renderer, g_logical_w, g_video_scale * 480);
  }
  refresh_widescreen_projection();
}

}  // namespace

// ---- public ----

int host_adaptive_aspect(int w, int h, int max_num, int max_den, int* num, int* den) {
  if (w <= 0 || h <= 0) return 0;
  int n = 4;
  int d = 3;
  // One pixel of slack absorbs rounding in the window size: 641x480 gives 1920 > 1920, which is
  // false, and stays 4:3, while 642x480 counts as wider. Narrower windows also stay at 4:3.
  if (3ll * (w - 1) > 4ll * h) {
    const int g = std::gcd(w, h);
    n = w / g;
    d = h / g;
    // Compares the fractions by cross-multiplying. 2560x1080 reduces to 64:27; against a limit of
    // 16:9, 576 > 432 holds, so 16:9 is used. A limit with a term that is not positive sets no
    // cap.
    if (max_num > 0 && max_den > 0 && static_cast<int64_t>(n) * max_den > static_cast<int64_t>(max_num) * d) {
      n = max_num;
      d = max_den;
    }
  }
  if (num) *num = n;
  if (den) *den = d;
  return 1;
}

void mod_register_frame_hook(void (*hook)()) {
  // Hooks run in the order they were added, and one registered twice runs twice.
  if (hook) frame_hooks().push_back(hook);
}

void host_loop_set_exit_hook(void (*hook)(int)) { s_exit_hook = hook; }

void host_exit_program(const char* origin) { exit_program(origin); }

void host_honour_stop_request() {
  // Once: the ordered shutdown it starts may pass an honour point again.
  static bool s_ending = false;
  if (s_ending || !psx_crash_trace_stop_requested()) return;
  s_ending = true;
  exit_program("stop_signal");
}

bool host_loop_hotplug_event(const SDL_Event& ev) {
  switch (ev.type) {
    case SDL_CONTROLLERDEVICEADDED:
      refresh_player_devices();
      return true;
    case SDL_CONTROLLERDEVICEREMOVED: {
      const int32_t id = ev.cdevice.which;
      // Closed players hold -1, so a negative id must not match them. When a pad in use leaves,
      // both players are closed and then assigned afresh; the removal of an unused device changes
      // nothing.
      if (id >= 0 && (id == g_players[0].instance_id || id == g_players[1].instance_id)) {
        for (auto& player : g_players) close_player(&player);
        refresh_player_devices();
      }
      return true;
    }
    default:
      return false;
  }
}

void host_loop_restart_fps_readout() {
  s_fps_last_time = 0;
  s_fps_last_frame = 0;
}

void host_loop_set_input_override_source(HostInputOverrideSource buttons, HostAxisOverrideSource axes) {
  s_input_source = buttons;
  s_axis_source = axes;
}

void host_exit_process(int code) {
  // Flushed before the hook, so the text is out even if the hook does not return.
  std::fflush(stdout);
  std::fflush(stderr);
  if (s_exit_hook) s_exit_hook(code);
  std::exit(code);
}

void host_loop_set_rumble_sender(HostRumbleSender sender) { s_rumble_sender = sender ? sender : sdl_rumble_sender; }

void host_rumble_forward() {
  for (int slot = 0; slot < 2; ++slot) {
    PlayerInput& p = g_players[slot];
    uint8_t small_motor = 0;
    uint8_t large_motor = 0;
    sio_get_pad_rumble(slot, &small_motor, &large_motor);
    if (p.controller) {
      // Slot 2 of the record says that slots 0 and 1 hold an earlier frame's values. This flag
      // only limits the trace to changes; the pulse itself is renewed on each frame while a motor
      // runs.
      const bool fresh = !p.rumble[2] || p.rumble[0] != small_motor || p.rumble[1] != large_motor;
      const bool on = small_motor != 0 || large_motor != 0;
      const bool was_on = p.rumble[2] && (p.rumble[0] != 0 || p.rumble[1] != 0);
      int rc = 0;
      bool sent = false;
      if (on) {
        // The large motor drives the low-frequency rumble, the small one the
        // high-frequency rumble; the 100 ms pulse ends by itself when the
        // game stops driving it.
        rc = s_rumble_sender(p.controller, static_cast<uint16_t>(large_motor * 257u),
                             small_motor ? 0xFFFF : 0, 100);
        sent = true;
      } else if (was_on) {
        rc = s_rumble_sender(p.controller, 0, 0, 0);
        sent = true;
      }
      if (sent && rc != 0 && !p.rumble[3]) {
        std::fprintf(stderr, "kestrovan runtime: controller for slot %d rejected rumble: %s\n", slot + 1,
                     SDL_GetError());
        std::fflush(stderr);
        // Latched so that a controller without rumble does not print on each frame; close_player
        // clears it.
        p.rumble[3] = 1;
      }
      if (rumble_trace_enabled() && fresh) {
        std::printf("kestrovan rumble: slot=%d small=%u large=%u\n", slot + 1, static_cast<unsigned>(small_motor),
                    static_cast<unsigned>(large_motor));
        std::fflush(stdout);
      }
    }
    p.rumble[0] = small_motor;
    p.rumble[1] = large_motor;
    p.rumble[2] = 1;
  }
}

VblankBodyResult sdl_vblank_last_result() { return s_last_result; }

void sdl_vblank_present_body(VblankBodyResult* out) {
  VblankBodyResult r = {0, 0, -1, 0};
  int turbo = 0;
  psx_scheduler_top_level_resume_clear();
  // The debug server's recorder (while it listens) records the frame and
  // advances the counter itself; otherwise the counter advances here.
  const uint64_t frame_before = s_frame_count;
  host_hook_debug_record_frame();
  if (s_frame_count == frame_before) ++s_frame_count;

  runtime_perf_vblank_begin();
  runtime_perf_diag_tick();
  fps_readout();
  stack_sample();
  platform::resident_pace_step(kResidentBytesPerFrame);
  uint64_t t0 = runtime_perf_mark();
  overlay_autocapture_tick();
  runtime_perf_add(&g_runtime_perf.autocapture, t0);
  t0 = runtime_perf_mark();
  if (const CodeProvider* provider = code_provider_active(); provider && provider->poll) provider->poll();
  runtime_perf_add(&g_runtime_perf.provider_poll, t0);

  // A stop signal only sets a flag; it ends the run here, like a window
  // close, whether or not a window exists.
  host_honour_stop_request();
  if (!g_headless) event_stage();

  // Kept for the whole frame, so the later choices and the wrapper agree even if the session ends
  // during this callback.
  r.netplay_active = psx_netplay_active() ? 1 : 0;
  if (r.netplay_active) {
    psx_netplay_finish_frame();
  } else {
    offline_input_stage();
  }
  if (!g_headless) host_rumble_forward();
  latency_ring_frame_begin();
  if (!host_resimulating()) cdrom_savestate_boost_vblank();

  const int load_frame =
      (fntrace_is_game_started() && (cdrom_load_in_progress() || cdrom_savestate_cd_wait_active())) ? 1 : 0;
  turbo = host_load_accel_step(load_frame);
  const int data_read = cdrom_data_read_active() ? 1 : 0;
  // Only changes are recorded. The initial -1 values differ from 0 and 1, so the first frame is
  // noted too.
  if (data_read != s_prev_data_read || load_frame != s_prev_load_frame || turbo != s_prev_turbo) {
    load_transition_record(data_read, load_frame, turbo);
    s_prev_data_read = data_read;
    s_prev_load_frame = load_frame;
    s_prev_turbo = turbo;
  }
  const int fmv_skipping = host_fmv_skip_step();
  if (!host_resimulating()) host_audio_update(turbo, fmv_skipping);

  if (g_headless) {
    r.present_skipped = 1;
  } else {
    if (sdl_window) refresh_host_display_cadence(0, 0);
    int paced = 0;
    // The steps are tried in this order and the first that answers true ends the frame without a
    // picture, second pad sample or frame hooks. A step may also set paced, which suppresses the
    // wait below.
    if (host_fast_forward_step(&paced) || host_turbo_pacing_step(turbo, &paced) ||
        host_fmv_skip_present_step(fmv_skipping)) {
      r.present_skipped = 1;
      runtime_perf_vblank_end();
      post_load_probe_on_vblank(turbo, 0);
      s_last_result = r;
      if (out) *out = r;
      return;
    }
    const int netplay_movie_hold = host_netplay_depth24_present_step(r.netplay_active);
    // Netplay frames do not wait here, because sdl_vblank_present does it after the session's own
    // work.
    const bool offline_paced = !r.netplay_active && !host_resimulating();
    if (offline_paced) {
      if (!paced && !interpolation_owns_cadence() && g_frame_period_ms > 0.0) {
        // The renderer's threads rasterise the frame while the pacer waits.
        if (g_gl_active) gl_renderer_submit_frame();
        paced_wait();
      }
      if (!paced) latency_ring_mark(1);
      // The pads are sampled again after the wait, so the guest sees input that is fresher by the
      // time spent waiting. Locked self-check input must stay as it was.
      if (g_low_latency_input && !psx_selfcheck_input_locked()) {
        if (SDL_WasInit(SDL_INIT_GAMECONTROLLER)) SDL_GameControllerUpdate();
        if (SDL_WasInit(SDL_INIT_EVENTS)) SDL_PumpEvents();
        sample_pads();
        // A movie skipped by START keeps START held through the second sample.
        if (fmv_skipping && g_fmv_skip_total_table == 0) sio_set_pad_state_slot(0, kPadStartHeld);
        latency_ring_restamp_input();
      }
    }
    // Tested only now, so the pacing and second sample above are not lost on a held frame.
    if (netplay_movie_hold) {
      runtime_perf_vblank_end();
      post_load_probe_on_vblank(turbo, 0);
      s_last_result = r;
      if (out) *out = r;
      return;
    }
    for (auto hook : frame_hooks()) hook();
    adaptive_aspect_step();
    // During resimulation the previous picture stays up unless live presentation is allowed.
    if (r.netplay_active && psx_netplay_is_resimulating() && !netplay_resim_present_live()) {
      netplay_hold_last_present_tick();
    } else if (!gpu_depth24_present_hold_tick()) {
      if (g_ws_engaged) {
        refresh_widescreen_projection();
      } else if (fntrace_is_game_started()) {
        g_ws_engaged = 1;
        g_ws_projection_mode = -1;
        refresh_widescreen_projection();
      }
      host_present_frame();
      r.presented = 1;
    }
  }

  runtime_perf_vblank_end();
  post_load_probe_on_vblank(turbo, r.presented);
  s_last_result = r;
  if (out) *out = r;
}

void sdl_vblank_present() {
  VblankBodyResult r;
  sdl_vblank_present_body(&r);
  psx_selfcheck_flush_load();
  // Offline frames have already waited inside the body.
  if (!r.netplay_active) return;
  if (!psx_return_to_lobby_requested() && psx_netplay_active()) netplay_barrier_admit(-1);
  psx_netplay_rb_flush_resume();
  // These frames take no wait, so skipped and resimulated ones pass at full speed.
  if (r.present_skipped || psx_return_to_lobby_requested() || psx_netplay_is_resimulating() ||
      psx_netplay_rb_tip_holding()) {
    return;
  }
  // While there is catch-up budget, a frame uses it up instead of waiting, which lets this side
  // gain time. Frames in 24-bit display mode keep their normal pace and leave the budget alone.
  if (!gpu_display_is_depth24() && psx_netplay_catchup_budget() > 0) {
    psx_netplay_catchup_consume_frame();
    return;
  }
  if (!interpolation_owns_cadence() && g_frame_period_ms > 0.0) paced_wait();
  latency_ring_mark(1);
}
