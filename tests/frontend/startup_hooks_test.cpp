#include "frontend/startup_hooks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "core/psx_hooks.h"
#include "render/render_hooks.h"

namespace {

// A slot the start-up forgets leaves its feature silently off: every slot
// of the record must be filled.
TEST(StartupHooks, InstallsEverySlot) {
  const PsxCoreHooks saved = g_psx_hooks;
  g_psx_hooks = PsxCoreHooks{};
  startup_install_core_hooks();
  static_assert(sizeof(PsxCoreHooks) % sizeof(void (*)()) == 0, "the record holds only function pointers");
  const auto* bytes = reinterpret_cast<const unsigned char*>(&g_psx_hooks);
  const unsigned char zero[sizeof(void (*)())] = {};
  for (size_t off = 0; off < sizeof(PsxCoreHooks); off += sizeof(void (*)()))
    EXPECT_NE(std::memcmp(bytes + off, zero, sizeof zero), 0) << "slot " << off / sizeof(void (*)()) << " left null";
  g_psx_hooks = saved;
}

// The renderer's record likewise: a null slot there drops the OSD, the
// rewind strip, the save-state menu, screenshots or the pacing marks from
// the OpenGL presents without a word.
TEST(StartupHooks, InstallsEveryRenderSlot) {
  const RenderHooks saved = g_render_hooks;
  g_render_hooks = RenderHooks{};
  startup_install_core_hooks();
  static_assert(sizeof(RenderHooks) % sizeof(void (*)()) == 0, "the record holds only function pointers");
  const auto* bytes = reinterpret_cast<const unsigned char*>(&g_render_hooks);
  const unsigned char zero[sizeof(void (*)())] = {};
  for (size_t off = 0; off < sizeof(RenderHooks); off += sizeof(void (*)()))
    EXPECT_NE(std::memcmp(bytes + off, zero, sizeof zero), 0) << "slot " << off / sizeof(void (*)()) << " left null";
  g_render_hooks = saved;
}

}  // namespace
