/*
 * Exercises how the widescreen code moves 2D backdrops out to a wider picture and how it decides
 * which drawing commands count as backdrop. The first tests call the coordinate mapping, the
 * record ring and the setters directly. The later ones tag a packet through a CPU state, place a
 * command in gp0_cmd_source_addr and gp0_cmd_buf, and ask the renderer query about it. The answers
 * depend on global state: the configured mode, the frame counter, the current command and the
 * debug gate. Configuration therefore has to come before tagging, and the command address before
 * each query.
 */
#include <cstring>
#include <string>

#include "core/cpu_state.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_native_wide.h"
#include "ws_fixture.h"

namespace {

using kvtest::WsTest;

// Twenty addresses go into a list of 16: entry 15, 0x8006003C, is kept and entry 16, 0x80060040,
// is dropped with a message. Lookups ignore the segment bits, so 0x00060000 and 0xA006003C match
// entries given as 0x8006xxxx.
TEST_F(WsTest, BackdropSites) {
  uint32_t sites[20];
  for (uint32_t i = 0; i < 20; ++i) sites[i] = 0x80060000 + 4 * i;
  testing::internal::CaptureStderr();
  psx_ws_set_backdrop_sites(sites, 20);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("x_sites holds at most 16"), std::string::npos);
  EXPECT_EQ(psx_ws_is_backdrop_site(0x00060000), 1);
  EXPECT_EQ(psx_ws_is_backdrop_site(0xA006003C), 1);
  EXPECT_EQ(psx_ws_is_backdrop_site(0x80060040), 0);  // the 17th
  // A count of 0 empties the list, whatever the pointer holds.
  psx_ws_set_backdrop_sites(sites, 0);
  EXPECT_EQ(psx_ws_is_backdrop_site(0x80060000), 0);
}

// Both modes scale about the centre, x = 160. Native wide stretches 320 to 426, so 0 maps to 160 -
// 213 = -53. The squash multiplies by 3/4, so 0 maps to 160 - 120 = 40, and 2 gives -158 * 0.75 =
// -118.5, which rounds to -119 and so to 41.
TEST_F(WsTest, BackdropXMapping) {
  struct Case {
    const char* name;
    bool native;
    int32_t x, mapped;
  };
  const Case cases[] = {
      {"native wide: left edge to -53", true, 0, -53},
      {"native wide: right edge to 373", true, 320, 373},
      {"native wide: centre stays", true, 160, 160},
      {"native wide: a signed halfword", true, 0xFFF6, -66},  // -10 -> 160 + round(426 * -170 / 320)
      {"X squash: left edge", false, 0, 40},
      {"X squash: right edge", false, 320, 280},
      {"X squash: halves away from zero", false, 2, 41},  // 160 + round(-118.5)
  };
  for (const auto& c : cases) {
    reset();
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, c.native ? 2 : 1);
    EXPECT_EQ(psx_ws_backdrop_x(c.x), c.mapped) << c.name;
  }
  reset();
  EXPECT_EQ(psx_ws_backdrop_x(0xFFF6), -10);  // off: the value itself
  gpu_ws_configure(16, 9, 0, 0, 1);           // widened, but the frame is shown as 4:3
  EXPECT_EQ(psx_ws_backdrop_x(0), 0);
}

