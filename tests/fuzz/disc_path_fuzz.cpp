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

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kv-disc-path-fuzz-XXXXXX").string();
    const char* p = ::mkdtemp(tmpl.data());
    if (!p) __builtin_trap();
    fs::path d(p);
    std::ofstream(d / "game.bin") << "x";
    return d;
  }();
  return dir;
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
