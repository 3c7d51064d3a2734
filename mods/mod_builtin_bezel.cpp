// "psx.bezel": the artwork the user selected for the feature that lists the
// plugin, drawn around the picture.
#include <cstdio>

#include "mods/mod_builtin_plugins.h"
#include "mods/mod_plugin_interface.h"

namespace {

struct Registration {
  Registration() { psx_register_builtin_bezel_plugin(); }
} s_registration;

}  // namespace

void builtin_bezel_activate() {
  char path[1024];
  if (psx_mod_current_resource_path("artwork", path, sizeof path)) {
    if (const auto set = builtin_display_setters().bezel_artwork) set(path);
    return;
  }
  std::printf("kestrovan: bezel artwork enabled with no image selected\n");
  std::fflush(stdout);
}

extern "C" void psx_register_builtin_bezel_plugin() {
  psx_mod_register_activation_plugin("psx.bezel", builtin_bezel_activate);
}
