// The mod plan: what the active packages write into the executable and the
// disc, the overlays, derived disc, plugins and resources, in plan order,
// with a fingerprint of the whole. Built by ModPackageManager::resolve.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_package.h"

namespace KestrovanV4 {

struct ModResolution {
  struct Write {
    struct Field {
      uint64_t offset = 0;  // relative to the write's address
      std::vector<uint8_t> bytes;
    };
    ModPatchTarget target = ModPatchTarget::main_exe;
    uint64_t address = 0;
    std::vector<uint8_t> expected;     // the guard, never empty
    std::vector<uint8_t> replacement;  // plain write: as long as expected; sparse: empty
    std::vector<Field> fields;         // sparse write: ascending, disjoint, inside the guard
    std::string package;
    std::string feature;
  };
  struct Overlay {
    ModPatchTarget target = ModPatchTarget::disc_raw;
    uint64_t offset = 0;
    std::vector<uint8_t> payload;
    std::string sha256;
    std::string expected_sha256;
    std::string package;
    std::string feature;
  };
  struct DerivedDisc {
    std::string kind;
    std::filesystem::path patch;
    std::string patch_sha256;
    uint64_t output_size = 0;
    std::string output_sha256;
    std::string package;
  };
  struct Plugin {
    std::string id;
    std::string package;
    std::string feature;
  };
  struct Resource {
    std::string package;
    std::string feature;
    std::string id;
    std::filesystem::path path;
  };
  struct Diagnostic {
    std::string message;
    std::string resource;
    std::string package;
    std::string feature;
    std::string other_package;
    std::string other_feature;
  };

  bool ok = false;
  std::string fingerprint;
  std::vector<const ModPackage*> packages;
  std::vector<Write> writes;
  std::vector<Overlay> overlays;
  std::vector<DerivedDisc> derived_discs;
  std::vector<Plugin> plugins;
  std::vector<Resource> resources;
  std::vector<Diagnostic> diagnostics;
  std::vector<std::string> errors;
  // How many of the errors refuse a package the user never selected (no
  // state.toml entry: its features are on by default).
  size_t unselected_refusals = 0;
};

using ModActivePackages = std::map<std::string, const ModPackage*>;

struct ModBuiltinResolverContext {
  const ModActivePackages* active_packages = nullptr;
  const std::map<std::string, ModSelection>* selections = nullptr;
};

// "main_exe", "disc_raw", "disc_user".
const char* mod_patch_target_name(ModPatchTarget target);

// Lower-case hex without prefix or leading zeros (0 is "0").
std::string mod_hex_number(uint64_t v);

// Two lower-case hex digits per byte.
std::string hex_bytes(const std::vector<uint8_t>& bytes);

// The line-by-line text the plan's fingerprint hashes.
std::string canonical_resolution(const std::vector<const ModPackage*>& packages,
                                 const std::map<std::string, ModSelection>& selections,
                                 const std::vector<ModResolution::Write>& writes,
                                 const std::vector<ModResolution::Overlay>& overlays,
                                 const std::vector<ModResolution::DerivedDisc>& derived_discs,
                                 const std::vector<ModResolution::Plugin>& plugins,
                                 const std::vector<ModResolution::Resource>& resources,
                                 const std::string& disc_sha256);

// Conflict helpers of the plan check.
std::string overlap_resource(ModPatchTarget target, uint64_t a_start, uint64_t a_length, uint64_t b_start,
                             uint64_t b_length);
void for_each_owned_span(const ModResolution::Write& write,
                         const std::function<void(uint64_t start, const std::vector<uint8_t>& bytes)>& fn);
bool writes_overlap(const ModResolution::Write& a, const ModResolution::Write& b);
bool write_overlap_mismatch(const ModResolution::Write& a, const ModResolution::Write& b, uint64_t& address);

// Step 3 of the resolution: what each package of `plan.packages` contributes.
void mod_collect_plan(ModResolution& plan, const ModActivePackages& active,
                      const std::map<std::string, ModSelection>& selections);
// Step 4: drops conflicting items, recording a diagnostic and an error each.
void mod_check_plan_conflicts(ModResolution& plan);

}  // namespace KestrovanV4
