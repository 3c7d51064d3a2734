// "psx.widescreen": the display aspect (16:9, 21:9, or adaptive to the
// window up to 21:9) and the method (the GTE's X squash with a stretched
// present, or native-wide rendering), set at activation.
#include <cstring>

#include "mods/mod_builtin_plugins.h"
#include "mods/mod_plugin_interface.h"

namespace {

const char kPackage[] = "psx.enhancement.widescreen";
const char kFeature[] = "widescreen";

BuiltinDisplaySetters s_setters;

struct Registration {
  Registration() { psx_register_builtin_widescreen_plugin(); }
} s_registration;

}  // namespace

void builtin_display_setters_install(const BuiltinDisplaySetters& setters) { s_setters = setters; }

const BuiltinDisplaySetters& builtin_display_setters() { return s_setters; }

void builtin_widescreen_activate() {
  char method[32];
  const bool native = psx_mod_option_value(kPackage, kFeature, "method", method, sizeof method) &&
                      std::strcmp(method, "native-wide") == 0;
  // The method first, while the aspect is still 4:3: its projection refresh
  // then changes nothing before the devices exist.
  if (s_setters.native_wide) s_setters.native_wide(native ? 1 : 0);
  char aspect[32];
  if (!psx_mod_option_value(kPackage, kFeature, "aspect", aspect, sizeof aspect)) aspect[0] = '\0';
  if (std::strcmp(aspect, "adaptive") == 0) {
    if (s_setters.adaptive_aspect) s_setters.adaptive_aspect(21, 9);
  } else if (std::strcmp(aspect, "21:9") == 0) {
    if (s_setters.fixed_aspect) s_setters.fixed_aspect(21, 9);
  } else if (s_setters.fixed_aspect) {
    s_setters.fixed_aspect(16, 9);
  }
}

extern "C" void psx_register_builtin_widescreen_plugin() {
  psx_mod_register_activation_plugin("psx.widescreen", builtin_widescreen_activate);
}
