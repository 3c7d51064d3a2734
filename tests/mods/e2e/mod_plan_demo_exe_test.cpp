// A mods folder whose one package patches two bytes of the demo's executable:
// scanned, its selection read from state.toml, resolved into a plan whose
// writes, applied to the PS-X EXE file, change exactly those bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mods/mod_file_utils.h"
#include "mods/mod_package.h"
#include "mods/mod_resolution.h"
#include "support/temp_dir.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

std::string hex(const uint8_t* p, size_t n) { return hex_bytes(std::vector<uint8_t>(p, p + n)); }

// The plan's main_exe writes applied to an EXE file image: the text section
// starts at file offset 0x800 and is loaded at the header's t_addr.
bool apply_writes(const ModResolution& plan, std::vector<uint8_t>& exe) {
  const uint32_t t_addr = le32(exe, 0x18);
  for (const ModResolution::Write& w : plan.writes) {
    if (w.target != ModPatchTarget::main_exe || w.address < t_addr) return false;
    const uint64_t at = w.address - t_addr + 0x800;
    if (at + w.expected.size() > exe.size()) return false;
    if (std::memcmp(exe.data() + at, w.expected.data(), w.expected.size()) != 0) return false;
    if (!w.replacement.empty()) std::memcpy(exe.data() + at, w.replacement.data(), w.replacement.size());
    for (const ModResolution::Write::Field& f : w.fields)
      std::memcpy(exe.data() + at + f.offset, f.bytes.data(), f.bytes.size());
  }
  return true;
}

TEST(ModPlanDemoExe, TwoBytePatchResolvesAndAppliesToTheExecutable) {
  const fs::path exe_path = fs::path(KV_BUILD_DIR) / "guest/demo/demo.exe";
  std::vector<uint8_t> stock;
  std::string error;
  ASSERT_TRUE(read_file(exe_path, stock, &error)) << error;
  ASSERT_GT(stock.size(), 0x900u);
  ASSERT_EQ(std::memcmp(stock.data(), "PS-X EXE", 8), 0);
  const std::string exe_sha = fingerprint_bytes(stock.data(), stock.size());

  // Guard four bytes 0x40 into the text; change the middle two.
  const uint32_t address = le32(stock, 0x18) + 0x40;
  const size_t at = 0x840;
  std::vector<uint8_t> expected_exe = stock;
  expected_exe[at + 1] ^= 0xFF;
  expected_exe[at + 2] ^= 0x5A;

  kvtest::TempDir dir;
  const fs::path mods = dir / "mods";
  kvtest::write_text(mods / "packages/twobyte/1.0.0/manifest.toml",
                     "format_version = 5\nid = \"twobyte\"\nversion = \"1.0.0\"\nname = \"Two bytes\"\n"
                     "[[target]]\ngame_id = \"KVDEMO\"\nexe_sha256 = \"" + exe_sha + "\"\n"
                     "[[patch]]\ntarget = \"main_exe\"\naddress = " + std::to_string(address) +
                     "\nexpected = \"" + hex(stock.data() + at, 4) + "\"\nreplace = \"" +
                     hex(expected_exe.data() + at, 4) + "\"\n");
  kvtest::write_text(mods / "state.toml", "format_version = 2\n[[package]]\nid = \"twobyte\"\nenabled = true\n");

  std::string fingerprints[2];
  for (std::string& fingerprint : fingerprints) {
    ModPackageManager manager(mods);
    ASSERT_TRUE(manager.scan(&error)) << error;
    ASSERT_TRUE(manager.load_state(&error)) << error;
    const ModResolution plan = manager.resolve("KVDEMO", exe_sha, "");
    ASSERT_TRUE(plan.ok) << (plan.errors.empty() ? "" : plan.errors[0]);
    ASSERT_EQ(plan.packages.size(), 1u);
    ASSERT_EQ(plan.writes.size(), 1u);
    EXPECT_EQ(plan.writes[0].address, address);

    std::vector<uint8_t> exe = stock;
    ASSERT_TRUE(apply_writes(plan, exe));
    EXPECT_EQ(exe, expected_exe);
    size_t changed = 0;
    for (size_t i = 0; i < exe.size(); ++i) changed += exe[i] != stock[i];
    EXPECT_EQ(changed, 2u);
    fingerprint = plan.fingerprint;
    EXPECT_EQ(fingerprint.size(), 64u);

    // Another executable is not this package's target.
    EXPECT_FALSE(manager.resolve("KVDEMO", fingerprint_text("other"), "").ok);
  }
  EXPECT_EQ(fingerprints[0], fingerprints[1]);
}

}  // namespace