// With the hook and full 2D on, the preload query turns to 1 in mode 2 and stays 0 in modes 0 and
// 1. The value checks further down run in that mode 2 state.
TEST_F(WsTest, AutomaticBackdropValue) {
  gpu_ws_set_auto_hooks(0, 1);
  gpu_ws_set_full_2d(1);
  EXPECT_EQ(psx_ws_backdrop_preload(), 0);  // mode 0
  gpu_ws_configure(16, 9, 0, 0, 1);
  EXPECT_EQ(psx_ws_backdrop_preload(), 0);  // X squash is not native wide
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(psx_ws_backdrop_preload(), 1);

  // Recording is observed from outside, by comparing the ring's report before and after a call.
  char json[4096];
  psx_ws_backdrop_ring_json(json, sizeof json);
  const std::string before = json;

  // Margin 0: values pass, but each call outside the interpreter is recorded.
  EXPECT_EQ(psx_ws_backdrop_value(300, 1, -40), 300);
  psx_ws_backdrop_ring_json(json, sizeof json);
  const std::string one = json;
  EXPECT_NE(one, before);
  // A record made by this call has pc 0 and k 2, and the third argument, -40, comes out as wc 40.
  EXPECT_NE(one.find("\"pc\":\"00000000\",\"k\":2,\"wc\":40,\"o\":300,\"fin\":300,"), std::string::npos) << one;

  struct Case {
    int32_t margin, value;
    int right;
    int32_t result;
  };
  // A positive margin pushes the value outward: 300 + 8 = 308 on the right, 20 - 8 = 12 on the
  // left. Margin -1 goes to the extreme instead, 0x7FFF on the right and 0 on the left.
  const Case cases[] = {{8, 300, 1, 308}, {8, 20, 0, 12}, {-1, 300, 1, 0x7FFF}, {-1, 20, 0, 0}, {0, 20, 0, 20}};
  for (const auto& c : cases) {
    g_ws_bd_margin = c.margin;
    EXPECT_EQ(psx_ws_backdrop_value(c.value, c.right, 0), c.result) << c.margin << " " << c.value;
  }

  // The interpreter writes its own record: the flag is consumed, none added.
  psx_ws_backdrop_ring_json(json, sizeof json);
  const std::string mid = json;
  // The flag works for one call only: it tells the function that the caller records for itself,
  // and the function resets it to 0. The interpreter path has to set it before each call, or a
  // second record appears.
  g_ws_bd_from_interp = 1;
  g_ws_bd_margin = 8;
  EXPECT_EQ(psx_ws_backdrop_value(300, 1, 0), 308);
  EXPECT_EQ(g_ws_bd_from_interp, 0);
  psx_ws_backdrop_ring_json(json, sizeof json);
  EXPECT_EQ(std::string(json), mid);

  // Not applying: unchanged, flag left alone, nothing recorded.
  gpu_ws_set_auto_hooks(0, 0);
  g_ws_bd_from_interp = 1;
  EXPECT_EQ(psx_ws_backdrop_value(300, 1, 0), 300);
  EXPECT_EQ(g_ws_bd_from_interp, 1);
}

// 600 records go into a ring of 512, so the oldest 88 are lost. Record i carries o = -5 - i, which
// makes the first survivor -5 - 88 = -93, and -92 must be gone. The value 70000 is cut to 16 bits:
// 70000 - 65536 = 4464.
TEST_F(WsTest, BackdropRingReport) {
  gpu_ws_set_auto_hooks(0, 1);
  gpu_ws_set_full_2d(1);
  native_wide(16, 9);
  for (int i = 0; i < 600; ++i) psx_ws_backdrop_ring_note(0x80070000, 1, 2, -5 - i, 70000, 3, 4, 5, 0xA, 0xB);
  // 128 KiB leaves 256 bytes for each of the 512 records, enough to print them all.
  static char big[1 << 17];
  const int len = psx_ws_backdrop_ring_json(big, sizeof big);
  const std::string text(big, len);
  EXPECT_EQ(static_cast<int>(std::strlen(big)), len);
  const std::string head = "\"n\":512,\"ents\":[{\"f\":1000,\"pc\":\"80070000\",\"k\":1,\"wc\":2,";
  EXPECT_NE(text.find(head), std::string::npos) << text.substr(0, 200);
  // Oldest first: the first kept record is the 89th written. o and fin
  // print as signed halfwords.
  EXPECT_NE(text.find("\"wc\":2,\"o\":-93,\"fin\":4464,"), std::string::npos) << text.substr(0, 200);
  EXPECT_EQ(text.find("\"o\":-92,"), std::string::npos);
  EXPECT_EQ(text.back(), ']');
  EXPECT_NE(text.find("\"fin\":4464,\"ext\":3,\"cam\":4,\"cnt\":5,\"base\":\"0000000A\",\"dl\":\"0000000B\"}"),
            std::string::npos);

  // A small buffer stops adding records 200 bytes before its end and is
  // never overrun.
  char small[600];
  // The fill makes stray writes visible. The function is told 500 bytes, so byte 500 must still be
  // '#', and the shortened report must still end in a closing bracket.
  std::memset(small, '#', sizeof small);
  const int n = psx_ws_backdrop_ring_json(small, 500);
  EXPECT_LT(n, 500);
  EXPECT_EQ(small[n], '\0');
  EXPECT_EQ(small[500], '#');
  EXPECT_EQ(std::string(small, n).back(), ']');
  char tiny[8];
  // The returned length leaves out the terminator, so 7 is the most an 8-byte buffer can give. A
  // null buffer gives 0.
  EXPECT_LE(psx_ws_backdrop_ring_json(tiny, sizeof tiny), 7);
  EXPECT_EQ(psx_ws_backdrop_ring_json(nullptr, 10), 0);
}

