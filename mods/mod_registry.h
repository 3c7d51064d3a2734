// Process-wide registries the plan resolver consults: the trusted plugins
// that can be activated and the built-in resolvers. Both are created on first
// use; this system registers no built-in resolver.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_resolution.h"

namespace KestrovanV4 {

struct RegisteredPlugin {
  std::function<void()> activate;  // called once when the plan is applied
  std::function<void()> vblank;    // called on every vertical blank
  bool available() const { return static_cast<bool>(activate) || static_cast<bool>(vblank); }
};

using ModBuiltinResolver =
    std::function<bool(const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                       std::vector<ModResolution::Write>& writes, std::vector<std::string>& errors)>;

std::map<std::string, RegisteredPlugin>& registered_plugins();
std::map<std::string, ModBuiltinResolver>& builtin_resolvers();

}  // namespace KestrovanV4
