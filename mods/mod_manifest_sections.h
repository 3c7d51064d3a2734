// The manifest sections read after the header, targets, dependencies,
// conflicts and features, in this fixed order whatever their order in the
// file. Each step appends to `out` and ends the read with manifest::fail (or
// a TOML library error) at the first broken rule.
#pragma once
#include <filesystem>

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

}  // namespace manifest
}  // namespace KestrovanV4
