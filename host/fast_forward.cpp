#include "host/fast_forward.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bios_hle.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "disc/audio_trace.h"
#include "disc/cdrom.h"
#include "gpu/gpu.h"
#include "host/frame_pacer.h"
#include "host/host_audio_output.h"
#include "host/host_keymap.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "host/netplay_admission.h"
#include "host/latency_ring.h"
#include "host/host_osd.h"
#include "host/host_volume.h"
#include "state/psx_netplay.h"
#include "state/psx_selfcheck.h"

uint32_t load_run = 0;
uint32_t release_run = 0;
int32_t g_turbo_loads_enabled = 0;
int32_t g_turbo_load_wall_multiplier = 0;
int32_t g_turbo_load_release_frames = 6;
int32_t g_turbo_audio_sink_enabled = 0;
int32_t g_auto_skip_fmv = 0;
uint32_t g_fmv_skip_total_table = 0;
uint32_t g_fmv_skip_movie_id = 0;
uint32_t g_fmv_skip_end_total = 3;
int32_t g_fmv_skip_no_xa = 0;
uint32_t g_fmv_skip_no_xa_hold = 4;
uint64_t g_turbo_loads_frames = 0;
int32_t g_turbo_audio_sink_active = 0;

namespace {

constexpr uint32_t kLoadRunCap = 0xFFFFF;

int s_ff_speed = -2;  // -2: not read yet
int turbo_was_down = 0;
int turbo_skip = 0;
int s_turbo_present_skip = 0;
int s_fmv_skip_present_skip = 0;
uint32_t s_fmv_skip_last_mdec = 0;
int s_fmv_skip_hold = 0;
bool s_muted = false;
int s_hangover = 0;
bool s_sink_was_active = false;
int s_netplay_depth24_present_skip = 0;
int s_net_fmv_div = -1;  // -1: not read yet
int s_turbo_override = -1;
char s_last_toast[32] = "";

int parse_fast_forward_speed(const char* v) {
  if (!v || v[0] == '\0') return 4;
  if (std::strcmp(v, "max") == 0 || std::strcmp(v, "MAX") == 0 || std::strcmp(v, "0") == 0) return -1;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < 2 || n > 16) return 4;
  return static_cast<int>(n);
}

bool turbo_held() {
  if (s_turbo_override >= 0) return s_turbo_override != 0;
  if (sdl_window && !(SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_INPUT_FOCUS)) return false;
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return false;
  return host_keymap_down(HOST_ACTION_TURBO, SDL_GetKeyboardState(nullptr), static_cast<int32_t>(SDL_GetModState())) != 0;
}

// Paces this vblank at a fraction of the guest period.
void pace_fraction(int divisor) {
  frame_pacer_wait(&s_frame_pacer, g_frame_period_ms / divisor);
  latency_ring_mark(1);
}

}  // namespace

int manual_fast_forward_multiplier() {
  if (s_ff_speed == -2) s_ff_speed = parse_fast_forward_speed(std::getenv("PSX_FAST_FORWARD_SPEED"));
  return s_ff_speed;
}

int host_load_accel_step(int load_frame) {
  int engaged = 0;
  if (!g_turbo_loads_enabled || psx_netplay_active() || psx_selfcheck_resim_active()) {
    load_run = 0;
    release_run = 0;
  } else if (load_frame) {
    if (load_run <= kLoadRunCap) ++load_run;
    if (load_run > 3 || release_run > 0) {
      engaged = 1;
      release_run = g_turbo_load_release_frames > 0 ? static_cast<uint32_t>(g_turbo_load_release_frames) : 0;
    }
  } else {
    load_run = 0;
    if (release_run > 0) {
      --release_run;
      engaged = 1;
    }
  }
  return (engaged || psx_bios_hle_boot_turbo_active()) ? 1 : 0;
}

int host_fmv_skip_step() {
  if (!g_auto_skip_fmv || psx_netplay_active() || host_resimulating()) return 0;
  const uint32_t count = mdec_get_decode_count();
  const bool advanced = count != s_fmv_skip_last_mdec;
  s_fmv_skip_last_mdec = count;
  const bool xa = cdrom_xa_stream_active() != 0;
  bool skip = false;
  if (advanced && xa) {
    s_fmv_skip_hold = kFmvSkipXaHold;
    skip = true;
  } else if (advanced && g_fmv_skip_no_xa) {
    s_fmv_skip_hold = static_cast<int>(g_fmv_skip_no_xa_hold);
    skip = s_fmv_skip_hold > 0;
  } else if (advanced) {
    if (s_fmv_skip_hold > 0) --s_fmv_skip_hold;
  } else if (s_fmv_skip_hold > 0) {
    --s_fmv_skip_hold;
    skip = s_fmv_skip_hold > 0 && (xa || g_fmv_skip_no_xa);
  }
  if (!skip) return 0;
  if (g_fmv_skip_total_table != 0) {
    const uint32_t index = psx_read_byte(g_fmv_skip_movie_id) & 0xFF;
    psx_write_half(g_fmv_skip_total_table + index * 2, g_fmv_skip_end_total & 0xFFFF);
  } else {
    sio_set_pad_state_slot(0, kPadStartHeld);
  }
  return 1;
}

