// GP0 command execution: what each command hands the backend, the quad
// split and rectangle shortcuts, precise vertices and perspective weights,
// and the instrumentation readers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/fnv1a.h"
#include "debug/debug_server.h"
#include "devices/gte.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "host/host_loop.h"
#include "render/gpu_render.h"
#include "render/gpu_sw_renderer.h"
#include "tests/gpu/gpu_fixture.h"

namespace gputest {
namespace {

// Packs a vertex as the GPU reads it, y above x, each cut to 11 bits. Negative values survive as
// two's complement: -600 becomes 0x5A8, which sign-extends back to -600.
constexpr uint32_t xy(int x, int y) {
  return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}

// Starts each test with both precision corrections off and the widest draw area, so that a missing
// draw call comes from the rule under test and not from clipping left over from elsewhere.
class Gp0Exec : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gte_geometry_correction_set(0);
    gpu_texture_correction_set(0);
    open_area();
    // Setup sends commands of its own, so the call log is emptied last.
    g_calls.clear();
  }
  void TearDown() override {
    // Both corrections are global switches and would leak into later tests if left on.
    gte_geometry_correction_set(0);
    gpu_texture_correction_set(0);
    GpuTest::TearDown();
  }
  // Opens the area to 0..1023 x 0..511, the whole of VRAM. Right and bottom are inclusive, which
  // is why they are one less than the size.
  static void open_area() { gp0({0xE3000000u, 0xE4000000u | 1023u | 511u << 10}); }
  // Returns the arguments of the single call named op. Another count is reported as a failure
  // without ending the test, because a function that returns a value can't use the ASSERT macros.
  static std::vector<long long> only(const char* op) {
    const auto c = calls_of(op);
    EXPECT_EQ(c.size(), 1u) << op;
    return c.empty() ? std::vector<long long>{} : c[0].args;
  }
};

// ---- Fills, copies, rectangles, lines -------------------------------------------------------

TEST_F(Gp0Exec, FillRoundsItsRectangleAndIgnoresOffsetAreaAndMask) {
  // The left edge rounds down to a multiple of 16 and the width rounds up: x 1023 becomes 1008, x
  // 33 becomes 32, width 1 becomes 16 and width 0x3FF becomes 1024. A width of 0 stays 0 and is
  // still handed to the backend.
  struct Case {
    uint32_t pos, size;
    std::vector<long long> want;  // x, y, w, h, colour
  };
  const Case cases[] = {
      {xy(1023, 5), 1u << 16 | 1u, {1008, 5, 16, 1, 0x001F}},
      {xy(16, 511), 2u << 16 | 0x3FFu, {16, 511, 1024, 2, 0x001F}},
      {xy(33, 0), 0, {32, 0, 0, 0, 0x001F}},
  };
  // Sets an offset of 100, both mask bits and an area of two pixels at x 500 and 501 on row 0. No
  // expected rectangle touches that area, so a fill that obeyed it would vanish.
  gp0({0xE5000000u | 100u, 0xE6000003u, 0xE3000000u | 500u, 0xE4000000u | 501u});
  for (const auto& c : cases) {
    g_calls.clear();
    gp0({0x020000FFu, c.pos, c.size});
    EXPECT_EQ(only("fill"), c.want);
  }
}

// Sizes are clamped, not masked: width 1024 becomes 1023, where keeping ten bits would have made
// it 0 and dropped the rectangle. Height 600 becomes 511 in the same way.
TEST_F(Gp0Exec, VariableFlatRectangleSizesClampAndEmptyOnesDrawNothing) {
  struct Case {
    uint32_t size;
    int want_w, want_h;  // 0: not drawn
  };
  const Case cases[] = {
      {10u << 16 | 1024u, 1023, 10}, {10u << 16 | 0xFFFFu, 1023, 10}, {600u << 16 | 20u, 20, 511},
      {10u << 16 | 0u, 0, 0},        {0u << 16 | 20u, 0, 0},         {3u << 16 | 4u, 4, 3},
  };
  for (const auto& c : cases) {
    g_calls.clear();
    gp0({0x60000000u, xy(0, 0), c.size});
    const auto rects = calls_of("rect");
    // A want_w of 0 marks both empty cases, including the one where only the height is 0.
    if (c.want_w == 0) {
      EXPECT_TRUE(rects.empty()) << std::hex << c.size;
      continue;
    }
    ASSERT_EQ(rects.size(), 1u) << std::hex << c.size;
    EXPECT_EQ(rects[0].args[2], c.want_w);
    EXPECT_EQ(rects[0].args[3], c.want_h);
  }
}

