// The overlay test program with the shadow comparison on: a correct module
// graduates after 32 compared calls, a wrong one is caught at its first call,
// and the guest's results are the interpreter's either way.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/crc32.h"
#include "overlay/loader_support.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_shadow_diff.h"
#include "support/guest_program.h"
#include "support/scoped_env.h"

#include "overlay/ovl_expected.h"

using namespace kvtest;

namespace {

std::string routine_manifest() {
  const uint32_t words[OVL_ROUTINE_WORDS] = OVL_ROUTINE_INIT;
  const uint32_t crc = ~crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(words), sizeof words);
  char text[96];
  std::snprintf(text, sizeof text, "F %08X %08X\nR %08X %zX\n", OVL_ROUTINE_ADDR, crc, OVL_ROUTINE_ADDR,
                sizeof words);
  return text;
}

std::vector<uint32_t> run_program(DemoMachine& m) {
  EXPECT_EQ(m.run([](DemoMachine&) { return guest_results_done(); }, 30 * kVblanksPerSecond), "stopped")
      << DemoMachine::log_text();
  return guest_result_words();
}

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
                      "80120000_00000001.so", routine_manifest());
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
  EXPECT_EQ(run_program(m), ovl_expected_words(OVL_CALLS));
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
  EXPECT_EQ(run_program(m), ovl_expected_words(OVL_CALLS));
  EXPECT_EQ(s_wrong_runs, 1) << "run once, on the copy";
  ASSERT_EQ(overlay_shadow_record_count(), 1);
  const OverlayShadowDivergence& r = *overlay_shadow_record(0);
  EXPECT_EQ(r.kind, OVERLAY_SHADOW_GPR);
  EXPECT_EQ(r.reg, 2);
  EXPECT_EQ(r.reg_native, r.reg_interp + 1);
  EXPECT_EQ(overlay_cand(0)->device_touch, 1);
  EXPECT_EQ(overlay_native_ring_count(OVL_ROUTINE_ADDR), 0);
}
