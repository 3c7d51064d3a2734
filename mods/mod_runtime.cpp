#include "mods/mod_runtime.h"

#include <cstdio>

#include "core/fntrace.h"
#include "mods/mod_derived_disc.h"
#include "mods/mod_disc_image.h"
#include "mods/mod_runtime_state.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;

RuntimeMods& state() {
  static RuntimeMods record;
  return record;
}

namespace {

constexpr uint64_t kRawSector = 2352;
constexpr uint64_t kUserSector = 2048;

void clear_plan(RuntimeMods& rt) {
  rt.plan = ModResolution{};
  rt.raw_writes_by_lba.clear();
  rt.user_writes_by_lba.clear();
  rt.raw_overlays_by_lba.clear();
  rt.user_overlays_by_lba.clear();
  rt.effective_disc_path.clear();
  rt.main_applied = false;
  rt.disc_patches_enabled = false;
  rt.disc_patches_rejected = false;
  rt.current_plugin = nullptr;
}

// A write under the sector it starts in; an overlay under every sector its
// payload touches (an empty one nowhere).
void build_indexes(RuntimeMods& rt) {
  rt.raw_writes_by_lba.clear();
  rt.user_writes_by_lba.clear();
  rt.raw_overlays_by_lba.clear();
  rt.user_overlays_by_lba.clear();
  for (uint64_t i = 0; i < rt.plan.writes.size(); ++i) {
    const ModResolution::Write& w = rt.plan.writes[i];
    if (w.target == ModPatchTarget::disc_raw)
      rt.raw_writes_by_lba[uint32_t(w.address / kRawSector)].push_back(i);
    else if (w.target == ModPatchTarget::disc_user)
      rt.user_writes_by_lba[uint32_t(w.address / kUserSector)].push_back(i);
  }
  for (uint64_t j = 0; j < rt.plan.overlays.size(); ++j) {
    const ModResolution::Overlay& o = rt.plan.overlays[j];
    if (o.payload.empty()) continue;
    const bool raw = o.target == ModPatchTarget::disc_raw;
    const uint64_t size = raw ? kRawSector : kUserSector;
    ModSectorIndex& index = raw ? rt.raw_overlays_by_lba : rt.user_overlays_by_lba;
    const uint64_t first = o.offset / size, last = (o.offset + o.payload.size() - 1) / size;
    for (uint64_t lba = first; lba <= last; ++lba) index[uint32_t(lba)].push_back(j);
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

}  // namespace

bool mod_runtime_initialize(const fs::path& mods_root, const std::string& game_id, uint32_t entry_pc,
                            const fs::path& game_exe, std::string& error) {
  RuntimeMods& rt = state();
  rt.manager.set_root({});
  clear_plan(rt);
  rt.game_id.clear();
  rt.error.clear();
  rt.exe_sha256.clear();
  rt.disc_sha256.clear();
  rt.stock_disc_path.clear();
  rt.entry_pc = 0;
  rt.initialized = false;

  rt.manager.set_root(mods_root);
  rt.game_id = game_id;
  rt.entry_pc = entry_pc & 0x1FFFFFFF;
  if (!rt.manager.scan(&rt.error) || !rt.manager.load_state(&rt.error)) {
    error = rt.error;
    return false;
  }
  // An executable that cannot be hashed only leaves its fingerprint empty.
  if (!sha256_file(game_exe, rt.exe_sha256, rt.error)) {
    rt.exe_sha256.clear();
    rt.error.clear();
  }
  rt.initialized = true;
  return true;
}

bool mod_runtime_commit(const fs::path& disc_path, std::string& error) {
  RuntimeMods& rt = state();
  if (!rt.initialized) return true;
  if (disc_path != rt.stock_disc_path) {
    std::string digest, dropped;
    if (!sha256_file(disc_path, digest, dropped)) digest.clear();
    rt.stock_disc_path = disc_path;
    rt.disc_sha256 = digest;
  }
  ModResolution fresh = rt.manager.resolve(rt.game_id, rt.exe_sha256, rt.disc_sha256);
  auto failed = [&] {
    error = rt.error;
    return false;
  };
  if (!fresh.ok) {
    rt.error = joined(fresh.errors);
    return failed();
  }
  for (const ModResolution::Overlay& o : fresh.overlays) {
    if (o.expected_sha256.empty()) continue;
    std::string digest;
    if (!sha256_disc_range(rt.stock_disc_path, o.target, o.offset, o.payload.size(), digest, rt.error) ||
        digest != o.expected_sha256) {
      if (rt.error.empty()) rt.error = o.package + "/" + o.feature + ": stock overlay range checksum failed";
      return failed();
    }
  }
  fs::path derived;
  if (!materialize_derived_disc(rt, fresh, derived, rt.error)) return failed();
  if (!rt.manager.save_state(&rt.error)) return failed();

  rt.plan = std::move(fresh);
  build_indexes(rt);
  rt.effective_disc_path = derived;
  rt.main_applied = false;
  rt.error.clear();
  return true;
}

bool mod_runtime_clear_for_netplay(std::string& error) {
  RuntimeMods& rt = state();
  error.clear();
  if (!rt.initialized) return true;
  clear_plan(rt);
  rt.error.clear();
  std::printf("kestrovan: mods cleared for netplay (vanilla session)\n");
  std::fflush(stdout);
  return true;
}

const std::string& mod_runtime_fingerprint() { return state().plan.fingerprint; }

const fs::path& mod_runtime_effective_disc_path() { return state().effective_disc_path; }

}  // namespace KestrovanV4

// --- Per-event hooks ---------------------------------------------------------

namespace {
ModDiscPatchObserver s_disc_patch_observer = nullptr;
void (*s_test_plugin_activation)() = nullptr;
}  // namespace

void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, int length) {
  if (s_disc_patch_observer) s_disc_patch_observer(lba, raw, buffer, length);
  // Disc patches are not applied yet: the sector stays as read.
}

void mod_runtime_set_disc_patch_observer_for_test(ModDiscPatchObserver observer) {
  s_disc_patch_observer = observer;
}

void mod_runtime_on_vblank() {}

int mod_runtime_on_dispatch(uint32_t) { return 0; }

void psx_mod_function_entry(CPUState*, uint32_t) {}

int psx_mod_game_started() { return fntrace_is_game_started(); }

void mod_runtime_activate_plugins() {
  if (s_test_plugin_activation) s_test_plugin_activation();
}

void mod_runtime_enable_disc_patches() { KestrovanV4::state().disc_patches_enabled = true; }

void mod_runtime_set_test_plugin_activation(void (*activate)()) { s_test_plugin_activation = activate; }
