// "psx.frame-interpolation": presentation-only frame blending at a rate of
// 90 to 240 presents per second, linear or change-adaptive, set at activation.
#include <cstring>

#include "mods/mod_builtin_plugins.h"
#include "mods/mod_plugin_interface.h"

namespace {

const char kPackage[] = "psx.enhancement.frame-interpolation";
const char kFeature[] = "frame_interpolation";
constexpr unsigned kDefaultRate = 120;
constexpr unsigned kMinRate = 90;
constexpr unsigned kMaxRate = 240;

struct Registration {
  Registration() { psx_register_builtin_interpolation_plugin(); }
} s_registration;

}  // namespace

// Reads both options through one text buffer, so each value is used up before the next read.
void builtin_interpolation_activate() {
  const BuiltinDisplaySetters& set = builtin_display_setters();
  char text[32];
  unsigned rate = kDefaultRate;
  // A missing option leaves the default in place, and text that is not a positive whole number
  // gives it again.
  if (psx_mod_option_value(kPackage, kFeature, "rate", text, sizeof text)) rate = builtin_count_or(text, kDefaultRate);
  // A rate out of range goes back to the default, not to the nearest bound: 60 and 300 both become
  // 120.
  if (rate < kMinRate || rate > kMaxRate) rate = kDefaultRate;
  if (set.frame_interpolation) set.frame_interpolation(rate);
  // The text is compared only after a successful read, since the buffer may still hold the rate; a
  // missing or other value means linear.
  const bool adaptive =
      psx_mod_option_value(kPackage, kFeature, "blend", text, sizeof text) && std::strcmp(text, "adaptive") == 0;
  if (set.frame_interpolation_blend) set.frame_interpolation_blend(adaptive ? 1 : 0);
}

extern "C" void psx_register_builtin_interpolation_plugin() {
  psx_mod_register_activation_plugin("psx.frame-interpolation", builtin_interpolation_activate);
}
