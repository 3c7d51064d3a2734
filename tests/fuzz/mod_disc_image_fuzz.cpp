// Cue sheets and ranges met by the mod runtime's stock-image reader: the
// input's first line ("u" or "r", an offset and a length, in decimal) names a
// range, the rest is written as a cue beside a three-sector raw image. Naming the data file
// and hashing the range may fail but never throw, and a range is only ever
// hashed when it lies inside the image.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_files.h"
#include "mods/mod_disc_image.h"

namespace fs = std::filesystem;
using namespace KestrovanV4;

namespace {

constexpr uint64_t kImageBytes = 3 * 2352;

const fs::path& scratch() {
  static const bool made = [] {
    std::ofstream(fuzz::dir() / "game.bin", std::ios::binary) << std::string(kImageBytes, 'x');
    return true;
  }();
  (void)made;
  return fuzz::dir();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  if (eol == std::string::npos) return 0;
  char kind = 0;
  unsigned long long offset = 0, length = 0;
  if (std::sscanf(input.substr(0, eol).c_str(), "%c %llu %llu", &kind, &offset, &length) != 3) return 0;
  if (length > (1u << 20)) return 0;  // the work stays bounded
  const ModPatchTarget target = kind == 'u' ? ModPatchTarget::disc_user : ModPatchTarget::disc_raw;
  const fs::path cue = scratch() / "game.cue";
  std::ofstream(cue, std::ios::binary | std::ios::trunc) << input.substr(eol + 1);
  try {
    std::string error;
    const fs::path image = raw_image_path(cue, error);
    if (image.empty() && error.empty()) __builtin_trap();
    std::string digest;
    const bool ok = sha256_disc_range(cue, target, offset, length, digest, error);
    if (ok != (digest.size() == 64)) __builtin_trap();
    // The image holds raw sectors: a user range maps into their user data.
    if (ok && image == scratch() / "game.bin") {
      const uint64_t limit = target == ModPatchTarget::disc_user ? 3 * 2048 : kImageBytes;
      if (offset > limit || length > limit - offset) __builtin_trap();
    }
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
