// Tests: installs package records directly, without manifest files.
#pragma once
#include <map>
#include <string>

#include "mods/mod_package.h"

namespace KestrovanV4 {
struct ModPackageManagerTestAccess {
  static ModInstalledMap& installed(ModPackageManager& m) { return m.installed_; }
};
}  // namespace KestrovanV4