// The outcome differs by opcode, not by size alone: flat 78h and textured 6Ch reach the backend
// from outside the area, while their siblings are dropped here. A shared early test for all of
// them would break this table.
TEST_F(Gp0Exec, FixedRectanglesFollowTheirOwnDrawAreaRules) {
  // Draw area 0..99 x 0..99; every rectangle sits at (500, 500), outside it.
  gp0({0xE3000000u, 0xE4000000u | 99u | 99u << 10});
  struct Case {
    uint8_t op;
    const char* call;
    bool drawn;
  };
  const Case cases[] = {
      {0x68, "rect", false}, {0x70, "rect", false}, {0x78, "rect", true},
      {0x6C, "trect", true}, {0x74, "trect", false}, {0x7C, "trect", false},
  };
  for (const auto& c : cases) {
    g_calls.clear();
    const uint32_t w0 = static_cast<uint32_t>(c.op) << 24 | 0x808080u;
    // Bit 2 of the opcode marks a textured rectangle, which takes one more word for UV and CLUT.
    // Without that word the packet would stay open and swallow the next case's command.
    if (c.op & 0x04)
      gp0({w0, xy(500, 500), 0x00000000u});
    else
      gp0({w0, xy(500, 500)});
    EXPECT_EQ(calls_of(c.call).size(), c.drawn ? 1u : 0u) << std::hex << int(c.op);
  }
}

TEST_F(Gp0Exec, RectanglesTakeOffsetSizePageAndSetStateBeforeDrawing) {
  // Page x 3, page y 1, blend mode 2 and colour depth 1, then a draw offset of (10, 20) that moves
  // the rectangle from (1, 2) to (11, 22).
  gp0({0xE1000000u | 3u | 1u << 4 | 2u << 5 | 1u << 7, 0xE5000000u | 10u | 20u << 11});
  g_calls.clear();
  // 7Ch, semi-transparent, raw: UV (4, 5), CLUT at (32, 7).
  gp0({0x7F102030u, xy(1, 2), 7u << 22 | 2u << 16 | 5u << 8 | 4u});
  // The order matters: modulation and blending are backend state, so they must arrive before the
  // draw that uses them.
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].op, "mod");
  // 7Fh is 7Ch with bit 0 for raw texels and bit 1 for blending. The colour word 0x102030 is split
  // low byte first, so red is 0x30.
  EXPECT_EQ(g_calls[0].args, (std::vector<long long>{0x30, 0x20, 0x10, 1}));
  EXPECT_EQ(g_calls[1].op, "semi");
  EXPECT_EQ(g_calls[1].args, (std::vector<long long>{1, 2}));
  EXPECT_EQ(g_calls[2].op, "trect");
  // The page is rebuilt from the E1h fields, since a rectangle packet carries no page word of its
  // own.
  const long long page = 3 | 1 << 4 | 2 << 5 | 1 << 7;
  EXPECT_EQ(g_calls[2].args, (std::vector<long long>{11, 22, 16, 16, 4, 5, 32, 7, page}));

  g_calls.clear();
  // With 64h the size is a fourth word, height above width.
  gp0({0x64000000u, xy(0, 0), 0, 9u << 16 | 12u});  // 64h: 12 x 9
  EXPECT_EQ(only("trect")[2], 12);
  EXPECT_EQ(only("trect")[3], 9);
}

