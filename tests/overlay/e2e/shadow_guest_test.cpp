// The overlay test program with the shadow comparison on: a correct module
// graduates after 32 compared calls, a wrong one is caught at its first call,
// and the guest's results are the interpreter's either way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "overlay/loader_support.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_shadow_diff.h"
#include "support/scoped_env.h"

#include "overlay/e2e/ovl_program.h"

using namespace kvtest;

namespace {

// The routine's native code with the delay slot's addition off by one.
int s_wrong_runs = 0;
void wrong_routine(CPUState* c) {
  ++s_wrong_runs;
  c->gpr[2] = (c->gpr[4] << 1) + c->gpr[5] + OVL_ADD_BEFORE + 1;
  c->pc = c->gpr[31];
}

class OverlayShadowGuest : public ::testing::Test {
 protected:
  void SetUp() override { overlay_loader_reset_for_test(); }
  void TearDown() override { overlay_loader_reset_for_test(); }
  // Starts the program with the routine's module in the cache and the diff
  // on from the environment; the module is loaded at once when `preload`.
  void start(DemoMachine& m, bool preload) {
    mod_ = cache_.put(OVERLAY_DIR_GCC, std::string(KV_FIXTURE_DIR) + "/overlay_fixture_routine/routine.so",
                      "80120000_00000001.so", ovl_routine_manifest());
    ASSERT_NO_FATAL_FAILURE(m.start(guest_program_options("test_ovl")));
    ScopedEnv diff("PSX_OVERLAY_DIFF", "1");
    if (preload) {
      ASSERT_EQ(load_one_dll(mod_.c_str(), nullptr), 1);
    }
    cache_.init();
    ASSERT_EQ(overlay_loader_get_diff_mode(), 1);
  }
  LoaderCache cache_;
  std::string mod_;
};

}  // namespace

TEST_F(OverlayShadowGuest, CorrectModuleIsCompared32TimesThenRunsNatively) {
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(start(m, false));
  EXPECT_EQ(run_ovl_program(m), ovl_expected_words(OVL_CALLS));
  uint64_t calls = 0, divergences = 0;
  overlay_loader_get_shadow_summary(&calls, &divergences, nullptr);
  char text[4096];
  overlay_loader_dump_shadow(text, sizeof text);
  EXPECT_EQ(calls, 32u) << text;
  EXPECT_EQ(divergences, 0u) << text;
  EXPECT_EQ(overlay_native_ring_count(OVL_ROUTINE_ADDR), int(OVL_CALLS - 32)) << "native from the 33rd call";
  EXPECT_EQ(overlay_dispatch_counters().native, OVL_CALLS - 32);
}

TEST_F(OverlayShadowGuest, WrongModuleIsCaughtAndTheResultsStayTheInterpreters) {
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(start(m, true));
  ASSERT_EQ(overlay_cand_count(), 1);
  overlay_cand_mut(0)->fn = wrong_routine;
  s_wrong_runs = 0;
  EXPECT_EQ(run_ovl_program(m), ovl_expected_words(OVL_CALLS));
  EXPECT_EQ(s_wrong_runs, 1) << "run once, on the copy";
  ASSERT_EQ(overlay_shadow_record_count(), 1);
  const OverlayShadowDivergence& r = *overlay_shadow_record(0);
  EXPECT_EQ(r.kind, OVERLAY_SHADOW_GPR);
  EXPECT_EQ(r.reg, 2);
  EXPECT_EQ(r.reg_native, r.reg_interp + 1);
  EXPECT_EQ(overlay_cand(0)->device_touch, 1);
  EXPECT_EQ(overlay_native_ring_count(OVL_ROUTINE_ADDR), 0);
}
