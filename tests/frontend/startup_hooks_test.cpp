#include "frontend/startup_hooks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "core/psx_hooks.h"
#include "host/host_hooks.h"
#include "render/render_hooks.h"

namespace {

// Empties `record`, runs `install` and expects every pointer-sized slot set;
// the record is restored afterwards.
template <typename Record>
void expect_every_slot_installed(Record& record, void (*install)()) {
  static_assert(sizeof(Record) % sizeof(void (*)()) == 0, "the record holds only function pointers");
  const Record saved = record;
  record = Record{};
  install();
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  const unsigned char zero[sizeof(void (*)())] = {};
  for (size_t off = 0; off < sizeof(Record); off += sizeof(void (*)()))
    EXPECT_NE(std::memcmp(bytes + off, zero, sizeof zero), 0) << "slot " << off / sizeof(void (*)()) << " left null";
  record = saved;
}

// A slot the start-up forgets leaves its feature silently off: every slot
// of the record must be filled.
TEST(StartupHooks, InstallsEverySlot) { expect_every_slot_installed(g_psx_hooks, startup_install_core_hooks); }

// The host's calls into the start-up and the debugger: a forgotten slot
// means no sound, centred sticks or a window close that skips the shutdown.
TEST(StartupHooks, InstallsEveryHostSlot) { expect_every_slot_installed(g_host_hooks, startup_install_host_hooks); }

// The renderer's record likewise: a null slot there drops the OSD, the
// rewind strip, the save-state menu, screenshots or the pacing marks from
// the OpenGL presents without a word.
TEST(StartupHooks, InstallsEveryRenderSlot) { expect_every_slot_installed(g_render_hooks, startup_install_core_hooks); }

}  // namespace
