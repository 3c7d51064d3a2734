// The committed plan at run time: main_exe writes at the first dispatch of
// the entry point and after save-state loads, and disc writes and overlays
// applied to sectors as they are read.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/dirty_ram.h"
#include "core/memory.h"
#include "core/psx_hooks.h"
#include "mods/mod_file_utils.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mod_test_bytes.h"
#include "support/temp_dir.h"

namespace {
using namespace KestrovanV4;
namespace fs = std::filesystem;
using kvtest::byte_pattern;
using kvtest::sha_of;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class ModPlanAtRunTime : public ::testing::Test {
 protected:
  kvtest::TempDir dir_;
  fs::path mods_ = dir_ / "mods";

  void SetUp() override {
    std::ofstream(dir_ / "bios.bin", std::ios::binary) << std::string(512 * 1024, '\0');
    memory_init((dir_ / "bios.bin").c_str());
    dirty_ram_reset_for_boot();
  }
  void TearDown() override {
    kvtest::write_text(dir_ / "broken/state.toml", "[[package]\n");
    std::string error;
    mod_runtime_initialize(dir_ / "broken", "", 0, "", error);
  }
  // Commits one feature package holding `body` (patches, overlays).
  void commit(const std::string& body, const std::string& disc_sha = "") {
    kvtest::write_text(mods_ / "packages/p/1.0.0/manifest.toml",
                       "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\n"
                       "game_id = \"G\"\n" + (disc_sha.empty() ? "" : "disc_sha256 = \"" + disc_sha + "\"\n") +
                           "[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n" + body);
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(mods_, "G", 0x80010000, "", error)) << error;
    // The commit hashes the disc only when given one; overlays need its digest.
    ASSERT_TRUE(mod_runtime_commit(disc_sha.empty() ? fs::path() : dir_ / "disc.bin", error)) << error;
  }
  static std::string exe_patch(uint32_t address, const std::string& expected, const std::string& replace) {
    return "[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = " + std::to_string(address) +
           "\nexpected = \"" + expected + "\"\nreplace = \"" + replace + "\"\n";
  }
  static void poke(uint32_t address, std::vector<uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) psx_write_byte_raw(address + uint32_t(i), bytes[i]);
  }
  static std::vector<uint8_t> peek(uint32_t address, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(psx_read_byte(address + uint32_t(i))));
    return out;
  }
};