// On/off settings are reduced to 0 or 1, so 3, 2, 9 and 4 all become 1, while the percentage 150
// is stored as given. The packet range loses its segment bits, 0xA0110000 becoming 0x00110000, but
// the bg2d addresses keep theirs.
TEST_F(WsTest, StartupStores) {
  gpu_ws_set_nw_backdrop(3);
  gpu_ws_set_nw_flat_backdrop(1);
  gpu_ws_set_nw_phase_backdrop(0);
  gpu_ws_set_nw_textured_edges(2, 150);
  EXPECT_EQ(ws_nw_backdrop, 1);
  EXPECT_EQ(gpu_ws_nw_flat_backdrop_enabled(), 1);
  EXPECT_EQ(ws_nw_phase_backdrop, 0);
  EXPECT_EQ(ws_nw_textured_edges, 1);
  EXPECT_EQ(g_ws_tex_edge_pct, 150);

  gpu_ws_set_nw_hud_corners(9);
  gpu_ws_set_nw_left_hud_packet_range(0x80100000, 0xA0110000);
  EXPECT_EQ(ws_nw_hud_corners, 1);
  EXPECT_EQ(ws_nw_left_hud_packet_lo, 0x00100000u);
  EXPECT_EQ(ws_nw_left_hud_packet_hi, 0x00110000u);
  EXPECT_EQ(gpu_ws_set_nw_hud_tag_rects(4), 1);

  // The column count reads 64 until the configure call replaces it with 128.
  EXPECT_EQ(g_bg2d_ring_cols, 64);
  gpu_ws_bg2d_configure(0x80070000, 0x80071000, 0x80072000, 0x80073000, 128, 5, 96, 4000);
  EXPECT_EQ(static_cast<uint32_t>(g_bg2d_layer_base), 0x80070000u);
  EXPECT_EQ(static_cast<uint32_t>(g_bg2d_ring_base), 0x80071000u);
  EXPECT_EQ(static_cast<uint32_t>(g_bg2d_map_size_addr), 0x80072000u);
  EXPECT_EQ(static_cast<uint32_t>(g_bg2d_layer_stride_addr), 0x80073000u);
  EXPECT_EQ(g_bg2d_ring_cols, 128);
  EXPECT_EQ(g_bg2d_layer_count, 5);
  EXPECT_EQ(g_bg2d_layer_struct_stride, 96);
  EXPECT_EQ(g_bg2d_packet_cap, 4000);
}

}  // namespace

// ---- Sprite tags, full-width quads and the renderer query ------------------------

