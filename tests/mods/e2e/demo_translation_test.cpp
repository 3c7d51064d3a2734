// The demo's Japanese title through the text translation: the program on a
// copy of the demo's game.toml with a translations folder saves the
// translated title on the card (and the stock one with a capture-only
// language), and the whole machine shows the translated copy in the demo's
// status area and on its title screen.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fnv1a.h"
#include "gpu/gpu.h"
#include "mods/text_xlate.h"
#include "platform/process.h"
#include "render/gpu_render.h"
#include "support/demo_card_save.h"
#include "support/demo_machine.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

extern "C" {
#include "guest/demo/title.h"
}

namespace {
namespace fs = std::filesystem;
using namespace kvtest;

const std::string kDemo = std::string(KV_BUILD_DIR) + "/guest/demo/";

// The demo's title record and "START" in full-width Shift-JIS.
const std::vector<uint8_t> kStock = {0x83, 0x58, 0x83, 0x5E, 0x81, 0x5B, 0x83, 0x67};
const std::vector<uint8_t> kStart = {0x82, 0x72, 0x82, 0x73, 0x82, 0x60, 0x82, 0x71, 0x82, 0x73};

const char* kTable =
    "[[entry]]\n"
    "src_hex = \"8358835E815B8367\"\n"
    "en = \"START\"\n";

// The label at DEMO_LABEL_ADDR ("スコア" and three spaces in word form) as
// "SCORE" and a space, and the badge in green.
const std::vector<uint8_t> kLabelScore = {0x72, 0x82, 0x62, 0x82, 0x6E, 0x82, 0x71, 0x82, 0x64, 0x82, 0x40, 0x81};
constexpr uint16_t kGreen = 0x03E0;

std::string halfword_hex(uint16_t v) {
  char b[5];
  std::snprintf(b, sizeof b, "%02x%02x", v & 0xFF, v >> 8);
  return b;
}

std::string fixed_table() {
  std::string src, repl;
  for (uint32_t y = 0; y < BADGE_H; ++y)
    for (uint32_t x = 0; x < BADGE_W; ++x) {
      src += halfword_hex(title_badge_pixel(x, y));
      repl += halfword_hex(kGreen);
    }
  return "[[glyph_label]]\naddr = " + std::to_string(DEMO_LABEL_ADDR) +
         "\nsrc_hex = \"588352834183408140814081\"\nwidth = 12\nen = \"SCORE\"\n"
         "[[vram_patch]]\nx = " + std::to_string(BADGE_X) + "\ny = " + std::to_string(BADGE_Y) +
         "\nw = " + std::to_string(BADGE_W) + "\nh = " + std::to_string(BADGE_H) + "\nsrc_hex = \"" + src +
         "\"\nen_hex = \"" + repl + "\"\n";
}

// A folder with a copy of the demo's game.toml and translations/demo.toml.
void write_game_folder(const fs::path& dir, const std::string& table = kTable) {
  fs::create_directories(dir / "translations");
  fs::copy_file(kDemo + "game.toml", dir / "game.toml");
  write_text(dir / "translations/demo.toml", table);
}

// The title field (bytes 4-0x43 of the save's header frame) of the demo's
// save on a card image, up to its first 00 byte; empty when not found.
std::vector<uint8_t> card_title(const fs::path& card) {
  const std::string img = read_text(card);
  if (img.size() < 128 * 1024) return {};
  for (size_t b = 1; b < 16; ++b) {
    const size_t dir = b * 128;
    if (uint8_t(img[dir]) != 0x51 || img.compare(dir + 10, 14, "BAKV-00001DEMO") != 0) continue;
    std::vector<uint8_t> t;
    for (size_t i = b * 8192 + 4; i < b * 8192 + 0x44 && img[i]; ++i) t.push_back(uint8_t(img[i]));
    return t;
  }
  return {};
}

struct ProgramRun {
  std::string out;
  std::vector<uint8_t> title;
  bool saved = false;
};

ProgramRun run_program(const fs::path& dir, std::vector<std::string> env) {
  ProgramRun r;
  platform::SpawnOptions opts;
  opts.working_dir = dir.string();
  opts.extra_env = std::move(env);
  platform::ChildProcess child;
  const fs::path cards = dir / "cards";
  if (!platform::spawn_process({kvtest::shared_program(), "--headless", "--memcard-dir",
                                cards.string(), "--game", (dir / "game.toml").string(), "--disc",
                                kDemo + "demo_disc.cue"},
                               opts, &child)) {
    ADD_FAILURE() << "cannot start the program";
    return r;
  }
  r.out = read_until_demo_saves(child.output_fd, cards / "card1.mcd", 60.0, r.saved);
  platform::terminate_process_group(&child);
  r.title = card_title(cards / "card1.mcd");
  return r;
}

TEST(DemoTranslation, ProgramSavesTheTranslatedTitleOnTheCard) {
  TempDir dir;
  write_game_folder(dir.path());
  const ProgramRun r = run_program(dir.path(), {"PSX_LANG="});
  ASSERT_TRUE(r.saved) << r.out;
  const std::string line = "[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s) in " +
                           (dir / "translations").string() + " (lang=";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("apply=on)"), std::string::npos) << r.out;
  EXPECT_EQ(r.title, kStart) << r.out;
}