TEST_F(ModPlanAtRunTime, EntryPointAppliesThePlanOnceThroughEveryAlias) {
  for (const uint32_t entry : {0xA0010000u, 0x00010000u}) {
    SCOPED_TRACE(entry);
    dirty_ram_reset_for_boot();
    poke(0x80010100, {1, 2, 3, 4});
    poke(0x80011000, {9, 9, 9, 9});
    commit(exe_patch(0x80010100, "01020304", "0a0b0c0d") +
           "[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = 2147553280\nexpected = \"09090909\"\n"
           "fields = [{ offset = 0, replace = \"aa\" }, { offset = 3, replace = \"bb\" }]\n");
    // The console compares every dispatch with the watch it was handed.
    EXPECT_EQ(g_psx_mod_dispatch_watch, 0x00010000u);
    EXPECT_EQ(mod_runtime_on_dispatch(0x80020000), 0);
    EXPECT_EQ(peek(0x80010100, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    CaptureStdout();
    EXPECT_EQ(mod_runtime_on_dispatch(entry), 1);
    EXPECT_EQ(g_psx_mod_dispatch_watch, 0xFFFFFFFFu) << "the watch ended";
    EXPECT_EQ(GetCapturedStdout(), "kestrovan: applied mod plan " + mod_runtime_fingerprint() + "\n");
    EXPECT_EQ(peek(0x80010100, 4), (std::vector<uint8_t>{10, 11, 12, 13}));
    EXPECT_EQ(peek(0x80011000, 4), (std::vector<uint8_t>{0xAA, 9, 9, 0xBB}));
    EXPECT_TRUE(dirty_ram_is_dirty(0x10000));
    EXPECT_TRUE(dirty_ram_is_dirty(0x11000));
    EXPECT_FALSE(dirty_ram_is_dirty(0x12000));
    // Once per boot.
    poke(0x80010100, {1, 2, 3, 4});
    EXPECT_EQ(mod_runtime_on_dispatch(0x80010000), 0);
    EXPECT_EQ(peek(0x80010100, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  }
}

TEST_F(ModPlanAtRunTime, PoolWriteMarksNoPageAndDiscOnlyPlanStillSaysApplied) {
  const uint32_t pool = psx_mod_memory_alloc(16, 16);
  ASSERT_NE(pool, 0u);
  poke(pool, {5});
  commit(exe_patch(pool, "05", "06"));
  CaptureStdout();
  mod_runtime_on_dispatch(0x80010000);
  GetCapturedStdout();
  EXPECT_EQ(peek(pool, 1), std::vector<uint8_t>{6});
  for (uint32_t w = 0; w < dirty_ram_get_bitmap_word_count(); ++w) EXPECT_EQ(dirty_ram_get_bitmap_word(w), 0u);

  kvtest::write_text(dir_ / "disc.bin", std::string(2352, '\0'));
  commit("[[patch]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = 5\nexpected = \"00\"\nreplace = \"01\"\n",
         sha_of(std::string(2352, '\0')));
  CaptureStdout();
  mod_runtime_on_dispatch(0x80010000);
  EXPECT_EQ(GetCapturedStdout(), "kestrovan: applied mod plan " + mod_runtime_fingerprint() + "\n");
}

TEST_F(ModPlanAtRunTime, GuardFailureWritesNothingAndSaveStateLoadsAreGuarded) {
  kvtest::write_text(dir_ / "disc.bin", std::string(2352, '\0'));
  poke(0x80010100, {1, 2});
  poke(0x80010200, {3, 7, 5});
  const std::string plan = exe_patch(0x80010100, "0102", "1112") + exe_patch(0x80010200, "030405", "131415");
  commit(plan);
  CaptureStderr();
  EXPECT_EQ(mod_runtime_on_dispatch(0x80010000), 0);
  EXPECT_EQ(GetCapturedStderr(), "kestrovan: mod plan " + mod_runtime_fingerprint() +
                                     " rejected at 0x80010201 (expected-byte guard failed; booting unmodified)\n");
  EXPECT_EQ(g_psx_mod_dispatch_watch, 0xFFFFFFFFu) << "a refused plan waits no more";
  EXPECT_EQ(peek(0x80010100, 2), (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(dirty_ram_is_dirty(0x10000));

  // After the rejection a load still goes through the guard: the same bytes
  // are refused again ...
  CaptureStderr();
  mod_runtime_on_savestate_loaded();
  EXPECT_EQ(GetCapturedStderr(), "kestrovan: mod plan " + mod_runtime_fingerprint() +
                                     " rejected after savestate restore at 0x80010201 (expected-byte guard failed)\n");
  EXPECT_EQ(peek(0x80010100, 2), (std::vector<uint8_t>{1, 2}));
  // ... and a state holding the stock bytes gets the plan.
  poke(0x80010201, {4});
  CaptureStdout();
  mod_runtime_on_savestate_loaded();
  EXPECT_EQ(GetCapturedStdout(),
            "kestrovan: reapplied mod plan " + mod_runtime_fingerprint() + " after savestate restore\n");
  EXPECT_EQ(peek(0x80010200, 3), (std::vector<uint8_t>{0x13, 0x14, 0x15}));

  // A state saved with the plan applied, loaded before the entry point: the
  // plan's bytes pass the guard, the plan is written again and the entry
  // point then does nothing more.
  commit(plan);
  EXPECT_EQ(g_psx_mod_dispatch_watch, 0x00010000u);
  poke(0x80010100, {0x11, 2});  // one byte patched, one stock
  poke(0x80010200, {0x13, 0x14, 0x15});
  CaptureStdout();
  mod_runtime_on_savestate_loaded();
  EXPECT_EQ(GetCapturedStdout(),
            "kestrovan: reapplied mod plan " + mod_runtime_fingerprint() + " after savestate restore\n");
  EXPECT_EQ(g_psx_mod_dispatch_watch, 0xFFFFFFFFu);
  EXPECT_EQ(peek(0x80010100, 2), (std::vector<uint8_t>{0x11, 0x12}));
  EXPECT_EQ(mod_runtime_on_dispatch(0x80010000), 0);
  // Applied: a later load writes again without the guard.
  poke(0x80010100, {0x77, 0x77});
  CaptureStdout();
  mod_runtime_on_savestate_loaded();
  GetCapturedStdout();
  EXPECT_EQ(peek(0x80010100, 2), (std::vector<uint8_t>{0x11, 0x12}));
}

// --- Disc sectors ---

// A raw sector of the given mode and submode; every other byte a pattern.
std::vector<uint8_t> raw_sector(uint8_t mode, uint8_t submode) {
  std::vector<uint8_t> s(2352);
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 7);
  s[15] = mode;
  s[18] = s[22] = submode;
  return s;
}

class ModDiscSectors : public ModPlanAtRunTime {
 protected:
  std::string disc_ = std::string(12 * 2352, '\0');
  void commit_disc(const std::string& body) {
    kvtest::write_text(dir_ / "disc.bin", disc_);
    commit(body, sha_of(disc_));
    mod_runtime_enable_disc_patches();
  }
  static std::string disc_patch(const char* target, uint64_t offset, const std::string& expected,
                                const std::string& replace) {
    return std::string("[[patch]]\nfeature = \"main\"\ntarget = \"") + target + "\"\noffset = " +
           std::to_string(offset) + "\nexpected = \"" + expected + "\"\nreplace = \"" + replace + "\"\n";
  }
};

TEST_F(ModDiscSectors, UserWriteLandsInRawAndUserReads) {
  std::vector<uint8_t> raw = raw_sector(2, 0x08);
  const std::string guard = hex_bytes({raw[29], raw[30]});
  commit_disc(disc_patch("disc_user", 2048 * 10 + 5, guard, "abcd") +
              disc_patch("disc_raw", 2352 * 10 + 2000, hex_bytes({raw[2000]}), "ee"));
  mod_runtime_patch_disc_sector(10, 1, raw.data(), 2352);
  EXPECT_EQ(raw[29], 0xAB);
  EXPECT_EQ(raw[30], 0xCD);
  EXPECT_EQ(raw[2000], 0xEE);

  const std::vector<uint8_t> base = raw_sector(2, 0x08);
  std::vector<uint8_t> user(base.begin() + 24, base.begin() + 24 + 2048);
  mod_runtime_patch_disc_sector(10, 0, user.data(), 2048);
  EXPECT_EQ(user[5], 0xAB);
  EXPECT_EQ(user[6], 0xCD);
  std::vector<uint8_t> other = raw_sector(2, 0x08);
  const std::vector<uint8_t> stock = other;
  mod_runtime_patch_disc_sector(11, 1, other.data(), 2352);
  EXPECT_EQ(other, stock);

  // Form 2, Mode 1 and a short raw read get only the disc_raw entries.
  for (const auto& [mode, submode, length] :
       {std::tuple{2, 0x20, 2352}, std::tuple{1, 0x00, 2352}, std::tuple{2, 0x08, 2071}}) {
    std::vector<uint8_t> s = raw_sector(uint8_t(mode), uint8_t(submode));
    const std::vector<uint8_t> before = s;
    mod_runtime_patch_disc_sector(10, 1, s.data(), length);
    EXPECT_EQ(s[29], before[29]);
    // A pass's sector starts at LBA x length, so a short read matches no raw entry either.
    EXPECT_EQ(s[2000], length == 2352 ? 0xEE : before[2000]);
  }
}

TEST_F(ModDiscSectors, OverlayIsClippedToEachSector) {
  std::string payload(5000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(1 + i % 251);
  kvtest::write_text(mods_ / "packages/p/1.0.0/o.bin", payload);
  commit_disc("[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = 2040\nfile = \"o.bin\"\nsha256 = \"" +
              sha_of(payload) + "\"\n");
  size_t filled[5] = {};
  size_t from = 0;
  for (uint32_t lba = 0; lba < 5; ++lba) {
    std::vector<uint8_t> user(2048, 0);
    mod_runtime_patch_disc_sector(lba, 0, user.data(), 2048);
    for (size_t i = 0; i < user.size(); ++i)
      if (user[i]) {
        ++filled[lba];
        EXPECT_EQ(char(user[i]), payload[from++]) << lba << "+" << i;
      }
  }
  EXPECT_EQ(filled[0], 8u);
  EXPECT_EQ(filled[1], 2048u);
  EXPECT_EQ(filled[2], 2048u);
  EXPECT_EQ(filled[3], 896u);
  EXPECT_EQ(filled[4], 0u);
}

TEST_F(ModDiscSectors, GuardFailureDisablesDiscPatchingAndLeavesTheBuffer) {
  std::vector<uint8_t> raw = raw_sector(2, 0x08);
  // The raw write's guard holds, the user write's does not: the buffer keeps
  // every byte as read.
  commit_disc(disc_patch("disc_raw", 2352 * 10 + 100, hex_bytes({raw[100]}), "ff") +
              disc_patch("disc_user", 2048 * 10 + 5, hex_bytes({uint8_t(raw[29] + 1)}), "00") +
              disc_patch("disc_raw", 2352 * 11 + 100, hex_bytes({raw[100]}), "ff"));
  const std::vector<uint8_t> before = raw;
  CaptureStderr();
  mod_runtime_patch_disc_sector(10, 1, raw.data(), 2352);
  EXPECT_EQ(GetCapturedStderr(), "kestrovan: disc mod plan " + mod_runtime_fingerprint() +
                                     " rejected at LBA 10+5 (expected-byte guard failed; disc overlay disabled)\n");
  EXPECT_EQ(raw, before);
  std::vector<uint8_t> next = raw_sector(2, 0x08);
  CaptureStderr();
  mod_runtime_patch_disc_sector(11, 1, next.data(), 2352);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(next, before);
}

// A raw pass works on a copy of the length it is given when both passes
// guard bytes: a 2,200-byte read that ends at an inaccessible page is read
// and written within its length, gets its raw and user writes, and a guard
// failure leaves it as read.
TEST_F(ModDiscSectors, RawAndUserWritesStayWithinTheGivenLength) {
  constexpr int kLength = 2200;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<uint8_t*>(map) + page, page, PROT_NONE), 0);
  uint8_t* buffer = static_cast<uint8_t*>(map) + page - kLength;
  std::vector<uint8_t> raw = raw_sector(2, 0x08);
  raw.resize(kLength);

  commit_disc(disc_patch("disc_raw", 2000, hex_bytes({raw[2000]}), "5a") +
              disc_patch("disc_user", 5, hex_bytes({raw[29]}), "6b"));
  std::memcpy(buffer, raw.data(), kLength);
  mod_runtime_patch_disc_sector(0, 1, buffer, kLength);
  std::vector<uint8_t> want = raw;
  want[2000] = 0x5A;
  want[29] = 0x6B;
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + kLength), want);

  commit_disc(disc_patch("disc_raw", 2000, hex_bytes({raw[2000]}), "5a") +
              disc_patch("disc_user", 5, hex_bytes({uint8_t(raw[29] + 1)}), "6b"));
  std::memcpy(buffer, raw.data(), kLength);
  CaptureStderr();
  mod_runtime_patch_disc_sector(0, 1, buffer, kLength);
  GetCapturedStderr();
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + kLength), raw);
  munmap(map, 2 * page);
}

}  // namespace
