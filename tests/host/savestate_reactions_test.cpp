// The front end's reactions to save states and the post-load probe they arm.
#include "host/savestate_reactions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/frame_pacer.h"
#include "host/host_audio_output.h"
#include "host/host_loop.h"
#include "host/host_osd.h"
#include "host/osd_toasts.h"
#include "host/host_present.h"
#include "host/pad_sampling.h"
#include "host/post_load_probe.h"
#include "host/smooth_60.h"

namespace {

using kvtest::g_toasts;
using kvtest::note_toast;
using kvtest::Toast;

// Loads write process-wide globals, so both SetUp and TearDown return the toast hook, the probe
// and its environment switch to a known state. Unsetting the variable before each test also stops
// a value inherited from the shell from arming the probe in tests that expect silence.
class SaveStateReactions : public ::testing::Test {
 protected:
  void SetUp() override {
    g_toasts.clear();
    host_osd_set_push_observer_for_test(note_toast);
    post_load_probe_reset_for_test();
    unsetenv("PSX_POST_LOAD_PROBE");
  }
  void TearDown() override {
    host_osd_set_push_observer_for_test(nullptr);
    post_load_probe_reset_for_test();
    unsetenv("PSX_POST_LOAD_PROBE");
    // A successful load leaves the input guard and the forced present set; clearing them here
    // keeps them from leaking into later tests in the same process.
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    s_force_present_after_load = false;
  }
  // A load's reaction; returns stderr.
  static std::string load() {
    ::testing::internal::CaptureStderr();
    psx_frontend_on_savestate_loaded();
    return ::testing::internal::GetCapturedStderr();
  }
  // Collects the stderr of all n vblanks in one string, so a test can search a whole probe run at
  // once. Every vblank passes the same arguments.
  static std::string vblanks(int n) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < n; ++i) post_load_probe_on_vblank(0, 1);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(SaveStateReactions, ToastsNameTheSlotFromOne) {
  struct Case {
    int is_load, slot, ok;
    const char* text;
    bool guard;
  } cases[] = {
      {0, 0, 1, "Saved slot 1", false},
      {0, 11, 0, "Save failed slot 12", false},
      {1, 2, 1, "Loaded slot 3", true},
      {1, 4, 0, "Load failed slot 5", false},
  };
  for (const Case& c : cases) {
    g_toasts.clear();
    // Zeroed for each case, so a nonzero value afterwards can only come from this notification. Of
    // the four cases, only the successful load may set the guard; a failed load must leave input
    // alone.
    g_savestate_input_guard_max_until = 0;
    psx_frontend_on_savestate_notify(c.is_load, c.slot, c.ok);
    ASSERT_EQ(g_toasts.size(), 1u);
    EXPECT_EQ(g_toasts[0].text, c.text);
    EXPECT_EQ(g_toasts[0].ms, 2000);
    EXPECT_EQ(g_savestate_input_guard_max_until != 0, c.guard) << c.text;
  }
}

TEST_F(SaveStateReactions, LoadResetsPresenterPacerAndAudio) {
  // Each value is seeded with the opposite of what is expected after the load, so a pass shows
  // that the load wrote it and not that it already held.
  s_frame_pacer.deadline = 12345;
  s_force_present_after_load = false;
  s_disabled_frame_presented = true;
  g_audio_cycle_resync = 0;
  s_d24_cutover_blank = 2;
  s_d24_saw_gap = 1;
  EXPECT_EQ(load(), "") << "the probe is off without PSX_POST_LOAD_PROBE";
  EXPECT_EQ(s_frame_pacer.deadline, 0u);
  EXPECT_TRUE(s_force_present_after_load);
  EXPECT_FALSE(s_disabled_frame_presented);
  EXPECT_EQ(g_audio_cycle_resync, 1);
  EXPECT_EQ(s_d24_cutover_blank, 0);
  EXPECT_EQ(s_d24_saw_gap, 0);
  EXPECT_EQ(post_load_probe_left(), 0);
  EXPECT_EQ(g_plp_cycle_diag, 0);
}

TEST_F(SaveStateReactions, ProbeRunsThreeHundredVblanksAndASecondLoadRestartsIt) {
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  // The variable must be set before the load, because the load is what arms the probe.
  EXPECT_EQ(load(),
            "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
  EXPECT_EQ(post_load_probe_left(), 300);
  EXPECT_EQ(g_plp_cycle_diag, 1);
  const std::string first = vblanks(120);
  EXPECT_EQ(first.rfind("post_load_probe #0: live=0x", 0), 0u) << first.substr(0, 200);
  // Numbering starts at 0, so the 120th vblank is #119 and 300 - 120 = 180 remain.
  EXPECT_NE(first.find("post_load_probe #119: "), std::string::npos);
  EXPECT_NE(first.find(" hz(n="), std::string::npos);
  EXPECT_EQ(post_load_probe_left(), 180);

  // Loading with 180 vblanks still to go must set the count back to 300, not add to it, and
  // numbering begins again at #0.
  load();
  EXPECT_EQ(post_load_probe_left(), 300) << "a second load restarts the probe";
  const std::string rest = vblanks(300);
  EXPECT_NE(rest.find("post_load_probe #0: "), std::string::npos);
  // Without GP0 commands every vblank is a stall, still open at the end.
  EXPECT_NE(rest.find("post_load_probe stall_pcs (done-still-stalled):"), std::string::npos);
  EXPECT_NE(rest.find("post_load_probe DONE: n=300 swap_tot=0 skip_tot=0 dirty_tot=0 gp0_tot=0\n"),
            std::string::npos)
      << rest.substr(rest.size() > 400 ? rest.size() - 400 : 0);
  EXPECT_EQ(post_load_probe_left(), 0);
  EXPECT_EQ(g_plp_cycle_diag, 0);
  // The countdown reached zero inside the 300 vblanks above, so further ones print nothing.
  EXPECT_EQ(vblanks(5), "") << "stopped";
}

TEST_F(SaveStateReactions, ProbeSwitchIsOnOnlyForALeadingOne) {
  for (const char* v : {"0", "yes", "", "2"}) {
    // Clears what the previous value's pass may have left, so each value is judged on its own
    // load.
    post_load_probe_reset_for_test();
    setenv("PSX_POST_LOAD_PROBE", v, 1);
    EXPECT_EQ(load(), "") << v;
    EXPECT_EQ(post_load_probe_left(), 0) << v;
  }
}

TEST_F(SaveStateReactions, SelfCheckReloadResyncsAudio) {
  // Seeded away from the expected results, as in the full load test, to show that this second
  // entry point also resyncs audio and drops pending blank frames.
  g_audio_cycle_resync = 0;
  s_d24_cutover_blank = 2;
  psx_frontend_on_rb_snap_loaded();
  EXPECT_EQ(g_audio_cycle_resync, 1);
  EXPECT_EQ(s_d24_cutover_blank, 0);
}

}  // namespace
