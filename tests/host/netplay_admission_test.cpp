/*
 * Checks the netplay barrier that holds a frame until the network layer admits it, along with the
 * helpers around it: holding the last picture, pad capture, gap statistics, the local viewport and
 * the software GPU switch. A scripted interface replaces the network layer and answers from the
 * Script object that s_s points to. Time is faked and moves on sleeps, so time-outs of 20 and 90
 * seconds need no real waiting. Program exit becomes a thrown HostExit, which leaves the barrier
 * loop and lets the test look at the state left behind.
 */
#include "host/netplay_admission.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frontend/config_assembly.h"
#include "frontend/startup.h"
#include "gpu/gpu_ws_native_wide.h"
#include "host/ws_projection.h"
#include "gpu/gpu.h"
#include "host/fake_clock.h"
#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "host/pad_sampling.h"
#include "state/crash_trace.h"
#include "state/psx_netplay.h"

namespace {

// Thrown in place of ending the process. A hook that simply returned would hand control back to
// the code that asked to exit.
struct HostExit {
  int code;
};
void throwing_exit(int code) { throw HostExit{code}; }

// What the scripted netplay layer was asked and answers.
struct Script {
  int active = 1;
  int running = 1;
  int admit = 0;
  int needs_sample = 0;
  int input_player = 0;
  int pumps = 0;
  uint64_t wait_step_ms = 250;  // fake time passing per receive wait
  std::vector<PsxNetPad> staged;
};
// The interface holds plain function pointers, and only lambdas without captures convert to those,
// so they reach the current test's script through this pointer.
Script* s_s = nullptr;

PsxNetplayScript make_script() {
  PsxNetplayScript n{};
  n.active = [] { return s_s->active; };
  n.is_running = [] { return s_s->running; };
  n.pump = [] { s_s->pumps++; };
  n.admit_wait_info = [](char* buf, size_t size, uint32_t* sim, int* lead) {
    std::snprintf(buf, size, "peer-input");
    *sim = 42;
    *lead = 3;
  };
  n.needs_local_sample = [] { return s_s->needs_sample; };
  n.input_player = [] { return s_s->input_player; };
  n.stage_local = [](const PsxNetPad* pad) { s_s->staged.push_back(*pad); };
  n.poll_admit = [] { return s_s->admit; };
  // Waiting advances the fake clock, which is how a stalled barrier reaches its time-out. At 250
  // ms a wait, 20 seconds take 80 waits.
  n.wait_recv = [] { psx_host_sleep_ms(static_cast<uint32_t>(s_s->wait_step_ms)); };
  return n;
}

const uint8_t* no_keys() {
  static uint8_t keys[512] = {};
  return keys;
}

class NetplayAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dummy driver lets SDL open a window without a display; it has to be chosen before
    // SDL_Init runs.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    saved_headless_ = g_headless;
    saved_period_ = g_frame_period_ms;
    saved_players_[0] = g_players[0];
    saved_players_[1] = g_players[1];
    g_headless = 1;
    fake_.clock.step = 0;  // only sleeps move time
    unsetenv("PSX_NETPLAY_TIMING");
    netplay_admission_reset_for_test();
    host_loop_set_exit_hook(throwing_exit);
    pad_sampling_set_keyboard_source_for_test(no_keys);
    s_s = &script_;
    iface_ = make_script();
    psx_netplay_set_script_for_test(&iface_);
  }
  void TearDown() override {
    if (sdl_started_) {
      // Reverse order of creation: what the present path made goes first, then the window, then
      // SDL itself.
      present_release_sdl();
      if (sdl_window) SDL_DestroyWindow(sdl_window);
      sdl_window = nullptr;
      SDL_Quit();
    }
    // The script is removed before s_s is cleared, since its functions dereference that pointer.
    psx_netplay_set_script_for_test(nullptr);
    s_s = nullptr;
    host_loop_set_exit_hook(nullptr);
    pad_sampling_set_keyboard_source_for_test(nullptr);
    netplay_admission_reset_for_test();
    unsetenv("PSX_NETPLAY_TIMING");
    g_headless = saved_headless_;
    g_frame_period_ms = saved_period_;
    g_players[0] = saved_players_[0];
    g_players[1] = saved_players_[1];
  }

  kvtest::ScopedFakeClock fake_;
  Script script_;
  PsxNetplayScript iface_{};
  bool sdl_started_ = false;
  int saved_headless_ = 0;
  double saved_period_ = 0.0;
  PlayerInput saved_players_[2];
};

