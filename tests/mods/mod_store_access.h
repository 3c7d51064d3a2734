// Tests: direct access to the store's selections, which only the selection
// setters change in the program.
#pragma once
#include <map>
#include <string>

#include "mods/mod_package.h"

namespace KestrovanV4 {
struct ModPackageManagerTestAccess {
  static std::map<std::string, ModSelection>& selections(ModPackageManager& m) { return m.selections_; }
  static ModInstalledMap& installed(ModPackageManager& m) { return m.installed_; }
};
}  // namespace KestrovanV4