TEST_F(Gp0Exec, CopySizesOfZeroMeanTheWholeVram) {
  struct Case {
    uint32_t size;
    long long w, h;
  };
  // Width keeps ten bits and height nine, with 0 standing for the full extent. 0x400 therefore has
  // a width field of 0 and copies 1024 columns.
  const Case cases[] = {{0, 1024, 512}, {0x400u, 1024, 512}, {5u << 16 | 7u, 7, 5}};
  for (const auto& c : cases) {
    g_calls.clear();
    gp0({0x80000000u, xy(1, 2), xy(3, 4), c.size});
    EXPECT_EQ(only("copy"), (std::vector<long long>{1, 2, 3, 4, c.w, c.h}));
  }
}

TEST_F(Gp0Exec, LinesAreOffsetSpanCheckedAndAreaTested) {
  gp0({0xE5000000u | 5u});
  g_calls.clear();
  gp0({0x400000F8u, xy(0, 0), xy(10, 3)});
  // The x offset of 5 moves both ends, and the 24-bit red 0xF8 arrives as the 5-bit 0x1F.
  EXPECT_EQ(only("line"), (std::vector<long long>{5, 0, 15, 3, 0x1F}));
  g_calls.clear();
  // The span check and the area check are separate reasons to drop a line, so each has its own
  // command here.
  gp0({0x40000000u, xy(-600, 0), xy(500, 0)});  // 1100 wide: dropped
  gp0({0x40000000u, xy(-100, 0), xy(-50, 0)});  // left of the area: dropped
  EXPECT_TRUE(calls_of("line").empty());
  // A shaded line puts the second colour between the two vertices. Blue 0xF80000 ends up in bits
  // 10 to 14, and the second end moves from (4, 4) to (9, 4).
  gp0({0x500000F8u, xy(0, 0), 0x00F80000u, xy(4, 4)});
  EXPECT_EQ(only("sline"), (std::vector<long long>{5, 0, 0x1F, 9, 4, 0x1F << 10}));
}

TEST_F(Gp0Exec, EnvironmentKeepsTenBitsOfDrawAreaYAndE1NeverReachesTheBackend) {
  gp0({0xE3000000u | 1023u << 10});
  // 1023 lies below the last VRAM row, yet the register holds it unclamped.
  EXPECT_EQ(draw_area_top, 1023u);
  g_calls.clear();
  // All ten low bits are set, so page x takes its four bits as 15 and the blend mode its two as 3.
  // Backends learn of the page with the draws, not from this command.
  gp0({0xE10003FFu});
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(texpage_x, 15u);
  EXPECT_EQ(semi_transparency, 3u);
}

TEST_F(Gp0Exec, NoOperationOpcodesAreStillCountedAndRecorded) {
  const uint64_t before = gpu_gp0_ring_total();
  // Counters run for the whole process, so the test compares with values taken beforehand.
  const uint32_t c03 = gpu_get_opcode_count(0x03), ce7 = gpu_get_opcode_count(0xE7);
  gp0({0x03000000u, 0xE7000000u});
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(gpu_get_opcode_count(0x03), c03 + 1);
  EXPECT_EQ(gpu_get_opcode_count(0x1E7), ce7 + 1);  // only the low byte counts
  EXPECT_EQ(gpu_gp0_ring_total(), before + 2);
}

// ---- Polygons ---------------------------------------------------------------------------------

TEST_F(Gp0Exec, QuadWithAnOversizeFirstTriangleDrawsOnlyTheSecond) {
  // Vertex 0 far left makes A (0, 1, 2) 1100 wide; B (2, 1, 3) is small.
  gp0({0x280000F8u, xy(-1000, 0), xy(100, 0), xy(50, 50), xy(100, 50)});
  // The vertices arrive in the order 2, 1, 3. The size check runs for each half on its own, so a
  // rejected first half doesn't take the second with it.
  EXPECT_EQ(only("tri"), (std::vector<long long>{50, 50, 100, 0, 100, 50, 0x1F}));
}

