// The directory of the running executable, where the runtime keeps its own
// files (settings.toml, input.ini, bios.cfg, the bundled BIOS).
#pragma once
#include <filesystem>

// Directory of the running executable; never empty (falls back to "$APPIMAGE"'s
// folder, then argv[0]'s folder, then ".").
std::filesystem::path exe_dir_from_argv(const char* argv0);

// p made absolute, or empty when that fails (no exception).
std::filesystem::path absolute_quiet(const std::filesystem::path& p);
