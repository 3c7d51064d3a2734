/*
 * Drives the software renderer through its setters and reads the results back from its globals.
 * The fixture hands over a fresh 1024 x 512 buffer at scale 1 before each test, because scale,
 * scaled copy and drawing state live in globals that outlast a test. Scale changes come first,
 * then what an init resets and keeps, then how the setters limit their input, and last the
 * per-triangle data, which is armed before a draw and is gone after it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "render/gpu_sw_renderer.h"

namespace {

class SwState : public ::testing::Test {
 protected:
  void SetUp() override {
    vram_.assign(1024 * 512, 0);
    // Scale before init: an init keeps the scale and its copy, so one left at 3 would otherwise
    // carry over.
    sw_renderer_set_scale(1);
    sw_renderer_init(vram_.data());
  }
  void TearDown() override { sw_renderer_set_scale(1); }
  std::vector<uint16_t> vram_;
};

TEST_F(SwState, ScaleFactorAndCopy) {
  // Factors are limited to 1..4, so -3 gives 1 and 9 gives 4. Only a scale above 1 has a copy; at
  // 3 it measures 3072 x 1536.
  const struct {
    int factor;
    int scale;
    bool copy;
  } cases[] = {{0, 1, false}, {-3, 1, false}, {1, 1, false}, {2, 2, true}, {3, 3, true}, {4, 4, true}, {9, 4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.factor);
    sw_renderer_set_scale(c.factor);
    EXPECT_EQ(sw_renderer_scale(), c.scale);
    EXPECT_EQ(g_hr != nullptr, c.copy);
    EXPECT_EQ(g_hr_w, c.copy ? 1024 * c.scale : 1024);
    EXPECT_EQ(g_hr_h, c.copy ? 512 * c.scale : 512);
  }
}

TEST_F(SwState, NewCopyStartsBlack) {
  for (auto& p : vram_) p = 0x7FFF;
  sw_renderer_set_scale(2);
  ASSERT_NE(g_hr, nullptr);
  for (int y = 0; y < g_hr_h; y += 97)
    for (int x = 0; x < g_hr_w; x += 13) ASSERT_EQ(g_hr[y * g_hr_w + x], 0) << x << "," << y;
  // Steps of 97 and 13 never land on the last pixel, so it is checked by itself.
  EXPECT_EQ(g_hr[g_hr_w * g_hr_h - 1], 0);
}

TEST_F(SwState, ScaleChangeDropsWideSurfaces) {
  // Two of the four slots are filled; the loop below expects the empty ones to read null and -1 as
  // well.
  for (int i = 0; i < 2; ++i) {
    g_wide_surf[i] = static_cast<uint16_t*>(std::calloc(16, sizeof(uint16_t)));
    g_wide_base[i] = 320 * i;
  }
  g_wide_cur = g_wide_surf[1];
  g_wide_cur_base = 320;
  sw_renderer_set_scale(2);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g_wide_surf[i], nullptr);
    EXPECT_EQ(g_wide_base[i], -1);
  }
  EXPECT_EQ(g_wide_cur, nullptr);
}

TEST_F(SwState, InitResetsDrawingStateButKeepsTheCopy) {
  sw_renderer_set_scale(3);
  uint16_t* copy = g_hr;
  // The setters get values other than the reset ones, so a field that init forgets would show.
  // 0xFFFFF fills the four 5-bit window fields with 31.
  sw_set_draw_area(5, 6, 7, 8);
  sw_set_semi_transparency(1, 3);
  sw_set_mask_bits(1, 1);
  sw_set_texture_window(0xFFFFF);
  sw_set_color_modulation(0, 0, 0, 1);
  sw_set_texture_filter(1);
  std::vector<uint16_t> other(1024 * 512);
  sw_renderer_init(other.data());
  EXPECT_EQ(g_vram, other.data());
  EXPECT_EQ(g_hr, copy);
  EXPECT_EQ(g_scale, 3);
  int l, t, r, b;
  sw_get_draw_area(&l, &t, &r, &b);
  EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{0, 0, 1023, 511}));
  EXPECT_EQ(g_semi_trans_enabled, 0);
  EXPECT_EQ(g_semi_trans_mode, 0);
  EXPECT_EQ(g_mask_set_bit, 0);
  EXPECT_EQ(g_mask_check_bit, 0);
  EXPECT_EQ(g_tw_mask_x | g_tw_mask_y | g_tw_off_x | g_tw_off_y, 0);
  EXPECT_EQ((std::vector<int>{g_mod_r, g_mod_g, g_mod_b}), (std::vector<int>{16, 16, 16}));
  EXPECT_EQ(g_raw_texture, 0);
  EXPECT_EQ(sw_texture_filter(), 0);
}

TEST_F(SwState, DrawingStateSetters) {
  // Four 5-bit fields from bit 0 up: mask x, mask y, offset x, offset y.
  sw_set_texture_window(0x1F | (3 << 10));
  EXPECT_EQ((std::vector<int>{g_tw_mask_x, g_tw_mask_y, g_tw_off_x, g_tw_off_y}), (std::vector<int>{31, 0, 3, 0}));
  sw_set_texture_window((7 << 5) | (31u << 15));
  EXPECT_EQ((std::vector<int>{g_tw_mask_x, g_tw_mask_y, g_tw_off_x, g_tw_off_y}), (std::vector<int>{0, 7, 0, 31}));

  // Eight bits become five by dropping the low three: 128 gives 16, 255 gives 31, 7 gives 0.
  sw_set_color_modulation(128, 255, 7, 1);
  EXPECT_EQ((std::vector<int>{g_mod_r, g_mod_g, g_mod_b, g_raw_texture}), (std::vector<int>{16, 31, 0, 1}));

  // Only the low two bits pick the mode: 6 is binary 110, hence 2.
  sw_set_semi_transparency(1, 6);
  EXPECT_EQ(g_semi_trans_enabled, 1);
  EXPECT_EQ(g_semi_trans_mode, 2);

  sw_set_texture_filter(7);
  EXPECT_EQ(sw_texture_filter(), 1);

  const struct {
    int in[4];
    int out[4];
  } areas[] = {
      {{-5, -1, 2000, 600}, {0, 0, 1023, 511}},
      {{100, 50, 20, 10}, {100, 50, 20, 10}},  // not reordered: an empty area
      {{1023, 511, 1023, 511}, {1023, 511, 1023, 511}},
  };
  for (const auto& a : areas) {
    sw_set_draw_area(a.in[0], a.in[1], a.in[2], a.in[3]);
    int l, t, r, b;
    sw_get_draw_area(&l, &t, &r, &b);
    EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>(a.out, a.out + 4)));
  }
}

TEST_F(SwState, PerspectiveWeightsNeedAllPositive) {
  const float nan = std::nanf("");
  // A valid set needs a nonzero enable and three weights above 0; NaN fails because it compares
  // false.
  const struct {
    int enable;
    float q[3];
    int valid;
  } cases[] = {
      {1, {1.0f, 0.5f, 0.25f}, 1}, {0, {1.0f, 1.0f, 1.0f}, 0}, {1, {0.0f, 1.0f, 1.0f}, 0},
      {1, {1.0f, -1.0f, 1.0f}, 0}, {1, {1.0f, 1.0f, nan}, 0},   {7, {2.0f, 2.0f, 2.0f}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q[0]);
    const int before = sw_perspective_triangle_count();
    sw_set_perspective_triangle(c.enable, c.q[0], c.q[1], c.q[2]);
    EXPECT_EQ(g_perspective_valid, c.valid);
    EXPECT_EQ(sw_perspective_triangle_count(), before + c.valid);
    EXPECT_EQ(g_perspective_q[0], c.q[0]);  // stored even when not valid
  }
}

TEST_F(SwState, OneShotTriangleDataIsConsumedByEveryTriangle) {
  // Three x, y pairs in vertex order, so x of vertex 2 is 0x50000 and y of vertex 1 is 0x40000.
  auto arm = [] {
    sw_set_precise_triangle(1, 0x10000, 0x20000, 0x30000, 0x40000, 0x50000, 0x60000);
    sw_set_perspective_triangle(1, 1.0f, 1.0f, 1.0f);
  };
  arm();
  EXPECT_EQ(g_precise_valid, 1);
  EXPECT_EQ(g_precise_x16[2], 0x50000);
  EXPECT_EQ(g_precise_y16[1], 0x40000);
  sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x1F);
  EXPECT_EQ(g_precise_valid | g_perspective_valid, 0);
  arm();
  sw_draw_gouraud_triangle(0, 0, 1, 4, 0, 2, 0, 4, 3);
  EXPECT_EQ(g_precise_valid | g_perspective_valid, 0);
  arm();
  // Collinear: draws nothing, still consumes the data.
  sw_draw_textured_triangle(0, 0, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 0, 0, 0);
  EXPECT_EQ(g_precise_valid | g_perspective_valid, 0);
  arm();
  sw_draw_shaded_textured_triangle(0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(g_precise_valid | g_perspective_valid, 0);
  sw_set_precise_triangle(0, 1, 2, 3, 4, 5, 6);
  EXPECT_EQ(g_precise_valid, 0);
}

}  // namespace
