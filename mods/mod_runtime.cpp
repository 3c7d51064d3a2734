#include "mods/mod_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "core/dirty_ram.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "core/psx_hooks.h"
#include "disc/disc_hooks.h"
#include "gpu/gpu_hooks.h"
#include "mods/mod_derived_disc.h"
#include "mods/mod_disc_image.h"
#include "mods/mod_registry.h"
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
  rt.main_rejected = false;
  rt.disc_patches_enabled = false;
  rt.disc_patches_rejected = false;
  rt.current_plugin = nullptr;
  mod_runtime_publish_dispatch_watch();  // main_applied, which the entry watch reads, changed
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
  mod_runtime_publish_dispatch_watch();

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
  mod_runtime_publish_dispatch_watch();  // the entry watch starts here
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
  rt.main_rejected = false;
  rt.error.clear();
  mod_runtime_publish_dispatch_watch();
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
using KestrovanV4::ModPatchTarget;
using KestrovanV4::ModResolution;
using KestrovanV4::ModSectorIndex;
using KestrovanV4::RuntimeMods;
using KestrovanV4::state;

ModDiscPatchObserver s_disc_patch_observer = nullptr;

// One main_exe write through the bus stores, each written range marked as
// modified code (a range outside RAM marks nothing).
void apply_main_write(const ModResolution::Write& w) {
  const uint32_t address = uint32_t(w.address);
  if (w.fields.empty()) {
    for (size_t i = 0; i < w.replacement.size(); ++i) psx_write_byte(address + uint32_t(i), w.replacement[i]);
    dirty_ram_mark_executable_range(address & 0x1FFFFFFF, uint32_t(w.replacement.size()));
    return;
  }
  for (const ModResolution::Write::Field& f : w.fields) {
    const uint32_t at = address + uint32_t(f.offset);
    for (size_t i = 0; i < f.bytes.size(); ++i) psx_write_byte(at + uint32_t(i), f.bytes[i]);
    dirty_ram_mark_executable_range(at & 0x1FFFFFFF, uint32_t(f.bytes.size()));
  }
}

// Applies every main_exe write in plan order; the number applied.
size_t apply_main_writes(const RuntimeMods& rt) {
  size_t applied = 0;
  for (const ModResolution::Write& w : rt.plan.writes)
    if (w.target == ModPatchTarget::main_exe) {
      apply_main_write(w);
      ++applied;
    }
  return applied;
}

// Every guarded byte of the main_exe writes read through the bus. True when
// each equals its expected byte, or the plan's byte at that address when
// `plan_bytes` is given; else `at` is the first address that does not.
bool main_guards_hold(const RuntimeMods& rt, const std::map<uint32_t, uint8_t>* plan_bytes, uint32_t& at) {
  for (const ModResolution::Write& w : rt.plan.writes) {
    if (w.target != ModPatchTarget::main_exe) continue;
    for (size_t i = 0; i < w.expected.size(); ++i) {
      const uint32_t a = uint32_t(w.address) + uint32_t(i);
      const uint8_t live = uint8_t(psx_read_byte(a));
      if (live == w.expected[i]) continue;
      if (plan_bytes) {
        const auto it = plan_bytes->find(a);
        if (it != plan_bytes->end() && it->second == live) continue;
      }
      at = a;
      return false;
    }
  }
  return true;
}

