/*
 * Brings up the SDL side in a fixed order: hints, SDL itself, input, audio, the window, then
 * either an OpenGL context or an SDL renderer. Settings come in through globals that must be
 * filled beforehand, and the outcome goes back through others, chiefly sdl_window, sdl_renderer
 * and g_gl_active. A failed OpenGL context is not fatal, because the same window then goes to the
 * SDL renderer path; a missing window or renderer ends start-up with code 1. startup_release_sdl
 * undoes the work in reverse, renderer before window.
 */
#include "frontend/startup_window.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "frontend/psx_sdl_audio.h"
#include "frontend/psx_window_icon.h"
#include "frontend/frontend_control.h"
#include "frontend/startup_bezel.h"
#include "frontend/startup_launch.h"
#include "host/frame_pacer.h"
#include "host/host_audio_output.h"
#include "host/host_loop.h"
#include "host/ws_projection.h"
#include "host/latency_ring.h"
#include "host/host_present.h"
#include "host/netplay_admission.h"
#include "host/input_config.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "host/vsync_cadence.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "core/interrupts.h"
#include "disc/audio_trace.h"

namespace {
int s_maximised = 0;
StartupWindowSize s_created{0, 0};
}  // namespace

// Fits the width first and then, if the height is too large, derives the width from the height.
// With 1920 x 1040 usable, no explicit width and 4:3, the width 1920 gives height 1440, which is
// over 1040, so the result is 1386 x 1039 after the divisions round down.
StartupWindowSize startup_window_size(bool bounds_ok, int bw, int bh, int explicit_w, int num, int den) {
  if (num <= 0 || den <= 0) {
    num = 4;
    den = 3;
  }
  StartupWindowSize s{};
  if (!bounds_ok || bw <= 0 || bh <= 0) {
    // Without bounds there is no upper limit, only the floor of 640: an explicit 500 becomes 640 x
    // 480 at 4:3.
    s.w = explicit_w > 0 ? std::max(explicit_w, 640) : 1280;
    s.h = s.w * den / num;
    return s;
  }
  s.w = (explicit_w > 0 && explicit_w < bw) ? std::max(explicit_w, 640) : bw;
  s.h = s.w * den / num;
  // The height limit outranks the 640 floor: with bh = 400 at 4:3 the result is 533 x 399.
  if (s.h > bh) {
    s.w = bh * num / den;
    s.h = s.w * den / num;
  }
  return s;
}

size_t startup_staging_bytes(int scale) {
  // Widened to size_t before multiplying, so that the product is not computed in int. A scale of 2
  // gives 5898240 bytes, and zero or a negative scale counts as 1.
  const size_t s = size_t(scale > 0 ? scale : 1);
  return size_t(640) * 576 * 4 * s * s;
}

StartupWindowSize startup_texture_size(int scale) { return {640 * scale, 576 * scale}; }

int startup_window_maximised() { return s_maximised; }

StartupWindowSize startup_window_created_size() { return s_created; }

void startup_register_audio_pump() {
  psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
  sdl_audio_install_sample_position();
  sdl_audio_pump_midframe();  // one pump as the audio gate says
}

