// Package installation from arbitrary archive bytes into a scratch mods root.
// Whatever happens, nothing may be left in the staging folder, and a failed
// installation leaves no package folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mods/mod_package.h"

namespace fs = std::filesystem;

namespace {

// A private folder under the system's temp folder, removed at exit.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "kv-archive-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch s_scratch;
  const fs::path& scratch = s_scratch.path;
  const fs::path root = scratch / "mods", archive = scratch / "in.zip";
  std::error_code ec;
  fs::remove_all(root, ec);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  KestrovanV4::ModPackageManager manager(root);
  const bool ok = manager.install_archive(archive, nullptr, nullptr, nullptr);
  if (fs::exists(root / ".staging") && !fs::is_empty(root / ".staging")) std::abort();
  if (!ok && fs::exists(root / "packages")) std::abort();
  if (ok != !manager.installed().empty()) std::abort();
  for (const auto& e : fs::directory_iterator(scratch))
    if (e.path() != root && e.path() != archive) std::abort();  // nothing written beside the root
  return 0;
}
