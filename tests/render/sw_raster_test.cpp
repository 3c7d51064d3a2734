/*
 * Draws triangles, rectangles and lines through the software renderer and reads the pixels back
 * from VRAM, the scaled copy or the wide surface. The base fixture supplies blank VRAM and pixel
 * readers; derived fixtures add a texture or a wide surface. Renderer settings are global, so a
 * test selects the scale first, then the drawing area, blending or filter, and then draws. Precise
 * vertices and perspective weights are one-shot: they are set just before a triangle and are used
 * up by it. Expected pixels are worked out by hand, mostly from edges that exclude the right and
 * bottom side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "render/gpu_sw_renderer.h"

namespace {

// Red sits in the low bits, blue at bit 10, and bit 15 stays clear; tests that need the mask bit
// add 0x8000 themselves. Channels must be 0 to 31.
constexpr uint16_t rgb(int r, int g, int b) { return static_cast<uint16_t>(r | g << 5 | b << 10); }
constexpr uint16_t kPage15 = 2 << 7;  // page 0, 15-bit direct

class SwRaster : public ::testing::Test {
 protected:
  void SetUp() override {
    vram_.assign(1024 * 512, 0);
    sw_renderer_set_scale(1);
    sw_renderer_init(vram_.data());
    // A flag left set would make the first triangle of a test use old vertices or weights.
    g_precise_valid = 0;
    g_perspective_valid = 0;
  }
  void TearDown() override {
    gpu_vram_dirty_set_tracking(0);
    // The wide tests point this global into a vector owned by the fixture. It must be reset here,
    // before the fixture and its vector are destroyed.
    g_wide_cur = nullptr;
    g_wide_w = g_wide_off = g_wide_cur_base = 0;
    sw_renderer_set_scale(1);
  }
  // Returns a reference, so tests also use it to plant texels and mask bits directly, without the
  // renderer's clipping, blending or row marking. Coordinates are not checked.
  uint16_t& at(int x, int y) { return vram_[y * 1024 + x]; }
  // Takes coordinates in scaled pixels and uses the copy's own width as pitch. The callers select
  // a scale above 1 beforehand, so that the copy exists.
  uint16_t hr(int x, int y) const { return g_hr[static_cast<size_t>(y) * g_hr_w + x]; }

  // Additive blending of red 1: every pixel's red counts how often it was drawn.
  void count_mode() { sw_set_semi_transparency(1, 1); }
  // The red channel holds at most 31, so the count is exact up to 31 draws from a cleared pixel.
  int count(int x, int y) { return at(x, y) & 31; }

  // Columns drawn on row y (non-zero pixels) within x0..x1.
  std::vector<int> row_pixels(int y, int x0 = 0, int x1 = 64) {
    // The end x1 is excluded. A pixel drawn with colour 0 looks undrawn, so callers use non-zero
    // colours.
    std::vector<int> xs;
    for (int x = x0; x < x1; ++x)
      if (at(x, y)) xs.push_back(x);
    return xs;
  }
  std::vector<uint16_t> vram_;
};

// Both ends are included, unlike in row_pixels; a greater than b gives an empty list.
std::vector<int> range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

// ---- Coverage ------------------------------------------------------------------

TEST_F(SwRaster, TriangleRowsAndExclusiveEdges) {
  // The slanted edge is x + y = 10 and pixels on it are left out: row 0 gets x 0 to 9, row 9 gets
  // x 0 alone, and row 10 gets nothing.
  sw_draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x1F);
  for (int y = 0; y < 10; ++y) EXPECT_EQ(row_pixels(y), range(0, 9 - y)) << "row " << y;
  EXPECT_TRUE(row_pixels(10).empty());
}

TEST_F(SwRaster, ComplementaryTrianglesCoverTheSquareOnce) {
  count_mode();
  sw_draw_flat_triangle(0, 0, 10, 0, 0, 10, rgb(1, 0, 0));
  // This half owns the pixels on the shared edge x + y = 10 that the first half left out. Additive
  // blending turns a pixel drawn twice into 2 and a missed one into 0.
  sw_draw_flat_triangle(10, 0, 10, 10, 0, 10, rgb(1, 0, 0));
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x) ASSERT_EQ(count(x, y), (x < 10 && y < 10) ? 1 : 0) << x << "," << y;
}

// A convex quad split along either diagonal covers the same pixels, each
// once: shared edges give no overlap and no gap, whatever their slope.
TEST_F(SwRaster, SharedEdgesNeitherOverlapNorGap) {
  // Four x, y pairs in order around the outline. The slopes include nearly flat and nearly upright
  // edges, and the last quad starts outside VRAM to bring clipping in.
  const std::array<int, 8> quads[] = {{3, 1, 40, 7, 37, 45, 1, 30},    {20, 0, 50, 20, 30, 50, 0, 25},
                                      {0, 0, 61, 1, 60, 13, 2, 12},    {10, 3, 11, 60, 2, 59, 1, 4},
                                      {5, 5, 55, 9, 41, 33, 17, 40},   {30, 2, 58, 30, 31, 58, 3, 31},
                                      {-7, -3, 44, 2, 39, 50, -12, 41}};
  for (const auto& q : quads) {
    SCOPED_TRACE(testing::PrintToString(q));
    std::vector<int> first;
    for (int diag = 0; diag < 2; ++diag) {
      std::fill(vram_.begin(), vram_.end(), 0);
      count_mode();
      // Diagonal 0 gives triangles 0-1-2 and 0-2-3; diagonal 1 gives 1-2-3 and 1-3-0. Only the
      // fourth corner can pass 3, hence the mask on d alone.
      const int a = diag, b = diag + 1, c = diag + 2, d = (diag + 3) & 3;
      sw_draw_flat_triangle(q[2 * a], q[2 * a + 1], q[2 * b], q[2 * b + 1], q[2 * c], q[2 * c + 1], 1);
      sw_draw_flat_triangle(q[2 * a], q[2 * a + 1], q[2 * c], q[2 * c + 1], q[2 * d], q[2 * d + 1], 1);
      std::vector<int> cover;
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
          // A count of 2 is an overlap on the shared edge. A gap is found by the comparison below,
          // because the pixels along one diagonal lie inside a triangle of the other split.
          ASSERT_LE(count(x, y), 1) << x << "," << y;
          cover.push_back(count(x, y));
        }
      if (diag == 0)
        first = cover;
      else
        EXPECT_EQ(cover, first);
    }
  }
}

TEST_F(SwRaster, VertexOrderDoesNotChangeCoverageOrColours) {
  const int v[3][2] = {{4, 2}, {50, 2}, {20, 47}};
  const uint16_t c[3] = {rgb(31, 0, 0), rgb(0, 31, 0), rgb(3, 9, 27)};
  // All six permutations, so both windings and each choice of starting vertex are covered.
  const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  std::vector<uint16_t> first;
  for (const auto& o : orders) {
    std::fill(vram_.begin(), vram_.end(), 0);
    sw_draw_gouraud_triangle(v[o[0]][0], v[o[0]][1], c[o[0]], v[o[1]][0], v[o[1]][1], c[o[1]], v[o[2]][0], v[o[2]][1],
                             c[o[2]]);
    // The lowest vertex is at y 47, so the first 64 rows hold the whole triangle.
    std::vector<uint16_t> img(vram_.begin(), vram_.begin() + 64 * 1024);
    if (first.empty())
      first = img;
    else
      EXPECT_EQ(img, first) << o[0] << o[1] << o[2];
  }
}

// In the row with negative vertices the slanted edge is x + y = 10, so the visible part is a small
// triangle of x 0 to 9 and y 0 to 9. An expected box whose low end is above its high end stands
// for nothing drawn.
TEST_F(SwRaster, TrianglesClipToTheDrawingAreaAndVram) {
  struct Case {
    const char* what;
    int l, t, r, b;
    int x0, y0, x1, y1, x2, y2;
    int drawn_lo_x, drawn_hi_x, drawn_lo_y, drawn_hi_y;  // bounding box of drawn pixels, inclusive
  } cases[] = {
      {"inside", 0, 0, 1023, 511, 10, 10, 20, 10, 10, 20, 10, 19, 10, 19},
      {"clipped by the area", 12, 11, 15, 13, 10, 10, 20, 10, 10, 20, 12, 15, 11, 13},
      {"negative vertices", 0, 0, 1023, 511, -10, -10, 20, -10, -10, 20, 0, 9, 0, 9},
      {"past the right and bottom edges", 0, 0, 1023, 511, 1020, 505, 1030, 505, 1020, 515, 1020, 1023, 505, 511},
      {"empty area", 20, 20, 10, 10, 0, 0, 40, 0, 0, 40, 1, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(vram_.begin(), vram_.end(), 0);
    sw_set_draw_area(c.l, c.t, c.r, c.b);
    sw_draw_flat_triangle(c.x0, c.y0, c.x1, c.y1, c.x2, c.y2, 0x7FFF);
    // The box starts inside out, so the first pixel found sets all four limits, and hx stays -1 if
    // there is none.
    int lx = 1024, hx = -1, ly = 512, hy = -1;
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 1024; ++x)
        if (at(x, y)) {
          lx = std::min(lx, x), hx = std::max(hx, x), ly = std::min(ly, y), hy = std::max(hy, y);
        }
    if (c.drawn_lo_x > c.drawn_hi_x) {
      EXPECT_EQ(hx, -1);
    } else {
      EXPECT_EQ((std::array<int, 4>{lx, hx, ly, hy}),
                (std::array<int, 4>{c.drawn_lo_x, c.drawn_hi_x, c.drawn_lo_y, c.drawn_hi_y}));
    }
  }
}

TEST_F(SwRaster, FlatTriangleKeepsItsColourBit15) {
  // Bit 15 comes from the colour itself here: mask set is not switched on.
  sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x8000 | rgb(1, 2, 3));
  EXPECT_EQ(at(0, 0), 0x8000 | rgb(1, 2, 3));
}

// ---- Gouraud -------------------------------------------------------------------

TEST_F(SwRaster, GouraudInterpolation) {
  // Equal colours: truncation never lowers them.
  const uint16_t c = rgb(17, 5, 30);
  // Slanted edges of uneven length give steps with no exact binary fraction; even so,
  // interpolating between equal ends must return the same 5-bit value.
  sw_draw_gouraud_triangle(3, 1, c, 60, 9, c, 11, 50, c);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_TRUE(at(x, y) == 0 || at(x, y) == c) << x << "," << y;

  // Red rises by one per pixel across spans of power-of-two width.
  std::fill(vram_.begin(), vram_.end(), 0);
  sw_draw_gouraud_triangle(0, 0, rgb(0, 31, 0), 16, 0, rgb(16, 31, 0), 0, 16, rgb(0, 31, 0));
  // These rows are 16, 8 and 4 pixels wide. On row 8 red runs from 0 to 8 over 8 pixels, so the
  // step is exactly 1 and truncation cannot hide an error.
  for (int y : {0, 8, 12})
    for (int x = 0; x < 16 - y; ++x) EXPECT_EQ(at(x, y), rgb(x, 31, 0)) << x << "," << y;
  // The colour carries no mask bit; blending drops none either.
  EXPECT_EQ(at(0, 0) & 0x8000, 0);
}

// ---- Textured triangles ----------------------------------------------------------

class SwTexturedRaster : public SwRaster {
 protected:
  // The base SetUp must run first, since it clears VRAM and would wipe the texture.
  void SetUp() override {
    SwRaster::SetUp();
    // 15-bit texture in page 0: texel (u, v) = red u & 31, green v & 31, blue 1.
    for (int v = 0; v < 256; ++v)
      for (int u = 0; u < 64; ++u) at(u, v) = rgb(u & 31, v & 31, 1);
  }
  // Blue 1 keeps texel (0, 0) from being 0, which would be transparent. The pattern repeats every
  // 32 texels in both directions.
  static uint16_t texel(int u, int v) { return rgb(u & 31, v & 31, 1); }
};

TEST_F(SwTexturedRaster, AffineMapping) {
  // Vertices are passed as x, y, u, v. The texture spans 32 texels over 32 pixels, so the pixel
  // offset equals the texel coordinate.
  sw_draw_textured_triangle(100, 0, 0, 0, 132, 0, 32, 0, 100, 32, 0, 32, 0, 0, kPage15);
  for (int y : {0, 16, 24})
    for (int x = 0; x < 32 - y; ++x) EXPECT_EQ(at(100 + x, y), texel(x, y)) << x << "," << y;
}

TEST_F(SwTexturedRaster, NoAreaDrawsNothingAndClearsTheOneShotState) {
  const auto before = vram_;
  sw_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
  sw_set_perspective_triangle(1, 1.0f, 1.0f, 1.0f);
  // The three points lie on one diagonal: the triangle has height but no area, so a test for zero
  // height would not catch it.
  sw_draw_textured_triangle(100, 0, 0, 0, 110, 10, 5, 5, 120, 20, 10, 10, 0, 0, kPage15);
  EXPECT_EQ(vram_, before);
  EXPECT_EQ(g_precise_valid, 0);
  EXPECT_EQ(g_perspective_valid, 0);

  // The first call used up the precise vertices, so they are set again to test the shaded path,
  // this time with a vertical line of points.
  sw_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
  sw_draw_shaded_textured_triangle(100, 0, 0, 0, 0x808080, 100, 5, 0, 5, 0x808080, 100, 9, 0, 9, 0x808080, 0, 0,
                                   kPage15, 0);
  EXPECT_EQ(vram_, before);
  EXPECT_EQ(g_precise_valid, 0);
}

// Kind 0 is flat with no height and draws nothing; kind 1 is an ordinary gouraud triangle. The
// state has to be cleared on both paths, or the next triangle would pick it up.
TEST_F(SwRaster, EveryTriangleClearsTheOneShotState) {
  for (int kind = 0; kind < 2; ++kind) {
    sw_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
    sw_set_perspective_triangle(1, 1.0f, 2.0f, 3.0f);
    if (kind == 0)
      sw_draw_flat_triangle(0, 5, 10, 5, 20, 5, 1);  // zero height: nothing drawn
    else
      sw_draw_gouraud_triangle(0, 0, 1, 10, 0, 1, 0, 10, 1);
    EXPECT_EQ(g_precise_valid, 0) << kind;
    EXPECT_EQ(g_perspective_valid, 0) << kind;
  }
}

// An 8-bit factor is reduced to 5 bits, so 128 becomes the neutral 16 and 64 becomes 8. For
// 0x40FFFF, red is 20 * 31 >> 4 = 38, limited to 31, green is 10 * 31 >> 4 = 19 and blue is 4 * 8
// >> 4 = 2. Shaded triangles take factors from their vertices: the neutral one keeps its texel
// although the set modulation is 0.
TEST_F(SwTexturedRaster, ModulationAndRaw) {
  struct Case {
    const char* what;
    int mod;  // 8-bit modulation of all channels
    int raw;
    int shaded_c;  // vertex colour 0xBBGGRR of the shaded triangle; -1: flat-textured
    int shaded_raw;
    uint16_t texel_in;
    uint16_t expect;
  } cases[] = {
      {"neutral modulation", 128, 0, -1, 0, rgb(20, 10, 4), rgb(20, 10, 4)},
      {"half modulation", 64, 0, -1, 0, rgb(20, 10, 4), rgb(10, 5, 2)},
      {"raw ignores modulation", 64, 1, -1, 0, rgb(20, 10, 4), rgb(20, 10, 4)},
      {"shaded neutral", 0, 0, 0x808080, 0, rgb(20, 10, 4), rgb(20, 10, 4)},
      {"shaded per channel", 128, 0, 0x40FFFF, 0, rgb(20, 10, 4), rgb(31, 19, 2)},
      {"shaded raw", 0, 0, 0x101010, 1, 0x8000 | rgb(20, 10, 4), 0x8000 | rgb(20, 10, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) at(x, y) = c.texel_in;
    // Several cases expect the same colour, so a result left over from the previous case would
    // pass unnoticed.
    for (int y = 0; y < 40; ++y)
      for (int x = 200; x < 240; ++x) at(x, y) = 0;
    sw_set_color_modulation(c.mod, c.mod, c.mod, c.raw);
    if (c.shaded_c < 0)
      sw_draw_textured_triangle(200, 0, 0, 0, 230, 0, 30, 0, 200, 30, 0, 30, 0, 0, kPage15);
    else
      sw_draw_shaded_textured_triangle(200, 0, 0, 0, c.shaded_c, 230, 0, 30, 0, c.shaded_c, 200, 30, 0, 30, c.shaded_c,
                                       0, 0, kPage15, c.shaded_raw);
    // One pixel at the corner and one in the interior; offset (10, 10) lies inside the edge x + y
    // = 30.
    EXPECT_EQ(at(200, 0), c.expect);
    EXPECT_EQ(at(210, 10), c.expect);
  }
}

TEST_F(SwTexturedRaster, ShadedModulationIsInterpolated) {
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) at(x, y) = rgb(31, 31, 31);
  // Red modulation from 0 to 16 (5-bit) across 16 pixels: texel red 31
  // times m / 16 rounds down to 31 * x / 16.
  sw_draw_shaded_textured_triangle(300, 0, 0, 0, 0x000000, 316, 0, 16, 0, 0x000080, 300, 16, 0, 16, 0x000000, 0, 0,
                                   kPage15, 0);
  // At x 5 the factor is 5, so red is 31 * 5 >> 4 = 9.
  for (int x = 0; x < 16; ++x) EXPECT_EQ(at(300 + x, 0) & 31, (31 * x) >> 4) << x;
}

// With weights 1 and 0.5 the middle of the row reads u = 64 * 0.5 / 1.5 = 21.3, so texel 21; with
// 0.5 and 1 it is 42.7, so texel 42. A zero or NaN weight switches the triangle back to affine
// mapping, where the middle is u 32.
TEST_F(SwTexturedRaster, PerspectiveWeights) {
  struct Case {
    const char* what;
    int enable;
    float q0, q1, q2;
    uint16_t expect;  // texel drawn at (x 32, row 0)
  } cases[] = {
      // Row 0 runs from u 0 (q0) to u 64 (q1); at its middle the weighted u
      // is 64 q1 / (q0 + q1).
      {"affine without weights", 0, 1.0f, 0.5f, 1.0f, texel(32, 0)},
      {"perspective", 1, 1.0f, 0.5f, 1.0f, texel(21, 0)},
      {"perspective, far side heavier", 1, 0.5f, 1.0f, 1.0f, texel(42, 0)},
      {"a zero weight keeps it affine", 1, 1.0f, 0.0f, 1.0f, texel(32, 0)},
      {"a NaN weight keeps it affine", 1, 1.0f, std::nanf(""), 1.0f, texel(32, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sw_set_perspective_triangle(c.enable, c.q0, c.q1, c.q2);
    sw_draw_textured_triangle(400, 0, 0, 0, 464, 0, 64, 0, 400, 64, 0, 64, 0, 0, kPage15);
    EXPECT_EQ(at(432, 0), c.expect);
    // The first vertex has u 0, so its pixel reads texel 0 whatever the weights are.
    EXPECT_EQ(at(400, 0), texel(0, 0));
    // The flag has to be clear even after weights that were disabled or unusable.
    EXPECT_EQ(g_perspective_valid, 0);
  }
}

TEST_F(SwTexturedRaster, TransparentTexelsAndSemiTexels) {
  for (int x = 0; x < 16; ++x) {
    // Even texels carry bit 15 and are blended: (10 + 20) / 2 = 15, with the bit kept. Odd texels
    // are 0 and leave the background 20 in place.
    at(x, 0) = (x & 1) ? 0x0000 : 0x8000 | rgb(10, 10, 10);
    at(500 + x, 0) = rgb(20, 20, 20);
  }
  sw_set_semi_transparency(1, 0);
  sw_draw_textured_triangle(500, 0, 0, 0, 516, 0, 16, 0, 500, 16, 0, 16, 0, 0, kPage15);
  for (int x = 0; x < 16; ++x) EXPECT_EQ(at(500 + x, 0), (x & 1) ? rgb(20, 20, 20) : 0x8000 | rgb(15, 15, 15)) << x;
}

TEST_F(SwTexturedRaster, BilinearSamplesAtTheTexelOffset) {
  // Two texels, red 0 and red 31; a 1:1 rectangle over them. At scale 1 the
  // sample sits 0.484375 into each texel, so the second pixel takes 4/256 of
  // its left neighbour; the first is limited to the covered texels.
  at(0, 0) = rgb(0, 0, 1);
  at(1, 0) = rgb(31, 0, 1);
  sw_set_texture_filter(1);
  sw_draw_textured_rect(600, 0, 2, 1, 0, 0, 0, 0, kPage15);
  EXPECT_EQ(at(600, 0), rgb(0, 0, 1));
  // The weights are 252 and 4 out of 256: 31 * 252 / 256 = 30.5, truncated to 30. Blue is equal in
  // both texels and stays 1.
  EXPECT_EQ(at(601, 0), rgb(30, 0, 1));
  // The limits are lowest u, lowest v, highest u, highest v of the covered texels, inclusive. They
  // keep the filter from reading neighbours outside the 2 x 1 area.
  EXPECT_EQ((std::array<int, 4>{g_uv_lim[0], g_uv_lim[1], g_uv_lim[2], g_uv_lim[3]}), (std::array<int, 4>{0, 0, 1, 0}));
}

// ---- Rectangles ------------------------------------------------------------------

TEST_F(SwRaster, FlatRectangles) {
  struct Case {
    const char* what;
    int x, y, w, h;
    int l, t, r, b;              // drawing area
    int lo_x, hi_x, lo_y, hi_y;  // drawn box, inclusive; lo > hi for nothing
  } cases[] = {
      {"plain", 10, 20, 5, 3, 0, 0, 1023, 511, 10, 14, 20, 22},
      {"clipped", 10, 20, 50, 30, 12, 21, 30, 25, 12, 30, 21, 25},
      {"zero width", 10, 20, 0, 3, 0, 0, 1023, 511, 1, 0, 1, 0},
      {"negative height", 10, 20, 4, -3, 0, 0, 1023, 511, 1, 0, 1, 0},
      {"off the left edge", -3, 0, 5, 1, 0, 0, 1023, 511, 0, 1, 0, 0},
      {"past the corner", 1020, 509, 10, 10, 0, 0, 1023, 511, 1020, 1023, 509, 511},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(vram_.begin(), vram_.end(), 0);
    sw_set_draw_area(c.l, c.t, c.r, c.b);
    sw_draw_flat_rect(c.x, c.y, c.w, c.h, 0x8000 | rgb(3, 4, 5));
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 1024; ++x) {
        // Where nothing is expected the low end exceeds the high end, so this is false for the
        // whole of VRAM. Checking each pixel also catches stray writes far from the rectangle.
        const bool in = x >= c.lo_x && x <= c.hi_x && y >= c.lo_y && y <= c.hi_y;
        ASSERT_EQ(at(x, y), in ? 0x8000 | rgb(3, 4, 5) : 0) << x << "," << y;
      }
  }
}

TEST_F(SwTexturedRaster, TexturedRectangleWrapsTexelCoordinates) {
  // 15-bit page 1 (x 64..): texel u at x 64 + u.
  for (int u = 0; u < 256; ++u) at(64 + u, 200) = static_cast<uint16_t>(u + 1);
  const uint16_t page = 1 | kPage15;
  // Starting at u 250, pixel 6 reaches u 256, which wraps to 0 and reads value 1. Storing u + 1
  // keeps texel 0 from being transparent.
  sw_draw_textured_rect(0, 400, 10, 1, 250, 200, 0, 0, page);
  for (int k = 0; k < 10; ++k)
    EXPECT_EQ(at(k, 400), sw_modulate(static_cast<uint16_t>(((250 + k) & 255) + 1), 16, 16, 16)) << k;
  // v wraps too: row v 255 + 1 is line 0 of the page.
  at(64 + 7, 0) = rgb(9, 9, 9);
  sw_draw_textured_rect(20, 401, 1, 2, 7, 255, 0, 0, page);
  EXPECT_EQ(at(20, 401), 0);  // line 255 holds a transparent texel
  EXPECT_EQ(at(20, 402), rgb(9, 9, 9));
}

TEST_F(SwTexturedRaster, ScaledRectangle) {
  for (int u = 0; u < 32; ++u) at(u, 0) = static_cast<uint16_t>(u + 1);
  // 16 texels over 32 pixels: each twice.
  sw_draw_textured_rect_scaled(700, 0, 32, 1, 0, 0, 16, 1, 0, 0, kPage15);
  // Texel u holds u + 1, so pixels 0 and 1 read 1, and pixels 30 and 31 read 16.
  for (int j = 0; j < 32; ++j) EXPECT_EQ(at(700 + j, 0), j / 2 + 1) << j;
  // Backward: 16 + j * -16 / 32 truncates toward zero.
  sw_draw_textured_rect_scaled(700, 1, 32, 1, 16, 0, 0, 1, 0, 0, kPage15);
  // Pixel 1 is at 16 - 0.5, where the offset truncates to 0 and gives texel 16, value 17. Pixel 2
  // gives texel 15, and pixel 31 is at 16 - 15.5, so texel 1, value 2.
  EXPECT_EQ(at(700, 1), 17);
  EXPECT_EQ(at(701, 1), 17);
  EXPECT_EQ(at(702, 1), 16);
  EXPECT_EQ(at(731, 1), 2);
  // No size, nothing.
  const auto before = vram_;
  // Width 0 and height 0 are tried separately, as the size is also the divisor of the texel step.
  sw_draw_textured_rect_scaled(700, 5, 0, 4, 0, 0, 16, 1, 0, 0, kPage15);
  sw_draw_textured_rect_scaled(700, 5, 4, 0, 0, 0, 16, 1, 0, 0, kPage15);
  EXPECT_EQ(vram_, before);
}

// An 8-texel glyph squashed to 6 pixels (the 16:9 interface squash): with
// an internal scale the copy shows every one of its columns, in order; at
// scale 1 six pixels can hold only six of them.
TEST_F(SwTexturedRaster, SquashedGlyphColumnsAtEachScale) {
  for (int u = 0; u < 8; ++u) at(u, 0) = static_cast<uint16_t>(u + 1);
  const struct {
    int scale;
    std::vector<int> columns;  // texel columns along the row, each once
  } cases[] = {
      {1, {0, 1, 2, 4, 5, 6}},
      {2, {0, 1, 2, 3, 4, 5, 6, 7}},
      {3, {0, 1, 2, 3, 4, 5, 6, 7}},
      {4, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    sw_renderer_set_scale(c.scale);
    sw_draw_textured_rect_scaled(700, 10, 6, 1, 0, 0, 8, 1, 0, 0, kPage15);
    std::vector<int> seen;
    for (int x = 0; x < 6 * c.scale; ++x) {
      // At scale 1 the result is read from VRAM, at higher scales from the copy, where both
      // position and width are multiplied.
      const uint16_t p = c.scale == 1 ? at(700 + x, 10) : hr(700 * c.scale + x, 10 * c.scale);
      ASSERT_NE(p, 0) << x;
      // Repeats of the same column are merged. A column that came back later would be listed again
      // and break the comparison, so this checks order as well.
      if (seen.empty() || seen.back() != p - 1) seen.push_back(p - 1);
    }
    EXPECT_EQ(seen, c.columns);
  }
}

// Clipping must not shift the texels of what stays visible: the pixels
// inside a drawing area that starts mid-rectangle equal those of the whole
// rectangle, in VRAM and in the copy.
TEST_F(SwTexturedRaster, ClippedRectanglesKeepTheirTexels) {
  // The value 1 + u + 64 * v is different for each texel and non-zero, so a shift in either
  // direction changes the pixel.
  for (int u = 0; u < 64; ++u)
    for (int v = 0; v < 8; ++v) at(u, v) = static_cast<uint16_t>(1 + u + 64 * v);
  struct Case {
    const char* what;
    bool scaled;
    int w, u0, u1;
  } cases[] = {
      {"1:1", false, 40, 3, 0},
      {"scaled up", true, 50, 2, 19},
      {"scaled down", true, 20, 0, 63},
      {"scaled backward", true, 45, 60, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sw_renderer_set_scale(3);
    auto draw = [&] {
      if (c.scaled)
        sw_draw_textured_rect_scaled(100, 100, c.w, 4, c.u0, 0, c.u1, 4, 0, 0, kPage15);
      else
        sw_draw_textured_rect(100, 100, c.w, 4, c.u0, 0, 0, 0, kPage15);
    };
    draw();
    // Both images are copied, because the second draw goes into the same buffers.
    const std::vector<uint16_t> whole(vram_);
    const std::vector<uint16_t> whole_hr(g_hr, g_hr + static_cast<size_t>(g_hr_w) * g_hr_h);
    // The loop below clears VRAM alone. The copy has to come back empty from this call, or the
    // last check would find the first draw's pixel at (320, 303).
    sw_renderer_set_scale(3);
    for (int y = 100; y < 104; ++y)
      for (int x = 100; x < 200; ++x) at(x, y) = 0;
    // Cuts 7 columns and 1 row off the rectangle. In the scaled-up case pixel 107 must still read
    // u = 2 + 7 * 17 / 50, truncated to 4, and not start again at u 2.
    sw_set_draw_area(107, 101, 1023, 511);
    draw();
    // The next case begins with an unclipped draw, so the full area has to be restored.
    sw_set_draw_area(0, 0, 1023, 511);
    for (int y = 101; y < 104; ++y)
      for (int x = 107; x < 100 + c.w; ++x) ASSERT_EQ(at(x, y), whole[y * 1024 + x]) << x << "," << y;
    for (int y = 303; y < 312; ++y)
      for (int x = 321; x < 3 * (100 + c.w); ++x)
        ASSERT_EQ(hr(x, y), whole_hr[static_cast<size_t>(y) * g_hr_w + x]) << x << "," << y;
    // These pixels lie just left of the area, at x 106 in VRAM and at 3 * 107 - 1 = 320 in the
    // copy, and must stay blank.
    EXPECT_EQ(at(106, 101), 0);
    EXPECT_EQ(hr(320, 303), 0);
  }
}

// ---- Lines -----------------------------------------------------------------------

TEST_F(SwRaster, LinePixels) {
  struct Case {
    int x0, y0, x1, y1;
    std::vector<std::pair<int, int>> pixels;
  } cases[] = {
      {5, 5, 5, 5, {{5, 5}}},
      {0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {3, 1, 0, 0, {{3, 1}, {2, 1}, {1, 0}, {0, 0}}},
      {0, 0, 0, 3, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}},
      {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {2, 0, 0, 4, {{2, 0}, {1, 1}, {1, 2}, {0, 3}, {0, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " - " << c.x1 << "," << c.y1);
    std::fill(vram_.begin(), vram_.end(), 0);
    count_mode();
    sw_draw_line(c.x0, c.y0, c.x1, c.y1, rgb(1, 0, 0));
    int total = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) total += count(x, y);
    // The total rules out extra pixels and repeated ones; together with the single count at each
    // listed place, the set must match exactly.
    EXPECT_EQ(total, static_cast<int>(c.pixels.size()));
    for (auto [x, y] : c.pixels) EXPECT_EQ(count(x, y), 1) << x << "," << y;
  }
}

TEST_F(SwRaster, ShadedLineSteps) {
  // Over 31 steps red falls and green rises by one per pixel while blue stays 4. Bit 15 of the
  // first colour must not reach the line.
  sw_draw_shaded_line(0, 0, 0x8000 | rgb(31, 0, 4), 31, 0, rgb(0, 31, 4));
  for (int x = 0; x <= 31; ++x) {
    EXPECT_EQ(at(x, 0) & 31, 31 - x) << x;
    EXPECT_EQ((at(x, 0) >> 5) & 31, x) << x;
    // The shift leaves bit 15 in place, so a mask bit would turn the expected 4 into 36.
    EXPECT_EQ(at(x, 0) >> 10, 4) << x;  // no bit 15
  }
  // Uneven: red 0 -> 3 over 7 steps, trunc(k * 3 / 7).
  sw_draw_shaded_line(0, 1, rgb(0, 0, 0), 7, 1, rgb(3, 0, 0));
  // Step 6 is 18 / 7 = 2.57 and gives 2, where rounding would give 3.
  const int expect[] = {0, 0, 0, 1, 1, 2, 2, 3};
  for (int x = 0; x <= 7; ++x) EXPECT_EQ(at(x, 1) & 31, expect[x]) << x;
}

TEST_F(SwRaster, FlatLineKeepsBit15AndClips) {
  // The area's edges are inclusive, so of x 0 to 9 just 2 to 5 remain.
  sw_set_draw_area(2, 0, 5, 511);
  sw_draw_line(0, 3, 9, 3, 0x8000 | rgb(1, 1, 1));
  EXPECT_EQ(row_pixels(3, 0, 16), range(2, 5));
  EXPECT_EQ(at(2, 3), 0x8000 | rgb(1, 1, 1));
}

// ---- Mask bits and dirty rows --------------------------------------------------

TEST_F(SwRaster, MaskCheckProtectsPixelsInVramAndCopy) {
  sw_renderer_set_scale(2);
  // Both marks are written straight into their buffer, so VRAM and copy disagree about which
  // pixels are masked.
  at(5, 5) = 0x8000;
  g_hr[10 * g_hr_w + 12] = 0x8000;  // the copy's own bit 15 for VRAM (6, 5)
  sw_set_mask_bits(0, 1);
  sw_draw_flat_rect(0, 0, 16, 16, rgb(7, 7, 7));
  EXPECT_EQ(at(5, 5), 0x8000);
  EXPECT_EQ(at(6, 5), rgb(7, 7, 7));
  EXPECT_EQ(hr(10, 10), rgb(7, 7, 7));  // VRAM's mask bit does not protect the copy
  // VRAM pixel (6, 5) covers copy columns 12 and 13. Only column 12 carries a mask bit, so its
  // neighbour is drawn.
  EXPECT_EQ(hr(12, 10), 0x8000);
  EXPECT_EQ(hr(13, 10), rgb(7, 7, 7));
}

TEST_F(SwRaster, DirtyRowsOfPrimitives) {
  gpu_vram_dirty_set_tracking(1);
  gpu_vram_dirty_clear();
  sw_draw_flat_triangle(0, 10, 10, 10, 0, 14, 1);
  sw_draw_line(0, 100, 3, 101, 1);
  // Triangle and rectangle leave out their bottom edge, rows 14 and 202, while the line includes
  // its end row 101.
  sw_draw_flat_rect(0, 200, 2, 2, 1);
  // Only transparent texels: nothing stored, nothing marked.
  sw_draw_textured_rect(0, 300, 4, 4, 0, 500, 0, 0, kPage15);
  const uint64_t* m = gpu_vram_dirty_mask();
  std::vector<int> rows;
  for (int r = 0; r < 512; ++r)
    if (m[r / 64] >> (r % 64) & 1) rows.push_back(r);
  EXPECT_EQ(rows, (std::vector<int>{10, 11, 12, 13, 100, 101, 200, 201}));
}

// ---- Internal resolution ---------------------------------------------------------

TEST_F(SwRaster, ScaledCopyGetsScaledPrimitives) {
  sw_renderer_set_scale(2);
  // VRAM columns 3 and 4 on row 4 become copy columns 6 to 9 on rows 8 and 9. The loop looks two
  // pixels beyond that box to catch spill.
  sw_draw_flat_rect(3, 4, 2, 1, 0x1F);
  for (int y = 6; y < 12; ++y)
    for (int x = 4; x < 12; ++x)
      EXPECT_EQ(hr(x, y), (x >= 6 && x < 10 && y >= 8 && y < 10) ? 0x1F : 0) << x << "," << y;

  // Lines are S pixels thick.
  sw_draw_line(20, 20, 22, 20, 0x3E0);
  // Three VRAM pixels from x 20 to 22 give six copy columns, 40 to 45.
  for (int x = 40; x < 46; ++x) {
    EXPECT_EQ(hr(x, 40), 0x3E0);
    EXPECT_EQ(hr(x, 41), 0x3E0);
    EXPECT_EQ(hr(x, 42), 0);
  }

  // A textured rectangle repeats each texel over 2 x 2 pixels.
  for (int u = 0; u < 4; ++u) at(u, 100) = static_cast<uint16_t>(u + 1);
  sw_draw_textured_rect(50, 50, 4, 1, 0, 100, 0, 0, kPage15);
  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ(hr(100 + j, 100), j / 2 + 1) << j;
    EXPECT_EQ(hr(100 + j, 101), j / 2 + 1) << j;
  }
  EXPECT_EQ(hr(108, 100), 0);
}

TEST_F(SwRaster, PreciseVerticesRoundIntoTheCopy) {
  sw_renderer_set_scale(2);
  // 16.16 vertices (0.25, 0), (10.75, 0), (0.25, 10.75); at S = 2 they round
  // half away from zero to (1, 0), (22, 0), (1, 22). VRAM keeps the integer ones.
  sw_set_precise_triangle(1, 0x4000, 0, 0xAC000, 0, 0x4000, 0xAC000);
  sw_draw_flat_triangle(0, 0, 11, 0, 0, 11, 0x1F);
  EXPECT_EQ(g_precise_valid, 0);
  // VRAM uses the integer right vertex 11, excluded, so its row ends at 10; the copy uses the
  // rounded 22 and ends at 21.
  EXPECT_EQ(row_pixels(0, 0, 32), range(0, 10));
  std::vector<int> xs;
  for (int x = 0; x < 40; ++x)
    if (hr(x, 0)) xs.push_back(x);
  EXPECT_EQ(xs, range(1, 21));

  // Negative: -0.25 at S = 2 is -0.5, rounded to -1.
  std::fill(g_hr, g_hr + g_hr_w * 4, 0);
  // The first triangle used up its precise vertices, so a new set is needed. Here the right vertex
  // is 10.25 * 2 = 20.5, rounded to 21 and excluded.
  sw_set_precise_triangle(1, -0x4000, 0, 0xA4000, 0, -0x4000, 0xAC000);
  sw_draw_flat_triangle(0, 0, 10, 0, 0, 11, 0x1F);
  xs.clear();
  for (int x = 0; x < 40; ++x)
    if (hr(x, 0)) xs.push_back(x);
  EXPECT_EQ(xs, range(0, 20));  // -1 .. 20, clipped at 0
}

// ---- Wide surface ----------------------------------------------------------------

class SwWideRaster : public SwRaster {
 protected:
  // Installs a blank wide surface. Here margin is the number of unscaled columns added at the
  // left, and base is the VRAM x of the framebuffer's left edge. A VRAM x therefore lands at scale
  // * (x + margin - base).
  void select(int scale, int wide_w, int margin, int base) {
    sw_renderer_set_scale(scale);
    surface_.assign(static_cast<size_t>(scale * wide_w) * (scale * 512), 0);
    g_wide_w = wide_w;
    g_wide_off = margin;
    // Taken after the assignment, which may move the vector's storage. Calling select again
    // replaces both surface and pointer together.
    g_wide_cur = surface_.data();
    g_wide_cur_base = base;
    s_ = scale;
  }
  // Both coordinates are in scaled pixels, and the row length is s_ * g_wide_w, so s_ must match
  // the scale the surface was made with.
  uint16_t wide(int x, int y) const { return surface_[static_cast<size_t>(y) * s_ * g_wide_w + x]; }
  std::vector<int> wide_row(int y) const {
    std::vector<int> xs;
    for (int x = 0; x < s_ * g_wide_w; ++x)
      if (wide(x, y)) xs.push_back(x);
    return xs;
  }
  std::vector<uint16_t> surface_;
  int s_ = 1;
};

TEST_F(SwWideRaster, FullWidthFlatRectanglesFillTheMargins) {
  struct Case {
    int margin;
    std::vector<int> row;
  } cases[] = {
      {53, range(0, 425)},   // inner 320: covers the framebuffer, margins included
      {52, range(52, 371)},  // inner 322: only shifted by the margin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.margin);
    select(1, 426, c.margin, 0);
    sw_draw_flat_rect(0, 10, 320, 2, 0x1F);
    EXPECT_EQ(wide_row(10), c.row);
    EXPECT_EQ(wide_row(11), c.row);
    EXPECT_TRUE(wide_row(12).empty());
  }
}

TEST_F(SwWideRaster, PrimitivesAreShiftedByMarginLessBase) {
  select(2, 426, 53, 320);  // d = 53 - 320
  sw_set_draw_area(320, 0, 639, 239);
  // A triangle reaching left of the framebuffer: VRAM clips it, the wide
  // surface keeps it in its margin.
  sw_draw_flat_triangle(300, 0, 340, 0, 300, 10, 0x1F);
  EXPECT_EQ(row_pixels(0, 280, 360), range(320, 339));
  EXPECT_EQ(wide_row(0), range(2 * (300 - 267), 2 * (340 - 267) - 1));
  // Lines: S x S blocks at S * (x + d).
  sw_draw_line(330, 100, 330, 100, 0x3E0);
  // Line pixel 330 is at 330 - 267 = 63, doubled to 126; row 100 becomes 200. The second check
  // takes the far corner of the 2 x 2 block.
  EXPECT_EQ(wide(2 * 63, 200), 0x3E0);
  EXPECT_EQ(wide(2 * 63 + 1, 201), 0x3E0);
  // Rows stay limited by the drawing area.
  sw_draw_flat_rect(320, 238, 10, 10, 0x7C00);
  EXPECT_FALSE(wide_row(2 * 239 + 1).empty());
  EXPECT_TRUE(wide_row(2 * 240).empty());
}

TEST_F(SwWideRaster, PreciseTrianglesOnTheWideSurface) {
  select(2, 426, 53, 0);
  sw_set_precise_triangle(1, 0x4000, 0, 0xAC000, 0, 0x4000, 0xAC000);
  sw_draw_flat_triangle(0, 0, 11, 0, 0, 11, 0x1F);
  // The rounded copy columns 1 to 21 move by the scaled margin, 2 * 53 = 106.
  EXPECT_EQ(wide_row(0), range(1 + 106, 21 + 106));
}

TEST_F(SwWideRaster, NoBackdropMeansNoStretch) {
  // Without the widescreen engine no primitive belongs to the backdrop.
  select(1, 426, 53, 0);
  sw_draw_flat_rect(10, 0, 100, 1, 0x1F);
  // Columns 10 to 109 are shifted by 53 and keep their width of 100.
  EXPECT_EQ(wide_row(0), range(63, 162));
}

// The result is c + (x - c) * k, rounded with halves going away from zero. The edges of a 320-wide
// picture, 0 and 320, move to -53 and 373, which are 426 apart, and the centre 160 stays put. With
// c 0, 1.5 becomes 2 and -1.5 becomes -2, so both sides stay symmetric.
TEST(SwBackdropStretch, AboutTheCentreRoundingHalfAway) {
  const struct {
    int x;
    float k, c;
    int expect;
  } cases[] = {
      {0, 426.0f / 320.0f, 160.0f, -53},
      {320, 426.0f / 320.0f, 160.0f, 373},
      {160, 426.0f / 320.0f, 160.0f, 160},
      {100, 1.25f, 160.0f, 85},
      {1, 1.5f, 0.0f, 2},
      {-1, 1.5f, 0.0f, -2},
      {3, 0.5f, 0.0f, 2},
      {-3, 0.5f, 0.0f, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(sw_bd_stretch_x(c.x, c.k, c.c), c.expect) << c.x << " k " << c.k;
}

}  // namespace
