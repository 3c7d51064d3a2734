#include "mods/mod_runtime.h"

#include "core/fntrace.h"

namespace {
ModDiscPatchObserver s_disc_patch_observer = nullptr;
}  // namespace

void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, int length) {
  if (s_disc_patch_observer) s_disc_patch_observer(lba, raw, buffer, length);
  // No committed plan can carry disc patches yet: the sector stays as read.
}

void mod_runtime_set_disc_patch_observer_for_test(ModDiscPatchObserver observer) {
  s_disc_patch_observer = observer;
}

void mod_runtime_on_vblank() {}

int mod_runtime_on_dispatch(uint32_t) { return 0; }

void psx_mod_function_entry(CPUState*, uint32_t) {}

int psx_mod_game_started() { return fntrace_is_game_started(); }
