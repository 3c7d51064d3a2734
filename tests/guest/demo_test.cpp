// The demo as the build leaves it: its PS-X EXE header read by the
// configuration's parser and by the boot loader's check, its disc (both
// forms) as the BIOS finds files on it, its game.toml through the loader,
// its data file, and the GTE scene it computes, checked on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_loader.h"
#include "config/ps1_exe_parser.h"
#include "guest/demo_expected.h"
#include "guest/guest_disc.h"
#include "guest/guest_image.h"

extern "C" {
#include "guest/bios/rom/exe.h"
#include "guest/demo/disc.h"
}

namespace {

namespace fs = std::filesystem;
using namespace guest_image;

const std::string kDir = KV_BUILD_DIR "/guest/demo/";

// The status block's layout is what guest/demo/README.md documents.
static_assert(offsetof(demo_status, frames) == 0x0C);
static_assert(offsetof(demo_status, pad_buttons) == 0x18);
static_assert(offsetof(demo_status, gte_probe) == 0x28);
static_assert(offsetof(demo_status, cd_result) == 0x34);
static_assert(offsetof(demo_status, cd_checksum) == 0x40);
static_assert(offsetof(demo_status, card_result) == 0x44);
static_assert(offsetof(demo_status, spu) == 0x50);
static_assert(offsetof(demo_status, movie_frames) == 0x60);
static_assert(offsetof(demo_status, movie_dma_out) == 0x68);
static_assert(offsetof(demo_status, xa_result) == 0x6C);
static_assert(offsetof(demo_status, cdda_reports) == 0x74);
static_assert(offsetof(demo_status, cd_capture) == 0x7C);
static_assert(sizeof(demo_status) == 0x80);
static_assert(DEMO_STATUS_PHYS + sizeof(demo_status) <= DEMO_MOVIE_TOTALS_PHYS);

TEST(DemoExe, HeaderMatchesTheLinkedProgram) {
  std::string error;
  auto exe = Kestrovan::PS1ExeParser::parse_file(kDir + "demo.exe", error);
  ASSERT_TRUE(exe) << error;
  EXPECT_EQ(error, "") << "no warning: the entry lies in the loaded text";
  const auto& h = exe->header;
  EXPECT_EQ(std::string(h.magic, 8), "PS-X EXE");

  auto elf = read_file(kDir + "guest_demo.elf");
  ASSERT_FALSE(elf.empty());
  EXPECT_EQ(h.pc0, le32(elf, 24)) << "entry = the ELF's entry";
  EXPECT_EQ(h.pc0, 0x80010000u);
  EXPECT_EQ(h.t_addr, 0x80010000u);
  EXPECT_EQ(h.gp0, 0u);
  EXPECT_EQ(h.t_size % 2048, 0u);
  EXPECT_EQ(h.s_addr, 0x801FFF00u);
  EXPECT_EQ(h.s_size, 0u);
  EXPECT_STREQ(h.marker, "North America area");

  auto secs = elf_sections(elf);
  auto text = find_section(secs, ".text");
  auto bss = find_section(secs, ".bss");
  ASSERT_TRUE(text && bss);
  EXPECT_EQ(h.b_addr, bss->addr);
  EXPECT_EQ(h.b_size, bss->size);
  EXPECT_GE(h.b_addr, h.t_addr + 0u);
  ASSERT_GE(exe->payload.size(), text->size);
  EXPECT_TRUE(std::equal(exe->payload.begin(), exe->payload.begin() + text->size,
                         elf.begin() + text->offset));
  // Code, data and BSS stay below the status block, and the stack has room
  // between the block and its top.
  EXPECT_LE(h.b_addr + h.b_size, DEMO_STATUS_ADDR);
  EXPECT_LE(h.t_addr + h.t_size, DEMO_STATUS_ADDR);
  EXPECT_GE(h.s_addr - (DEMO_STATUS_ADDR + sizeof(demo_status)), 0x8000u);
  EXPECT_TRUE(non_mips1_words(elf).empty()) << non_mips1_words(elf).front();

  // The boot loader accepts it as well.
  auto file = read_file(kDir + "demo.exe");
  exe_info info;
  ASSERT_EQ(exe_check(file.data(), u32(file.size()), &info), EXE_OK);
  EXPECT_EQ(info.pc, h.pc0);
  EXPECT_EQ(exe_initial_sp(&info, 0, 0), 0x801FFF00u);
}

class DemoDisc : public ::testing::TestWithParam<const char*> {};

TEST_P(DemoDisc, BootsTheDemoAndHoldsItsDataFile) {
  auto disc = guest_disc::Disc::open(kDir + GetParam());
  ASSERT_FALSE(disc.bytes.empty());
  ASSERT_EQ(disc.bytes.size() % disc.sector_size, 0u);
  auto cnf = disc.system_cnf();
  ASSERT_TRUE(cnf);
  EXPECT_STREQ(cnf->boot, "cdrom:\\KVDEMO.EXE;1");
  EXPECT_EQ(cnf->tcb, 4u);
  EXPECT_EQ(cnf->event, 0x10u);
  EXPECT_EQ(cnf->stack, 0x801FFF00u);

  auto exe = disc.file(cnf->boot);
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, read_file(kDir + "demo.exe"));
  auto data = disc.file(DEMO_DATA_PATH);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, read_file(demo_expected::data_file_path()));
}

INSTANTIATE_TEST_SUITE_P(BothForms, DemoDisc, ::testing::Values("demo_disc.iso", "demo_disc.bin"));

