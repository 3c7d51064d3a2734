/*
 * Checks the renderer's single-pixel writers by storing one pixel at a time and comparing the
 * 16-bit result in memory. The fixture owns a blank 1024 x 512 VRAM and hands its address to the
 * renderer, whose blend, mask, clip and scale settings are global. A test sets that state first,
 * then builds a target (VRAM, scaled copy or wide surface) and writes through it. The later tests
 * cover target bounds, the separate mask bits of the copy, and the marking of changed VRAM rows.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "render/gpu_sw_renderer.h"

namespace {

// Packs 5-bit channels with red lowest and bit 15 clear: rgb(1, 2, 3) is 1 + 64 + 3072 = 0x0C41.
// Nothing is masked, so a channel above 31 would spill into the next one.
constexpr uint16_t rgb(int r, int g, int b) { return static_cast<uint16_t>(r | g << 5 | b << 10); }

class SwPixel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The renderer works directly on this buffer, so vram_ must not be resized after its address
    // has been passed on.
    vram_.assign(1024 * 512, 0);
    sw_renderer_set_scale(1);
    sw_renderer_init(vram_.data());
  }
  void TearDown() override {
    // Tracking and scale are global and outlive the fixture; SetUp does not switch tracking off,
    // so it has to happen here.
    gpu_vram_dirty_set_tracking(0);
    sw_renderer_set_scale(1);
  }
  std::vector<uint16_t> vram_;
};

// One write and the pixel it must leave. The factor mod applies to all three channels, with 16 as
// neutral: a channel becomes channel * mod >> 4, limited to 31.
struct PixelCase {
  const char* what;
  bool textured;
  uint16_t dest;
  uint16_t src;  // colour, or texel when textured
  int semi, mode, mask_set, mask_check;
  int mod = 16, raw = 0;
  uint16_t expect = 0;
};

// Mode 3 shows the arithmetic: red 10 + 20 / 4 = 15, green 30 + 31 / 4 passes 31 and is limited,
// blue 0 + 3 / 4 truncates to 0. Untextured blending clears bit 15 unless mask set restores it,
// while a blended texel keeps its own.
TEST_F(SwPixel, BlendingAndMaskTable) {
  const PixelCase cases[] = {
      {"opaque colour keeps its bit 15", false, 0x1234, 0x801F, 0, 0, 0, 0, 16, 0, 0x801F},
      {"mode 0 averages", false, rgb(10, 20, 30), rgb(20, 10, 0), 1, 0, 0, 0, 16, 0, rgb(15, 15, 15)},
      {"mode 0 truncates", false, rgb(1, 0, 31), rgb(0, 1, 30), 1, 0, 0, 0, 16, 0, rgb(0, 0, 30)},
      {"mode 1 adds and saturates", false, rgb(20, 3, 0), rgb(20, 4, 31), 1, 1, 0, 0, 16, 0, rgb(31, 7, 31)},
      {"mode 2 subtracts, floor 0", false, rgb(5, 20, 31), rgb(10, 5, 31), 1, 2, 0, 0, 16, 0, rgb(0, 15, 0)},
      {"mode 3 adds a quarter", false, rgb(10, 30, 0), rgb(20, 31, 3), 1, 3, 0, 0, 16, 0, rgb(15, 31, 0)},
      {"blending drops bit 15", false, 0x8000, 0x8000 | rgb(2, 2, 2), 1, 0, 0, 0, 16, 0, rgb(1, 1, 1)},
      {"blending drops destination bit 15", false, 0x8000 | rgb(4, 4, 4), rgb(2, 2, 2), 1, 0, 0, 0, 16, 0,
       rgb(3, 3, 3)},
      {"mask set forces bit 15", false, 0, rgb(1, 2, 3), 0, 0, 1, 0, 16, 0, 0x8000 | rgb(1, 2, 3)},
      {"mask set after blending", false, rgb(4, 4, 4), rgb(2, 2, 2), 1, 0, 1, 0, 16, 0, 0x8000 | rgb(3, 3, 3)},
      {"mask check keeps a masked pixel", false, 0x8001, rgb(9, 9, 9), 0, 0, 0, 1, 16, 0, 0x8001},
      {"mask check passes an unmasked pixel", false, 0x0001, rgb(9, 9, 9), 0, 0, 0, 1, 16, 0, rgb(9, 9, 9)},
      {"texel 0 is transparent", true, 0x1234, 0x0000, 0, 0, 1, 0, 16, 0, 0x1234},
      {"black texel with bit 15 is drawn with its mask bit", true, 0x1234, 0x8000, 0, 0, 0, 0, 16, 0, 0x8000},
      {"neutral modulation keeps the texel", true, 0, rgb(7, 19, 31), 0, 0, 0, 0, 16, 0, rgb(7, 19, 31)},
      {"modulation 8 halves", true, 0, rgb(20, 21, 1), 0, 0, 0, 0, 8, 0, rgb(10, 10, 0)},
      {"modulation 31 saturates", true, 0, rgb(20, 8, 0), 0, 0, 0, 0, 31, 0, rgb(31, 15, 0)},
      {"raw ignores modulation", true, 0, 0x8000 | rgb(20, 8, 1), 0, 0, 0, 0, 4, 1, 0x8000 | rgb(20, 8, 1)},
      {"opaque texel is not blended", true, rgb(30, 30, 30), rgb(10, 10, 10), 1, 0, 0, 0, 16, 0, rgb(10, 10, 10)},
      {"semi texel is blended and keeps its mask bit", true, rgb(30, 30, 30), 0x8000 | rgb(10, 10, 10), 1, 0, 0,
       0, 16, 0, 0x8000 | rgb(20, 20, 20)},
      {"semi texel, blending off", true, rgb(30, 30, 30), 0x8000 | rgb(10, 10, 10), 0, 0, 0, 0, 16, 0,
       0x8000 | rgb(10, 10, 10)},
      {"texel blended after modulation", true, rgb(0, 0, 0), 0x8000 | rgb(20, 20, 20), 1, 1, 0, 0, 8, 0,
       0x8000 | rgb(10, 10, 10)},
      {"textured mask set", true, 0, rgb(3, 3, 3), 0, 0, 1, 0, 16, 0, 0x8000 | rgb(3, 3, 3)},
      {"textured mask check", true, 0x8000, rgb(3, 3, 3), 0, 0, 0, 1, 16, 0, 0x8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sw_set_semi_transparency(c.semi, c.mode);
    sw_set_mask_bits(c.mask_set, c.mask_check);
    // The cases share this pixel, so the old result must be replaced before the next write.
    vram_[5 * 1024 + 7] = c.dest;
    const SwRasterTarget t = sw_target_vram();
    if (c.textured)
      sw_write_texel(&t, 7, 5, c.src, c.mod, c.mod, c.mod, c.raw);
    else
      sw_write_pixel(&t, 7, 5, c.src);
    EXPECT_EQ(vram_[5 * 1024 + 7], c.expect);
  }
}

TEST_F(SwPixel, ModulationPerChannel) {
  const SwRasterTarget t = sw_target_vram();
  // Three different factors reveal swapped channels: 16 * 16 >> 4 = 16, 16 * 8 >> 4 = 8, and 0.
  sw_write_texel(&t, 0, 0, rgb(16, 16, 16), 32 >> 1, 8, 0, 0);
  EXPECT_EQ(vram_[0], rgb(16, 8, 0));
}

TEST_F(SwPixel, ClipAndTargetBounds) {
  // Both corners of the drawing area are inclusive: x 10 to 12, y 20 to 22.
  sw_set_draw_area(10, 20, 12, 22);
  const SwRasterTarget t = sw_target_vram();
  const struct {
    int x, y;
    bool drawn;
  } cases[] = {{10, 20, true}, {12, 22, true}, {9, 20, false}, {13, 21, false}, {11, 19, false}, {11, 23, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    vram_[c.y * 1024 + c.x] = 0;
    // Both writers aim at the same pixel, so outside the area a store by either one shows.
    sw_write_pixel(&t, c.x, c.y, 0x7FFF);
    sw_write_texel(&t, c.x, c.y, 0x7FFF, 16, 16, 16, 0);
    EXPECT_EQ(vram_[c.y * 1024 + c.x], c.drawn ? 0x7FFF : 0);
  }
  // A clip rectangle wider than the target never lets a write outside it.
  const SwRasterTarget loose{vram_.data(), 4, 2, 1, -100, -100, 100, 100};
  // With a pitch of 4, x 4 on row 0 would land on index 4, the first pixel of row 1.
  vram_[4] = 0;
  sw_write_pixel(&loose, 4, 0, 0x7FFF);
  sw_write_pixel(&loose, -1, 0, 0x7FFF);
  sw_write_pixel(&loose, 0, 2, 0x7FFF);
  sw_write_pixel(&loose, 0, -1, 0x7FFF);
  EXPECT_EQ(vram_[4], 0);
  sw_write_pixel(&loose, 3, 1, 0x7FFF);
  EXPECT_EQ(vram_[4 + 3], 0x7FFF);  // pitch is the target width
}

TEST_F(SwPixel, CopyTargetFollowsTheDrawingAreaTimesScale) {
  sw_renderer_set_scale(2);
  ASSERT_NE(g_hr, nullptr);
  // Inclusive right edge 12 scales to 12 * 2 + 1 = 25, the last copy column belonging to VRAM
  // column 12.
  sw_set_draw_area(10, 20, 12, 22);
  const SwRasterTarget t = sw_target_hr();
  EXPECT_EQ(t.width, 2048);
  EXPECT_EQ(t.height, 1024);
  EXPECT_EQ(t.scale, 2);
  EXPECT_EQ((std::vector<int>{t.clip_x1, t.clip_y1, t.clip_x2, t.clip_y2}), (std::vector<int>{20, 40, 25, 45}));
  // The wide target keeps the drawing area's rows but opens the columns to its full width, 0 to 2
  // * 426 - 1 = 851.
  const SwRasterTarget w = sw_target_wide(g_hr, 426);
  EXPECT_EQ((std::vector<int>{w.width, w.height, w.clip_x1, w.clip_y1, w.clip_x2, w.clip_y2}),
            (std::vector<int>{852, 1024, 0, 40, 851, 45}));
}

TEST_F(SwPixel, MaskCheckInTheCopyUsesTheCopysOwnBit) {
  sw_renderer_set_scale(2);
  ASSERT_NE(g_hr, nullptr);
  sw_set_mask_bits(0, 1);
  const SwRasterTarget hr = sw_target_hr();
  const SwRasterTarget vr = sw_target_vram();
  // At scale 2 the copy's pixels 0 and 1 on row 0 both belong to VRAM pixel (0, 0), yet they must
  // be judged separately.
  vram_[0] = 0x8000;        // masked in VRAM only
  g_hr[1] = 0x8000 | 0x1F;  // masked in the copy only
  sw_write_pixel(&vr, 0, 0, 0x03E0);
  sw_write_pixel(&hr, 0, 0, 0x03E0);
  sw_write_pixel(&hr, 1, 0, 0x03E0);
  EXPECT_EQ(vram_[0], 0x8000);
  EXPECT_EQ(g_hr[0], 0x03E0);
  EXPECT_EQ(g_hr[1], 0x8000 | 0x1F);
}

TEST_F(SwPixel, WritesIntoVramMarkTheirRow) {
  gpu_vram_dirty_set_tracking(1);
  // Clearing after tracking is on leaves just the rows marked by the writes below.
  gpu_vram_dirty_clear();
  sw_renderer_set_scale(2);
  const SwRasterTarget vr = sw_target_vram();
  const SwRasterTarget hr = sw_target_hr();
  sw_write_pixel(&vr, 3, 300, 1);
  sw_write_texel(&vr, 3, 7, 1, 16, 16, 16, 0);
  sw_write_texel(&vr, 3, 9, 0, 16, 16, 16, 0);  // transparent: nothing written, nothing marked
  sw_write_pixel(&hr, 3, 100, 1);               // the copy is not VRAM
  std::set<int> rows;
  // One bit per row in 64-bit words: row 300 is bit 44 of word 4.
  const uint64_t* m = gpu_vram_dirty_mask();
  for (int r = 0; r < 512; ++r)
    if (m[r / 64] >> (r % 64) & 1) rows.insert(r);
  EXPECT_EQ(rows, (std::set<int>{7, 300}));
}

}  // namespace
