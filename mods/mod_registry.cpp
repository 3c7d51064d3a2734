#include "mods/mod_registry.h"

namespace KestrovanV4 {

std::map<std::string, RegisteredPlugin>& registered_plugins() {
  static std::map<std::string, RegisteredPlugin> s_plugins;
  return s_plugins;
}

std::map<std::string, ModBuiltinResolver>& builtin_resolvers() {
  static std::map<std::string, ModBuiltinResolver> s_resolvers;
  return s_resolvers;
}

}  // namespace KestrovanV4