namespace tags {

using kvtest::WsTest;

constexpr uint32_t kAnchorAddr = 0x80001000;

// Supplies what the sprite tag call needs: a CPU state with word reads connected, and an anchor
// word in memory.
class WsTagTest : public WsTest {
 protected:
  void SetUp() override {
    WsTest::SetUp();
    ctx_ = CPUState{};
    ctx_.read32 = psx_read_word;
    // 0xFF9C as a signed halfword is 65436 - 65536 = -100. The upper half, 0xABCD, is filler that
    // must not reach the anchor.
    psx_write_word(kAnchorAddr, 0xABCDFF9Cu);  // anchor -100 in the low half
  }
  void TearDown() override {
    // 0xFFFFFFFF means the packet address is unknown. The address is a global, so it is put back
    // rather than left pointing at this test's packet.
    gp0_cmd_source_addr = 0xFFFFFFFFu;
    WsTest::TearDown();
  }
  void tag(uint32_t packet) {
    // Register 4 is a0, the first argument register in the MIPS calling convention.
    ctx_.gpr[4] = packet;
    psx_ws_sprite_tag(&ctx_);
  }
  // Whether the command at `addr` reads as tagged now.
  static int tagged_at(uint32_t addr) {
    // The address stays set after the call, and later queries in the tests rely on that to refer
    // to the same command.
    gp0_cmd_source_addr = addr;
    return psx_ws_prim_is_tagged();
  }
  CPUState ctx_{};
};

// A tag carries the frame it was made in and matches while its age is at most 2: 1002 - 1000 = 2
// still counts, 1003 - 1000 = 3 does not. The address is compared without segment bits.
TEST_F(WsTagTest, ATagLivesForItsFrameAndTheTwoAfter) {
  gpu_ws_configure(16, 9, kAnchorAddr, 0, 1);
  gpu_ws_set_full_2d(1);
  tag(0x80012340);  // the packet header; the command follows it
  EXPECT_EQ(ws_last_tag_stamp, 1000u);
  for (const auto& [frame, live] : {std::pair{1000u, 1}, {1001u, 1}, {1002u, 1}, {1003u, 0}}) {
    s_frame_count = frame;
    EXPECT_EQ(tagged_at(0x00012344), live) << "command after the header, frame " << frame;
  }
  // Setting the frame back brings the tag to life again, because expiry is only a comparison at
  // lookup and does not erase the entry.
  s_frame_count = 1000;
  EXPECT_EQ(tagged_at(0x00012340), 1) << "the header's own address matches too";
  EXPECT_EQ(tagged_at(0x00012348), 0);
  EXPECT_EQ(tagged_at(0xFFFFFFFF), 0) << "unknown packet";

  int anchor = 0;
  gp0_cmd_source_addr = 0x00012344;
  EXPECT_EQ(ws_tagged_anchor(&anchor), 1);
  EXPECT_EQ(anchor, -100);
  gpu_ws_configure(16, 9, kAnchorAddr, 0, 2);  // native wide: tagged, but no squash
  EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
  EXPECT_EQ(ws_tagged_anchor(&anchor), 0);
  gpu_ws_configure(16, 9, kAnchorAddr, 0, 0);
  EXPECT_EQ(psx_ws_prim_is_tagged(), 0) << "mode 0";
}

// The tags are made under settings that must refuse them. The settings are then made valid, so a
// lookup would find any tag that had been stored.
TEST_F(WsTagTest, NothingIsTaggedWithoutAnAnchorAddressOrInModeZero) {
  gpu_ws_configure(16, 9, 0, 0, 1);
  tag(0x80012340);
  gpu_ws_configure(16, 9, 0, 0, 0);
  gpu_ws_configure(4, 3, kAnchorAddr, 0, 0);
  tag(0x80012440);
  tag(0x80000000);  // address 0 is never recorded
  gpu_ws_configure(16, 9, kAnchorAddr, 0, 1);
  EXPECT_EQ(tagged_at(0x00012344), 0);
  EXPECT_EQ(tagged_at(0x00012444), 0);
  EXPECT_EQ(tagged_at(0x00000004), 0);
  // The stamp still holds its starting value, 2000 frames behind frame 1000 in unsigned
  // arithmetic, so it cannot pass for a recent tag.
  EXPECT_EQ(ws_last_tag_stamp, static_cast<uint32_t>(-1000));
}

// A tag may sit in any of eight slots counted from its home slot. Packets 0 to 7 fill home to home
// + 7 in order. Packet 8 finds no stale slot and overwrites home, which loses packet 0.
TEST_F(WsTagTest, AFullProbeWindowLosesTheOldestNeverTheNewTag) {
  gpu_ws_configure(16, 9, kAnchorAddr, 0, 1);
  // Nine packets with one home slot (addresses 16 KiB apart).
  auto packet = [](uint32_t i) { return 0x00100000u + i * 0x4000u; };
  for (uint32_t i = 0; i < 8; ++i) tag(packet(i));
  tag(packet(8));  // all eight fresh: the home slot goes
  EXPECT_EQ(tagged_at(packet(0)), 0);
  for (uint32_t i = 1; i <= 8; ++i) EXPECT_EQ(tagged_at(packet(i)), 1) << i;
  // Three frames on, all are stale: the last of home+1 .. home+7 is reused.
  s_frame_count = 1003;
  tag(packet(9));
  EXPECT_EQ(tagged_at(packet(9)), 1);
  // Going back to 1001 makes the tags of frame 1000 fresh again, so a miss now means the slot was
  // overwritten, not that the tag expired.
  s_frame_count = 1001;
  EXPECT_EQ(tagged_at(packet(7)), 0) << "its slot (home + 7) was taken";
  EXPECT_EQ(tagged_at(packet(6)), 1);
  EXPECT_EQ(tagged_at(packet(8)), 1);
}

// A quad is stretched when every vertex lies within 24 pixels of x = 0 or x = 320 and the quad is
// tall enough: 64 lines pass and 60 do not. A quad that fails must come back unchanged.
TEST_F(WsTest, FullWidthQuadStretch) {
  struct Case {
    const char* name;
    int x[4], y[4];
    bool stretched;
  };
  const Case cases[] = {
      {"320 x 64", {0, 320, 0, 320}, {40, 40, 104, 104}, true},
      {"320 x 60", {0, 320, 0, 320}, {40, 40, 100, 100}, false},
      {"within 24 pixels of both edges", {24, 296, 24, 296}, {0, 0, 240, 240}, true},
      {"25 pixels in", {25, 320, 25, 320}, {0, 0, 240, 240}, false},
      {"a vertex in the middle", {0, 320, 160, 320}, {0, 0, 240, 240}, false},
  };
  for (const auto& c : cases) {
    reset();
    gpu_ws_set_full_2d(1);
    native_wide(16, 9);
    // The function rewrites x in place, so it gets copies and the table row stays available for
    // comparison.
    int x[4], y[4];
    std::memcpy(x, c.x, sizeof x);
    std::memcpy(y, c.y, sizeof y);
    EXPECT_EQ(ws_nw_backdrop_stretch_quad(x, y), c.stretched ? 1 : 0) << c.name;
    // The results -53 and 373 hold only for vertices exactly at 0 and 320; the quad at 24 and 296
    // is checked by its return value alone.
    if (c.stretched && c.x[0] == 0) {
      EXPECT_EQ(x[0], -53) << c.name;
      EXPECT_EQ(x[1], 373) << c.name;
    }
    if (!c.stretched) {
      EXPECT_EQ(std::memcmp(x, c.x, sizeof x), 0) << c.name;
    }
  }
  reset();
  int x[4] = {0, 320, 0, 320}, y[4] = {0, 0, 240, 240};
  EXPECT_EQ(ws_nw_backdrop_stretch_quad(x, y), 0) << "no margin in mode 0";
}

// With the phase setting on, whatever a frame draws before its first shaded polygon is backdrop.
// Bit 0x10 of the command byte marks shading, so 0x28 leaves the phase open and 0x30 ends it.
TEST_F(WsTest, RendererQueryByPhase) {
  gpu_ws_set_full_2d(1);
  native_wide(16, 9);
  gp0_cmd_source_addr = 0x00020000;
  gp0_cmd_buf[0] = 0x28000000;
  gpu_ws_set_nw_phase_backdrop(1);
  // A frame with no shaded polygon: everything is backdrop.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
  ws_bg_phase_note(0x28);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
  ws_bg_phase_note(0x30);
  EXPECT_EQ(ws_last_3d_stamp, 1000u);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "after the first shaded polygon";
  s_frame_count = 1001;
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "a new frame starts the phase over";
  gpu_ws_set_nw_phase_backdrop(0);

  // With textured edges on, an untagged textured quad gets 2, distinct from the 1 that means
  // backdrop. Bit 0x04 of the command byte marks texture: 0x2C has it, 0x28 does not.
  gpu_ws_set_nw_textured_edges(1, 120);
  gp0_cmd_buf[0] = 0x2C808080;
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 2);
  gp0_cmd_buf[0] = 0x28808080;
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "untagged, not textured";
  gpu_ws_set_nw_textured_edges(0, 0);
  EXPECT_EQ(g_bdg_src_lo, 0x00020000u);
  gp0_cmd_source_addr = 0xFFFFFFFFu;
}

