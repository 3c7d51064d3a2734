// "psx.pgxp": sub-pixel geometry and perspective-correct texturing, with the
// CPU-side tracking as an option.
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "gpu/gpu.h"
#include "mods/mod_builtin_plugins.h"
#include "mods/mod_plugin_interface.h"

namespace {

struct Registration {
  Registration() { psx_register_builtin_pgxp_plugin(); }
} s_registration;

}  // namespace

void builtin_pgxp_activate() {
  gte_geometry_correction_set(1);
  gpu_texture_correction_set(1);
  pgxp_set_cpu_mode(builtin_option_true("psx.enhancement.pgxp", "pgxp", "cpu_mode") ? 1 : 0);
}

extern "C" void psx_register_builtin_pgxp_plugin() {
  psx_mod_register_activation_plugin("psx.pgxp", builtin_pgxp_activate);
}
