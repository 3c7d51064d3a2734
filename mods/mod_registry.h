// Process-wide registries of the plugins compiled into the program and of the
// built-in resolvers. The plan resolver consults both; the start-up runs the
// plugins of the committed plan through them. Each is created on first use and
// only the two clearing functions ever empty it. Main thread only (first-use
// construction is thread-safe, nothing else is locked).
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_resolution.h"

namespace KestrovanV4 {

using ModPluginCallback = void (*)();

// A registry entry; created by the first registration of either kind under
// its id, the other callback stays null until registered.
struct RegisteredPlugin {
  ModPluginCallback activation = nullptr;  // called once at start-up, before the BIOS boots
  ModPluginCallback vblank = nullptr;      // called on every vertical blank
};

using ModBuiltinResolver =
    std::function<bool(const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                       std::vector<ModResolution::Write>& writes, std::vector<std::string>& errors)>;

std::map<std::string, RegisteredPlugin>& registered_plugins();
std::map<std::string, ModBuiltinResolver>& builtin_resolvers();

// Both refuse an id that breaks valid_id or a null callback, and keep a
// callback of the same kind that is already registered (false then).
bool mod_register_activation_plugin(const std::string& id, ModPluginCallback callback);
bool mod_register_vblank_plugin(const std::string& id, ModPluginCallback callback);
// True when the id has an entry with at least one callback.
bool mod_plugin_registered(const std::string& id);
// Call the id's callback when there is one; otherwise nothing.
void mod_invoke_activation_plugin(const std::string& id);
void mod_invoke_vblank_plugin(const std::string& id);
void mod_clear_plugins_for_tests();

// Refuses an id that breaks valid_id, an empty function and an id already
// registered (the first registration stays).
bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver);
void mod_clear_builtin_resolvers_for_tests();

}  // namespace KestrovanV4
