// Least form of the manifest's later sections: options, resources,
// constraints, patches, overlays, plugins and derived discs are not read yet,
// so a manifest that has them reads as if it had none. Each step is replaced
// by its reader here, keeping the signatures of mod_manifest_sections.h.
#include "mods/mod_manifest_sections.h"

namespace KestrovanV4 {
namespace manifest {

void read_options(const Context&, ModPackage&) {}
void read_resources(const Context&, ModPackage&) {}
void read_constraints(const Context&, ModPackage&) {}
void read_patches(const Context&, ModPackage&) {}
void read_overlays(const Context&, ModPackage&) {}
void read_plugins(const Context&, ModPackage&) {}
void read_derived_discs(const Context&, ModPackage&) {}

}  // namespace manifest
}  // namespace KestrovanV4
