#include "mods/mod_runtime.h"

#include "core/fntrace.h"
#include "mods/mod_package.h"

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

namespace {
void (*s_test_plugin_activation)() = nullptr;
}  // namespace

namespace KestrovanV4 {
namespace {
// The one package store of the process, built on first use with an empty root.
ModPackageManager& store() {
  static ModPackageManager manager;
  return manager;
}
}  // namespace

// Reads the store under `mods_root` and the user's selections; the rest of
// the runtime's start-up (fingerprints, plans) is not part of this yet.
bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string&, uint32_t,
                            const std::filesystem::path&, std::string& error) {
  error.clear();
  ModPackageManager& manager = store();
  manager.set_root(mods_root);
  return manager.scan(&error) && manager.load_state(&error);
}

bool mod_runtime_commit(const std::filesystem::path&, std::string& error) {
  error.clear();
  return true;
}

bool mod_runtime_clear_for_netplay(std::string& error) {
  error.clear();
  return true;
}

std::filesystem::path mod_runtime_effective_disc_path() { return {}; }
}  // namespace KestrovanV4

void mod_runtime_activate_plugins() {
  if (s_test_plugin_activation) s_test_plugin_activation();
}

void mod_runtime_enable_disc_patches() {}

void mod_runtime_set_test_plugin_activation(void (*activate)()) { s_test_plugin_activation = activate; }
