/*
 * Keeps the plugin callbacks and built-in resolvers in two maps keyed by id, and offers C-linkage
 * wrappers for plugin registration. Both kinds of callback share register_callback and invoke,
 * which are told by a member pointer which slot of the entry to use.
 */
#include "mods/mod_registry.h"

#include "mods/mod_plugin_interface.h"

namespace KestrovanV4 {

// A local static is built on the first call, so registrations made by static initialisers in other
// source files work whatever order those run in.
std::map<std::string, RegisteredPlugin>& registered_plugins() {
  static std::map<std::string, RegisteredPlugin> s_plugins;
  return s_plugins;
}

std::map<std::string, ModBuiltinResolver>& builtin_resolvers() {
  static std::map<std::string, ModBuiltinResolver> s_resolvers;
  return s_resolvers;
}

namespace {

bool register_callback(const std::string& id, ModPluginCallback callback, ModPluginCallback RegisteredPlugin::*slot) {
  // Must come before the lookup below: operator[] creates a missing entry, so a refused id would
  // otherwise leave an empty one behind.
  if (!callback || !valid_id(id)) return false;
  ModPluginCallback& stored = registered_plugins()[id].*slot;
  if (stored) return false;
  stored = callback;
  return true;
}

// Uses find, so calling an unknown id does not add an entry.
void invoke(const std::string& id, ModPluginCallback RegisteredPlugin::*slot) {
  const auto it = registered_plugins().find(id);
  if (it != registered_plugins().end() && it->second.*slot) (it->second.*slot)();
}

}  // namespace

bool mod_register_activation_plugin(const std::string& id, ModPluginCallback callback) {
  return register_callback(id, callback, &RegisteredPlugin::activation);
}

bool mod_register_vblank_plugin(const std::string& id, ModPluginCallback callback) {
  return register_callback(id, callback, &RegisteredPlugin::vblank);
}

bool mod_plugin_registered(const std::string& id) {
  const auto it = registered_plugins().find(id);
  return it != registered_plugins().end() && (it->second.activation || it->second.vblank);
}

void mod_invoke_activation_plugin(const std::string& id) { invoke(id, &RegisteredPlugin::activation); }

void mod_invoke_vblank_plugin(const std::string& id) { invoke(id, &RegisteredPlugin::vblank); }

void mod_clear_plugins_for_tests() { registered_plugins().clear(); }

bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver) {
  if (!resolver || !valid_id(id)) return false;
  // emplace leaves an existing resolver in place and reports that as false.
  return builtin_resolvers().emplace(id, std::move(resolver)).second;
}

void mod_clear_builtin_resolvers_for_tests() { builtin_resolvers().clear(); }

}  // namespace KestrovanV4

extern "C" {

int psx_mod_register_activation_plugin(const char* id, void (*callback)()) {
  // The null test comes first because building a std::string from a null pointer is undefined.
  return id && KestrovanV4::mod_register_activation_plugin(id, callback) ? 1 : 0;
}

int psx_mod_register_vblank_plugin(const char* id, void (*callback)()) {
  return id && KestrovanV4::mod_register_vblank_plugin(id, callback) ? 1 : 0;
}

}  // extern "C"
