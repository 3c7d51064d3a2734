// The manifest sections read after the header, targets, dependencies,
// conflicts and features, in this fixed order whatever their order in the
// file. Each step appends to `out` and ends the read with manifest::fail (or
// a TOML library error) at the first broken rule.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "mods/mod_manifest_toml.h"
#include "mods/mod_package.h"

namespace KestrovanV4 {
namespace manifest {

struct Context {
  const toml::value& root;                 // the document's root table
  const std::filesystem::path& manifest;   // the manifest's own path
  bool feature_style;                      // the root has a `feature` key
};

// Options, then every option's disabled_by.
void read_options(const Context& ctx, ModPackage& out);
void read_resources(const Context& ctx, ModPackage& out);
void read_constraints(const Context& ctx, ModPackage& out);
void read_patches(const Context& ctx, ModPackage& out);
// Overlays, then the exact disc hash every target of an overlay package needs.
void read_overlays(const Context& ctx, ModPackage& out);
void read_plugins(const Context& ctx, ModPackage& out);
void read_derived_discs(const Context& ctx, ModPackage& out);

// The when_option/when_value pair and the `when` table of one patch, overlay,
// plugin or derived_disc element merged into `conditions`, each option of
// `feature` and each value checked against `options`. Failures throw
// RuleError with messages that begin with `entry` ("patch", "overlay", ...).
void read_conditions(const toml::value& element, const std::vector<ModOption>& options, const std::string& feature,
                     ModConditionMap& conditions, const std::string& entry);

// 64 bytes of 0-9 and a-f.
bool lowercase_sha256(const std::string& text);

}  // namespace manifest
}  // namespace KestrovanV4
