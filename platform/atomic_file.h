// Crash-safe file writes: the data goes to "<path>.tmp" first and is renamed
// over the target only once it is complete on disk.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Writes `size` bytes to `path` atomically. On failure returns false, leaves
// any previous file untouched, removes the temporary file and, when `error`
// is given, stores a one-line reason.
bool write_file_atomic(const std::filesystem::path& path, const void* data, size_t size,
                       std::string* error = nullptr);
inline bool write_file_atomic(const std::filesystem::path& path, std::string_view text,
                              std::string* error = nullptr) {
  return write_file_atomic(path, text.data(), text.size(), error);
}

}  // namespace platform
