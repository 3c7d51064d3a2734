// The state file reader on arbitrary file contents: it must answer true or
// false with a message that names the file, never crash, hang or throw. What
// it accepts must survive a save and a second load unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_files.h"
#include "mods/mod_package.h"

namespace {

// One mods root per process.
const std::filesystem::path& mods_root() { return fuzz::dir(); }

bool same(const KestrovanV4::ModSelection& a, const KestrovanV4::ModSelection& b) {
  if (a.version != b.version || a.features.size() != b.features.size()) return false;
  for (const auto& [id, f] : a.features) {
    const auto it = b.features.find(id);
    if (it == b.features.end() || it->second.values != f.values || it->second.resources != f.resources ||
        it->second.enabled.value_or(false) != f.enabled.value_or(false))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path state = mods_root() / "state.toml";
  {
    std::ofstream out(state, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  KestrovanV4::ModPackageManager manager(mods_root());
  std::string error;
  if (!manager.load_state(&error)) {
    if (error.rfind(state.string() + ": ", 0) != 0) std::abort();  // every failure names the file
    return 0;
  }
  // Nothing is installed, so package-level switches and values are not
  // written; versions and every feature selection are.
  const auto first = manager.selections();
  if (!manager.save_state(&error)) std::abort();
  if (!manager.load_state(&error)) std::abort();
  const auto& second = manager.selections();
  if (first.size() != second.size()) std::abort();
  for (const auto& [id, selection] : first) {
    const auto it = second.find(id);
    if (it == second.end() || !same(selection, it->second)) std::abort();
  }
  return 0;
}
