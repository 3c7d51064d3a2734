// The software backend's wide surfaces: one per framebuffer base, four at
// most, made on first use; configuration, clears, readouts and the mirror of
// primitives into the selected one.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "render/gpu_render.h"
#include "render/gpu_sw_renderer.h"

namespace {

class SwWide : public ::testing::Test {
 protected:
  void SetUp() override {
    gr_set_backend(0);
    vram_.assign(1024 * 512, 0);
    sw_renderer_set_scale(1);
    sw_renderer_init(vram_.data());
  }
  void TearDown() override {
    sw_wide_configure(0, 0);
    sw_renderer_set_scale(1);
  }
  // Pixel (x, y) of base's surface, in surface pixels.
  static uint16_t px(int base, int x, int y) {
    for (int i = 0; i < 4; ++i)
      if (g_wide_surf[i] && g_wide_base[i] == base)
        return g_wide_surf[i][static_cast<size_t>(y) * g_scale * g_wide_w + x];
    ADD_FAILURE() << "no surface for base " << base;
    return 0;
  }
  // Columns of row y of base's surface holding `color`.
  static std::vector<int> columns(int base, int y, uint16_t color) {
    std::vector<int> xs;
    for (int x = 0; x < g_scale * g_wide_w; ++x)
      if (px(base, x, y) == color) xs.push_back(x);
    return xs;
  }
  static int surfaces() {
    int n = 0;
    for (auto* s : g_wide_surf) n += s != nullptr;
    return n;
  }
  std::vector<uint16_t> vram_;
};

std::vector<int> range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}
std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SwWide, TheBackendTableHasTheWideSlots) {
  EXPECT_EQ(gr_wide_supported(), 1);
  sw_wide_configure(0, 0);
  EXPECT_EQ(gr_wide_supported(), 1) << "support belongs to the table, not the geometry";
  gr_wide_configure(426, 53);
  EXPECT_EQ(sw_wide_width(), 426);
  EXPECT_EQ(g_wide_off, 53);
}

TEST_F(SwWide, OneSlotPerBaseAndNoEviction) {
  sw_wide_configure(426, 53);
  const int bases[] = {0, 320, 640, 960};
  for (int i = 0; i < 4; ++i) {
    sw_wide_set_target(bases[i]);
    ASSERT_NE(g_wide_cur, nullptr) << bases[i];
    EXPECT_EQ(g_wide_cur, g_wide_surf[i]);
    EXPECT_EQ(g_wide_base[i], bases[i]);
  }
  sw_wide_set_target(100);
  EXPECT_EQ(g_wide_cur, nullptr) << "a fifth base gets none";
  EXPECT_EQ(g_wide_cur_base, 100);
  sw_wide_clear(100, 0, 512, 0x1F);
  EXPECT_EQ(surfaces(), 4);
  uint32_t out[4];
  EXPECT_EQ(sw_render_wide_display(out, 16, 100, 0, 1), 0);
  sw_wide_set_target(320);
  EXPECT_EQ(g_wide_cur, g_wide_surf[1]);
  sw_wide_disable_target();
  EXPECT_EQ(g_wide_cur, nullptr);
  EXPECT_EQ(g_wide_cur_base, 320);
}

TEST_F(SwWide, ConfigureKeepsOrFreesTheSurfaces) {
  const struct {
    int w, m;
    bool kept;
    int stored_w, stored_m;
  } cases[] = {
      {426, 60, true, 426, 60},  // a margin change alone
      {428, 54, false, 428, 54}, // a new width
      {0, 53, false, 0, 0},      // off
      {-5, 53, false, 0, 0},
  };
  for (const auto& c : cases) {
    sw_wide_configure(426, 53);
    sw_wide_set_target(0);
    sw_wide_clear(0, 10, 1, 0x7C00);
    sw_wide_configure(c.w, c.m);
    EXPECT_EQ(g_wide_w, c.stored_w);
    EXPECT_EQ(g_wide_off, c.stored_m);
    EXPECT_EQ(g_wide_cur != nullptr, c.kept) << c.w;
    EXPECT_EQ(surfaces(), c.kept ? 1 : 0) << c.w;
    if (c.kept) {
      EXPECT_EQ(px(0, 425, 10), 0x7C00) << "contents survive";
    }
    sw_wide_configure(0, 0);
  }
  // Off, a selection finds nothing and makes nothing.
  sw_wide_set_target(0);
  EXPECT_EQ(g_wide_cur, nullptr);
  EXPECT_EQ(surfaces(), 0);
}

