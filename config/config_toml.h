// Readers that work on parsed TOML documents. This header pulls in toml11, so
// only the configuration sources (and their tests) include it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <toml.hpp>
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
namespace toml_read {

[[noreturn]] inline void fail(const std::string& message) { throw std::runtime_error(message); }

// The value under `key` of table `t`, or null. A `t` that is not a table is
// the TOML library's type error.
inline const toml::value* lookup(const toml::value& t, const char* key) {
  return t.contains(key) ? &t.as_table().at(key) : nullptr;
}

inline std::string str(const toml::value& v) { return toml::get<std::string>(v); }
inline bool boolean(const toml::value& v) { return toml::get<bool>(v); }
inline int64_t integer(const toml::value& v) { return toml::get<int64_t>(v); }
// The low 32 bits of a TOML integer.
inline uint32_t low32(const toml::value& v) { return static_cast<uint32_t>(integer(v)); }
inline int32_t low32_signed(const toml::value& v) { return static_cast<int32_t>(low32(v)); }

// An array of hex strings, kept in order with duplicates.
inline std::vector<uint32_t> hex_list(const toml::value& v, const std::string& field) {
  std::vector<uint32_t> out;
  for (const toml::value& e : v.as_array()) out.push_back(parse_hex(str(e), field));
  return out;
}

}  // namespace toml_read
}  // namespace KestrovanV4
