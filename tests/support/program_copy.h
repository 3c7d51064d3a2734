// End-to-end runs of the program from a folder of its own: the executable and
// its bundled BIOS hard-linked (or copied) there, so that what the program
// looks for beside itself (mods/, xdelta3) is the test's.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace kvtest {

inline std::filesystem::path place_program(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const fs::path build = KV_BUILD_DIR;
  fs::create_directories(dir / "bios");
  fs::create_directories(dir / "assets");
  for (const char* rel : {"kestrovan", "bios/openbios.bin", "assets/kestrovan.png"}) {
    std::error_code ec;
    if (!fs::exists(build / rel, ec)) continue;
    fs::create_hard_link(build / rel, dir / rel, ec);
    if (ec) fs::copy_file(build / rel, dir / rel);
  }
  return dir / "kestrovan";
}

// One copy of the program per test binary, in a temporary folder of its own:
// what a run writes beside the executable (memory cards without
// --memcard-dir, keybinds.ini, input.ini, mods/state.toml, debug_out/) lands
// there and never in the build folder, where `make run` keeps the user's.
inline const std::string& shared_program() {
  static const TempDir dir;
  static const std::string path = place_program(dir.path()).string();
  return path;
}

}  // namespace kvtest