TEST_F(Gp0Exec, TexturedQuadsLaidOutAsSpritesBecomeRectangles) {
  // Draws a 32 x 16 quad at (10, 20) whose texture runs from u0 to u1 across and from row 8 to row
  // 24 down. Only u varies, so the caller decides between a plain, a mirrored and a scaled sprite.
  auto quad = [](int u0, int u1) {
    const uint32_t clut = 1u << 16;  // CLUT x 16
    const uint32_t page = 5u << 16;
    gp0({0x2C808080u, xy(10, 20), clut | 8u << 8 | static_cast<uint32_t>(u0), xy(42, 20),
         page | 8u << 8 | static_cast<uint32_t>(u1), xy(10, 36), 24u << 8 | static_cast<uint32_t>(u0),
         xy(42, 36), 24u << 8 | static_cast<uint32_t>(u1)});
  };
  quad(0, 32);
  // 32 texels over 32 pixels is one to one, which allows the unscaled rectangle call. The tail is
  // CLUT (16, 0) and page 5.
  EXPECT_EQ(only("trect"), (std::vector<long long>{10, 20, 32, 16, 0, 8, 16, 0, 5}));
  EXPECT_TRUE(calls_of("ttri").empty());
  g_calls.clear();
  quad(32, 0);  // mirrored
  // The scaled call carries both source corners, here (32, 8) and (0, 24), so a right edge lower
  // than the left expresses the mirroring.
  EXPECT_EQ(only("srect"), (std::vector<long long>{10, 20, 32, 16, 32, 8, 0, 24, 16, 0, 5}));
  g_calls.clear();
  quad(0, 16);  // half the width of texels: scaled
  // Argument 6 is the right-hand u: 16 texels are stretched over 32 pixels.
  EXPECT_EQ(only("srect")[6], 16);
}

TEST_F(Gp0Exec, FullScreenFlatQuadIsOneRectangle) {
  // The corners come in the order top left, top right, bottom left, bottom right, and both halves
  // collapse into one rectangle call.
  gp0({0x28000000u, xy(0, 0), xy(320, 0), xy(0, 240), xy(320, 240)});
  EXPECT_EQ(only("rect"), (std::vector<long long>{0, 0, 320, 240, 0}));
  EXPECT_TRUE(calls_of("tri").empty());
}

TEST_F(Gp0Exec, ShadedAndTexturedTrianglesCarryTheirVertexData) {
  gp0({0x300000F8u, xy(0, 0), 0x0000F800u, xy(10, 0), 0x00F80000u, xy(0, 10)});
  // Each vertex is x, y and its own 15-bit colour, red, green and blue in turn.
  EXPECT_EQ(only("gtri"), (std::vector<long long>{0, 0, 0x1F, 10, 0, 0x1F << 5, 0, 10, 0x1F << 10}));
  // 24h: page word bits 0-8 go to the environment and the backend.
  gp0({0x24808080u, xy(0, 0), 3u << 22 | 2u << 16 | 1u, xy(8, 0), 0x1A5u << 16 | 2u, xy(0, 8), 3u});
  // Three vertices take four values each, so the CLUT starts at index 12 and the page is at 14.
  // The CLUT word 3 << 6 | 2 means x = 2 * 16 = 32, y = 3.
  const auto t = only("ttri");
  EXPECT_EQ(t[2], 1);
  EXPECT_EQ(t[12], 32);
  EXPECT_EQ(t[13], 3);
  EXPECT_EQ(t[14], 0x1A5);
  // 0x1A5 splits into page x 5 in bits 0 to 3 and colour depth 3 in bits 7 and 8.
  EXPECT_EQ(texpage_x, 5u);
  EXPECT_EQ(texpage_colors, 3u);
}