TEST(DemoTranslation, CaptureOnlyLanguageKeepsTheStockTitle) {
  TempDir dir;
  write_game_folder(dir.path());
  const ProgramRun r = run_program(dir.path(), {"PSX_LANG=jp"});
  ASSERT_TRUE(r.saved) << r.out;
  EXPECT_NE(r.out.find("(lang=jp apply=off)"), std::string::npos) << r.out;
  EXPECT_EQ(r.title, kStock) << r.out;
}

TEST(DemoTranslation, ProgramLoadsTheFixedLocationTables) {
  TempDir dir;
  write_game_folder(dir.path(), fixed_table());
  const ProgramRun r = run_program(dir.path(), {"PSX_LANG="});
  ASSERT_TRUE(r.saved) << r.out;
  const std::string line = "[xlate] loaded 0 entries + 1 glyph-labels + 1 vram-patches + 0 msg-inplace from 1 file(s) in " +
                           (dir / "translations").string() + " (lang=";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
}

// The whole machine, in process, up to a title frame: the status area's copy
// of what the title drew, the label, the badge's VRAM and a hash of the
// display.
struct TitleShot {
  std::vector<uint8_t> copy, label;
  std::vector<uint16_t> badge;
  uint64_t display_hash = 0;
  std::string why;
};

TitleShot run_to_title(const std::string& base_dir) {
  text_xlate_reset_for_test();
  if (!base_dir.empty()) text_xlate_init(base_dir.c_str(), "en");
  text_xlate_install_console_hooks();  // the machine's VRAM uploads reach the translation
  TitleShot shot;
  DemoMachine m;
  m.start();
  sio_set_pad_connected(0, 0);
  shot.why = m.run(
      [&](DemoMachine& mm) {
        const demo_status s = mm.status();
        if (s.phase != DEMO_PHASE_TITLE || s.frames < 20) return false;
        const uint8_t* ram = memory_get_ram_ptr();
        shot.copy.assign(ram + DEMO_TITLE_COPY_PHYS, ram + DEMO_TITLE_COPY_PHYS + DEMO_TITLE_COPY_LEN);
        shot.label.assign(ram + DEMO_LABEL_PHYS, ram + DEMO_LABEL_PHYS + DEMO_LABEL_LEN);
        for (int y = 0; y < BADGE_H; ++y)
          for (int x = 0; x < BADGE_W; ++x) shot.badge.push_back(gr_vram_read(BADGE_X + x, BADGE_Y + y));
        GpuDisplayInfo info{};
        gpu_get_display_info(&info);
        std::vector<uint8_t> rgb(static_cast<size_t>(info.width) * info.height * 3);
        for (int y = 0; y < info.height; ++y)
          for (int x = 0; x < info.width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * info.width + x) * 3];
            gpu_display_pixel_rgb(&info, x, y, &p[0], &p[1], &p[2]);
          }
        shot.display_hash = psx_fnv1a64(rgb.data(), rgb.size());
        return true;
      },
      30 * kVblanksPerSecond);
  m.stop();
  text_xlate_reset_for_test();
  return shot;
}

TEST(DemoTranslation, MachineShowsTheTranslatedTitle) {
  const TitleShot stock = run_to_title("");
  EXPECT_EQ(stock.label,
            (std::vector<uint8_t>{0x58, 0x83, 0x52, 0x83, 0x41, 0x83, 0x40, 0x81, 0x40, 0x81, 0x40, 0x81}));
  std::vector<uint16_t> badge;
  for (uint32_t y = 0; y < BADGE_H; ++y)
    for (uint32_t x = 0; x < BADGE_W; ++x) badge.push_back(title_badge_pixel(x, y));
  EXPECT_EQ(stock.badge, badge);
  ASSERT_EQ(stock.why, "stopped");
  std::vector<uint8_t> want(DEMO_TITLE_COPY_LEN, 0);
  std::copy(kStock.begin(), kStock.end(), want.begin());
  EXPECT_EQ(stock.copy, want) << "untranslated, the demo draws its own record";

  TempDir dir;
  fs::create_directories(dir / "translations");
  write_text(dir / "translations/demo.toml", kTable);
  const TitleShot xl = run_to_title(dir.path().string());
  ASSERT_EQ(xl.why, "stopped");
  want.assign(DEMO_TITLE_COPY_LEN, 0);
  std::copy(kStart.begin(), kStart.end(), want.begin());
  EXPECT_EQ(xl.copy, want) << "the copy holds the encoded translation";
  EXPECT_NE(xl.display_hash, stock.display_hash) << "the title frame shows the translation";
}

TEST(DemoTranslation, MachineShowsTheFixedLocationPatches) {
  const TitleShot stock = run_to_title("");
  ASSERT_EQ(stock.why, "stopped");
  TempDir dir;
  fs::create_directories(dir / "translations");
  write_text(dir / "translations/demo.toml", fixed_table());
  const TitleShot xl = run_to_title(dir.path().string());
  ASSERT_EQ(xl.why, "stopped");
  EXPECT_EQ(xl.label, kLabelScore) << "the label's RAM holds the full-width text";
  EXPECT_EQ(xl.badge, std::vector<uint16_t>(BADGE_W * BADGE_H, kGreen)) << "the badge's VRAM holds the replacement";
  EXPECT_NE(xl.display_hash, stock.display_hash);
}

}  // namespace