TEST_F(NetplayAdmission, NetplayOffNeverEntersTheBarrier) {
  script_.active = 0;
  for (int i = 0; i < 5; ++i) sdl_vblank_present();
  EXPECT_EQ(script_.pumps, 0);
}

TEST_F(NetplayAdmission, AdmittedFrameReturnsAtOnce) {
  script_.admit = 1;
  netplay_barrier_admit(-1);
  EXPECT_EQ(script_.pumps, 1);
}

// Running but never admitted: after 20 s of (fake) waiting the program
// leaves through the ordered shutdown with exit code 0.
TEST_F(NetplayAdmission, AdmitStallEndsTheProgramAfterTwentySeconds) {
  const uint64_t start_ms = psx_host_mono_ms();
  const int shutdowns = shutdown_runtime_calls();
  ::testing::internal::CaptureStderr();
  int code = -1;
  try {
    netplay_barrier_admit(-1);
  } catch (const HostExit& e) {
    code = e.code;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  EXPECT_NE(err.find("kestrovan: netplay admit stall timeout sim=42 stall=peer-input lead=3 \xE2\x80\x94 returning "
                     "to lobby\n"),
            std::string::npos)
      << err;
  // Eight waits of 250 ms land on 2000 ms exactly, which is why the figure can be matched as text.
  EXPECT_NE(err.find("kestrovan: netplay admit waiting sim=42 stall=peer-input lead=3 (2000ms)\n"), std::string::npos)
      << err;
  ASSERT_NE(psx_crash_trace_exit_origin(), nullptr);
  EXPECT_STREQ(psx_crash_trace_exit_origin(), "netplay_admit_stall");
  EXPECT_EQ(shutdown_runtime_calls() - shutdowns, 1);
  const uint64_t waited = psx_host_mono_ms() - start_ms;
  EXPECT_GE(waited, 20000u);
  // The clock moves in whole waits, so the time-out may overshoot, but by less than two of them:
  // under 20500 ms.
  EXPECT_LT(waited, 20000u + 2 * script_.wait_step_ms);
}

// Not running: the link time-out is 90 s, and its waiting lines say
// "linking".
TEST_F(NetplayAdmission, LinkStallEndsTheProgramAfterNinetySeconds) {
  script_.running = 0;
  script_.wait_step_ms = 1000;
  const uint64_t start_ms = psx_host_mono_ms();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(netplay_barrier_admit(-1), HostExit);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kestrovan: netplay link stall timeout sim=42"), std::string::npos) << err;
  EXPECT_NE(err.find(", linking)\n"), std::string::npos) << err;
  EXPECT_STREQ(psx_crash_trace_exit_origin(), "netplay_link_stall");
  EXPECT_GE(psx_host_mono_ms() - start_ms, 90000u);
}

TEST_F(NetplayAdmission, HoldIntervalFollowsTheFramePeriod) {
  // The period is rounded to whole milliseconds and kept within 8 to 33: 1000 / 59.94 is 16.68 and
  // gives 17, 3.0 rises to 8, and 50.0 drops to 33.
  const struct {
    double period;
    uint32_t interval;
  } cases[] = {{1000.0 / 59.94, 17}, {16.4, 16}, {3.0, 8}, {50.0, 33}, {0.0, 8}};
  for (const auto& c : cases) {
    g_frame_period_ms = c.period;
    EXPECT_EQ(netplay_hold_interval_ms(), c.interval) << c.period;
  }
}

// A held SDL frame is shown again once every 17 ms at the default period,
// and each hold counts as a present for the gap statistics.
TEST_F(NetplayAdmission, HoldRepresentsEverySeventeenMilliseconds) {
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  sdl_window = SDL_CreateWindow("hold test", 0, 0, 640, 480, 0);
  ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
  sdl_started_ = true;
  g_headless = 0;
  gpu_init();
  // A 320 x 240 15-bit display at VRAM (0, 0).
  gpu_write_gp1(0x08000001);
  gpu_write_gp1(0x05000000);
  // The horizontal range runs from 0x200 to 0xC00, 2560 clocks or 320 pixels at 8 clocks each; the
  // vertical range on the next line covers 16 to 256, 240 lines.
  gpu_write_gp1(0x06000000 | 0xC00u << 12 | 0x200u);
  gpu_write_gp1(0x07000000 | 256u << 10 | 16u);
  gpu_write_gp1(0x03000000);
  EXPECT_EQ(netplay_hold_last_present_tick(), 0) << "nothing held yet";
  host_present_frame();

  g_frame_period_ms = 1000.0 / 59.94;
  std::vector<uint64_t> at;
  const uint64_t t0 = psx_host_mono_ms();
  // Steps of 1 ms cover 0 to 99 ms. Six holds span 5 x 17 = 85 ms, and a seventh would need 102.
  for (int i = 0; i < 100; ++i) {
    if (netplay_hold_last_present_tick()) at.push_back(psx_host_mono_ms() - t0);
    psx_host_sleep_ms(1);
  }
  ASSERT_EQ(at.size(), 6u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 17u) << i;
}

// The local pad: the input player's source, else the other player's, else
// the headless pad (0xFFFF, 0x80, analog 1, valid 1).
TEST_F(NetplayAdmission, PadCaptureFallsBackToTheOtherPlayerThenTheHeadlessPad) {
  g_headless = 0;
  script_.admit = 1;
  script_.needs_sample = 1;
  script_.input_player = 0;
  g_players[0].kind = PLAYER_KIND_NONE;
  g_players[1].kind = PLAYER_KIND_KEYBOARD;

  netplay_barrier_admit(-1);
  ASSERT_EQ(script_.staged.size(), 1u);
  const PsxNetPad keyboard = script_.staged[0];
  EXPECT_EQ(keyboard.buttons, 0xFFFF);
  // No keys are held, so the button word is 0xFFFF for the keyboard and the headless pad alike.
  // The analog flag tells the two apart: 0 here, 1 in the second half.
  EXPECT_EQ(keyboard.analog, 0) << "player 2's keyboard is digital";
  EXPECT_EQ(keyboard.valid, 1);

  g_players[1].kind = PLAYER_KIND_NONE;
  netplay_barrier_admit(-1);
  ASSERT_EQ(script_.staged.size(), 2u);
  const PsxNetPad none = script_.staged[1];
  EXPECT_EQ(none.buttons, 0xFFFF);
  for (uint8_t axis : none.sticks) EXPECT_EQ(axis, 0x80);
  EXPECT_EQ(none.analog, 1);
  EXPECT_EQ(none.valid, 1);

  PsxNetPad direct{};
  // Called directly, the capture reports a missing source with 0 and leaves valid at 0. The
  // headless pad seen above is therefore filled in on the barrier's path, not by this function.
  EXPECT_EQ(capture_pad_slot_exclusive(0, &direct, 0), 0) << "no source";
  EXPECT_EQ(direct.buttons, 0xFFFF);
  EXPECT_EQ(direct.valid, 0) << "left neutral";
}

TEST_F(NetplayAdmission, PresentGapPercentile) {
  uint32_t one[] = {40};
  EXPECT_EQ(netplay_gap_p95(one, 1), 40u);
  uint32_t gaps[100];
  // Descending input shows that the function sorts, and it does so in the caller's own array, as
  // the check on gaps[99] relies on.
  for (uint32_t i = 0; i < 100; ++i) gaps[i] = 100 - i;  // 100..1, unsorted
  EXPECT_EQ(netplay_gap_p95(gaps, 100), 95u) << "index 99*95/100 = 94";
  EXPECT_EQ(gaps[99], 100u) << "sorted ascending";
  EXPECT_EQ(netplay_gap_p95(nullptr, 0), 0u);
}

// With timing on, admitted frames and held presents feed the readout line,
// which then starts a new window.
TEST_F(NetplayAdmission, TimingReportCountsFramesAndGaps) {
  EXPECT_EQ(netplay_timing_report(60.0, 10), 0) << "timing off";
  setenv("PSX_NETPLAY_TIMING", "1", 1);
  // The variable is set before the reset, so the state built afterwards starts with timing on.
  netplay_admission_reset_for_test();
  EXPECT_EQ(netplay_timing_report(60.0, 10), 0) << "no frame counted";
  script_.admit = 1;
  for (int i = 0; i < 3; ++i) netplay_barrier_admit(-1);
  // Two presents 20 ms apart form one gap, which is both the p95 and the maximum. The n=3 in the
  // line matches the three admitted frames, not the gaps.
  netplay_note_present();
  psx_host_sleep_ms(20);
  netplay_note_present();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(netplay_timing_report(59.94, 77), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[FPS] game: 59.9 fps (1.00x) | frames: 77 | guest="), std::string::npos) << err;
  EXPECT_NE(err.find("present_gap_p95=20 ms max=20 ms (n=3)\n"), std::string::npos) << err;
  // A report that prints returns 1 and empties the counters, so a second call finds no frames and
  // returns 0.
  EXPECT_EQ(netplay_timing_report(59.94, 78), 0) << "the window was reset";
}

// The configured split-screen aspect: fixed 16:9 or 21:9, or adaptive from
// 16:9 up to 21:9; without the local viewport the engine is told "off".
TEST_F(NetplayAdmission, LocalViewportAspect) {
  // The fixture does not restore these globals, so the test saves them itself and puts them back
  // at the end.
  const bool saved_viewport = g_netplay_local_viewport;
  const int32_t saved_aspect = g_netplay_local_viewport_aspect;
  const int32_t num = g_video_aspect_num, den = g_video_aspect_den, adaptive = g_ws_adaptive_view;
  const struct {
    int32_t aspect;
    int32_t num, den, adaptive, max_num;
  } cases[] = {{1, 16, 9, 0, 0}, {2, 21, 9, 0, 0}, {3, 16, 9, 1, 21}};
  g_netplay_local_viewport = true;
  for (const auto& c : cases) {
    g_netplay_local_viewport_aspect = c.aspect;
    // Back to 4:3 before each case, so a value left by the previous one cannot make the next one
    // pass.
    g_video_aspect_num = 4, g_video_aspect_den = 3, g_ws_adaptive_view = 0;
    apply_netplay_local_viewport_aspect(1);
    EXPECT_EQ(ws_local_viewport_cfg, 1) << c.aspect;
    EXPECT_EQ(g_video_aspect_num, c.num) << c.aspect;
    EXPECT_EQ(g_video_aspect_den, c.den) << c.aspect;
    EXPECT_EQ(g_ws_adaptive_view, c.adaptive) << c.aspect;
    if (c.adaptive) {
      EXPECT_EQ(g_ws_adaptive_max_num, c.max_num);
    }
  }
  g_video_aspect_num = 4, g_video_aspect_den = 3;
  apply_netplay_local_viewport_aspect(0);
  EXPECT_EQ(ws_local_viewport_cfg, 0);
  EXPECT_EQ(g_video_aspect_num, 4) << "left alone";
  g_netplay_local_viewport = saved_viewport;
  g_netplay_local_viewport_aspect = saved_aspect;
  g_video_aspect_num = num, g_video_aspect_den = den, g_ws_adaptive_view = adaptive;
  g_ws_adaptive_max_num = 16, g_ws_adaptive_max_den = 9;
}

// Without a window the software present path cannot be made: the switch
// stays unlocked and says it will retry.
TEST_F(NetplayAdmission, SoftwareGpuSwitchWithoutAPresentPathStaysUnlocked) {
  ::testing::internal::CaptureStderr();
  // The fixture is headless and no window was created here. A failed switch must leave the lock at
  // 0 so that a later attempt is still possible.
  psx_frontend_netplay_force_sw_gpu();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(netplay_sw_gpu_locked(), 0);
  EXPECT_EQ(netplay_sim_native_scale(), 1);
  EXPECT_NE(err.find("kestrovan: netplay SW GPU forced but present path failed"), std::string::npos) << err;
}

}  // namespace