TEST_F(Gp0Exec, OversizeTexturedTriangleStillChangesTheTexturePage) {
  // At 1200 pixels wide the triangle is rejected. Its page word must be applied before that check,
  // or later rectangles would sample the old page.
  gp0({0x24000000u, xy(-600, 0), 0, xy(600, 0), (7u | 1u << 4 | 3u << 5 | 2u << 7) << 16, xy(0, 8), 0});
  EXPECT_TRUE(calls_of("ttri").empty());
  EXPECT_EQ(texpage_x, 7u);
  EXPECT_EQ(texpage_y, 1u);
  EXPECT_EQ(semi_transparency, 3u);
  EXPECT_EQ(texpage_colors, 2u);
  // The low nine bits of GPUSTAT mirror the page settings, so guest code can see the change too.
  EXPECT_EQ(gpu_read_gpustat() & 0x1FFu, 7u | 1u << 4 | 3u << 5 | 2u << 7);
}

TEST_F(Gp0Exec, TrianglesOutsideTheDrawAreaAreDropped) {
  gp0({0xE3000000u, 0xE4000000u | 99u | 99u << 10});
  g_calls.clear();
  // The leftmost vertex is at x 200, past the right edge of 99, so not even the blend state is
  // sent.
  gp0({0x20000000u, xy(200, 0), xy(210, 0), xy(200, 10)});
  EXPECT_TRUE(g_calls.empty());
  gp0({0x20000000u, xy(95, 95), xy(210, 95), xy(95, 110)});  // overlaps the corner
  EXPECT_EQ(calls_of("tri").size(), 1u);
}

TEST_F(Gp0Exec, WithoutGeometryCorrectionEveryTriangleSendsNoPreciseData) {
  gp0({0x280000F8u, xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 20)});
  // The blend state is sent once for the quad, while perspective and precise data are sent anew
  // before each half. The seven zeros say explicitly that there is no precise data, so nothing set
  // for an earlier triangle can carry over.
  std::vector<std::string> ops;
  for (const auto& c : g_calls) ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"semi", "persp", "precise", "tri", "persp", "precise", "tri"}));
  for (const auto& c : calls_of("precise")) EXPECT_EQ(c.args, (std::vector<long long>(7, 0)));
}

TEST_F(Gp0Exec, PerspectiveNeedsCorrectionOnAndAKnownPacketAddress) {
  auto tri = [] { gp0({0x24808080u, xy(0, 0), 0, xy(8, 0), 0, xy(0, 8), 0}); };
  uint64_t a0, n0, s0, a1, n1, s1;
  gpu_texture_correction_stats(&a0, nullptr, &n0, &s0, nullptr);
  tri();
  gpu_texture_correction_stats(&a1, nullptr, &n1, &s1, nullptr);
  // With correction off, a textured triangle still adds to the first and third counters.
  EXPECT_EQ(a1, a0 + 1);
  EXPECT_EQ(n1, n0 + 1);
  gpu_texture_correction_set(1);
  g_calls.clear();
  // 0xFFFFFFFF stands for an unknown source address, the value that a reset also leaves.
  gpu_set_gp0_source(0xFFFFFFFFu);
  tri();
  // The variables swap roles here: a0, n0 and s0 now hold the later reading, so s0 is expected to
  // exceed s1.
  gpu_texture_correction_stats(&a0, nullptr, &n0, &s0, nullptr);
  EXPECT_EQ(s0, s1 + 1);
  for (const auto& c : calls_of("persp")) EXPECT_EQ(c.args[0], 0);
  // A packet from guest RAM whose vertices have no recorded depth.
  uint64_t d0, d1;
  gpu_texture_correction_stats(nullptr, nullptr, nullptr, nullptr, &d0);
  const uint32_t words[] = {0x24808080u, xy(0, 0), 0, xy(8, 0), 0, xy(0, 8), 0};
  for (uint32_t i = 0; i < 7; ++i) {
    // The address is given before each word, as seven consecutive words from 80010000h to
    // 80010018h, so that a vertex can be looked up by where it was read.
    gpu_set_gp0_source(0x80010000u + 4 * i);
    gpu_write_gp0(words[i]);
  }
  gpu_texture_correction_stats(nullptr, nullptr, nullptr, nullptr, &d1);
  EXPECT_EQ(d1, d0 + 1);
}

