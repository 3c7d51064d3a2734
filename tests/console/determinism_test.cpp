// The console alone: this binary links only the platform layer and the
// console's libraries (tests/console/CMakeLists.txt), so no service, host,
// debugger or mod runtime is there to connect. The bundled BIOS and the
// demo's executable boot headless through the stand-in, and every workload
// must still match the recording the program's own runs match.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/psx_hooks.h"
#include "devices/device_hooks.h"
#include "disc/disc_hooks.h"
#include "gpu/gpu_hooks.h"
#include "support/determinism.h"

namespace {

using kvtest::determinism::Determinism;
using kvtest::determinism::kWorkloads;

template <typename Record>
bool all_null(const Record& r) {
  const auto* b = reinterpret_cast<const unsigned char*>(&r);
  for (size_t i = 0; i < sizeof r; ++i)
    if (b[i]) return false;
  return true;
}

// Nothing on the console's side installs a service for itself: after a boot
// to the demo's entry every hook record the console owns is still empty.
TEST(ConsoleAlone, BootsToTheDemoEntryWithNoServiceConnected) {
  kvtest::DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  EXPECT_EQ(m.boot_to_entry(), "entry");
  EXPECT_TRUE(all_null(g_psx_hooks));
  EXPECT_TRUE(all_null(g_gpu_hooks));
  EXPECT_TRUE(all_null(g_device_hooks));
  EXPECT_TRUE(all_null(g_disc_hooks));
  EXPECT_EQ(g_psx_mod_dispatch_watch, 0xFFFFFFFFu);
}

TEST_P(Determinism, RunMatchesItsRecording) { kvtest::determinism::run_and_check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Workloads, Determinism, ::testing::ValuesIn(kWorkloads),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