TEST(DemoDisc, CueSheetNamesTheRawImage) {
  std::ifstream in(kDir + "demo_disc.cue");
  std::string cue((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(cue.find("FILE \"demo_disc.bin\" BINARY"), std::string::npos) << cue;
  EXPECT_NE(cue.find("TRACK 01 MODE2/2352"), std::string::npos) << cue;
}

TEST(DemoData, FitsTheDemosBufferAndSpansSeveralSectors) {
  uint32_t size = 0;
  uint32_t sum = demo_expected::data_checksum(&size);
  EXPECT_GT(size, 3u * 2048) << "the read crosses sector boundaries and ends mid-sector";
  EXPECT_NE(size % 2048, 0u);
  EXPECT_LE(size, uint32_t(DEMO_DATA_MAX));
  EXPECT_NE(sum, demo_fnv1a(nullptr, 0));
  auto data = read_file(demo_expected::data_file_path());
  std::string first(data.begin(), std::find(data.begin(), data.end(), '\n'));
  EXPECT_EQ(first, "KESTROVAN DEMO DATA: READ FROM THE DISC AT RUN TIME");
}

TEST(DemoGameToml, LoadsThroughTheGameConfigLoader) {
  const KestrovanV4::GameConfig g = KestrovanV4::load_game_config(kDir + "game.toml");
  EXPECT_EQ(g.name, "Kestrovan Demo");
  EXPECT_EQ(g.id, "KVDEMO");
  EXPECT_EQ(g.players, 1);
  EXPECT_EQ(fs::weakly_canonical(g.exe), fs::weakly_canonical(kDir + "demo.exe"));
  ASSERT_EQ(g.discs.size(), 1u);
  EXPECT_EQ(fs::weakly_canonical(g.discs[0]), fs::weakly_canonical(kDir + "demo_disc.cue"));
  EXPECT_TRUE(fs::exists(g.seeds));

  // The executable's defaults come from its header.
  std::string error;
  auto exe = Kestrovan::PS1ExeParser::parse_file(g.exe, error);
  ASSERT_TRUE(exe);
  EXPECT_EQ(g.load_address, exe->header.t_addr);
  EXPECT_EQ(g.entry_pc, exe->header.pc0);
  EXPECT_EQ(g.text_size, (exe->header.t_size + 4095) / 4096 * 4096);
  EXPECT_EQ(g.stack_base, 0x801FFF00u);
  EXPECT_TRUE(g.runtime.has_window_title);
  EXPECT_EQ(g.runtime.window_title, "Kestrovan Demo");
  // A video skip finds the movie's frame totals and index byte.
  EXPECT_EQ(g.runtime.fmv_skip_total_table, DEMO_MOVIE_TOTALS_ADDR);
  EXPECT_EQ(g.runtime.fmv_skip_movie_id, DEMO_MOVIE_INDEX_ADDR);
}

// Opposite faces: at most one of each pair looks at the viewer (with
// perspective both may look away), and it is the nearer one; at least one
// face is visible and every corner of a visible face lands on screen.
void expect_sane_cube(uint32_t ax, uint32_t ay) {
  face_result f[CUBE_FACES];
  demo_expected::transform(ax, ay, f);
  for (int pair = 0; pair < 3; pair++) {
    const face_result &a = f[2 * pair], &b = f[2 * pair + 1];
    EXPECT_FALSE(a.nclip > 0 && b.nclip > 0) << "pair " << pair;
    if (a.nclip <= 0 && b.nclip <= 0) continue;
    const face_result& front = a.nclip > 0 ? a : b;
    const face_result& back = a.nclip > 0 ? b : a;
    EXPECT_LT(front.otz, back.otz) << "pair " << pair;
  }
  int visible = 0;
  for (const auto& face : f) {
    if (face.nclip <= 0) continue;
    visible++;
    for (uint32_t xy : face.sxy) {
      int16_t x = int16_t(xy), y = int16_t(xy >> 16);
      EXPECT_TRUE(x >= 0 && x < 320 && y >= 0 && y < 240) << x << "," << y;
    }
    EXPECT_NE(face.rgb & 0xFFFFFF, 0u);
    EXPECT_EQ(face.rgb >> 24, 0x3Cu) << "the code byte of the face colour";
  }
  EXPECT_GE(visible, 1);
}

TEST(DemoGte, CubeFacesAreWoundAndLitConsistently) {
  for (uint32_t a : {0u, 10u, 40u, 64u, 100u, 128u, 200u, 250u})
    for (uint32_t b : {0u, 24u, 77u, 150u}) {
      SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
      expect_sane_cube(a, b);
    }
}

TEST(DemoGte, ProbeSeesThreeFaces) {
  uint32_t facing = 0;
  uint32_t sum = demo_expected::gte_probe(&facing);
  EXPECT_EQ(facing, 3u);
  EXPECT_NE(sum, 0u);
  EXPECT_EQ(sum, demo_expected::gte_probe(nullptr)) << "the probe does not depend on earlier state";
  face_result f[CUBE_FACES];
  EXPECT_NE(sum, demo_expected::transform(PROBE_AX + 1, PROBE_AY, f));
}

TEST(DemoMath, SineAndRotation) {
  const struct {
    uint32_t angle;
    int32_t sin, cos;
  } cases[] = {{0, 0, 4096}, {64, 4096, 0}, {128, 0, -4096}, {192, -4096, 0}, {256, 0, 4096}, {32, 2896, 2896}};
  for (const auto& c : cases) {
    EXPECT_EQ(dm_sin(c.angle), c.sin) << c.angle;
    EXPECT_EQ(dm_cos(c.angle), c.cos) << c.angle;
  }
  s16 m[9];
  dm_rotation(0, 0, m);
  const s16 identity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
  EXPECT_TRUE(std::equal(m, m + 9, identity));
  dm_rotation(64, 0, m);  // a quarter turn about x: y -> z
  EXPECT_EQ(m[5], -4096);
  EXPECT_EQ(m[7], 4096);
}

}  // namespace
