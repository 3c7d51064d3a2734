// Readers that work on parsed TOML documents. This header pulls in toml11, so
// only the configuration sources (and their tests) include it.
#pragma once
#include <toml.hpp>

#include <filesystem>

#include "config/config_loader.h"

namespace KestrovanV4 {

// Reads the runtime block from the root table of a parsed game.toml; paths in
// it are taken against `project_root`.
RuntimeConfig parse_runtime_block(const toml::value& document, const std::filesystem::path& project_root);

}  // namespace KestrovanV4
