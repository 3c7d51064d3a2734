// Hotkeys and window steps of the vblank callback, on a window of SDL's
// dummy video driver, with the keymap's default bindings.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "frontend/startup.h"
#include "gpu/gpu.h"
#include "host/fake_clock.h"
#include "host/frame_pacer.h"
#include "host/host_keymap.h"
#include "host/host_loop.h"
#include "render/gpu_gl_renderer.h"
#include "host/ws_projection.h"
#include "host/host_present.h"
#include "host/host_volume.h"
#include "host/savestate_menu.h"
#include "host/vsync_cadence.h"
#include "state/savestate.h"
#include "tests/support/temp_dir.h"

namespace {

// Gives each test a fresh SDL window and routes GPU vblanks to sdl_vblank_present. A test queues
// SDL events with key(), and they wait until vblanks() runs the callback that drains them, so the
// effect of a key can only be checked after a vblanks() call.
class HostWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    unsetenv("PSX_FPS_TELEMETRY");
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("kestrovan test", 0, 0, 640, 480, SDL_WINDOW_RESIZABLE);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    sdl_window = window_;
    host_keymap_load(nullptr);  // the default bindings
    saved_headless_ = g_headless;
    g_headless = 0;
    // Zero means no cadence is running yet, so a deadline left by an earlier test cannot pace this
    // one.
    s_frame_pacer.deadline = 0;
    gpu_set_vblank_callback(sdl_vblank_present);
  }
  void TearDown() override {
    gpu_set_vblank_callback(nullptr);
    // The renderer the presents made belongs to this window: the next test's
    // window gets its own.
    present_release_sdl();
    sdl_window = nullptr;
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
    g_headless = saved_headless_;
    g_frame_period_ms = g_guest_frame_period_ms;
  }
  // Queues a key-down only; a held key is imitated by further calls with repeat set, as SDL
  // reports auto-repeat.
  static void key(SDL_Keycode sym, SDL_Scancode scan, Uint16 mod, bool repeat) {
    SDL_Event ev{};
    ev.type = SDL_KEYDOWN;
    ev.key.keysym.sym = sym;
    ev.key.keysym.scancode = scan;
    ev.key.keysym.mod = mod;
    ev.key.repeat = repeat ? 1 : 0;
    SDL_PushEvent(&ev);
  }
  static void vblanks(int n) {
    for (int i = 0; i < n; ++i) gpu_vblank_tick();
  }
  // SDL's desktop fullscreen flag contains the SDL_WINDOW_FULLSCREEN bit, so this mask is true for
  // both fullscreen modes.
  bool fullscreen() const { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0; }

  kvtest::ScopedFakeClock fake_;
  SDL_Window* window_ = nullptr;
  int saved_headless_ = 0;
};

TEST_F(HostWindow, VolumeKeysRepeatOtherHotkeysDoNot) {
  // One press, one repeat and one step down: 50 + 5 + 5 - 5 gives 55.
  host_volume_set(50);
  key(SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, KMOD_NONE, false);
  key(SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, KMOD_NONE, true);
  key(SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, KMOD_NUM, true);  // Num Lock is ignored
  vblanks(1);
  EXPECT_EQ(host_volume_get(), 55);

  // Both settings are process-wide, so they are saved here and put back at the end, in the
  // renderer too.
  const int scanlines = g_video_scanlines;
  const float strength = g_video_scanline_strength;
  g_video_scanline_strength = 0.3f;
  key(SDLK_F6, SDL_SCANCODE_F6, KMOD_NONE, false);
  vblanks(1);
  EXPECT_EQ(g_video_scanlines, !scanlines);
  // A start value outside 0..1 cannot be taken for a strength the renderer reported.
  float shown = -1.0f;
  EXPECT_EQ(gl_renderer_get_scanlines(&shown), !scanlines);
  EXPECT_FLOAT_EQ(shown, 0.3f) << "the renderer gets the setting's own 0..1 strength";
  key(SDLK_F6, SDL_SCANCODE_F6, KMOD_NONE, true);
  vblanks(1);
  EXPECT_EQ(g_video_scanlines, !scanlines) << "auto-repeat does not reach Scanlines";
  key(SDLK_F6, SDL_SCANCODE_F6, KMOD_NONE, false);
  vblanks(1);
  EXPECT_EQ(g_video_scanlines, scanlines);
  g_video_scanline_strength = strength;
  gl_renderer_set_scanlines(g_video_scanlines, strength);
  host_volume_set(100);
}

TEST_F(HostWindow, FullscreenTogglesOnceAndNeedsTheExactModifiers) {
  ASSERT_FALSE(fullscreen());
  key(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT, false);
  vblanks(1);
  EXPECT_TRUE(fullscreen());
  key(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT, true);  // held: no second toggle
  key(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT | KMOD_LCTRL, false);
  vblanks(1);
  EXPECT_TRUE(fullscreen());
  // Ctrl+F is a second default binding of the same action, and the right Ctrl key is enough to
  // satisfy it.
  key(SDLK_f, SDL_SCANCODE_F, KMOD_RCTRL, false);
  vblanks(1);
  EXPECT_FALSE(fullscreen());
}

