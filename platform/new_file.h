// Creating a file that must not exist yet, without following a link.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace platform {

// Creates `path` (which must not exist, and whose last component must not be
// a symbolic link) and writes `size` bytes to it. False with `ec` set when
// the file cannot be created or written; a file created here is then removed.
bool write_new_file(const std::filesystem::path& path, const uint8_t* data, size_t size, std::error_code& ec);

}  // namespace platform
