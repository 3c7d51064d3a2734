/*
 * Run the per-vblank host callback and check what it does to frames, events, pads, rumble and the
 * process itself. HostLoop registers the callback with the GPU and run_vblanks() ticks it; a quit
 * travels as an SDL event through the callback to the exit hook, whose exception brings the exit
 * code back to the test. The exit tests leave the hook empty and let a child process really end.
 * Rumble skips SDL and calls the forwarding step directly with a recording sender. Counters,
 * players, motor values and hooks are process-wide, so tests compare differences or set the values
 * up first.
 */
#include "host/host_loop.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/sio.h"
#include "frontend/startup.h"
#include "gpu/gpu.h"
#include "host/fake_clock.h"
#include "host/frame_pacer.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "host/netplay_admission.h"
#include "host/host_audio_output.h"
#include "host/host_present.h"
#include "host/savestate_menu.h"
#include "state/crash_trace.h"

namespace {

struct HostExit {
  int code;
};

void throwing_exit(int code) { throw HostExit{code}; }

// Runs the host loop the way the GPU's vblank tick does, with SDL's dummy
// drivers and a fake clock for the pacer; the process exit becomes a
// HostExit exception.
class HostLoop : public ::testing::Test {
 protected:
  // Leaves SDL and g_headless alone: a test picks headless by setting g_headless, or calls
  // start_sdl() for a windowed run.
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    saved_headless_ = g_headless;
    host_loop_set_exit_hook(throwing_exit);
    gpu_set_vblank_callback(sdl_vblank_present);
    s_frame_pacer.deadline = 0;
  }
  void TearDown() override {
    g_headless = saved_headless_;
    host_loop_set_exit_hook(nullptr);
    gpu_set_vblank_callback(nullptr);
    if (sdl_started_) SDL_Quit();
  }
  void start_sdl() {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    sdl_started_ = true;
    g_headless = 0;
  }
  // Runs up to `limit` vblanks, pushing `quit_at` (1-based) an SDL_QUIT
  // first; returns the vblank that ended the process, 0 when none did.
  int run_vblanks(int limit, int quit_at, int* exit_code) {
    for (int i = 1; i <= limit; ++i) {
      // Vblanks count from 1, so a quit_at of 0 never pushes a quit. The event goes in before the
      // tick, so that same vblank sees it.
      if (i == quit_at) {
        SDL_Event ev{};
        ev.type = SDL_QUIT;
        SDL_PushEvent(&ev);
      }
      try {
        gpu_vblank_tick();
      } catch (const HostExit& e) {
        *exit_code = e.code;
        return i;
      }
    }
    return 0;
  }

  kvtest::ScopedFakeClock fake_;
  int saved_headless_ = 0;
  bool sdl_started_ = false;
};

TEST_F(HostLoop, HeadlessRunsEveryBodyButNeverPresentsOrPaces) {
  g_headless = 1;
  // Patterns other than 0xFFFF, so the final reads prove that a headless vblank still rewrites
  // both pads to nothing pressed.
  sio_set_pad_state_slot(0, 0x1234);
  sio_set_pad_state_slot(1, 0x4321);
  const uint64_t frames = s_frame_count;
  const uint64_t presents = host_present_count();
  const uint64_t pumps = sdl_audio_pump_count();
  int code = -1;
  EXPECT_EQ(run_vblanks(600, 0, &code), 0);
  EXPECT_EQ(s_frame_count - frames, 600u);
  EXPECT_EQ(sdl_audio_pump_count() - pumps, 600u) << "the audio update runs headless too";
  EXPECT_EQ(host_present_count(), presents);
  EXPECT_EQ(s_frame_pacer.deadline, 0u) << "headless never paces";
  EXPECT_TRUE(fake_.clock.sleeps_ns.empty());
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
  EXPECT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF);
  const VblankBodyResult r = sdl_vblank_last_result();
  EXPECT_EQ(r.netplay_active, 0);
  EXPECT_EQ(r.present_skipped, 1);
  EXPECT_EQ(r.admission_slot, -1);
  EXPECT_EQ(r.presented, 0);
}

