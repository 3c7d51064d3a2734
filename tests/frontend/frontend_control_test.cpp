/*
 * Calls the setters that mods use, plus the scanline, widescreen and FMV accessors, and checks the
 * return value, the printed text and the globals left behind. In these tests an accepted mod
 * setting returns 1 and reports on stdout, while a rejected one returns 0, explains itself on
 * stderr and leaves the checked globals as they were. capture() runs one call and collects all
 * three results. The globals outlive a test, so the fixture resets a set of them before each one,
 * and some tests put back others themselves.
 */
#include "frontend/frontend_control.h"

#include <gtest/gtest.h>

#include <string>

#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "host/ws_projection.h"
#include "host/vsync_cadence.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct Captured {
  int result;
  std::string out, err;
};

// Runs f with both streams redirected, so the text holds just what that call printed. Reading a
// stream back also ends its capture, which lets the next capture() start; googletest permits one
// active capture per stream.
template <typename F>
Captured capture(F&& f) {
  CaptureStdout();
  CaptureStderr();
  const int r = f();
  return {r, GetCapturedStdout(), GetCapturedStderr()};
}

// Gives each test the same starting values, so the order of tests does not matter for these
// globals. The -1 entries lie outside what the tests pass in, so a rejected call that stored
// something would show up.
class FrontendControl : public ::testing::Test {
 protected:
  void SetUp() override {
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    g_ws_adaptive_view = 0;
    g_video_vsync = 1;
    g_frame_period_ms = g_guest_frame_period_ms = 1000.0 / 59.94;
    g_video_renderer = 0;
    g_frame_interpolation = 0;
    g_frame_interpolation_fps = 0;
    g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -1;
    g_mod_load_wall_multiplier = g_mod_load_release_frames = -1;
    g_mod_controller_mode_override[0] = g_mod_controller_mode_override[1] = -1;
    g_bezel_path.clear();
  }
};

// The limits are inclusive and apply to the ratio: 4:3 is 1.333 and 32:9 is 3.556. So 5:4 (1.25)
// and 16:100 (0.16) are too narrow, 33:9 (3.667) is too wide, and a zero on either side is
// refused.
TEST_F(FrontendControl, FixedAspectAcceptsFrom4x3To32x9) {
  struct Case {
    unsigned num, den;
    bool ok;
  };
  const Case cases[] = {{16, 9, true},  {21, 9, true},  {4, 3, true},  {32, 9, true}, {5, 4, false},
                        {33, 9, false}, {100, 9, false}, {0, 3, false}, {4, 0, false}, {16, 100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.num) + ":" + std::to_string(c.den));
    // Each case starts from 4:3 with the adaptive view on, so both outcomes can be seen: an
    // accepted ratio must switch the view off, a rejected one must leave it on.
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    g_ws_adaptive_view = 1;
    const auto r = capture([&] { return psx_mod_set_fixed_display_aspect(c.num, c.den); });
    const std::string tail = std::to_string(c.num) + ":" + std::to_string(c.den) + "\n";
    EXPECT_EQ(r.result, c.ok ? 1 : 0);
    if (c.ok) {
      EXPECT_EQ(g_video_aspect_num, static_cast<int>(c.num));
      EXPECT_EQ(g_video_aspect_den, static_cast<int>(c.den));
      EXPECT_EQ(g_ws_adaptive_view, 0);
      EXPECT_EQ(r.out, "kestrovan: mod selected fixed display aspect " + tail);
    } else {
      EXPECT_EQ(g_video_aspect_num, 4);
      EXPECT_EQ(g_ws_adaptive_view, 1) << "a rejected value changes nothing";
      EXPECT_EQ(r.err, "kestrovan: mod rejected invalid display aspect " + tail);
    }
  }
}

