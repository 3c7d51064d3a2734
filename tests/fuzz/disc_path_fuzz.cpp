// Cue sheets met by disc-path resolution: the input is written as a cue in a
// scratch folder beside an image file and resolved as the cue itself and as
// the bare image; neither may throw.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "disc/disc_path.h"
#include "fuzz_files.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const bool made = [] {
    std::ofstream(fuzz::dir() / "game.bin") << "x";
    return true;
  }();
  (void)made;
  return fuzz::dir();
}

// A substitution always comes with its explanation, and a mounted cue
// other than the one given is only ever the image's owning cue.
void check(const KestrovanV4::DiscPathResolution& r) {
  if (r.fell_back_to_data && (r.message.empty() || r.used_cue)) __builtin_trap();
  if (r.used_cue && r.mount_path != r.requested_path && !r.found_owning_cue) __builtin_trap();
  if (r.data_path.empty() || r.mount_path.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path cue = scratch() / "game.cue";
  std::ofstream(cue, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  try {
    check(KestrovanV4::resolve_disc_path(cue));
    check(KestrovanV4::resolve_disc_path(scratch() / "game.bin"));
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
