// End-to-end runs of the program from a folder of its own: the executable and
// its bundled BIOS hard-linked (or copied) there, so that what the program
// looks for beside itself (mods/, xdelta3) is the test's.
#pragma once
#include <filesystem>
#include <system_error>

namespace kvtest {

inline std::filesystem::path place_program(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const fs::path build = KV_BUILD_DIR;
  fs::create_directories(dir / "bios");
  for (const char* rel : {"kestrovan", "bios/openbios.bin"}) {
    std::error_code ec;
    fs::create_hard_link(build / rel, dir / rel, ec);
    if (ec) fs::copy_file(build / rel, dir / rel);
  }
  return dir / "kestrovan";
}

}  // namespace kvtest
