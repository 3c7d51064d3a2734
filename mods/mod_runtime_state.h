// The mod runtime's one process-wide record: the store, the committed plan
// with its per-sector indexes, the game's fingerprints and the flags of its
// lifecycle. For the runtime's own sources, its tests and its benchmark.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_plugin_interface.h"
#include "mods/mod_resolution.h"

namespace KestrovanV4 {

// Sector number -> positions in the plan's write or overlay list, ascending.
using ModSectorIndex = std::map<uint32_t, std::vector<uint64_t>>;

struct RuntimeMods {
  ModPackageManager manager;
  ModResolution plan;                // ok is false until a commit succeeds
  ModSectorIndex raw_writes_by_lba;  // disc_raw writes, by the 2,352-byte sector they start in
  ModSectorIndex user_writes_by_lba;  // disc_user writes, by the 2,048-byte sector they start in
  ModSectorIndex raw_overlays_by_lba;   // disc_raw overlays, under every sector they touch
  ModSectorIndex user_overlays_by_lba;  // disc_user overlays, likewise
  std::string game_id;
  std::string error;        // the last error text of the store, fingerprints and derived disc
  std::string exe_sha256;   // empty when the executable cannot be hashed
  std::string disc_sha256;  // empty without a stock disc or when it cannot be hashed
  std::filesystem::path stock_disc_path;      // the disc disc_sha256 belongs to
  bool disc_digest_taken = false;             // stock_disc_path was read for disc_sha256
  bool error_unselected_only = false;         // the last commit refused only packages never selected
  std::filesystem::path effective_disc_path;  // the derived disc to mount; empty for the stock disc
  uint32_t entry_pc = 0;                      // physical address (masked with 0x1FFFFFFF)
  bool initialized = false;
  bool main_applied = false;  // the entry point was handled for this boot
  bool main_rejected = false;  // ... and its guard refused the plan
  bool disc_patches_enabled = false;
  bool disc_patches_rejected = false;
  const ModResolution::Plugin* current_plugin = nullptr;
};

// A function-entry plugin: its callback runs whenever code at exactly
// `address` is about to be interpreted.
struct FunctionEntryPlugin {
  std::string id;
  uint32_t address = 0;
  PsxModFunctionEntryCallback callback = nullptr;
};

// The function-entry registry in registration order, created on first use.
std::vector<FunctionEntryPlugin>& function_entry_plugins();

// The record, built on first use (thread-safe) with an empty store root.
RuntimeMods& state();

}  // namespace KestrovanV4