TEST_F(SwWide, ScaleChangeFreesTheSurfaces) {
  sw_wide_configure(426, 53);
  sw_wide_set_target(0);
  sw_renderer_set_scale(2);
  EXPECT_EQ(surfaces(), 0);
  EXPECT_EQ(g_wide_cur, nullptr);
  EXPECT_EQ(g_wide_w, 426) << "the geometry stays";
  sw_wide_set_target(0);
  ASSERT_NE(g_wide_cur, nullptr);
  sw_wide_clear(0, 511, 1, 0x1F);
  EXPECT_EQ(px(0, 2 * 426 - 1, 1023), 0x1F) << "sized for the new scale";
}

TEST_F(SwWide, ClearsAtScaleTwo) {
  sw_renderer_set_scale(2);
  sw_wide_configure(426, 53);
  const uint16_t c = 0x1234;
  // All columns of the rows, limited to the surface.
  sw_wide_clear(0, 500, 20, c);
  EXPECT_EQ(columns(0, 999, c).size(), 0u);
  EXPECT_EQ(columns(0, 1000, c), range(0, 851));
  EXPECT_EQ(columns(0, 1023, c), range(0, 851));
  sw_wide_clear(0, -3, 4, 0x8001);  // the mask bit is stored as given
  EXPECT_EQ(columns(0, 1, 0x8001).size(), 852u);
  EXPECT_EQ(columns(0, 2, 0x8001).size(), 0u);

  const struct {
    int sides;
    std::vector<int> cols;
  } cases[] = {
      {1, range(0, 105)},
      {2, range(746, 851)},
      {3, join(range(0, 105), range(746, 851))},
      {0, {}},
  };
  for (const auto& k : cases) {
    sw_wide_clear(0, 100, 2, 0);
    sw_wide_clear_margins(0, 100, 1, 0x7FFF, k.sides);
    EXPECT_EQ(columns(0, 200, 0x7FFF), k.cols) << k.sides;
    EXPECT_EQ(columns(0, 201, 0x7FFF), k.cols) << k.sides;
    EXPECT_TRUE(columns(0, 202, 0x7FFF).empty()) << k.sides;
  }
  // No margin, or margins that would meet: nothing.
  for (int m : {0, 213}) {
    sw_wide_configure(426, m);
    sw_wide_clear(0, 100, 1, 0);
    sw_wide_clear_margins(0, 100, 1, 0x7FFF, 3);
    EXPECT_TRUE(columns(0, 200, 0x7FFF).empty()) << m;
  }
}

TEST_F(SwWide, ReadoutClampsRows) {
  sw_renderer_set_scale(2);
  sw_wide_configure(10, 2);
  uint32_t out[20 * 8] = {};
  EXPECT_EQ(sw_render_wide_display(out, 80, 0, 0, 1), 0) << "no surface for the base yet";
  EXPECT_EQ(surfaces(), 0) << "a readout makes none";

  sw_wide_clear(0, 0, 1, 0x001F);    // red rows 0, 1
  sw_wide_clear(0, 1, 1, 0x03E0);    // green rows 2, 3
  sw_wide_clear(0, 511, 1, 0x7C00);  // blue rows 1022, 1023
  EXPECT_EQ(sw_render_wide_display(out, 80, 0, -2, 4), 20 * 8);
  const uint32_t red = 0xFFFF0000u, green = 0xFF00FF00u, blue = 0xFF0000FFu;
  const uint32_t want_rows[8] = {red, red, red, red, red, red, green, green};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(out[k * 20], want_rows[k]) << k;
    EXPECT_EQ(out[k * 20 + 19], want_rows[k]) << k;
  }
  EXPECT_EQ(sw_render_wide_display(out, 80, 0, 510, 3), 20 * 6);
  EXPECT_EQ(out[5 * 20], blue) << "rows past the bottom repeat the last";
  EXPECT_EQ(sw_render_wide_display(out, 80, 0, 0, 0), 0);

  // 5-bit channels widen as (v << 3) | (v >> 2); the mask bit is dropped.
  sw_wide_clear(0, 0, 1, static_cast<uint16_t>(0x8000 | 1 | 16 << 5 | 30 << 10));
  sw_render_wide_display(out, 80, 0, 0, 1);
  EXPECT_EQ(out[0], 0xFF0884F7u);
}

