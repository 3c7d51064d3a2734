// Where the runtime finds its own files and the game's files, and the
// one-line files that remember the user's BIOS and disc choices.
#pragma once
#include <filesystem>

#include "host/exe_dir.h"  // exe_dir_from_argv

// Whether something exists at `p`; a path that cannot be looked at (no
// permission, say) counts as not existing.
bool exists_quiet(const std::filesystem::path& p);

// `p` made absolute; `p` itself when that fails.
std::filesystem::path absolute_or_self(const std::filesystem::path& p);


// First directory, from `start` upwards, in which `rel` exists; empty when
// none up to the root has it. The result is the directory, not the joined path.
std::filesystem::path find_upward(std::filesystem::path start, const std::filesystem::path& rel);

// Absolute path of the existing file `name` designates: the current directory
// first, then the executable's directory and each of its parents. An absolute
// name is only checked where it points. Empty when not found.
std::filesystem::path resolve_existing_runtime_path(const char* name, const char* argv0);

// The path remembered in `file_name` (e.g. "bios.cfg") beside the executable:
// its first line without trailing CR/LF; empty when missing or blank.
std::filesystem::path read_cached_path(const char* argv0, const char* file_name);

// Remembers `path` in `file_name` beside the executable. A file that cannot be
// written keeps its previous content; nothing is reported.
void write_cached_path(const char* argv0, const char* file_name, const std::filesystem::path& path);