TEST_F(FrontendControl, AdaptiveAspectReportsTheCurrentFixedOneAsInitial) {
  // The initial ratio in the message comes from these two globals, while the arguments of the call
  // set the upper end of the range.
  g_video_aspect_num = 16;
  g_video_aspect_den = 9;
  auto r = capture([] { return psx_mod_set_adaptive_display_aspect(21, 9); });
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(g_ws_adaptive_view, 1);
  EXPECT_EQ(g_ws_adaptive_max_num, 21);
  EXPECT_EQ(g_ws_adaptive_max_den, 9);
  EXPECT_EQ(r.out, "kestrovan: mod selected adaptive display aspect (initial 16:9, range 4:3 through 21:9)\n");
  r = capture([] { return psx_mod_set_adaptive_display_aspect(5, 4); });
  EXPECT_EQ(r.result, 0);
  // The maximum is still 21 from the first call, so the rejected 5:4 did not overwrite it.
  EXPECT_EQ(g_ws_adaptive_max_num, 21);
  EXPECT_EQ(r.err, "kestrovan: mod rejected invalid adaptive display aspect 5:4\n");
}

TEST_F(FrontendControl, NativeVblankRate) {
  auto r = capture([] { return psx_mod_set_native_vblank_rate(59); });
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "kestrovan: mod rejected invalid native VBlank rate 59 FPS\n");
  // The period still has the value from SetUp, so the rejected 59 did not reach the pacing.
  EXPECT_DOUBLE_EQ(g_frame_period_ms, 1000.0 / 59.94);

  r = capture([] { return psx_mod_set_native_vblank_rate(60); });
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(g_video_vsync, 1) << "60 keeps vsync as configured";

  r = capture([] { return psx_mod_set_native_vblank_rate(120); });
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(g_video_vsync, 0);
  // The period is 1000 ms divided by the rate: 1000 / 120 = 8.3333 ms, for the host frame and the
  // guest frame alike.
  EXPECT_DOUBLE_EQ(g_frame_period_ms, 1000.0 / 120.0);
  EXPECT_DOUBLE_EQ(g_guest_frame_period_ms, 1000.0 / 120.0);
  EXPECT_EQ(r.out, "kestrovan: mod selected native guest VBlank pacing at 120 FPS (8.3333 ms/frame)\n");

  // The 120 FPS call has already cleared vsync. Without setting it again, the check after the
  // uncapped call would pass even if that call left vsync alone.
  g_video_vsync = 1;
  r = capture([] { return psx_mod_set_native_vblank_rate(0); });
  EXPECT_EQ(r.result, 1);
  // A rate of 0 is valid and means no cap. It is stored as a period of 0 and not divided into
  // 1000.
  EXPECT_EQ(g_frame_period_ms, 0.0);
  EXPECT_EQ(g_guest_frame_period_ms, 0.0);
  EXPECT_EQ(g_video_vsync, 0);
  EXPECT_EQ(r.out, "kestrovan: mod selected uncapped native guest VBlank pacing\n");
  EXPECT_EQ(capture([] { return psx_mod_set_native_vblank_rate(1001); }).result, 0);
}

// A rate of 0 follows the display refresh and 144 is a fixed rate, while 30 is refused. The
// renderer is checked after the refusal as well, to show that it changes only once a rate is
// accepted.
TEST_F(FrontendControl, FrameInterpolationSelectsOpenGLAndTurnsVsyncOff) {
  auto r = capture([] { return psx_mod_set_frame_interpolation(30); });
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "kestrovan: mod rejected invalid interpolated frame rate 30 FPS\n");
  EXPECT_EQ(g_video_renderer, 0);
  r = capture([] { return psx_mod_set_frame_interpolation(0); });
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(g_video_renderer, 1);
  EXPECT_EQ(g_video_vsync, 0);
  EXPECT_EQ(g_frame_interpolation, 1);
  EXPECT_NE(r.out.find("display-refresh presentation-only temporal blending"), std::string::npos);
  r = capture([] { return psx_mod_set_frame_interpolation(144); });
  EXPECT_EQ(g_frame_interpolation_fps, 144.0);
  EXPECT_NE(r.out.find("at 144 presents/s"), std::string::npos);
}