// Here the tag decides: of two identical textured commands, only the one at the tagged address is
// backdrop. The queries also leave the lowest and highest of the two addresses in g_bdg_src_lo and
// g_bdg_src_hi.
TEST_F(WsTagTest, RendererQueryByTag) {
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, kAnchorAddr, 0, 2);
  tag(0x00030000);
  gp0_cmd_buf[0] = 0x2C808080;
  EXPECT_EQ(tagged_at(0x00030004), 1);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
  gp0_cmd_source_addr = 0x00030100;
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 0);
  EXPECT_EQ(g_bdg_src_lo, 0x00030004u);
  EXPECT_EQ(g_bdg_src_hi, 0x00030100u);
  gp0_cmd_source_addr = 0x00030004;
  // 0x3C is a shaded quad and ends the phase, after which even a tagged command no longer counts.
  ws_bg_phase_note(0x3C);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "not once the phase is over";
}

TEST_F(WsTagTest, DebugGate) {
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, kAnchorAddr, 0, 2);
  tag(0x00040000);
  // A tagged textured quad (CLUT 0x7FC1, page 0x10A), an untagged one and a
  // flat one.
  struct Prim {
    // Words 0, 2 and 4 of a textured quad hold the command byte, the CLUT and the texture page,
    // the last two in their upper halves.
    uint32_t src, w0, w2, w4;
  };
  const Prim textured_tagged{0x00040004, 0x2C808080, 0x7FC10000, 0x010A0000};
  const Prim textured{0x00040100, 0x2C808080, 0x12340000, 0x00050000};
  const Prim flat{0x00040200, 0x28808080, 0, 0};
  struct Case {
    int mode;
    int want[3];  // textured_tagged, textured, flat
  };
  // The modes are told apart by which of the three commands they select. Mode 7 takes all of them,
  // mode 8 only the flat one and mode 9 none.
  const Case cases[] = {{1, {1, 1, 0}}, {2, {1, 0, 0}}, {3, {1, 0, 0}}, {4, {1, 0, 0}}, {5, {0, 1, 0}},
                        {6, {1, 1, 0}}, {7, {1, 1, 1}}, {8, {0, 0, 1}}, {9, {0, 0, 0}}};
  // The range starts just below the tagged quad, ends at the untagged one's address and leaves the
  // flat quad outside.
  g_dbg_lo = 0x00040000;
  g_dbg_hi = 0x00040100;

  for (const auto& c : cases) {
    g_dbg_mode = c.mode;
    // Mode 3 compares the texture page instead of the CLUT through the same variable, so it needs
    // the page value 0x010A here.
    g_dbg_clut = c.mode == 3 ? 0x010A : 0x7FC1;
    const Prim* prims[3] = {&textured_tagged, &textured, &flat};
    for (int i = 0; i < 3; ++i) {
      gp0_cmd_source_addr = prims[i]->src;
      gp0_cmd_buf[0] = prims[i]->w0;
      gp0_cmd_buf[2] = prims[i]->w2;
      gp0_cmd_buf[4] = prims[i]->w4;
      EXPECT_EQ(psx_ws_prim_in_backdrop(), c.want[i]) << "mode " << c.mode << " prim " << i;
    }
  }
  // The snapshot publishes the matches counted since the previous one and restarts the count,
  // which is why a second call with no query in between gives 0.
  psx_ws_dbg_gate_frame_snapshot();
  // Matches over the table: 2 + 1 + 1 + 1 + 1 + 2 + 3 + 1 = 12, tagged in
  // modes 1, 2, 3, 4, 6 and 7.
  EXPECT_EQ(g_dbg_match_n, 12u);
  EXPECT_EQ(g_dbg_match_tagged, 6u);
  psx_ws_dbg_gate_frame_snapshot();
  EXPECT_EQ(g_dbg_match_n, 0u);
  // Mode 0 or an unknown packet: mode 4 selects nothing, mode 5 is mode 6.
  gp0_cmd_source_addr = 0xFFFFFFFFu;
  gp0_cmd_buf[0] = 0x2C808080;
  g_dbg_mode = 4;
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 0);
  g_dbg_mode = 5;
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
  // The gate is a global that outlives the test body, so it is switched off again.
  g_dbg_mode = 0;
}

}  // namespace tags
