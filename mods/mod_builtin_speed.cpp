// "psx.cd-speed": the drive's speed divisor or instant reads; "psx.fast-loading":
// load acceleration.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "mods/mod_builtin_plugins.h"
#include "mods/mod_plugin_interface.h"

namespace {

const char kCdSpeedPackage[] = "psx.enhancement.cd-speed";
const char kFastLoadingPackage[] = "psx.enhancement.fast-loading";

// An option that cannot be read and one that is not a valid count both end in `fallback`, so a
// caller passing a fallback above 0 never gets 0.
unsigned count_option(const char* package, const char* feature, const char* option, unsigned fallback) {
  char value[32];
  if (!psx_mod_option_value(package, feature, option, value, sizeof value)) return fallback;
  return builtin_count_or(value, fallback);
}

struct Registration {
  Registration() { psx_register_builtin_speed_plugins(); }
} s_registration;

}  // namespace

bool builtin_option_true(const char* package, const char* feature, const char* option) {
  char value[16];
  // The order matters: `value` is uninitialised until the read succeeds.
  return psx_mod_option_value(package, feature, option, value, sizeof value) && std::strcmp(value, "true") == 0;
}

unsigned builtin_count_or(const char* text, unsigned fallback) {
  if (!text || !*text) return fallback;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  // `end` must have moved and must stand on the terminator: "abc" and "8x" give the fallback, as
  // do "0" and "-3".
  if (errno != 0 || end == text || *end != '\0' || n <= 0 || n > long(UINT_MAX)) return fallback;
  return unsigned(n);
}

void builtin_cd_speed_activate() {
  const auto set = builtin_display_setters().disc_speed;
  if (!set) return;
  // Instant reads win over the multiplier, which is then not read. They go out as divisor 0 with a
  // budget (32 by default), the normal case as a divisor (4 by default) with budget 0.
  if (builtin_option_true(kCdSpeedPackage, "cd-speed", "instant")) {
    set(0, count_option(kCdSpeedPackage, "cd-speed", "instant_budget", 32));
    return;
  }
  set(count_option(kCdSpeedPackage, "cd-speed", "multiplier", 4), 0);
}

void builtin_fast_loading_activate() {
  const auto set = builtin_display_setters().load_acceleration;
  if (!set) return;
  // Uncapped is sent as multiplier 0, which the option below cannot produce: a "0" there falls
  // back to 4.
  if (builtin_option_true(kFastLoadingPackage, "fast-loading", "uncapped")) {
    set(0, 0);
    return;
  }
  set(count_option(kFastLoadingPackage, "fast-loading", "multiplier", 4), 0);
}

extern "C" void psx_register_builtin_speed_plugins() {
  psx_mod_register_activation_plugin("psx.fast-loading", builtin_fast_loading_activate);
  psx_mod_register_activation_plugin("psx.cd-speed", builtin_cd_speed_activate);
}
