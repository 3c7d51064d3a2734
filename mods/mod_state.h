// The state file's text helpers and its test seam. The reader and writer are
// ModPackageManager::load_state and save_state.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>

namespace KestrovanV4 {

// A TOML basic string holding `text` exactly: '"' and '\' escaped, line feed
// and carriage return as \n and \r, every other control byte (tab excepted)
// as \u00XX; all other bytes copied.
std::string quote_toml(const std::string& text);

// Tests: replaces the rename that publishes state.toml.tmp as state.toml
// (null restores std::filesystem::rename).
using ModStateRename = void (*)(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::error_code& ec);
void mod_state_set_rename_for_test(ModStateRename rename);

}  // namespace KestrovanV4