namespace {

void set_hints() {
  // SDL reads this hint when a texture is created, so it has to be set before the presenter makes
  // its texture; "1" is linear filtering and "0" nearest.
  SDL_SetHint("SDL_RENDER_SCALE_QUALITY", g_video_aa ? "1" : "0");
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  SDL_SetHint("SDL_JOYSTICK_HIDAPI", "1");
  SDL_SetHint("SDL_JOYSTICK_RAWINPUT", "0");
  // Override priority makes this win over an environment variable of the same name, which the
  // plain SDL_SetHint calls do not.
  SDL_SetHintWithPriority("SDL_JOYSTICK_HIDAPI_PS5_RUMBLE", "1", SDL_HINT_OVERRIDE);
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_XBOX", "1");
}

void init_input(const char* argv0, int deadzone, const int player_deadzone[2]) {
  load_input_config(argv0);
  // A negative general value means unset and gives 3277. With a general value of -1 and player
  // values of 5000 and -1, the players end up with 5000 and 3277.
  const int base = deadzone < 0 ? 3277 : std::min(deadzone, 32767);
  for (int i = 0; i < 2; ++i) {
    const int own = player_deadzone[i];
    g_players[i].deadzone = own < 0 ? base : std::min(own, 32767);
  }
  // The single shared deadzone follows the first player's resolved value, so it must be set after
  // the loop.
  controller_deadzone = g_players[0].deadzone;
  refresh_player_devices();
}

void print_cadence_line() {
  if (present_vsync_owns_cadence()) {
    std::printf("kestrovan: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
                g_host_refresh_hz, g_frame_period_ms);
  } else if (g_frame_period_ms <= 0.0) {
    std::printf("kestrovan: present cadence: uncapped (no pacer, no vsync)\n");
  } else if (g_video_vsync && !g_frame_interpolation && !g_netplay_vsync_forced_off) {
    // Vsync was asked for and neither interpolation nor netplay turned it off, yet the pacer is in
    // charge, so the line also reports the panel rate, if known.
    if (g_host_refresh_hz > 0.0)
      std::printf("kestrovan: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel\n",
                  g_frame_period_ms, g_host_refresh_hz);
    else
      std::printf("kestrovan: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh unknown)\n",
                  g_frame_period_ms);
  } else {
    std::printf("kestrovan: present cadence: wall-clock pacer (%.4f ms/frame)\n", g_frame_period_ms);
  }
  std::fflush(stdout);
}

}  // namespace

