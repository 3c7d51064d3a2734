/*
 * Tests how the host's panel rate decides the frame period and whether vsync may pace the
 * presents. A fake panel supplies the clock, display index and refresh rate through a probe table,
 * and refresh_host_display_cadence turns these into the shared period and rate globals. The first
 * tests drive that path and read its stderr line; the last sets the globals directly and checks
 * the vsync decision made from them.
 */
#include "host/vsync_cadence.h"

#include <gtest/gtest.h>

#include <string>

#include "host/frame_pacer.h"

namespace {

// 1000 / 59.94, the period of a 59.94 Hz guest.
constexpr double kNtscMs = 16.683350016683352;

// A scripted panel for refresh_host_display_cadence.
struct FakePanel {
  // Static because the probe table takes plain function pointers, which cannot carry an object.
  // SetUp must therefore restore the values for each test.
  static inline uint64_t ticks = 5000;
  static inline int index = 0;
  static inline double hz = 60.0;
  static inline int probes = 0;
  static uint64_t ticks_ms() { return ticks; }
  static int display_index() { return index; }
  static double refresh_hz(int) {
    // Counting the rate queries lets the throttling test tell a skipped probe from one that ran
    // and printed nothing.
    ++probes;
    return hz;
  }
};

class DisplayCadence : public ::testing::Test {
 protected:
  void SetUp() override {
    FakePanel::ticks = 5000;
    FakePanel::index = 0;
    FakePanel::hz = 60.0;
    FakePanel::probes = 0;
    host_display_set_probe(&probe_);
    g_host_refresh_hz = 0.0;
    // -2 differs from every index the tests use, including the -1 of an unknown display, so the
    // first probe always sees a change of display.
    g_host_refresh_display_idx = -2;
    g_host_refresh_last_probe_ms = 0;
    g_guest_frame_period_ms = kNtscMs;
    g_frame_period_ms = kNtscMs;
    g_video_vsync = 1;
    g_present_vsync_disabled = 0;
    g_netplay_vsync_forced_off = 0;
    g_frame_interpolation = 0;
  }
  void TearDown() override {
    // The registered table is a member of this fixture, so it must be unregistered before the
    // fixture is destroyed.
    host_display_set_probe(nullptr);
    g_guest_frame_period_ms = kNtscMs;
    g_frame_period_ms = kNtscMs;
    g_host_refresh_hz = 0.0;
    g_host_refresh_display_idx = -2;
  }

  // Runs one probe and returns what it printed on stderr.
  std::string probe(int force, int unthrottled) {
    ::testing::internal::CaptureStderr();
    refresh_host_display_cadence(force, unthrottled);
    return ::testing::internal::GetCapturedStderr();
  }