int apply_at_entry(RuntimeMods& rt) {
  rt.main_applied = true;
  mod_runtime_publish_dispatch_watch();  // the watch ends here
  uint32_t at = 0;
  if (!main_guards_hold(rt, nullptr, at)) {
    rt.main_rejected = true;
    std::fprintf(stderr, "kestrovan: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                 rt.plan.fingerprint.c_str(), at);
    std::fflush(stderr);
    return 0;
  }
  apply_main_writes(rt);
  if (!rt.plan.writes.empty()) {
    std::printf("kestrovan: applied mod plan %s\n", rt.plan.fingerprint.c_str());
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

void say_reapplied(const RuntimeMods& rt) {
  std::printf("kestrovan: reapplied mod plan %s after savestate restore\n", rt.plan.fingerprint.c_str());
  std::fflush(stdout);
}

// --- Disc sectors ---

struct SectorPass {
  ModPatchTarget target;
  const ModSectorIndex* writes;
  const ModSectorIndex* overlays;
  uint8_t* buffer;
  uint64_t length;
  uint64_t start;  // S: the sector's first byte in the target's address space
  const std::vector<uint64_t>* write_list = nullptr;
  const std::vector<uint64_t>* overlay_list = nullptr;
};

const std::vector<uint64_t>* find_list(const ModSectorIndex& index, uint32_t lba) {
  const auto it = index.find(lba);
  return it == index.end() ? nullptr : &it->second;
}

bool write_in_pass(const ModResolution::Write& w, const SectorPass& p) {
  if (w.target != p.target || w.address < p.start) return false;
  const uint64_t pos = w.address - p.start;
  return pos <= p.length && w.expected.size() <= p.length - pos;
}

// False, with `pos` the failing write's position in the sector, when a kept
// write's guard does not match the buffer.
bool pass_guards_hold(const RuntimeMods& rt, const SectorPass& p, size_t& pos) {
  if (!p.write_list) return true;
  for (const uint64_t i : *p.write_list) {
    const ModResolution::Write& w = rt.plan.writes[i];
    if (!write_in_pass(w, p)) continue;
    if (std::memcmp(p.buffer + (w.address - p.start), w.expected.data(), w.expected.size()) != 0) {
      pos = size_t(w.address - p.start);
      return false;
    }
  }
  return true;
}

void apply_pass(const RuntimeMods& rt, const SectorPass& p) {
  if (p.write_list)
    for (const uint64_t i : *p.write_list) {
      const ModResolution::Write& w = rt.plan.writes[i];
      if (!write_in_pass(w, p)) continue;
      uint8_t* at = p.buffer + (w.address - p.start);
      if (w.fields.empty())
        std::memcpy(at, w.replacement.data(), w.replacement.size());
      else
        for (const ModResolution::Write::Field& f : w.fields) std::memcpy(at + f.offset, f.bytes.data(), f.bytes.size());
    }
  if (p.overlay_list)
    for (const uint64_t j : *p.overlay_list) {
      const ModResolution::Overlay& o = rt.plan.overlays[j];
      const uint64_t lo = std::max(o.offset, p.start);
      const uint64_t hi = std::min(o.offset + o.payload.size(), p.start + p.length);
      if (lo < hi) std::memcpy(p.buffer + (lo - p.start), o.payload.data() + (lo - o.offset), size_t(hi - lo));
    }
}

void reject_disc(RuntimeMods& rt, uint32_t lba, size_t pos) {
  rt.disc_patches_rejected = true;
  std::fprintf(stderr,
               "kestrovan: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc overlay disabled)\n",
               rt.plan.fingerprint.c_str(), lba, pos);
  std::fflush(stderr);
}

}  // namespace

void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, int length) {
  if (s_disc_patch_observer) s_disc_patch_observer(lba, raw, buffer, length);
  RuntimeMods& rt = state();
  if (!rt.initialized || !rt.disc_patches_enabled || rt.disc_patches_rejected || !buffer || length <= 0) return;
  const uint64_t len = uint64_t(length);
  SectorPass passes[2] = {
      raw ? SectorPass{ModPatchTarget::disc_raw, &rt.raw_writes_by_lba, &rt.raw_overlays_by_lba, buffer, len, lba * len}
          : SectorPass{ModPatchTarget::disc_user, &rt.user_writes_by_lba, &rt.user_overlays_by_lba, buffer, len,
                       lba * len},
      SectorPass{ModPatchTarget::disc_user, &rt.user_writes_by_lba, &rt.user_overlays_by_lba, buffer + 24, 2048,
                 uint64_t(lba) * 2048}};
  // A raw Mode 2 Form 1 sector also gets the user-data entries.
  const int count = raw && length > 2071 && buffer[15] == 2 && !(buffer[18] & 0x20) ? 2 : 1;
  for (int k = 0; k < count; ++k) {
    passes[k].write_list = find_list(*passes[k].writes, lba);
    passes[k].overlay_list = find_list(*passes[k].overlays, lba);
  }
  size_t pos = 0;
  if (count == 1 || !passes[1].write_list) {
    // The follow-up pass, if any, has no guard: each pass's guards are
    // checked before its bytes are written.
    for (int k = 0; k < count; ++k) {
      if (!pass_guards_hold(rt, passes[k], pos)) return reject_disc(rt, lba, pos);
      apply_pass(rt, passes[k]);
    }
    return;
  }
  // Both passes guard bytes: the raw pass runs on a copy, so that a guard
  // failure in the user pass leaves the caller's buffer as it was read.
  // The copy is of the length given; it grows only for a longer sector than
  // any before (main thread only).
  static std::vector<uint8_t> s_staged;
  if (s_staged.size() < len) s_staged.resize(len);
  uint8_t* staged = s_staged.data();
  std::memcpy(staged, buffer, len);
  passes[0].buffer = staged;
  passes[1].buffer = staged + 24;
  for (int k = 0; k < 2; ++k) {
    if (!pass_guards_hold(rt, passes[k], pos)) return reject_disc(rt, lba, pos);
    apply_pass(rt, passes[k]);
  }
  std::memcpy(buffer, staged, len);
}

void mod_runtime_set_disc_patch_observer_for_test(ModDiscPatchObserver observer) {
  s_disc_patch_observer = observer;
}

namespace {
// The record, reached without the accessor's first-use guard on the
// per-dispatch path (null only while this file's statics are not yet set).
const RuntimeMods* const s_record = &state();
}  // namespace

uint32_t mod_runtime_dispatch_watch() {
  const RuntimeMods& rt = s_record ? *s_record : state();
  return rt.initialized && !rt.main_applied ? rt.entry_pc : 0xFFFFFFFFu;
}

void mod_runtime_publish_dispatch_watch() {
  g_psx_mod_dispatch_watch = mod_runtime_dispatch_watch();
  dispatch_inputs_changed();
}

int mod_runtime_watches_dispatch(uint32_t pc) { return (pc & 0x1FFFFFFF) == mod_runtime_dispatch_watch() ? 1 : 0; }

int mod_runtime_on_dispatch(uint32_t pc) {
  if (!mod_runtime_watches_dispatch(pc)) [[likely]]
    return 0;
  // The watch ends here (apply_at_entry publishes it).
  return apply_at_entry(state());
}

void mod_runtime_on_savestate_loaded() {
  mod_runtime_publish_dispatch_watch();  // the entry watch may end here
  RuntimeMods& rt = state();
  if (!rt.initialized || !rt.plan.ok) return;
  if (rt.main_applied && !rt.main_rejected) {
    if (apply_main_writes(rt)) say_reapplied(rt);
    return;
  }
  // Not applied yet, or refused at the entry point: the state's RAM must hold
  // the stock bytes or the plan's own.
  std::map<uint32_t, uint8_t> plan_bytes;
  for (const ModResolution::Write& w : rt.plan.writes) {
    if (w.target != ModPatchTarget::main_exe) continue;
    const uint32_t address = uint32_t(w.address);
    if (w.fields.empty())
      for (size_t i = 0; i < w.replacement.size(); ++i) plan_bytes[address + uint32_t(i)] = w.replacement[i];
    for (const ModResolution::Write::Field& f : w.fields)
      for (size_t i = 0; i < f.bytes.size(); ++i) plan_bytes[address + uint32_t(f.offset + i)] = f.bytes[i];
  }
  if (plan_bytes.empty()) {
    rt.main_applied = true;
    mod_runtime_publish_dispatch_watch();
    return;
  }
  uint32_t at = 0;
  if (!main_guards_hold(rt, &plan_bytes, at)) {
    std::fprintf(stderr, "kestrovan: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard failed)\n",
                 rt.plan.fingerprint.c_str(), at);
    std::fflush(stderr);
    return;
  }
  apply_main_writes(rt);
  rt.main_applied = true;
  rt.main_rejected = false;
  mod_runtime_publish_dispatch_watch();
  say_reapplied(rt);
}

namespace {

// Runs `invoke` for every plugin record of the committed plan, in plan order,
// with the record as the current plugin. The loop walks the plan, so a
// callback that registers more plugins does not disturb it.
void run_plan_plugins(void (*invoke)(const std::string& id)) {
  RuntimeMods& rt = state();
  if (!rt.initialized || !rt.plan.ok) return;
  for (const ModResolution::Plugin& plugin : rt.plan.plugins) {
    rt.current_plugin = &plugin;
    invoke(plugin.id);
    rt.current_plugin = nullptr;
  }
}

}  // namespace

void mod_runtime_on_vblank() { run_plan_plugins(KestrovanV4::mod_invoke_vblank_plugin); }

void mod_runtime_activate_plugins() { run_plan_plugins(KestrovanV4::mod_invoke_activation_plugin); }

void mod_runtime_enable_disc_patches() { state().disc_patches_enabled = true; }

namespace KestrovanV4 {

std::vector<FunctionEntryPlugin>& function_entry_plugins() {
  static std::vector<FunctionEntryPlugin> s_plugins;
  return s_plugins;
}

}  // namespace KestrovanV4

extern "C" {

int psx_mod_register_function_entry_plugin(const char* id, uint32_t address, PsxModFunctionEntryCallback callback) {
  if (!id || !*id || address == 0 || !callback) return 0;
  std::vector<KestrovanV4::FunctionEntryPlugin>& list = KestrovanV4::function_entry_plugins();
  for (const KestrovanV4::FunctionEntryPlugin& p : list)
    if (p.address == address && p.id == id) return 0;
  list.push_back({id, address, callback});
  return 1;
}

void psx_mod_function_entry(uint32_t* regs, uint32_t address) {
  if (!regs) return;
  const std::vector<KestrovanV4::FunctionEntryPlugin>& list = KestrovanV4::function_entry_plugins();
  // By index up to the count taken now: a callback may register more records
  // (which may move the list); those take part from the next call on.
  const size_t count = list.size();
  for (size_t i = 0; i < count; ++i)
    if (list[i].address == address) list[i].callback(regs, address);
}

}  // extern "C"

void mod_runtime_install_console_hooks() {
  g_disc_hooks.patch_sector = mod_runtime_patch_disc_sector;
  g_gpu_hooks.on_vblank = mod_runtime_on_vblank;
}
