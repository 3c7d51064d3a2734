/*
 * Runs the same overlay program twice, first with no module cache and then with a prebuilt module
 * for its routine in one, and compares the result words. The loader's state outlives a machine, so
 * the test resets it before the first run and after the last check. The ring count and dispatch
 * counters then tell how many calls went to native code.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "overlay/loader_support.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"

#include "overlay/e2e/ovl_program.h"

using namespace kvtest;

TEST(OverlayDispatchGuest, RoutineRunsNativelyUntilRewrittenThenInterpreted) {
  overlay_loader_reset_for_test();
  std::vector<uint32_t> plain;
  {
    // The inner scope ends this machine before the second one is started.
    DemoMachine m;
    ASSERT_NO_FATAL_FAILURE(m.start(guest_program_options("test_ovl")));
    plain = run_ovl_program(m);
  }
  // Checked against computed words first, so the later comparison with the cached run rests on a
  // known result.
  EXPECT_EQ(plain, ovl_expected_words(OVL_CALLS));
  EXPECT_EQ(overlay_native_ring_count(OVL_ROUTINE_ADDR), 0);

  LoaderCache cache;
  const std::string mod =
      cache.put(OVERLAY_DIR_GCC, std::string(KV_FIXTURE_DIR) + "/overlay_fixture_routine/routine.so",
                "80120000_00000001.so", ovl_routine_manifest());
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start(guest_program_options("test_ovl")));
  cache.init();
  ASSERT_TRUE(overlay_loader_is_active());
  EXPECT_FALSE(overlay_loader_path_loaded(mod.c_str())) << "indexed, loaded at its first call";

  const std::vector<uint32_t> cached = run_ovl_program(m);
  EXPECT_EQ(cached, plain) << "the results in RAM differ from the run without the cache";
  EXPECT_TRUE(overlay_loader_path_loaded(mod.c_str()));
  // Every call before the rewrite ran natively, none after it.
  EXPECT_EQ(overlay_native_ring_count(OVL_ROUTINE_ADDR), int(OVL_CALLS));
  const OverlayDispatchCounters& c = overlay_dispatch_counters();
  EXPECT_EQ(c.native, OVL_CALLS);
  EXPECT_GE(c.crc_misses, 1u);
  EXPECT_EQ(c.invalidations, 1u);
  EXPECT_EQ(c.revalidations, 0u);
  EXPECT_EQ(overlay_loader_registered_count(), 0) << "the rewritten routine's candidate is stale";
  overlay_loader_reset_for_test();
}
