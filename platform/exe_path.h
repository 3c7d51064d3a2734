// The running executable's file name, as the operating system reports it.
#pragma once
#include <filesystem>

namespace platform {

// Full path of the running executable, or an empty path when the system
// cannot tell (or the name does not fit the 1,039-character limit the
// runtime accepts).
std::filesystem::path executable_path();

// Tests stand in for the system's answer: a non-empty path replaces it, an
// empty path with `fail` true makes the query fail. reset_executable_path()
// restores the real query.
void set_executable_path_for_test(const std::filesystem::path& p, bool fail = false);
void reset_executable_path();

}  // namespace platform