TEST_F(Gp0Exec, OverhangingPolygonsMarkASustainedRunAcrossFrames) {
  // The frame counter is shared by the whole process and is put back at the end.
  const uint64_t saved = s_frame_count;
  auto frame_of_overhangs = [](uint64_t frame, int n) {
    s_frame_count = frame;
    // The triangle starts 40 pixels left of the screen, far enough to count as an overhang.
    for (int i = 0; i < n; ++i) gp0({0x20000000u, xy(-40, 0), xy(10, 0), xy(0, 10)});
  };
  frame_of_overhangs(5000, 4);
  EXPECT_EQ(ws_ovh_count, 4u);
  EXPECT_EQ(ws_last_ovh_stamp, 5000u);
  frame_of_overhangs(5001, 4);
  // Frame 5001 follows 5000 directly, so the earlier four carry over as the previous count. Four
  // in both frames make the run sustained.
  EXPECT_EQ(ws_ovh_prev, 4u);
  EXPECT_EQ(ws_sust_ovh_stamp, 5001u);
  frame_of_overhangs(5003, 1);  // a gap: the previous count is not carried
  EXPECT_EQ(ws_ovh_prev, 0u);
  // Shaded polygons stamp the 3D frame; a polygon inside the margin is no overhang.
  gp0({0x30000000u, xy(-20, 0), 0, xy(10, 0), 0, xy(0, 10)});
  // The shaded triangle reaches only 20 pixels out, so the count stays at the one from the flat
  // triangle above.
  EXPECT_EQ(ws_ovh_count, 1u);
  EXPECT_EQ(ws_last_3d_stamp, 5003u);
  EXPECT_EQ(s_bg_phase_over, 1u);
  s_frame_count = saved;
}

TEST_F(Gp0Exec, ShadedQuadCaptureRecordsScreenPointsAndColoursWhileArmed) {
  gp0({0xE5000000u | 3u});
  gpu_arm_shaded_quad_capture();
  gp0({0x38112233u, xy(0, 0), 0x00445566u, xy(10, 0), 0x778899u, xy(0, 10), 0xAABBCCu, xy(10, 10)});
  const GpuShadedQuadRecord* recs = nullptr;
  ASSERT_EQ(gpu_get_shaded_quad_capture(&recs), 1);
  // Points are stored with the draw offset applied, so 10 becomes 13.
  EXPECT_EQ(recs[0].x[1], 13);
  EXPECT_EQ(recs[0].y[3], 10);
  // Colours keep their full 24 bits, with the opcode byte of the first word removed.
  EXPECT_EQ(recs[0].color[0], 0x112233u);
  EXPECT_EQ(recs[0].color[3], 0xAABBCCu);
  // Reading disarms: the next quad is not captured, the record stays.
  gp0({0x38112233u, xy(0, 0), 0, xy(10, 0), 0, xy(0, 10), 0, xy(10, 10)});
  EXPECT_EQ(gpu_get_shaded_quad_capture(&recs), 1);
}

// ---- Instrumentation --------------------------------------------------------------------------

