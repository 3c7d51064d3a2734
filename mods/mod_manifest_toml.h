// The mod store's TOML side, shared by the manifest reader's steps and the
// state file reader: the screened parse, the three reading modes and the rule
// failure that ends a read. Only the mods sources include this header.
#pragma once
#include <toml.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace KestrovanV4 {
namespace manifest {

// A broken manifest rule. The reader catches it (as every other exception)
// and reports "<manifest path>: <what()>".
struct RuleError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& reason) { throw RuleError(reason); }

// Parses a TOML file from outside after screening its text: at most 4 MiB,
// strict UTF-8 and at most 64 levels of nested arrays and inline tables (the
// parser misreads invalid UTF-8 and recurses per level). `what` names the
// file in the messages ("manifest" gives "manifest is not valid UTF-8").
// Every TOML document the mod store reads goes through here.
toml::value parse_screened_toml(const std::filesystem::path& file, const std::string& what);

// Required: present with type T, else the TOML library's lookup or type
// error. `table` must be a table, else the library's type error.
template <typename T>
T required(const toml::value& table, const char* key) {
  return toml::find<T>(table, key);
}

// Optional: absent gives `fallback`; present must have type T.
template <typename T>
T optional(const toml::value& table, const char* key, T fallback) {
  if (!table.as_table().count(key)) return fallback;
  return toml::get<T>(table.as_table().at(key));
}

// Lenient: absent, or present with another TOML type, gives `fallback`.
inline bool lenient_bool(const toml::value& table, const char* key, bool fallback) {
  const auto& t = table.as_table();
  const auto it = t.find(key);
  return it != t.end() && it->second.is_boolean() ? it->second.as_boolean() : fallback;
}
inline int64_t lenient_integer(const toml::value& table, const char* key, int64_t fallback) {
  const auto& t = table.as_table();
  const auto it = t.find(key);
  return it != t.end() && it->second.is_integer() ? static_cast<int64_t>(it->second.as_integer()) : fallback;
}
inline std::string lenient_string(const toml::value& table, const char* key, const std::string& fallback) {
  const auto& t = table.as_table();
  const auto it = t.find(key);
  return it != t.end() && it->second.is_string() ? it->second.as_string().str : fallback;
}

// The array under `key`, or null when absent; present but not an array is
// the library's type error. Each element is read with the helpers above,
// which raise the library's type error for an element that is not a table.
inline const toml::array* array_of(const toml::value& table, const char* key) {
  const auto& t = table.as_table();
  const auto it = t.find(key);
  if (it == t.end()) return nullptr;
  return &it->second.as_array();
}

}  // namespace manifest
}  // namespace KestrovanV4