void host_audio_update(int turbo, int fmv_skipping) {
  const bool sink = turbo && g_turbo_audio_sink_enabled;
  audio_trace_note_frame(static_cast<uint32_t>(s_frame_count));
  if (fmv_skipping) {
    if (!s_muted) {
      const double pending = static_cast<double>(sdl_audio_fadein_left) / kAudioFadeFrames;
      const double gain = (1.0 - pending) * (host_volume_get() / 100.0);
      sdl_audio_fadein_left = 0;
      sdl_audio_fade_out_block(gain);
      s_muted = true;
    }
    s_audio_gate = 1;
    s_hangover = kAudioMuteHangover;
    return;
  }
  if (s_muted) {
    if (s_hangover > 0) {
      --s_hangover;
      return;
    }
    s_muted = false;
    sdl_audio_fadein_left = kAudioFadeFrames;
    audio_trace_event(6, kAudioFadeFrames, 0);
    g_audio_unmute_resync = 1;
  }
  if (sink) {
    if (!s_sink_was_active) audio_trace_event(5, 0, 2);
    s_sink_was_active = true;
    g_turbo_audio_sink_active = 1;
    s_audio_gate = 2;
    sdl_audio_pump(true);
    return;
  }
  g_turbo_audio_sink_active = 0;
  if (s_sink_was_active) {
    sdl_audio_fadein_left = kAudioFadeFrames;
    audio_trace_event(6, kAudioFadeFrames, 2);
    g_audio_unmute_resync = 1;
    s_sink_was_active = false;
  }
  s_audio_gate = 0;
  sdl_audio_pump(false);
}

int host_fast_forward_step(int* paced) {
  if (!turbo_held()) {
    turbo_skip = 0;
    turbo_was_down = 0;
    return 0;
  }
  const int speed = manual_fast_forward_multiplier();
  const int divisor = (speed >= 2 && speed <= 4) ? 2 : 4;
  if (!turbo_was_down) {
    if (speed < 0)
      std::snprintf(s_last_toast, sizeof s_last_toast, "Fast forward: max");
    else
      std::snprintf(s_last_toast, sizeof s_last_toast, "Fast forward: %dx", speed);
    host_osd_push(s_last_toast, 900);
    turbo_was_down = 1;
  }
  if (speed >= 2 && g_frame_period_ms > 0.0) pace_fraction(speed);
  turbo_skip = (turbo_skip + 1) % divisor;
  if (turbo_skip != 0) return 1;
  if (paced) *paced = 1;
  return 0;
}

int host_turbo_pacing_step(int turbo, int* paced) {
  if (!turbo) return 0;
  ++g_turbo_loads_frames;
  if (g_turbo_load_wall_multiplier > 1 && g_frame_period_ms > 0.0) {
    pace_fraction(g_turbo_load_wall_multiplier);
    if (paced) *paced = 1;
  }
  s_turbo_present_skip = (s_turbo_present_skip + 1) % kTurboPresentDivisor;
  return s_turbo_present_skip != 0 ? 1 : 0;
}

int host_fmv_skip_present_step(int fmv_skipping) {
  if (!fmv_skipping) return 0;
  s_fmv_skip_present_skip = (s_fmv_skip_present_skip + 1) % kTurboPresentDivisor;
  return s_fmv_skip_present_skip != 0 ? 1 : 0;
}

int host_netplay_depth24_present_step(int netplay_active) {
  if (!netplay_active || !gpu_display_is_depth24() || !mdec_recently_active(8)) {
    s_netplay_depth24_present_skip = 0;
    return 0;
  }
  if (s_net_fmv_div < 0) {
    unsigned v = 0;
    const char* e = std::getenv("PSX_NET_FMV_PRESENT_DIV");
    s_net_fmv_div = (e && std::sscanf(e, "%u", &v) == 1 && v >= 1 && v <= 8) ? static_cast<int>(v) : 2;
  }
  if (s_net_fmv_div == 1) return 0;
  if (s_netplay_depth24_present_skip > 0) {
    --s_netplay_depth24_present_skip;
    return 1;
  }
  s_netplay_depth24_present_skip = s_net_fmv_div - 1;
  return 0;
}

void host_fast_forward_reset() {
  load_run = 0;
  release_run = 0;
  g_turbo_loads_frames = 0;
  g_turbo_audio_sink_active = 0;
  s_ff_speed = -2;
  turbo_was_down = 0;
  turbo_skip = 0;
  s_turbo_present_skip = 0;
  s_fmv_skip_present_skip = 0;
  s_fmv_skip_last_mdec = mdec_get_decode_count();
  s_fmv_skip_hold = 0;
  s_muted = false;
  s_hangover = 0;
  s_sink_was_active = false;
  s_netplay_depth24_present_skip = 0;
  s_net_fmv_div = -1;
  s_turbo_override = -1;
  s_last_toast[0] = '\0';
}

void host_fast_forward_set_turbo_override(int held) { s_turbo_override = held; }

const char* host_fast_forward_last_toast() { return s_last_toast; }

bool host_resimulating() { return psx_netplay_is_resimulating() || psx_selfcheck_resim_active(); }
