// The mod runtime's flat interface: the per-sector patch hook that the disc
// reader calls after every successful read, the dispatch and save-state
// hooks, and the start-up's initialisation and commit.
#pragma once
#include <cstdint>

#include "mods/mod_plugin_interface.h"

// Applies the committed plan's disc writes and overlays in place to a sector
// just read: raw 1 with the 2,352-byte raw sector (a Mode 2 Form 1 sector
// also gets the user-data entries at +24), raw 0 with the 2,048 bytes of user
// data. A guard mismatch turns disc patching off for the rest of the run.
// Never fails the read; allocates nothing.
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, int length);

// Tests: a function that the hook calls with its arguments on every call
// (null removes it), so that callers of the hook can be checked.
using ModDiscPatchObserver = void (*)(uint32_t lba, int raw, uint8_t* buffer, int length);
void mod_runtime_set_disc_patch_observer_for_test(ModDiscPatchObserver observer);

// Calls the vblank callback of every plugin of the committed plan, in plan
// order (nothing without a committed plan). Called once per vblank, before
// the vblank interrupt is raised.
void mod_runtime_on_vblank();
// Hands the disc readers' sector patching and the GPU's vblank to the
// mod runtime (the start-up calls it before the devices start).
void mod_runtime_install_console_hooks();

// --- Dispatch hooks ------------------------------------------------------------

// Per-dispatch hook: at the first dispatch of the game's entry point (any
// segment alias) checks every guarded byte of the plan's main_exe writes and
// then applies them all, or none. Returns 1 when writes were applied;
// callers do not use the result.
int mod_runtime_on_dispatch(uint32_t addr);
// 1 when a dispatch of addr would do more than return (the plan waits for
// the entry point and addr is it).
int mod_runtime_watches_dispatch(uint32_t addr);
// The physical address the entry watch waits for; 0xFFFFFFFF while it waits
// for none. mod_runtime_watches_dispatch(a) is (a AND 0x1FFFFFFF) == this.
uint32_t mod_runtime_dispatch_watch();
// Hands the entry watch to the console (g_psx_mod_dispatch_watch, which every
// dispatch compares with) and drops the dispatch verdicts cached on the old
// one. Called here at every change of what the watch reads; a test that edits
// the runtime's record directly calls it after.
void mod_runtime_publish_dispatch_watch();
// After a save state was restored into the machine: writes the plan's
// main_exe writes into the restored RAM again (behind the guard unless the
// plan was applied at the entry point).
void mod_runtime_on_savestate_loaded();

// --- Start-up ------------------------------------------------------------------
#include <filesystem>
#include <string>

namespace KestrovanV4 {
// Resets the runtime, opens the mod store under `mods_root` for the game
// (scans its packages, loads state.toml) and fingerprints the executable.
// False, with `error` set, when the store cannot be read; the runtime then
// stays inert and the game runs without mods.
bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string& game_id, uint32_t entry_pc,
                            const std::filesystem::path& game_exe, std::string& error);
// Resolves the selected mods for the stock disc `disc_path` (may be empty),
// proves the overlays' stock ranges, builds or reuses the derived disc, saves
// the selection and installs the plan. True without work when the runtime is
// not initialised. False, with `error` set, when the selected mods cannot be
// used; nothing of the plan is installed then. The disc is read whole for
// its digest only when some package has a feature on.
bool mod_runtime_commit(const std::filesystem::path& disc_path, std::string& error);
// True when the last commit failed only on packages the user never selected
// (their features on by default).
bool mod_runtime_refused_unselected_only();
// Drops the plan for a vanilla netplay session (always true).
bool mod_runtime_clear_for_netplay(std::string& error);
// The committed plan's fingerprint; empty without a plan.
const std::string& mod_runtime_fingerprint();
// The plan's derived disc image to mount; empty for the stock disc.
const std::filesystem::path& mod_runtime_effective_disc_path();
}  // namespace KestrovanV4

// Calls the activation callback of every plugin of the committed plan, in
// plan order, with the plugin's record as the current plugin (nothing without
// a committed plan). The start-up calls it once, after the commit, and reads
// what the plugins set through the front end's psx_mod_set_* setters.
void mod_runtime_activate_plugins();
// Arms disc-sector patching (sets the flag and nothing else).
void mod_runtime_enable_disc_patches();