TEST_F(HostWindow, FpsReadoutShowsTheGameRateAndRestoresTheTitle) {
  vblanks(1);  // reads PSX_FPS_TELEMETRY: unset, so the readout is off
  key(SDLK_f, SDL_SCANCODE_F, KMOD_NONE, false);
  ::testing::internal::CaptureStderr();
  // The time passes on the fake clock: 125 vblanks at about 16.7 ms make roughly 2.1 s, long
  // enough for a readout to be printed.
  vblanks(125);  // about two seconds of paced vblanks
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[FPS] game: "), std::string::npos) << err;
  EXPECT_NE(err.find(" fps (1.00x) | frames: "), std::string::npos) << err;
  const std::string title = SDL_GetWindowTitle(window_);
  // rfind from position 0 is a prefix test, so more text may follow the game rate.
  EXPECT_EQ(title.rfind("kestrovan test  [Game 60 fps 1.00x]", 0), 0u) << title;

  key(SDLK_f, SDL_SCANCODE_F, KMOD_NONE, false);
  ::testing::internal::CaptureStderr();
  vblanks(125);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[FPS]"), std::string::npos);
  EXPECT_STREQ(SDL_GetWindowTitle(window_), "kestrovan test");
}

TEST_F(HostWindow, AdaptiveAspectFollowsTheWindow) {
  g_ws_adaptive_view = 1;
  // 1280x720 divides by 80 to 16:9, and 640x480 by 160 to 4:3; the vblank after each resize is
  // what updates the pair.
  SDL_SetWindowSize(window_, 1280, 720);
  vblanks(1);
  EXPECT_EQ(g_video_aspect_num, 16);
  EXPECT_EQ(g_video_aspect_den, 9);
  SDL_SetWindowSize(window_, 640, 480);
  vblanks(1);
  EXPECT_EQ(g_video_aspect_num, 4);
  EXPECT_EQ(g_video_aspect_den, 3);
  g_ws_adaptive_view = 0;
}

TEST_F(HostWindow, WindowedVblanksProbeTheDisplayAndPresent) {
  const uint64_t presents = host_present_count();
  // SDL numbers displays from 0 and reports errors as -1, so -2 can only survive if no probe ran.
  g_host_refresh_display_idx = -2;
  vblanks(3);
  EXPECT_NE(g_host_refresh_display_idx, -2) << "the display was probed";
  EXPECT_EQ(host_present_count() - presents, 3u);
  EXPECT_GT(s_frame_pacer.deadline, 0u) << "the vblanks were paced";
}

// Timer callback, run on SDL's timer thread while the test's own thread sits in the menu loop.
// SDL_PushEvent may be called from there, and returning 0 keeps the timer from firing again.
Uint32 push_escape(Uint32, void*) {
  SDL_Event ev{};
  ev.type = SDL_KEYDOWN;
  ev.key.keysym.sym = SDLK_ESCAPE;
  ev.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
  SDL_PushEvent(&ev);
  return 0;
}

// Keys queued right behind the menu key (pressed within one frame, or queued
// together during a long one) reach the menu, not the game's hotkeys.
TEST_F(HostWindow, KeysQueuedBehindTheMenuKeyReachTheMenu) {
  kvtest::TempDir dir;
  savestate_reset();
  savestate_configure(dir.path().c_str(), 0x1234, 0x80010000, "openbios", 0);
  savestate_menu_slot = 2;
  key(SDLK_F7, SDL_SCANCODE_F7, KMOD_NONE, false);
  SDL_Event up{};
  up.type = SDL_KEYUP;
  up.key.keysym.sym = SDLK_F7;
  up.key.keysym.scancode = SDL_SCANCODE_F7;
  SDL_PushEvent(&up);
  key(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LSHIFT, false);
  // Should the Return be lost, Escape closes the menu after a while.
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_TIMER), 0) << SDL_GetError();
  const SDL_TimerID timer = SDL_AddTimer(3000, push_escape, nullptr);
  // F7 opens the menu inside this one callback, which then reads the rest of the queue itself and
  // returns only once the menu has closed.
  vblanks(1);
  // Stops a timer that has not fired yet, so no stray Escape reaches a later test.
  SDL_RemoveTimer(timer);
  char status[160];
  savestate_status_json(status, sizeof status);
  EXPECT_NE(std::string(status).find("\"last_op\":\"save\",\"last_slot\":2"), std::string::npos) << status;
  EXPECT_EQ(savestate_menu_open, 0) << "the accepted save closed the menu";
  savestate_reset();
}

}  // namespace
