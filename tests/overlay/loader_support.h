// A temporary overlay cache for the loader's tests: module directories laid
// out as the loader reads them, fixture modules copied in under cache names,
// manifests written with the CRC of what RAM holds now.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cpu_state.h"
#include "core/crc32.h"
#include "core/memory.h"
#include "frontend/startup_hooks.h"
#include "generated/codegen_fingerprint.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_module.h"
#include "support/guest_ram.h"
#include "support/temp_dir.h"

namespace kvtest {

inline constexpr uint32_t kLoaderConfigHash = 0x0BADF00Du;
inline constexpr const char kLoaderGame[] = "GAME1";

// The fixture module of a shape built from fixtures/loader_module.c.
inline std::string loader_fixture(const std::string& shape) {
  return std::string(KV_FIXTURE_DIR) + "/overlay_fixture_" + shape + "/" + shape + ".so";
}

// One manifest function: its entry and its ranges (KSEG0 addresses).
struct ManFunc {
  uint32_t addr;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // start, length
};

// The CRC of the ranges as RAM holds them now.
inline uint32_t ram_crc(const ManFunc& f) {
  uint32_t c = 0xFFFFFFFFu;
  for (const auto& [start, len] : f.ranges) c = crc32_update(c, memory_get_ram_ptr() + (start & 0x1FFFFFFFu), len);
  return ~c;
}

// Manifest text for the functions, with CRCs of the current RAM.
inline std::string manifest_text(const std::vector<ManFunc>& funcs, const std::string& head = "") {
  std::string out = head;
  char line[64];
  for (const ManFunc& f : funcs) {
    std::snprintf(line, sizeof line, "F %08X %08X\n", f.addr, ram_crc(f));
    out += line;
    for (const auto& [start, len] : f.ranges) {
      std::snprintf(line, sizeof line, "R %08X %X\n", start, len);
      out += line;
    }
  }
  return out;
}

// Functions of 16 bytes each at the entries.
inline std::vector<ManFunc> funcs_at(std::initializer_list<uint32_t> entries) {
  std::vector<ManFunc> out;
  for (uint32_t a : entries) out.push_back(ManFunc{a, {{a, 16}}});
  return out;
}

class LoaderCache {
 public:
  std::string root() const { return (dir_ / "cache").string(); }
  std::string module_dir(OverlayCompilerDir c) const {
    return overlay_cache_module_dir(root(), kLoaderGame, c, PSX_CODEGEN_FINGERPRINT, kLoaderConfigHash);
  }
  // Copies a fixture module into a module directory under `name`, with the
  // manifest text beside it (none when `manifest` is null). Returns the path.
  std::string put(OverlayCompilerDir c, const std::string& fixture, const std::string& name,
                  const std::string* manifest) const {
    const std::filesystem::path d = module_dir(c);
    std::filesystem::create_directories(d);
    const std::filesystem::path p = d / name;
    std::filesystem::copy_file(fixture, p, std::filesystem::copy_options::overwrite_existing);
    if (manifest) write_text(overlay_module_sibling_path(p.string(), kOverlayManifestSuffix), *manifest);
    return p.string();
  }
  std::string put(OverlayCompilerDir c, const std::string& fixture, const std::string& name,
                  const std::string& manifest) const {
    return put(c, fixture, name, &manifest);
  }
  void init() const { overlay_loader_init(root().c_str(), kLoaderGame, kLoaderConfigHash); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// The "plain" fixture's one function, 0x801F1000: v0 = its entry, pc = ra.
inline constexpr uint32_t kPlainEntry = 0x801F1000u;
inline constexpr uint32_t kPlainPhys = 0x1F1000u;
// The return address the plain tests call it with.
inline constexpr uint32_t kPlainRa = 0x80012340u;
// Its manifest function: the three words from the entry.
inline const std::vector<ManFunc> kPlainFunc = {ManFunc{kPlainEntry, {{kPlainEntry, 12}}}};

// The function's three words into RAM (its first word given).
inline void put_plain_code(uint32_t first = 0x24020001) {
  const uint32_t words[3] = {first, 0x03E00008, 0x00000000};
  std::memcpy(memory_get_ram_ptr() + kPlainPhys, words, sizeof words);
}

// A test that starts with the console's hooks installed, a reset loader, cleared RAM and a context whose
// return address is 0x80012340, with a private cache.
class PlainLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The console's dispatch and stores reach the loader through its hooks.
    startup_install_core_hooks();
    overlay_loader_reset_for_test();
    kvtest::clear_guest_ram();
    std::memset(&ctx_, 0, sizeof ctx_);
    ctx_.gpr[31] = kPlainRa;
  }
  void TearDown() override { overlay_loader_reset_for_test(); }
  CPUState ctx_;
  LoaderCache cache_;
};

}  // namespace kvtest
