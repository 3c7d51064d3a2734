/*
 * Runs the demo twice, first with no overlay cache and then with one that holds two modules, and
 * requires both runs to end with the same status block. The second machine is started before the
 * modules are written, because their manifests carry CRCs of what RAM holds at that moment. Loader
 * initialisation then has to load the resident module at once and merely index the other.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devices/sio.h"
#include "overlay/loader_support.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "support/demo_machine.h"

using namespace kvtest;

namespace {

// The pad word is active low: inverting kPadStart clears its bits to press Start, and kPadNone
// releases it.
bool press_start(DemoMachine& d) {
  return d.skip_title([](bool on) { sio_set_pad_state(on ? uint16_t(~kPadStart) : kPadNone); }, 30);
}

// Boots the demo into its scene and runs 30 frames there; the status block
// at the end.
demo_status run_demo(DemoMachine& m) {
  const std::string why = m.run(press_start, 20 * kVblanksPerSecond);
  EXPECT_EQ(why, "stopped") << DemoMachine::log_text();
  m.expect_scene_values();
  return m.status();
}

}  // namespace

TEST(OverlayLoaderDemo, ResidentModuleLoadsAtStartAndTheDemoRunsAsWithoutTheCache) {
  overlay_loader_reset_for_test();
  demo_status plain{};
  {
    DemoMachine m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    plain = run_demo(m);
  }

  LoaderCache cache;
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  // Modules for code in high RAM, as RAM holds it after power-on.
  const std::string res = cache.put(OVERLAY_DIR_GCC, loader_fixture("resident"), "801f0000_00000001.so",
                                    manifest_text(funcs_at({0x801F0000, 0x801F0010, 0x801F0020})));
  write_text(overlay_module_sibling_path(res, kOverlayResidentSuffix), "kestrovan bios resident shard v1\n");
  const std::string other = cache.put(OVERLAY_DIR_TCC, loader_fixture("plain"), "801f1000_00000001.so",
                                      manifest_text(funcs_at({0x801F1000})));
  // Taken before init because the check below is relative: the resident module's three functions
  // add 3, while the lazy count of 4 is those three plus the other module's one.
  const int before = overlay_loader_registered_count();
  cache.init();
  EXPECT_TRUE(overlay_loader_is_active());
  EXPECT_EQ(overlay_cache_entry_count(), 2);
  EXPECT_EQ(overlay_lazy_count(), 4);
  EXPECT_EQ(overlay_loader_registered_count(), before + 3);
  EXPECT_EQ(std::string(overlay_loader_last_msg()), "preloaded 1 exact-guarded BIOS resident shard(s), 3 candidates");
  EXPECT_TRUE(overlay_loader_path_loaded(res.c_str()));
  EXPECT_FALSE(overlay_loader_path_loaded(other.c_str()));

  const demo_status with_cache = run_demo(m);
  EXPECT_EQ(std::memcmp(&plain, &with_cache, sizeof plain), 0) << "the demo's status block differs";
  EXPECT_FALSE(overlay_loader_path_loaded(other.c_str())) << "the ordinary module stays indexed only";
  overlay_loader_reset_for_test();
}
