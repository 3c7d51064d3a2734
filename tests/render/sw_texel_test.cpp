/*
 * Checks how a texture coordinate becomes a VRAM texel: point fetches at each depth, the texture
 * window, bilinear mixing and the coordinate limits that keep it inside a primitive. Tests write
 * texels and a colour table straight into the fixture's buffer, which the renderer reads in place,
 * then compare the returned value. Window and limits are globals, so the fixture puts both back
 * before each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "render/gpu_sw_renderer.h"

namespace {

class SwTexel : public ::testing::Test {
 protected:
  void SetUp() override {
    vram_.assign(1024 * 512, 0);
    sw_renderer_init(vram_.data());
    // Minimum u, v, then maximum u, v: opened to 0..255, so that no neighbour is clamped unless a
    // test narrows them.
    g_uv_lim[0] = 0;
    g_uv_lim[1] = 0;
    g_uv_lim[2] = 255;
    g_uv_lim[3] = 255;
  }
  uint16_t& at(int x, int y) { return vram_[y * 1024 + x]; }
  // A CLUT of distinct colours 0x100 + index at (x, y).
  void clut(int x, int y, int n) {
    // Columns wrap: from x 1020, entry 4 lands in column 0.
    for (int i = 0; i < n; ++i) at((x + i) & 1023, y) = static_cast<uint16_t>(0x100 + i);
  }
  std::vector<uint16_t> vram_;
};

constexpr uint16_t k4 = 0 << 7, k8 = 1 << 7, k15 = 2 << 7;

struct Write {
  int x, y;
  uint16_t v;
};

struct FetchCase {
  const char* what;
  std::vector<Write> writes;
  int u, v;
  uint16_t page;
  int clut_x;
  uint16_t clut_y;
  uint16_t expect;
};

TEST_F(SwTexel, Addressing) {
  // A page step is 64 columns. Page 15 starts at 960, so u 100 reaches 1060, which wraps to 36;
  // page bit 4 adds 256 lines, so v 300 gives 556, which wraps to 44. In 8-bit pages two texels
  // share a word: u 7 is the high byte of word 3.
  const std::vector<FetchCase> cases = {
      // Page 3 starts at x 192; u 5 is in the second word, second nibble.
      {"4-bit page 3 u 5", {{193, 7, 0x3CA5}}, 5, 7, 3 | k4, 320, 480, 0x10A},
      {"4-bit first nibble", {{192, 0, 0x3CA5}}, 0, 0, 3 | k4, 320, 480, 0x105},
      {"4-bit last nibble", {{192, 0, 0x3CA5}}, 3, 0, 3 | k4, 320, 480, 0x103},
      {"8-bit high byte", {{64 + 3, 9, 0xAB12}}, 7, 9, 1 | k8, 0, 500, 0x1AB},
      {"8-bit low byte", {{64 + 3, 9, 0xAB12}}, 6, 9, 1 | k8, 0, 500, 0x112},
      {"15-bit direct", {{128 + 10, 2, 0x8123}}, 10, 2, 2 | k15, 0, 0, 0x8123},
      {"depth 3 reads direct", {{128 + 10, 2, 0x4321}}, 10, 2, 2 | (3 << 7), 0, 0, 0x4321},
      {"page y adds 256 lines and wraps", {{5, 44, 0x1111}}, 5, 300, 0x10 | k15, 0, 0, 0x1111},
      {"x wraps past 1023", {{36, 0, 0x2222}}, 100, 0, 15 | k15, 0, 0, 0x2222},
      {"CLUT x wraps", {{0, 0, 0x00A0}}, 1, 0, 0 | k4, 1020, 3, 0x10A},
      {"CLUT y wraps", {{0, 0, 0x0002}}, 0, 0, 0 | k4, 0, 512 + 6, 0x102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A clean buffer per case; the table goes in before the texels, so a texel wins where both
    // overlap.
    SetUp();
    clut(c.clut_x, c.clut_y & 511, 256);
    for (const auto& w : c.writes) at(w.x, w.y) = w.v;
    EXPECT_EQ(texel_fetch(c.u, c.v, c.page, c.clut_x, c.clut_y), c.expect);
  }
}

TEST_F(SwTexel, TextureWindow) {
  for (int x = 0; x < 256; ++x) at(x, 0) = static_cast<uint16_t>(x + 1);
  for (int y = 0; y < 256; ++y) at(0, y) = static_cast<uint16_t>(0x1000 + y);
  sw_set_texture_window(0x1F | (3 << 10));  // mask x 0x1F, offset x 3
  // Mask and offset count in units of 8: mask 0x1F replaces all but the low three bits of u by 24,
  // so u 13 reads column 29, which holds 30.
  for (int u = 0; u < 256; ++u) ASSERT_EQ(texel_fetch(u, 0, k15, 0, 0), 24 + (u & 7) + 1) << u;
  sw_set_texture_window((0x1C << 5) | (0x15u << 15));  // mask y 0x1C, offset y 0x15 -> bits 0x14
  for (int v = 0; v < 256; ++v) ASSERT_EQ(texel_fetch(0, v, k15, 0, 0), 0x1000 + ((v & ~0xE0) | 0xA0)) << v;
}

TEST_F(SwTexel, Bilinear) {
  // 15-bit page 0: a row of texels at v = 20.
  at(10, 20) = 10 | 0x8000;  // red 10, mask bit
  at(11, 20) = 20;           // red 20
  at(12, 20) = 0;            // transparent
  at(11, 19) = 31 << 5;
  at(11, 21) = 31 << 10;
  // Texel centres lie at .5, so u 11.25 takes a quarter of texel 10 and three quarters of 11:
  // 17.5, cut to 17.
  struct Case {
    const char* what;
    float u, v;
    uint16_t expect;
  } cases[] = {
      {"texel centre returns the texel", 11.5f, 20.5f, 20},
      {"half way mixes both, mask bit at half weight", 11.0f, 20.5f, 15 | 0x8000},
      {"transparent base texel gives transparent", 12.0f, 20.5f, 0},
      {"right edge of 11 ignores transparent 12", 11.99f, 20.5f, 20},
      {"quarter towards 10", 11.25f, 20.5f, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(texel_fetch_bilinear(c.u, c.v, k15, 0, 0), c.expect);
  }
  // Vertical neighbours: half way between (11, 19) and (11, 20).
  const uint16_t up = texel_fetch_bilinear(11.5f, 20.0f, k15, 0, 0);
  EXPECT_EQ(up, 10 | (15 << 5));
}

TEST_F(SwTexel, BilinearClampsToUvLimitsWithoutTextureWindow) {
  at(10, 20) = 10;
  at(11, 20) = 20;
  g_uv_lim[0] = 11;
  g_uv_lim[2] = 11;
  EXPECT_EQ(texel_fetch_bilinear(11.0f, 20.5f, k15, 0, 0), 20);  // neighbour 10 clamped to 11
  // Below the minimum becomes the minimum.
  EXPECT_EQ(texel_fetch_bilinear(9.5f, 20.5f, k15, 0, 0), 20);
  // With a texture window nothing is clamped.
  sw_set_texture_window(0x10 << 5);  // a window on v only, bit 7 masked to offset 0
  EXPECT_EQ(texel_fetch_bilinear(11.0f, 20.5f, k15, 0, 0), 15);
}

struct Limits {
  int u0, v0, u1, v1;
};

void expect_limits(Limits l) {
  EXPECT_EQ(g_uv_lim[0], l.u0);
  EXPECT_EQ(g_uv_lim[1], l.v0);
  EXPECT_EQ(g_uv_lim[2], l.u1);
  EXPECT_EQ(g_uv_lim[3], l.v1);
}

TEST_F(SwTexel, UvLimitsOfRectangles) {
  // The last texel is start plus size less one. 250 to 265 passes 255, so u opens to 0..255, while
  // 300 to 303 lies wholly past it and becomes 44 to 47. Mirrored, the start is included and the
  // end is not: 16 down to 0 covers 1..16.
  const struct {
    const char* what;
    bool scaled;
    int a, b, c, d;  // u, v, w, h or u0, v0, u1, v1
    Limits lim;
  } cases[] = {
      {"16 wide from 0", false, 0, 0, 16, 8, {0, 0, 15, 7}},
      {"crosses 256", false, 250, 10, 16, 4, {0, 10, 255, 13}},
      {"second block", false, 300, 0, 4, 1, {44, 0, 47, 0}},
      {"empty", false, 5, 6, 0, 0, {5, 6, 5, 6}},
      {"scaled forward", true, 0, 0, 16, 16, {0, 0, 15, 15}},
      {"scaled mirrored", true, 16, 32, 0, 0, {1, 1, 16, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.scaled)
      sw_uv_limits_rect_scaled(c.a, c.b, c.c, c.d);
    else
      sw_uv_limits_rect(c.a, c.b, c.c, c.d);
    expect_limits(c.lim);
  }
}

TEST_F(SwTexel, UvLimitsOfTriangles) {
  // The end that a texture axis runs towards is left out: 0..16 becomes 0..15, and mirrored 1..16.
  // When u follows both x and y it stays 0..16.
  const struct {
    const char* what;
    int v[12];  // x, y, u, v per vertex
    Limits lim;
  } cases[] = {
      {"axis aligned", {0, 0, 0, 0, 16, 0, 16, 0, 0, 16, 0, 16}, {0, 0, 15, 15}},
      {"other winding", {0, 0, 0, 0, 0, 16, 0, 16, 16, 0, 16, 0}, {0, 0, 15, 15}},
      {"u mirrored", {0, 0, 16, 0, 16, 0, 0, 0, 0, 16, 16, 16}, {1, 0, 16, 15}},
      {"u along both axes: no adjustment", {0, 0, 0, 0, 16, 0, 16, 0, 0, 16, 16, 0}, {0, 0, 16, 0}},
      {"crosses 256", {0, 0, 200, 0, 100, 0, 300, 0, 0, 16, 200, 16}, {0, 0, 255, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int* p = c.v;
    sw_uv_limits_triangle(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]);
    expect_limits(c.lim);
  }
}

}  // namespace