TEST_F(HostLoop, WindowCloseEndsTheProgramFromInsideTheCallback) {
  start_sdl();
  const int shutdowns = shutdown_runtime_calls();
  const uint64_t presents = host_present_count();
  const uint64_t frames = s_frame_count;
  int code = -1;
  // The quit is queued just before vblank 10: that vblank still counts its frame, hence 10, but
  // exits before presenting, hence 9 presents.
  EXPECT_EQ(run_vblanks(50, 10, &code), 10);
  EXPECT_EQ(code, 0);
  ASSERT_NE(psx_crash_trace_exit_origin(), nullptr);
  EXPECT_STREQ(psx_crash_trace_exit_origin(), "sdl_window_close");
  EXPECT_EQ(shutdown_runtime_calls() - shutdowns, 1);
  EXPECT_EQ(s_frame_count - frames, 10u);
  EXPECT_EQ(host_present_count() - presents, 9u) << "vblanks 1 to 9 were presented";
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF) << "nothing pressed";
}

TEST_F(HostLoop, WindowPacedVblanksKeepTheGuestPeriod) {
  start_sdl();
  g_frame_period_ms = 16.683350016683352;
  int code = -1;
  ASSERT_EQ(run_vblanks(1, 0, &code), 0);  // starts the cadence
  const uint64_t first = fake_.clock.now;
  // About 300 x 16.68 ms = 5.0 s of fake time; the mean may be off by 1%, some 0.17 ms, so single
  // vblanks can vary but a larger drift cannot build up.
  ASSERT_EQ(run_vblanks(300, 0, &code), 0);
  const double mean_ms = static_cast<double>(fake_.clock.now - first) / 300.0 / 1e6;
  EXPECT_NEAR(mean_ms, g_frame_period_ms, g_frame_period_ms * 0.01);
}

TEST(HostLoopExit, WindowCloseExitsWithCodeZero) {
  // The threadsafe style runs the binary again for the child instead of continuing from a bare
  // fork, which matters once SDL has made threads. Code 3 means SDL did not start, 4 that the
  // callback returned; only 0 from the real exit passes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        g_frame_period_ms = 0.0;
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) std::_Exit(3);
        g_headless = 0;
        host_loop_set_exit_hook(nullptr);
        SDL_Event ev{};
        ev.type = SDL_QUIT;
        SDL_PushEvent(&ev);
        sdl_vblank_present();
        std::_Exit(4);  // the callback must not return
      },
      ::testing::ExitedWithCode(0), "");
}

