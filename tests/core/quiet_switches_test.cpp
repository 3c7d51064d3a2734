// The quiet path's switch record: every switch, set through its own name,
// takes the quiet test off; the positive switches hold at any value above 0.
#include <gtest/gtest.h>

#include "core/interpreter.h"
#include "core/interpreter_ws.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/psx_loads.h"
#include "core/quiet_switches.h"
#include "devices/pgxp.h"
#include "overlay/data_shards.h"

namespace {

// Checks which values in the global g_psx_quiet record let the quiet predicates answer true. Each
// test starts from the fixture's quiet baseline, changes switches through their own global names
// and reads the predicates back, so a name that no longer reaches the record fails too.
class QuietSwitches : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_psx_quiet;
    // The values are positional: reordering the record's members changes which switch each one
    // sets.
    g_psx_quiet = PsxQuietSwitches{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, true, 0};
  }
  // Runs even after a failed ASSERT, so changed switches don't leak into later tests.
  void TearDown() override { g_psx_quiet = saved_; }
  PsxQuietSwitches saved_{};
};

TEST_F(QuietSwitches, EachZeroSwitchTakesTheQuietTestOff) {
  struct Case {
    const char* name;
    int8_t* sw;
  };
  const Case cases[] = {
      {"g_ls_replay_active", &g_ls_replay_active}, {"g_event_step_conservative", &g_event_step_conservative},
      {"psx_in_device_service", &psx_in_device_service}, {"g_interp_ws_hooks", &g_interp_ws_hooks},
      {"g_pgxp_active", &g_pgxp_active}, {"g_ls_mode", &g_ls_mode}, {"g_ds_recording", &g_ds_recording},
  };
  ASSERT_TRUE(psx_quiet_switches_ok());
  ASSERT_TRUE(psx_quiet_switches_common_lean());
  for (const Case& c : cases) {
    // 2 would slip past a test of bit 0 alone, and -1 past a test for values above 0.
    for (int8_t v : {int8_t(1), int8_t(2), int8_t(-1)}) {
      *c.sw = v;
      EXPECT_FALSE(psx_quiet_switches_ok()) << c.name << " = " << int(v);
      EXPECT_FALSE(psx_quiet_switches_common()) << c.name << " = " << int(v);
      EXPECT_FALSE(psx_quiet_switches_common_lean()) << c.name << " = " << int(v);
      *c.sw = 0;
    }
  }
  // Each switch went back to 0, so the record must be quiet again.
  EXPECT_TRUE(psx_quiet_switches_ok());
}

TEST_F(QuietSwitches, ThePositiveSwitchesHoldAboveZeroOnly) {
  struct Case {
    int8_t icache, load_delay;
    bool ok, common;
  };
  // The ok test needs both above 0, the common one both exactly 1: {2, 1} passes only the first.
  const Case cases[] = {
      {1, 1, true, true},    {2, 1, true, false},   {1, 7, true, false},   {0, 1, false, false},
      {1, 0, false, false},  {-1, 1, false, false}, {1, -1, false, false}, {-1, -1, false, false},
  };
  for (const Case& c : cases) {
    g_psx_icache_active = c.icache;
    g_psx_load_delay = c.load_delay;
    EXPECT_EQ(psx_quiet_switches_ok(), c.ok) << int(c.icache) << "," << int(c.load_delay);
    EXPECT_EQ(psx_quiet_switches_common(), c.common) << int(c.icache) << "," << int(c.load_delay);
  }
}

TEST_F(QuietSwitches, TheLeanTestNeedsTheLeanForms) {
  // Everything else stays at the baseline, so this flag alone decides the lean answer.
  g_interp_lean_block = false;
  EXPECT_TRUE(psx_quiet_switches_ok());
  EXPECT_FALSE(psx_quiet_switches_common_lean());
  g_interp_lean_block = true;
  EXPECT_TRUE(psx_quiet_switches_common_lean());
}

}  // namespace
