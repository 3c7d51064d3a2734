// A disc_user overlay on the demo's data file, on the whole machine in
// process: the sectors the drive reads carry the overlay, so the title
// screen draws the overlay's first line and the status block's CD checksum
// is the patched file's. The same through a CHD of the demo disc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_disc_image.h"
#include "mods/mod_runtime.h"
#include "mods/mod_test_bytes.h"
#include "support/chdman.h"
#include "support/demo_machine.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace kvtest;

constexpr uint32_t kUserBytes = 2048, kRawBytes = 2352;
const std::string kStockLine = "KESTROVAN DEMO DATA: READ FROM THE DISC AT RUN TIME";
const std::string kModLine = "KESTROVAN MODS DATA: OVERLAID AS THE DRIVE READS IT";

// The LBA of the sector whose user data starts with `head` on a raw
// Mode 2 image (user data at byte 24 of each sector); 0 when not found.
uint32_t lba_of(const std::vector<uint8_t>& bin, const std::vector<uint8_t>& head) {
  for (size_t off = 0; off + kRawBytes <= bin.size(); off += kRawBytes)
    if (std::equal(head.begin(), head.end(), bin.begin() + long(off) + 24)) return uint32_t(off / kRawBytes);
  return 0;
}

// The first data line as the title screen's sprite packets in RAM draw it:
// 8x8 glyph sprites (GP0 0x74) in the line's colour on rows 154 and 166 from
// x = 24, a glyph per 8 pixels, spaces left out. Every packet buffer that
// holds the line must agree; a disagreement gives "?" in its place.
std::string drawn_data_line() {
  constexpr uint32_t kSprite = 0x7490FF90u;  // opcode 0x74, colour 0x90FF90
  const uint8_t* ram = memory_get_ram_ptr();
  std::map<uint32_t, char> at;  // column (row * 34 + x / 8) -> character
  for (uint32_t off = 0; off + 12 <= 2u * 1024 * 1024; off += 4) {
    uint32_t w[3];
    std::memcpy(w, ram + off, sizeof w);
    if (w[0] != kSprite) continue;
    const int32_t x = int16_t(w[1] & 0xFFFF), y = int16_t(w[1] >> 16);
    if ((y != 154 && y != 166) || x < 24 || (x - 24) % 8) continue;
    const uint32_t u = w[2] & 0xFF, v = (w[2] >> 8) & 0xFF;
    const char ch = char(32 + (v / 8) * 16 + u / 8);
    const uint32_t col = uint32_t(y == 166) * 34 + uint32_t(x - 24) / 8;
    auto [it, fresh] = at.emplace(col, ch);
    if (!fresh && it->second != ch) it->second = '?';
  }
  std::string line;
  for (const auto& [col, ch] : at) {
    if (line.size() < col) line.append(col - line.size(), ' ');
    line += ch;
  }
  return line;
}

struct TitleRun {
  std::string why, line, log;
  demo_status status{};
};

// Boots the image to the title screen's 20th frame.
TitleRun run_to_title(const std::string& image) {
  TitleRun r;
  DemoMachine m;
  DemoOptions o;
  o.image = image.c_str();
  m.start(o);
  if (testing::Test::HasFatalFailure()) return r;
  r.why = m.run(
      [&](DemoMachine& d) {
        const demo_status s = d.status();
        if (s.phase != DEMO_PHASE_TITLE || s.frames < 20) return false;
        r.line = drawn_data_line();
        return true;
      },
      30 * kVblanksPerSecond);
  r.status = m.status();
  r.log = DemoMachine::log_text();
  m.stop();
  return r;
}

class DemoDiscOverlay : public testing::TestWithParam<const char*> {
 protected:
  TempDir dir_;
  fs::path mods_ = dir_ / "mods";
  std::string image_;

  void SetUp() override {
    mod_runtime_install_console_hooks();  // the machine's sector reads reach the patches
    if (std::string(GetParam()) == "chd") {
      image_ = (dir_ / "demo_disc.chd").string();
      ASSERT_TRUE(chdman_createcd(kDemoDir + "demo_disc.cue", image_, ""))
          << "chdman (package mame-tools) must be installed";
    } else {
      image_ = kDemoDir + "demo_disc.cue";
    }
  }
  void TearDown() override {
    // A store that cannot be read leaves the runtime inert for later tests.
    write_text(dir_ / "broken/state.toml", "[[package]\n");
    std::string error;
    KestrovanV4::mod_runtime_initialize(dir_ / "broken", "", 0, "", error);
  }
};

TEST_P(DemoDiscOverlay, TitleDrawsTheOverlaidLineAndTheChecksumIsThePatchedFiles) {
  const std::vector<uint8_t> stock = read_binary(demo_expected::data_file_path());
  ASSERT_GT(stock.size(), 64u);
  ASSERT_EQ(std::string(stock.begin(), stock.begin() + long(kStockLine.size())), kStockLine);
  const uint32_t lba = lba_of(read_binary(kDemoDir + "demo_disc.bin"),
                              std::vector<uint8_t>(stock.begin(), stock.begin() + kUserBytes));
  ASSERT_NE(lba, 0u) << "DEMO.DAT not found on the raw image";

  // The stock disc first: the title draws the stock line.
  const TitleRun before = run_to_title(image_);
  ASSERT_EQ(before.why, "stopped") << before.log;
  EXPECT_EQ(before.line, kStockLine);
  EXPECT_EQ(before.status.cd_checksum, demo_fnv1a(stock.data(), uint32_t(stock.size())));

  // The overlay: a new first line of the same length, at the file's start.
  const std::string payload = kModLine + "\n";
  ASSERT_EQ(kModLine.size(), kStockLine.size());
  write_text(mods_ / "packages/p/1.0.0/line.bin", payload);
  std::string disc_sha, error;
  ASSERT_TRUE(KestrovanV4::sha256_file(image_, disc_sha, error)) << error;
  write_text(mods_ / "packages/p/1.0.0/manifest.toml",
             "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"G\"\n"
             "disc_sha256 = \"" + disc_sha + "\"\n"
             "[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"
             "[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = " +
                 std::to_string(uint64_t(lba) * kUserBytes) + "\nfile = \"line.bin\"\nsha256 = \"" + sha_of(payload) +
                 "\"\n");
  ASSERT_TRUE(KestrovanV4::mod_runtime_initialize(mods_, "G", 0x80010000, "", error)) << error;
  ASSERT_TRUE(KestrovanV4::mod_runtime_commit(image_, error)) << error;
  EXPECT_TRUE(KestrovanV4::mod_runtime_effective_disc_path().empty()) << "an overlay needs no derived disc";
  mod_runtime_enable_disc_patches();

  std::vector<uint8_t> patched = stock;
  std::copy(payload.begin(), payload.end(), patched.begin());
  const TitleRun after = run_to_title(image_);
  ASSERT_EQ(after.why, "stopped") << after.log;
  EXPECT_EQ(after.line, kModLine);
  EXPECT_EQ(after.status.cd_result, uint32_t(DEMO_CD_OK)) << "drive error " << after.status.cd_error;
  EXPECT_EQ(after.status.cd_size, uint32_t(stock.size()));
  EXPECT_EQ(after.status.cd_checksum, demo_fnv1a(patched.data(), uint32_t(patched.size())));
  EXPECT_NE(after.status.cd_checksum, before.status.cd_checksum);
}

INSTANTIATE_TEST_SUITE_P(CueAndChd, DemoDiscOverlay, testing::Values("cue", "chd"));

}  // namespace
