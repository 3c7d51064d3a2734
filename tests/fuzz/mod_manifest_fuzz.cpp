// The manifest reader on arbitrary file contents: it must answer true or false
// with a message, never crash, hang or throw.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_files.h"
#include "mods/mod_package.h"

namespace {

// The manifest under its real name in the process's folder.
const std::filesystem::path& manifest_path() {
  static const std::filesystem::path path = fuzz::dir() / "manifest.toml";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& path = manifest_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  KestrovanV4::ModPackage package;
  std::string error;
  const bool ok = KestrovanV4::ModPackageManager::read_manifest(path, package, &error);
  if (!ok && error.rfind(path.string() + ": ", 0) != 0) std::abort();  // every failure names the file
  if (ok && (package.features.empty() || package.targets.empty())) std::abort();
  return 0;
}
