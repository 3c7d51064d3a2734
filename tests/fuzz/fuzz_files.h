// Files for fuzz targets whose readers take a path: one private folder
// removed at exit, and the input written into it. The folder goes under
// TMPDIR when it is set (a test run's own temp folder), else into memory
// (/dev/shm) where the host has it, as a reader runs thousands of times a
// second.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {

inline const std::filesystem::path& dir() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    const char* tmpdir = std::getenv("TMPDIR");
    std::filesystem::path root = "/dev/shm";
    if (tmpdir && *tmpdir)
      root = tmpdir;
    else if (!std::filesystem::is_directory(root, ec))
      root = std::filesystem::temp_directory_path();
    static std::string made = (root / "kv-fuzz-XXXXXX").string();
    if (!::mkdtemp(made.data())) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return std::filesystem::path(made);
  }();
  return path;
}

// Writes `size` bytes to `name` in the folder and returns its path.
inline std::filesystem::path write(const std::string& name, const uint8_t* data, size_t size) {
  const std::filesystem::path p = dir() / name;
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return p;
}

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Readers report on stdout and stderr; a fuzz run wants neither.
inline void quiet() {
  static const bool done = [] {
    return std::freopen("/dev/null", "w", stdout) && std::freopen("/dev/null", "w", stderr);
  }();
  (void)done;
}

}  // namespace fuzz