TEST_F(SwWide, FullDump) {
  sw_wide_configure(4, 1);
  sw_wide_clear(7, 3, 1, 0x7FFF);
  std::vector<uint32_t> out(4 * 512, 0xDEADBEEF);
  int w = -1, h = -1;
  EXPECT_EQ(sw_wide_dump_full(out.data(), 4 * 512 - 1, &w, &h, 7), 0);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(out[0], 0xDEADBEEFu);
  EXPECT_EQ(sw_wide_dump_full(out.data(), 4 * 512, &w, &h, 8), 0) << "no surface for base 8";
  EXPECT_EQ(sw_wide_dump_full(out.data(), 4 * 512, &w, &h, 7), 4 * 512);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 512);
  EXPECT_EQ(out[0], 0xFF000000u);
  EXPECT_EQ(out[3 * 4 + 3], 0xFFFFFFFFu);
  EXPECT_EQ(sw_wide_dump_full(out.data(), 4 * 512, nullptr, nullptr, 7), 4 * 512);
}

TEST_F(SwWide, ASurfaceThatCannotBeMadeLeavesTheBaseWithout) {
  // Far too large to address: the same outcome as a failed allocation.
  sw_renderer_set_scale(4);
  sw_wide_configure(1 << 22, 53);
  sw_wide_set_target(0);
  EXPECT_EQ(g_wide_cur, nullptr);
  EXPECT_EQ(g_wide_cur_base, 0);
  sw_wide_clear(0, 0, 512, 0x1F);
  sw_wide_clear_margins(0, 0, 512, 0x1F, 3);
  EXPECT_EQ(surfaces(), 0);
  // Drawing goes on into VRAM alone.
  sw_draw_flat_rect(0, 0, 4, 4, 0x1F);
  EXPECT_EQ(vram_[0], 0x1F);
}

TEST_F(SwWide, PrimitivesReachTheMarginsOfTheSelectedSurface) {
  sw_wide_configure(426, 53);
  sw_wide_set_target(320);
  sw_set_draw_area(320, 0, 639, 239);
  // A rectangle from 10 pixels left of the framebuffer: VRAM keeps 320..329,
  // the surface all of it, from column 53 - 10.
  sw_draw_flat_rect(310, 5, 20, 1, 0x1F);
  EXPECT_EQ(vram_[5 * 1024 + 319], 0);
  EXPECT_EQ(vram_[5 * 1024 + 320], 0x1F);
  EXPECT_EQ(columns(320, 5, 0x1F), range(43, 62));
  // The other surfaces see nothing.
  sw_wide_set_target(0);
  EXPECT_TRUE(columns(0, 5, 0x1F).empty());
}

TEST_F(SwWide, TileEmitter) {
  // A 16 x 16 15-bit texture of one colour at VRAM (512, 0).
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) vram_[y * 1024 + 512 + x] = 0x7FFF;
  const uint16_t page = 8 | 2 << 7;  // x 512, 15-bit
  sw_wide_configure(426, 53);
  sw_wide_emit_tile(0, 0, 0, 0, 0, 0, 0, page, 0x808080, 0, 0, 0);
  EXPECT_EQ(surfaces(), 0) << "no current surface: nothing";

  sw_wide_set_target(0);
  sw_set_draw_area(0, 0, 0, 0);  // the tile ignores the drawing area's rows
  // Colour 0x404040 halves the texel; rows limited to 100 .. 339.
  sw_wide_emit_tile(100, -20, 92, 0, 0, 0, 0, page, 0x404040, 1, 2, 0);
  EXPECT_EQ(g_mod_r, 8);
  EXPECT_EQ(g_mod_g, 8);
  EXPECT_EQ(g_mod_b, 8);
  EXPECT_EQ(g_semi_trans_enabled, 1);
  EXPECT_EQ(g_semi_trans_mode, 2);
  EXPECT_EQ(g_raw_texture, 0);
  const uint16_t half = 15 | 15 << 5 | 15 << 10;
  EXPECT_TRUE(columns(0, 99, half).empty());
  EXPECT_EQ(columns(0, 100, half), range(33, 48));
  EXPECT_EQ(columns(0, 107, half), range(33, 48));
  EXPECT_TRUE(columns(0, 108, half).empty());
  EXPECT_EQ(vram_[100 * 1024], 0) << "VRAM is not drawn";
}