TEST_F(Gp0Exec, UploadHistoryRecordsRectangleWordsAndGuestContext) {
  // The history isn't cleared between tests, so records are addressed relative to n, and two free
  // places are needed.
  const int n = gpu_get_a0_count();
  if (n >= 127) GTEST_SKIP() << "upload history already full in this process";
  CPUState cpu{};
  cpu.gpr[29] = 0x801FFFF8u;  // two stack words before the end of RAM
  cpu.gpr[31] = 0x80011234u;
  cpu.gpr[4] = 44;
  gp0({0xA0000000u, xy(3, 4), 1u << 16 | 4u, 0x11111111u, 0x22222222u});
  // The CPU is attached after the first upload, so only the second record takes its registers and
  // stack from it.
  debug_server_set_cpu(&cpu);
  gp0({0xA0000000u, xy(0, 0), 0});  // size 0: 1024 x 512, left open
  debug_server_set_cpu(nullptr);
  ASSERT_EQ(gpu_get_a0_count(), n + 2);
  int x, y, w, h, f0, f1, words;
  ASSERT_EQ(gpu_get_a0_history(n + 1, &x, &y, &w, &h, &f0, &f1, &words), 1);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 512);
  int func, sp, ra, s1;
  uint32_t stk[10];
  // The fill pattern shows that a 0 read back was written by the getter and not left in the
  // buffer.
  std::memset(stk, 0xEE, sizeof(stk));
  ASSERT_EQ(gpu_get_a0_extra(n + 1, &func, &sp, &ra, &s1, stk), 1);
  EXPECT_EQ(static_cast<uint32_t>(ra), 0x80011234u);
  EXPECT_EQ(stk[2], 0u);  // past the end of RAM: left 0
  int s2, a0, a1, frame;
  ASSERT_EQ(gpu_get_a0_src(n + 1, &s2, &a0, &a1, &frame), 1);
  EXPECT_EQ(a0, 44);
  // Four pixels in one row make two words, and f0 and f1 hold them in order.
  ASSERT_EQ(gpu_get_a0_history(n, &x, &y, &w, &h, &f0, &f1, &words), 1);
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 4);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(static_cast<uint32_t>(f0), 0x11111111u);
  EXPECT_EQ(static_cast<uint32_t>(f1), 0x22222222u);
  EXPECT_EQ(words, 2);
  // An index equal to the count is out of range and leaves outputs alone.
  x = -7;
  EXPECT_EQ(gpu_get_a0_history(n + 2, &x, &y, &w, &h, &f0, &f1, &words), 0);
  EXPECT_EQ(gpu_get_a0_history(-1, &x, &y, &w, &h, &f0, &f1, &words), 0);
  EXPECT_EQ(x, -7);
}

TEST_F(Gp0Exec, ReadbackHistoryCountsGpureadWordsAndClosesAtTheEnd) {
  const int n = gpu_get_c0_count();
  if (n >= 32) GTEST_SKIP() << "readback history already full in this process";
  set_px(0, 0, 0x1234);
  set_px(1, 0, 0x5678);
  gp0({0xC0000000u, xy(0, 0), 1u << 16 | 2u});
  // One GPUREAD word carries two pixels, the first in the low half.
  EXPECT_EQ(gpu_read_gpuread(), 0x56781234u);
  gpu_read_gpuread();  // after the end: not counted
  int x, y, w, h, func, sp, s1, f0, f1, reads;
  ASSERT_EQ(gpu_get_c0_history(n, &x, &y, &w, &h, &func, &sp, &s1, &f0, &f1, &reads), 1);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(static_cast<uint32_t>(f0), 0x56781234u);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(gpu_get_c0_history(n + 1, &x, &y, &w, &h, &func, &sp, &s1, &f0, &f1, &reads), 0);
}

TEST_F(Gp0Exec, RingDumpReturnsTheOldestRecordsOfAFrame) {
  // Moves to an unusual frame number so that the five records below can be told apart from those
  // of other tests.
  const uint64_t saved = s_frame_count;
  s_frame_count = 0xABC123;
  for (uint32_t i = 0; i < 5; ++i) gpu_write_gp0(0x03000000u | i);
  uint32_t oldest = 0, newest = 0;
  gpu_gp0_ring_frame_span(&oldest, &newest);
  EXPECT_EQ(newest, 0xABC123u);
  std::vector<Gp0RingRecord> out(5);
  // Three places for five records: the dump starts at the oldest, so the last two are left out.
  // Numbering the no-operation words makes their order visible.
  ASSERT_EQ(gpu_gp0_ring_dump_frame(0xABC123, out.data(), 3), 3);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].words[0], 0x03000000u | i);
  EXPECT_EQ(gpu_gp0_ring_dump_frame(0xABC123, out.data(), 0), 0);
  EXPECT_EQ(gpu_gp0_ring_dump_frame(0xABC124, out.data(), 5), 0);
  EXPECT_EQ(gpu_gp0_ring_capacity(), 1u << 20);
  EXPECT_EQ(gpu_gp0_ring_max_words(), 12);
  s_frame_count = saved;
}