  HostDisplayProbe probe_{FakePanel::ticks_ms, FakePanel::display_index, FakePanel::refresh_hz};
};

TEST_F(DisplayCadence, PanelRateChoosesThePeriodAndSaysSo) {
  struct Case {
    double guest_ms;
    int index;
    double hz;
    const char* line;
    double period_ms;
  } cases[] = {
      {kNtscMs, 0, 60.0, "kestrovan: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n",
       1000.0 / 60.0},
      // 0.94 Hz off a 59.94 Hz guest is within 2 % (1.1988 Hz).
      {kNtscMs, 0, 59.0, "kestrovan: sync-to-host-refresh: pacing to 59.0 Hz panel (16.9492 ms/frame)\n",
       1000.0 / 59.0},
      {kNtscMs, 0, 75.0, "kestrovan: host panel 75.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n",
       kNtscMs},
      {kNtscMs, 0, 0.0, "kestrovan: host refresh unknown; keeping 59.94 Hz pacing\n", kNtscMs},
      {kNtscMs, -1, 60.0, "kestrovan: host refresh unknown; keeping 59.94 Hz pacing\n", kNtscMs},
      {20.0, 0, 50.0, "kestrovan: sync-to-host-refresh: pacing to 50.0 Hz panel (20.0000 ms/frame)\n", 20.0},
      {20.0, 0, 60.0, "kestrovan: host panel 60.0 Hz does not match guest cadence; keeping 50.00 Hz pacing\n", 20.0},
  };
  for (const auto& c : cases) {
    // Run again for each case so the display and rate remembered from the previous one cannot
    // suppress the message or alter the result.
    SetUp();
    g_guest_frame_period_ms = c.guest_ms;
    FakePanel::index = c.index;
    FakePanel::hz = c.hz;
    EXPECT_EQ(probe(1, 1), c.line);
    EXPECT_DOUBLE_EQ(g_frame_period_ms, c.period_ms) << c.hz;
    EXPECT_EQ(g_host_refresh_display_idx, c.index);
  }
}

TEST_F(DisplayCadence, SmallChangesOnTheSameDisplayAreIgnoredUnlessForced) {
  EXPECT_FALSE(probe(0, 1).empty());
  // A drift of 0.04 Hz on the same display is ignored and the stored rate stays 60.0, so small
  // measurement noise does not keep changing the pacing.
  FakePanel::hz = 60.04;
  EXPECT_EQ(probe(0, 1), "");
  EXPECT_DOUBLE_EQ(g_host_refresh_hz, 60.0);
  EXPECT_NE(probe(1, 1), "") << "force bit 0 re-applies";
  EXPECT_DOUBLE_EQ(g_host_refresh_hz, 60.04);
  FakePanel::hz = 75.0;
  EXPECT_NE(probe(0, 1).find("75.0 Hz does not match"), std::string::npos);
  // The rate stays at 75.0 and only the index changes, so the output must come from the change of
  // display.
  FakePanel::index = 1;
  FakePanel::hz = 75.0;
  EXPECT_NE(probe(0, 1), "") << "another display always re-applies";
}

TEST_F(DisplayCadence, ProbesAtMostOnceASecondOnTheSameDisplay) {
  probe(1, 1);
  const int probes = FakePanel::probes;
  // The first probe ran at tick 5000, so 5999 is still inside the one-second window. The move to
  // display 1 probes at 5999 and restarts the window, which 6999 then just reaches.
  FakePanel::ticks += 999;
  probe(0, 0);
  EXPECT_EQ(FakePanel::probes, probes);
  FakePanel::index = 1;  // moved to another display: at once
  probe(0, 0);
  EXPECT_EQ(FakePanel::probes, probes + 1);
  FakePanel::ticks += 1000;
  probe(0, 0);
  EXPECT_EQ(FakePanel::probes, probes + 2);
  // A probe at tick 0 is stored as 1, never as "never probed".
  FakePanel::ticks = 0;
  probe(0, 1);
  EXPECT_EQ(g_host_refresh_last_probe_ms, 1u);
}

TEST_F(DisplayCadence, VsyncOwnsTheCadenceOnlyWhenEverythingAgrees) {
  struct Case {
    const char* name;
    int vsync, slow_off, interp, forced_off;
    double hz;
    int owns, interval;
  } cases[] = {
      {"matching panel", 1, 0, 0, 0, 60.0, 1, 1},
      {"adaptive vsync", -1, 0, 0, 0, 60.0, 1, -1},
      {"vsync off", 0, 0, 0, 0, 60.0, 0, 0},
      {"slow presents", 1, 1, 0, 0, 60.0, 0, 0},
      {"interpolation", 1, 0, 1, 0, 60.0, 0, 0},
      {"netplay forced off", 1, 0, 0, 1, 60.0, 0, 0},
      {"unknown panel", 1, 0, 0, 0, 0.0, 0, 0},
      {"75 Hz panel", 1, 0, 0, 0, 75.0, 0, 0},
  };
  for (const auto& c : cases) {
    g_video_vsync = c.vsync;
    g_present_vsync_disabled = c.slow_off;
    g_frame_interpolation = c.interp;
    g_netplay_vsync_forced_off = c.forced_off;
    // Sets the rate without probing. The period remains the 59.94 Hz one from SetUp, so 60.0
    // matches and 75.0 does not.
    g_host_refresh_hz = c.hz;
    EXPECT_EQ(present_vsync_owns_cadence(), c.owns) << c.name;
    EXPECT_EQ(psx_present_vsync_owns_cadence(), c.owns) << c.name;
    // When vsync owns the cadence the interval is the user's setting, including -1 for adaptive;
    // otherwise it is 0, so a blocking swap does not add to the pacer's own wait.
    EXPECT_EQ(present_effective_swap_interval(), c.interval) << c.name;
  }
  // Puts back the matching-panel case, leaving the zero period as the only reason to refuse.
  g_video_vsync = 1;
  g_present_vsync_disabled = g_frame_interpolation = g_netplay_vsync_forced_off = 0;
  g_host_refresh_hz = 60.0;
  g_frame_period_ms = 0.0;
  EXPECT_EQ(present_vsync_owns_cadence(), 0) << "no period";
}

}  // namespace