// A VRAM-to-VRAM copy into the framebuffer's band reaches the current
// surface at the band's place (the 4:3 part between the margins), column
// for column; destination columns beside the band are other VRAM.
TEST_F(SwWide, CopiesIntoTheBandReachTheSelectedSurface) {
  struct Case {
    const char* name;
    int scale, dx, w;
    int first_mirrored, last_mirrored;  // destination VRAM columns expected in the surface
  };
  const Case cases[] = {
      {"inside the band", 1, 620, 16, 620, 635},
      {"inside the band at S 2", 2, 620, 16, 620, 635},
      {"across the band's right edge", 1, 630, 16, 630, 639},
      {"across the band's left edge at S 2", 2, 312, 16, 320, 327},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sw_renderer_set_scale(c.scale);
    sw_renderer_init(vram_.data());
    const int S = c.scale;
    // A 16 x 4 tile at VRAM (832, 0) whose columns all differ.
    std::vector<uint16_t> tile(16 * 4);
    for (int r = 0; r < 4; ++r)
      for (int x = 0; x < 16; ++x) tile[r * 16 + x] = static_cast<uint16_t>(0x100 + 16 * r + x);
    sw_vram_transfer_in(832, 0, 16, 4, tile.data());
    sw_wide_configure(426, 53);
    sw_wide_set_target(320);
    sw_copy_rect(832, 0, c.dx, 8, c.w, 4);
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < S; ++k) {
        std::vector<int> want, got;
        for (int x = c.first_mirrored; x <= c.last_mirrored; ++x)
          for (int j = 0; j < S; ++j) want.push_back(S * (x - 320 + 53) + j);
        for (int x = 0; x < S * 426; ++x) {
          const uint16_t p = px(320, x, S * (8 + r) + k);
          if (p == 0) continue;
          got.push_back(x);
          const int vx = x / S - 53 + 320;  // the VRAM column it stands for
          EXPECT_EQ(p, tile[r * 16 + (vx - c.dx)]) << "surface column " << x;
        }
        EXPECT_EQ(got, want) << "row " << r << " sub-row " << k;
      }
    EXPECT_EQ(vram_[8 * 1024 + c.dx], tile[0]) << "VRAM gets the copy as before";
    sw_wide_configure(0, 0);
  }
}

TEST_F(SwWide, CopiesKeepTheMaskRulesAndNeedACurrentSurface) {
  const uint16_t tile[2] = {0x0011, 0x0022};
  sw_vram_transfer_in(832, 0, 2, 1, tile);
  sw_wide_configure(426, 53);

  // No current surface: the copy reaches VRAM only.
  sw_wide_clear(320, 0, 512, 0);
  sw_wide_disable_target();
  sw_copy_rect(832, 0, 400, 0, 2, 1);
  EXPECT_EQ(px(320, 400 - 320 + 53, 0), 0);

  // Mask check leaves a masked surface pixel alone; mask set marks the rest.
  sw_wide_set_target(320);
  g_wide_cur[1 * 426 + (400 - 320 + 53)] = 0x8001;
  sw_set_mask_bits(1, 1);
  sw_copy_rect(832, 0, 400, 1, 2, 1);
  sw_set_mask_bits(0, 0);
  EXPECT_EQ(px(320, 400 - 320 + 53, 1), 0x8001);
  EXPECT_EQ(px(320, 401 - 320 + 53, 1), 0x8022);
}

}  // namespace