int startup_init_sdl(const char* argv0, const char* title, int deadzone, const int player_deadzone[2]) {
  // Step 6: hints and SDL itself.
  set_hints();
  const Uint32 want = SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER;
  // Both subsystems must already be up to skip this; the DPI hints sit inside because SDL reads
  // them when video starts.
  if ((SDL_WasInit(want) & want) != want) {
    SDL_SetHint("SDL_WINDOWS_DPI_AWARENESS", "permonitorv2");
    SDL_SetHint("SDL_WINDOWS_DPI_SCALING", "0");
    if (SDL_Init(want) != 0) {
      std::fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
      return 1;
    }
  }

  // Step 7: input.ini and the controllers.
  init_input(argv0, deadzone, player_deadzone);

  // Step 8: audio; without it the run goes on silent.
  audio_trace_init();
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    sdl_audio_open_output(g_audio_freq);  // also registers the mid-frame pump
  } else {
    startup_register_audio_pump();
  }

  // Step 9: the window.
  const bool gl = gr_backend() == 1;
  Uint32 flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE;
  if (gl) {
    // SDL applies these attributes when it creates the window and context, so they must be set
    // before SDL_CreateWindow.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    flags |= SDL_WINDOW_OPENGL;
  }
  if (g_fullscreen == 1) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  if (g_fullscreen == 2) flags |= SDL_WINDOW_FULLSCREEN;
  SDL_Rect usable{};
  const bool bounds_ok = SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0;
  const StartupWindowSize size =
      startup_window_size(bounds_ok, usable.w, usable.h, g_video_win_w, g_video_aspect_num, g_video_aspect_den);
  sdl_window = SDL_CreateWindow(title ? title : "Skarn Duzizodozo", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, size.w, size.h, flags);
  if (!sdl_window) {
    std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
    return 1;
  }
  s_created = size;
  psx_apply_window_icon(sdl_window, argv0);
  s_maximised = 0;
  // An explicit width or either fullscreen mode rules out maximising. s_created keeps the size
  // asked for at creation, not the maximised one.
  if (!g_fullscreen && g_video_win_w <= 0) {
    SDL_MaximizeWindow(sdl_window);
    s_maximised = 1;
  }
  refresh_host_display_cadence(1, 0);

  if (gl) {
    // Set by the renderer choice when netplay asked for OpenGL (the only way
    // a netplay run reaches OpenGL here).
    const bool netplay_gl = s_netplay_gl_present != 0;
    gl_renderer_set_swap_interval(present_effective_swap_interval());
    g_gl_active = gl_renderer_init_context(sdl_window) ? 1 : 0;
    if (g_gl_active && netplay_gl) {
      // Dual raster: the software renderer is authoritative at scale 1 and
      // OpenGL presents.
      gl_renderer_set_cpu_auth_dual(1);
      g_gl_fbo_present = 1;
      s_netplay_gl_present = 1;
      s_netplay_sim_native_scale = 1;
    }
    if (!g_gl_active) {
      // Silent fallback to the software presenter.
      gr_set_backend(0);
      gl_renderer_set_cpu_auth_dual(0);
      g_gl_fbo_present = 0;
      s_netplay_gl_present = 0;
      if (netplay_gl) {
        // Netplay stays at native scale on the fallback too. This precedes the gr_scale() read
        // below, so the logical size is built from the same scale.
        gr_set_scale(1);
        s_netplay_sim_native_scale = 1;
      }
    }
  }
  if (g_gl_active) startup_load_bezel();
  g_video_scale = gr_scale();
  if (g_gl_active) {
    // The period is in milliseconds, so 20 ms gives 50 Hz; an uncapped run has period 0 and takes
    // 59.94 instead of dividing by zero.
    const double guest_hz = g_frame_period_ms > 0.0 ? 1000.0 / g_frame_period_ms : 59.94;
    gl_renderer_set_interpolation(g_frame_interpolation, g_host_refresh_hz, g_frame_interpolation_fps, guest_hz,
                                  g_frame_interpolation_blend);
  }
  latency_ring_set_backend(g_gl_active ? "opengl" : "software");
  latency_ring_set_present_mode(present_effective_swap_interval());

  const int scale = g_video_scale > 0 ? g_video_scale : 1;
  if (!g_gl_active) {
    SDL_SetHint("SDL_RENDER_DRIVER", "opengl");
    Uint32 rflags = SDL_RENDERER_ACCELERATED;
    if (present_effective_swap_interval() != 0) rflags |= SDL_RENDERER_PRESENTVSYNC;
    sdl_renderer = SDL_CreateRenderer(sdl_window, -1, rflags);
    // The second attempt drops vsync, in case that flag was what the driver refused.
    if (!sdl_renderer) sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_ACCELERATED);
    if (!sdl_renderer) {
      // No accelerated render driver (SDL_RENDER_DRIVER=software, no
      // OpenGL): SDL's own software renderer draws the same picture.
      SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
      sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_SOFTWARE);
    }
    if (!sdl_renderer) {
      std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
      return 1;
    }
    const int lh = 480 * scale;
    // Multiplying before dividing keeps the rounding loss under one pixel: scale 2 at 16:9 gives
    // 1706 x 960.
    const int lw = scale * g_video_aspect_num * 480 / (g_video_aspect_den > 0 ? g_video_aspect_den : 3);
    g_logical_w = lw;
    SDL_RenderSetLogicalSize(sdl_renderer, lw, lh);
    // The presenter's streaming texture (640·S x 576·S, ARGB8888, scale mode
    // from g_video_aa) and its staging picture of startup_staging_bytes(S).
    if (ensure_sw_sdl_present(true) != 0) return 1;
  }

  print_cadence_line();
  return 0;
}

void startup_release_sdl() {
  // The renderers go before the window they draw to. The flag is read here and cleared only
  // afterwards; with the window pointer also nulled, a later call skips both.
  if (g_gl_active) gl_renderer_shutdown();
  present_release_sdl();  // texture and renderer
  if (sdl_window) SDL_DestroyWindow(sdl_window);
  sdl_window = nullptr;
  g_gl_active = 0;
  SDL_Quit();
}
