// Readers that work on parsed TOML documents, and the small value helpers
// the configuration sources share. This header pulls in toml11, so only the
// configuration sources (and their tests) include it.
#pragma once
#include <toml.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_loader.h"

namespace KestrovanV4 {

// Reads the runtime block from the root table of a parsed game.toml; paths in
// it are taken against `project_root`.
RuntimeConfig parse_runtime_block(const toml::value& document, const std::filesystem::path& project_root);

// Reads [widescreen] and its sub-tables (`widescreen` is the value under the
// document's "widescreen" key) into `cfg`. `file` is the absolute path of
// game.toml, which most messages begin with.
void read_widescreen_tables(const toml::value& widescreen, const std::string& file, GameConfig& cfg);

// Small value readers shared by the configuration sources. Wrong types are
// the TOML library's own errors.
namespace detail {

// Configuration files are hand-written texts; anything this large is not one.
constexpr std::uintmax_t kMaxConfigFileSize = 16u << 20;

[[noreturn]] void fail(const std::string& message);

// The whole of a configuration file, read in binary. Throws a message that
// begins with `shown` for a path that is not a regular file, cannot be read or
// is larger than kMaxConfigFileSize.
std::string read_config_text(const std::filesystem::path& path, const std::string& shown);

// The value under `key` of table `t`, or null. A `t` that is not a table is
// the TOML library's type error.
inline const toml::value* lookup(const toml::value& t, const char* key) {
  return t.contains(key) ? &t.as_table().at(key) : nullptr;
}
// Like lookup, but never throws: null when `t` is not a table or lacks `key`.
inline const toml::value* lookup_lenient(const toml::value& t, const char* key) {
  if (!t.is_table()) return nullptr;
  const auto& table = t.as_table();
  const auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

inline std::string str(const toml::value& v) { return toml::get<std::string>(v); }
inline bool boolean(const toml::value& v) { return toml::get<bool>(v); }
inline int64_t integer(const toml::value& v) { return toml::get<int64_t>(v); }
inline double floating(const toml::value& v) { return toml::get<double>(v); }
// The low 32 bits of a TOML integer.
inline uint32_t low32(const toml::value& v) { return static_cast<uint32_t>(integer(v)); }
inline int32_t low32_signed(const toml::value& v) { return static_cast<int32_t>(low32(v)); }

// An array of hex strings, kept in order with duplicates.
inline std::vector<uint32_t> hex_list(const toml::value& v, const std::string& field) {
  std::vector<uint32_t> out;
  for (const toml::value& e : v.as_array()) out.push_back(parse_hex(str(e), field));
  return out;
}

// ASCII case folding.
std::string lower(std::string s);

}  // namespace detail
}  // namespace KestrovanV4