TEST_F(Gp0Exec, CrtcDebugReportsRangesAndSkipsNullOutputs) {
  // The start is in bits 0 to 11 and the end in bits 12 to 23.
  gpu_write_gp1(0x06000000u | 0x260u | 0xC60u << 12);
  int x1 = 0, x2 = 0, hr1 = -1;
  gpu_get_crtc_debug(&x1, &x2, nullptr, nullptr, &hr1, nullptr);
  EXPECT_EQ(x1, 0x260);
  EXPECT_EQ(x2, 0xC60);
  EXPECT_EQ(hr1, 0);
}

// ---- A scripted frame through the software renderer ------------------------------------------

TEST(Gp0ExecSoftware, ScriptedCommandStreamGivesAPinnedVramImage) {
  // This test runs the real renderer, not the recording fixture, so it picks the backend and
  // switches off both corrections itself before clearing VRAM. The hash depends on all three.
  gr_set_backend(0);
  gte_geometry_correction_set(0);
  gpu_texture_correction_set(0);
  gpu_init();
  const uint32_t stream[] = {
      0xE3000000u, 0xE4000000u | 319u | 239u << 10, 0xE5000000u | 8u | 4u << 11,
      0x02102030u, xy(0, 0), 240u << 16 | 320u,                        // fill
      0x200000F8u, xy(0, 0), xy(60, 0), xy(0, 50),                     // flat triangle
      0x380000FFu, xy(100, 10), 0x0000FF00u, xy(160, 10), 0x00FF0000u, xy(100, 60), 0x00FFFFFFu,
      xy(160, 60),                                                     // shaded quad
      0x60FF00FFu, xy(200, 100), 20u << 16 | 30u,                      // rectangle
      0x7800FF00u, xy(250, 150),                                       // 16 x 16
      0x4000FFFFu, xy(10, 200), xy(300, 220),                          // line
      0x80000000u, xy(0, 0), xy(400, 0), 64u << 16 | 64u,              // copy
      // 15-bit texture at (512, 0), drawn as a textured quad sprite.
      0xA0000000u, xy(512, 0), 2u << 16 | 2u, 0x7FFF001Fu, 0x03E07C00u,
      0xE1000000u | 8u | 2u << 7,
      0x2C808080u, xy(20, 100), 0, xy(36, 100), (8u | 2u << 7) << 16 | 1u, xy(20, 116), 1u << 8,
      xy(36, 116), 1u << 8 | 1u,
  };
  for (uint32_t w : stream) gpu_write_gp0(w);
  // Spot checks that each command drew, then the whole image.
  const uint16_t* v = gpu_get_vram();
  EXPECT_EQ(v[4 * 1024 + 300], gpu_color15(0x102030u));  // fill, no offset
  EXPECT_EQ(v[5 * 1024 + 9], 0x001Fu);                   // triangle, offset (8, 4)
  // The rectangle sent to (200, 100) lands at (208, 104). Magenta is red and blue at full level:
  // 0x1F | 0x1F << 10 = 0x7C1F.
  EXPECT_EQ(v[104 * 1024 + 208], 0x7C1Fu);               // rectangle
  // The quad moves from (20, 100) to (28, 104), and the modulation colour 0x808080 leaves the
  // texel unchanged.
  EXPECT_EQ(v[104 * 1024 + 28], 0x001Fu);                // textured quad texel (0, 0)
  // The copy goes to x 400, beyond the draw area's right edge of 319, and must still arrive.
  EXPECT_EQ(v[4 * 1024 + 408], v[4 * 1024 + 8]);         // copy
  // The hash covers all of VRAM, so a stray pixel anywhere changes it. A mismatch prints the
  // actual value in hex.
  const uint64_t hash = psx_fnv1a64(gpu_get_vram(), gpu_get_vram_bytes());
  EXPECT_EQ(hash, 0x74A5B609A3E2D9ABull) << std::hex << hash;
}

}  // namespace
}  // namespace gputest