// A stop signal only sets a flag; each place that waits on the host side
// ends the run on it like a window close: the per-vblank callback, the
// save-state menu's modal loop (the guest frozen, no vblank comes) and the
// honour call the device scheduler and the dialogs make.
TEST(HostLoopExit, AStopSignalEndsTheRunLikeAWindowClose) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* place;
    void (*wait)();
  } cases[] = {
      {"vblank callback", [] { sdl_vblank_present(); }},
      {"save-state menu",
       [] {
         savestate_menu_open_with(0);
         savestate_menu_run_loop();
       }},
      {"honour call", [] { host_honour_stop_request(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    // The signal is raised before the wait begins, so each place has to notice a flag that is
    // already set. Returning gives code 4 and the alarm ends the child by a signal, neither of
    // which counts as exit code 0.
    EXPECT_EXIT(
        {
          psx_crash_trace_install_handlers();
          std::raise(SIGTERM);  // only sets the flag
          g_headless = 1;
          host_loop_set_exit_hook(nullptr);
          // A loop that never honours the flag would run for ever: the
          // alarm's default action ends it as a failure instead.
          alarm(120);
          c.wait();
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "");
  }
  // Without a stop signal the honour call returns.
  host_honour_stop_request();
}

TEST_F(HostLoop, RemovingAPlayersControllerReleasesBothPlayers) {
  start_sdl();
  // Player ids are 7 and 8: removing 9 touches nobody, removing 7 clears both players, not just
  // its owner.
  struct Case {
    int32_t removed;
    bool released;
  } cases[] = {{9, false}, {7, true}};
  for (const auto& c : cases) {
    g_players[0].instance_id = 7;
    g_players[1].instance_id = 8;
    g_players[0].rumble[3] = g_players[1].rumble[3] = 1;  // refusal reported
    SDL_Event ev{};
    ev.type = SDL_CONTROLLERDEVICEREMOVED;
    ev.cdevice.which = c.removed;
    SDL_PushEvent(&ev);
    int code = -1;
    run_vblanks(1, 0, &code);
    // close_player clears the rumble state of both players (no controller is
    // open here, so there is no handle to release).
    EXPECT_EQ(g_players[0].rumble[3], c.released ? 0 : 1) << c.removed;
    EXPECT_EQ(g_players[1].rumble[3], c.released ? 0 : 1) << c.removed;
    if (!c.released) {
      EXPECT_EQ(g_players[0].instance_id, 7);
      EXPECT_EQ(g_players[1].instance_id, 8);
    }
  }
  g_players[0].instance_id = g_players[1].instance_id = -1;
}

TEST_F(HostLoop, CtrlCReinsertsTheDiscEvenOnAutoRepeat) {
  start_sdl();
  struct Case {
    SDL_Keycode sym;
    Uint16 mod;
    Uint8 repeat;
    bool reinsert;
  } cases[] = {
      {SDLK_c, KMOD_LCTRL, 0, true},
      {SDLK_c, KMOD_RCTRL, 1, true},
      {SDLK_c, KMOD_NONE, 0, false},
      {SDLK_d, KMOD_LCTRL, 0, false},
  };
  for (const auto& c : cases) {
    SDL_Event ev{};
    ev.type = SDL_KEYDOWN;
    ev.key.keysym.sym = c.sym;
    ev.key.keysym.mod = c.mod;
    ev.key.repeat = c.repeat;
    SDL_PushEvent(&ev);
    ::testing::internal::CaptureStdout();
    int code = -1;
    // Stdout is captured around a single vblank, so the message, or its absence, belongs to this
    // case alone.
    run_vblanks(1, 0, &code);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("[DEBUG] Forzando reinserción de CD...\n") != std::string::npos, c.reinsert)
        << c.sym << " " << c.mod;
  }
}

std::vector<int> g_hook_calls;
// Nothing here unregisters the hooks, so this flag keeps them from logging during the vblanks of
// other tests.
bool g_hooks_live = false;
void hook_a() {
  if (g_hooks_live) g_hook_calls.push_back(1);
}
void hook_b() {
  if (g_hooks_live) g_hook_calls.push_back(2);
}

TEST_F(HostLoop, FrameHooksRunInRegistrationOrderOnWindowedVblanks) {
  start_sdl();
  mod_register_frame_hook(hook_a);
  // A null registration must neither crash the callback nor disturb the order of the other two.
  mod_register_frame_hook(nullptr);
  mod_register_frame_hook(hook_b);
  g_hooks_live = true;
  g_hook_calls.clear();
  int code = -1;
  run_vblanks(2, 0, &code);
  g_headless = 1;
  run_vblanks(1, 0, &code);
  g_hooks_live = false;
  EXPECT_EQ(g_hook_calls, (std::vector<int>{1, 2, 1, 2})) << "headless vblanks run no hooks";
}

// Rumble forwarding to a fake controller.
struct RumbleCall {
  uint16_t low, high;
  uint32_t ms;
  bool operator==(const RumbleCall& o) const { return low == o.low && high == o.high && ms == o.ms; }
};
std::vector<RumbleCall> g_rumble_calls;
int g_rumble_rc = 0;
int fake_rumble(SDL_GameController*, uint16_t low, uint16_t high, uint32_t ms) {
  g_rumble_calls.push_back({low, high, ms});
  return g_rumble_rc;
}

// Feeds motor values to host_rumble_forward() without SDL. In each player's rumble array, entry 0
// holds the last small value, 1 the last large one, 2 that values were seen, and 3 that a refusal
// was reported.
class Rumble : public ::testing::Test {
 protected:
  void SetUp() override {
    host_loop_set_rumble_sender(fake_rumble);
    g_rumble_calls.clear();
    g_rumble_rc = 0;
    sio_set_pad_connected(0, 1);
    sio_set_pad_connected(1, 1);
    for (auto& p : g_players) {
      for (auto& b : p.rumble) b = 0;
      p.controller = nullptr;
    }
    // fake_rumble never looks at the handle, so a non-null address is enough.
    g_players[0].controller = reinterpret_cast<SDL_GameController*>(&fake_handle_);
  }
  void TearDown() override {
    // The handle is a member of the fixture, so the global must drop it before the fixture goes.
    g_players[0].controller = nullptr;
    pad_rumble_small[0] = pad_rumble_large[0] = 0;
    pad_rumble_small[1] = pad_rumble_large[1] = 0;
    host_loop_set_rumble_sender(nullptr);
  }
  void step(uint8_t small_motor, uint8_t large_motor) {
    pad_rumble_small[0] = small_motor;
    pad_rumble_large[0] = large_motor;
    host_rumble_forward();
  }
  int fake_handle_ = 0;
};

TEST_F(Rumble, PulsesWhileAMotorRunsAndStopsOnce) {
  step(1, 128);
  step(1, 128);
  step(0, 0);
  step(0, 0);
  step(1, 0);  // small motor only: full high frequency, no low frequency
  step(0, 255);
  // The large motor scales to the low frequency by 257: 128 gives 32896 and 255 gives 65535. The
  // small motor is on or off, so 1 gives 0xFFFF. Repeated values are sent again because a pulse
  // lasts 100 ms, while the second all-zero step sends nothing: six steps, five calls.
  const std::vector<RumbleCall> want = {
      {32896, 0xFFFF, 100}, {32896, 0xFFFF, 100}, {0, 0, 0}, {0, 0xFFFF, 100}, {65535, 0, 100},
  };
  EXPECT_EQ(g_rumble_calls, want);
}

TEST_F(Rumble, NothingIsSentWhileTheMotorsStayOff) {
  step(0, 0);
  step(0, 0);
  EXPECT_TRUE(g_rumble_calls.empty());
  EXPECT_EQ(g_players[0].rumble[2], 1) << "the values were seen";
}

TEST_F(Rumble, ARefusalIsReportedOncePerPlayer) {
  g_rumble_rc = -1;
  ::testing::internal::CaptureStderr();
  step(1, 10);
  step(1, 10);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Players are numbered from 1 in the message, so slot 1 is player 0.
  const std::string line = "kestrovan runtime: controller for slot 1 rejected rumble: ";
  const size_t first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
  EXPECT_EQ(g_rumble_calls.size(), 2u) << "it keeps trying";
}

TEST_F(Rumble, APlayerWithoutAControllerOnlyRemembersTheValues) {
  pad_rumble_small[1] = 1;
  pad_rumble_large[1] = 200;
  host_rumble_forward();
  EXPECT_TRUE(g_rumble_calls.empty());
  EXPECT_EQ(g_players[1].rumble[0], 1);
  EXPECT_EQ(g_players[1].rumble[1], 200);
  EXPECT_EQ(g_players[1].rumble[2], 1);
}

TEST(AdaptiveAspect, FollowsTheWindowUpToTheCap) {
  // The window's ratio is reduced by its common divisor and held between 4:3 and the cap.
  // 2560x1080 is 64:27, about 2.37: a cap of 16:9 or 21:9 wins and is returned as given, while 8:3
  // leaves 64:27. 1280x1024 is narrower than 4:3 and is raised to it. 641x480 still counts as 4:3,
  // but 642x480 becomes 107:80. A width or height of zero or less returns 0.
  struct Case {
    int w, h, max_num, max_den;
    int ok, num, den;
  } cases[] = {
      {640, 480, 16, 9, 1, 4, 3},      {1920, 1080, 16, 9, 1, 16, 9}, {2560, 1080, 16, 9, 1, 16, 9},
      {2560, 1080, 21, 9, 1, 21, 9}, {2560, 1080, 8, 3, 1, 64, 27},  {1280, 1024, 16, 9, 1, 4, 3},  {641, 480, 16, 9, 1, 4, 3},
      {642, 480, 16, 9, 1, 107, 80},   {1280, 720, 16, 9, 1, 16, 9},  {0, 480, 16, 9, 0, 0, 0},
      {640, -1, 16, 9, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int num = 0;
    int den = 0;
    EXPECT_EQ(host_adaptive_aspect(c.w, c.h, c.max_num, c.max_den, &num, &den), c.ok) << c.w << "x" << c.h;
    EXPECT_EQ(num, c.num) << c.w << "x" << c.h;
    EXPECT_EQ(den, c.den) << c.w << "x" << c.h;
  }
}

}  // namespace