// Each row breaks one rule, mostly just past a limit such as 1025, 61 or 257. Lambdas without
// captures convert to plain function pointers, which lets the calls sit in the table. A null and
// an empty bezel path must give the same message.
TEST_F(FrontendControl, SmallSettersValidateTheirRanges) {
  struct Case {
    const char* name;
    int (*call)();
    int result;
    const char* err;
  };
  const Case cases[] = {
      {"blend 2", [] { return psx_mod_set_frame_interpolation_blend(2); }, 0,
       "kestrovan: mod rejected invalid frame-interpolation blend 2\n"},
      {"auto skip 2", [] { return psx_mod_set_auto_skip_fmv(2); }, 0,
       "kestrovan: mod rejected invalid auto-skip-FMV value 2\n"},
      {"empty bezel", [] { return psx_mod_set_bezel_artwork(""); }, 0,
       "kestrovan: mod rejected empty bezel artwork path\n"},
      {"null bezel", [] { return psx_mod_set_bezel_artwork(nullptr); }, 0,
       "kestrovan: mod rejected empty bezel artwork path\n"},
      {"load 1025", [] { return psx_mod_set_load_acceleration(1025, 6); }, 0,
       "kestrovan: mod rejected load acceleration (multiplier 1025, release frames 6)\n"},
      {"load release 61", [] { return psx_mod_set_load_acceleration(4, 61); }, 0,
       "kestrovan: mod rejected load acceleration (multiplier 4, release frames 61)\n"},
      {"disc (0, 0)", [] { return psx_mod_set_disc_speed(0, 0); }, 0,
       "kestrovan: mod rejected disc speed (divisor 0, instant budget 0)\n"},
      {"disc (0, 257)", [] { return psx_mod_set_disc_speed(0, 257); }, 0,
       "kestrovan: mod rejected disc speed (divisor 0, instant budget 257)\n"},
      {"disc (1025, 0)", [] { return psx_mod_set_disc_speed(1025, 0); }, 0,
       "kestrovan: mod rejected disc speed (divisor 1025, instant budget 0)\n"},
      {"mode player 2", [] { return psx_mod_set_controller_mode_override(2, 1); }, 0,
       "kestrovan: mod rejected controller-mode override (player 2, mode 1)\n"},
      {"mode 3", [] { return psx_mod_set_controller_mode_override(0, 3); }, 0,
       "kestrovan: mod rejected controller-mode override (player 0, mode 3)\n"},
      {"null policy", [] { return psx_mod_set_controller_presentation_policy(0, nullptr, 1, 0); }, 0,
       "kestrovan: mod rejected controller-presentation policy (player 0, initial mode 1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = capture(c.call);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.err, c.err);
  }
  // No row may be accepted, so after the whole table these globals must still hold the values from
  // SetUp.
  EXPECT_EQ(g_mod_disc_speed_divisor, -1);
  EXPECT_EQ(g_mod_load_wall_multiplier, -1);
  EXPECT_EQ(g_mod_controller_mode_override[0], -1);
  EXPECT_TRUE(g_bezel_path.empty());
}

TEST_F(FrontendControl, AcceptedValuesAreStored) {
  // With a non-zero divisor the instant budget is not used: 999 would be out of range, yet the
  // call succeeds and the rate is stored as -1. With divisor 0 the budget counts, and 256 is the
  // largest value accepted, since the table above refuses 257.
  EXPECT_EQ(capture([] { return psx_mod_set_disc_speed(2, 999); }).result, 1);
  EXPECT_EQ(g_mod_disc_speed_divisor, 2);
  EXPECT_EQ(g_mod_disc_instant_rate, -1);
  EXPECT_EQ(capture([] { return psx_mod_set_disc_speed(0, 256); }).result, 1);
  EXPECT_EQ(g_mod_disc_speed_divisor, 0);
  EXPECT_EQ(g_mod_disc_instant_rate, 256);
  // Both values sit on a limit: multiplier 0 is allowed, and 60 release frames is the last count
  // before the refused 61.
  EXPECT_EQ(capture([] { return psx_mod_set_load_acceleration(0, 60); }).result, 1);
  EXPECT_EQ(g_mod_load_wall_multiplier, 0);
  EXPECT_EQ(g_mod_load_release_frames, 60);
  EXPECT_EQ(capture([] { return psx_mod_set_controller_mode_override(1, 2); }).result, 1);
  EXPECT_EQ(g_mod_controller_mode_override[1], 2);
  const auto r = capture([] { return psx_mod_set_bezel_artwork("art/bezel.png"); });
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(g_bezel_path, "art/bezel.png");
  // SetUp chose renderer 0, so the bezel call itself must have switched to 1.
  EXPECT_EQ(g_video_renderer, 1);
  EXPECT_EQ(r.out, "kestrovan: mod selected bezel artwork art/bezel.png\n");
  EXPECT_EQ(capture([] { return psx_mod_set_frame_interpolation_blend(1); }).out,
            "kestrovan: frame-interpolation blend = motion-adaptive clarity\n");
  EXPECT_EQ(capture([] { return psx_mod_set_auto_skip_fmv(1); }).out, "kestrovan: mod enabled automatic FMV skipping\n");
  EXPECT_EQ(g_auto_skip_fmv, 1);
}

// A plain function, so that the test can compare its address with the stored callback. Its result
// is not read here.
uint32_t digital_policy(const PadPolicyQuery*) { return 2; }

TEST_F(FrontendControl, PresentationPolicyRecord) {
  EXPECT_EQ(psx_mod_set_controller_presentation_policy(1, digital_policy, 2, 7), 1);
  EXPECT_EQ(g_mod_controller_policy[1].callback, &digital_policy);
  EXPECT_EQ(g_mod_controller_policy[1].initial_mode, 2);
  // The argument was 7, so the flag is stored as 1 and not as the raw value.
  EXPECT_EQ(g_mod_controller_policy[1].config_capable, 1);
  // SetUp does not reset the policy records, so the callback would otherwise stay registered for
  // later tests.
  g_mod_controller_policy[1] = PadPolicy{nullptr, 1, 0};
}

// The on/off switch and the strength are handled apart: 1.5 is out of range, yet the call still
// turns scanlines on and keeps the earlier 0.25. A null strength pointer is allowed when just the
// switch is wanted.
TEST_F(FrontendControl, ScanlinesKeepTheStoredStrengthWhenOutOfRange) {
  psx_video_set_scanlines(0, 0.25f);
  EXPECT_EQ(psx_video_set_scanlines(1, 1.5f), 1);
  float strength = -1.0f;
  EXPECT_EQ(psx_video_get_scanlines(&strength), 1);
  EXPECT_FLOAT_EQ(strength, 0.25f);
  EXPECT_EQ(psx_video_get_scanlines(nullptr), 1);
  psx_video_set_scanlines(0, 0.5f);
}

TEST_F(FrontendControl, NativeWideAndSmoothingAndFmvConfig) {
  g_ws_engaged = 1;
  // Switches are reduced to 0 or 1: 5 reads back as 1 here, and 3 comes back as 1 from the
  // smoothing setter below.
  psx_ws_set_native_wide(5);
  EXPECT_EQ(psx_ws_get_native_wide(), 1);
  EXPECT_EQ(g_ws_projection_mode, 0) << "the projection is derived again (4:3 here)";
  psx_ws_set_native_wide(0);
  EXPECT_EQ(psx_ws_get_native_wide(), 0);
  EXPECT_EQ(psx_smooth_60fps_set(3), 1);
  EXPECT_EQ(psx_smooth_60fps_set(0), 0);

  // An empty config path is reported as the text "(null)", so the caller gets a printable string
  // even when no config is active.
  g_active_config_path.clear();
  g_auto_skip_fmv = 1;
  g_fmv_skip_total_table = 0x80010000u;
  g_fmv_skip_movie_id = 0x80020000u;
  g_fmv_skip_no_xa = 1;
  uint32_t a = 0, t = 0, m = 0, h = 0;
  const char* path = nullptr;
  debug_get_fmv_config(&a, &t, &m, &h, &path);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(t, 0x80010000u);
  EXPECT_EQ(m, 0x80020000u);
  EXPECT_EQ(h, 1u);
  EXPECT_STREQ(path, "(null)");
  g_active_config_path = "/games/x/game.toml";
  // Each output is optional. Null pointers are skipped and the path is still delivered.
  debug_get_fmv_config(nullptr, nullptr, nullptr, nullptr, &path);
  EXPECT_STREQ(path, "/games/x/game.toml");
  // The fixture does not reset the config path or the FMV switch, so they are cleared here for
  // later tests.
  g_active_config_path.clear();
  g_auto_skip_fmv = 0;
}

}  // namespace
