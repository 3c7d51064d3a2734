// Spans drawn eight pixels at a time against the same spans drawn one pixel
// at a time (g_sw_one_pixel_spans): every primitive kind, under each blend
// mode, mask rule, texture depth, window and modulation, must leave the same
// VRAM, internal-resolution copy and dirty rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "render/gpu_sw_renderer.h"

namespace {

constexpr uint16_t page(int x64, int y256, int depth) { return static_cast<uint16_t>(x64 | y256 << 4 | depth << 7); }

struct Modes {
  const char* what;
  int semi, mode;
  int mask_set, mask_check;
  int mod_r, mod_g, mod_b, raw;
  uint32_t window;
};

struct Surfaces {
  std::vector<uint16_t> vram, hr;
  uint64_t dirty[8];
};

class SwGroups : public ::testing::Test {
 protected:
  void TearDown() override {
    g_sw_one_pixel_spans = 0;
    gpu_vram_dirty_set_tracking(0);
    sw_set_texture_window(0);
    sw_renderer_set_scale(1);
  }

  // VRAM of noise: some transparent texels, about half with bit 15.
  void SetUp() override {
    noise_.resize(1024 * 512);
    uint32_t x = 0x2468ACE1u;
    for (auto& p : noise_) {
      x = x * 1664525u + 1013904223u;
      p = (x >> 27) == 0 ? 0 : static_cast<uint16_t>(x >> 13);
    }
  }

  // Runs draw under the modes on the noise, one pixel at a time or not, and
  // keeps the result in s.
  void run(int scale, const Modes& m, bool one_pixel, const std::function<void()>& draw, Surfaces& s) {
    vram_.assign(noise_.begin(), noise_.end());
    if (sw_renderer_scale() != scale) sw_renderer_set_scale(scale);
    sw_renderer_init(vram_.data());
    if (g_hr) std::memset(g_hr, 0x5A, sizeof(uint16_t) * g_hr_w * g_hr_h);
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    sw_set_draw_area(3, 2, 500, 300);
    sw_set_semi_transparency(m.semi, m.mode);
    sw_set_mask_bits(m.mask_set, m.mask_check);
    sw_set_color_modulation(m.mod_r, m.mod_g, m.mod_b, m.raw);
    sw_set_texture_window(m.window);
    g_sw_one_pixel_spans = one_pixel;
    draw();
    g_sw_one_pixel_spans = 0;
    s.vram.assign(vram_.begin(), vram_.end());
    if (g_hr)
      s.hr.assign(g_hr, g_hr + static_cast<size_t>(g_hr_w) * g_hr_h);
    else
      s.hr.clear();
    std::memcpy(s.dirty, gpu_vram_dirty_mask(), sizeof s.dirty);
  }

  std::vector<uint16_t> noise_, vram_;
};

// The first pixel where a and b differ, as text; empty when none.
std::string first_difference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int width) {
  if (a == b) return "";  // one block compare; the search below only for a failure's message
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i])
      return "(" + std::to_string(i % width) + ", " + std::to_string(i / width) + "): one pixel " +
             std::to_string(a[i]) + ", groups " + std::to_string(b[i]);
  return "";
}

TEST_F(SwGroups, EveryPrimitiveMatchesTheOnePixelPath) {
  const Modes modes[] = {
      {"opaque", 0, 0, 0, 0, 128, 128, 128, 0, 0},
      {"mode 0", 1, 0, 0, 0, 200, 90, 160, 0, 0},
      {"mode 1", 1, 1, 0, 0, 128, 128, 128, 0, 0},
      {"mode 2", 1, 2, 0, 0, 60, 255, 10, 0, 0},
      {"mode 3", 1, 3, 0, 0, 128, 128, 128, 1, 0},
      {"mask set", 0, 0, 1, 0, 255, 255, 255, 0, 0},
      {"mask check", 0, 0, 0, 1, 100, 128, 30, 0, 0},
      {"mask both, mode 1", 1, 1, 1, 1, 128, 64, 200, 0, 0},
      {"raw, mode 2, check", 1, 2, 0, 1, 10, 20, 30, 1, 0},
      {"window", 0, 0, 0, 0, 128, 128, 128, 0, 0x1F | 0x1C << 5 | 3 << 10 | 5 << 15},
      {"window, mode 0, set", 1, 0, 1, 0, 90, 128, 250, 0, 0x07 | 0x03 << 5 | 0x15 << 10 | 0x1A << 15},
  };
  // Texture pages beside the drawing area, and one inside it (x 64, y 0)
  // whose CLUT lies on a drawn line, so spans there read what they write.
  struct Source {
    const char* what;
    uint16_t tp;
    int clut_x, clut_y;
  };
  const Source sources[] = {
      {"4-bit", page(10, 0, 0), 512, 480},
      {"8-bit", page(11, 1, 1), 256, 500},
      {"15-bit", page(13, 0, 2), 0, 0},
      {"4-bit inside the drawing", page(1, 0, 0), 40, 37},
      {"8-bit inside the drawing", page(0, 0, 1), 100, 90},
      {"15-bit inside the drawing", page(1, 0, 2), 0, 0},
  };
  struct Prim {
    const char* what;
    std::function<void(const Source&)> draw;
  };
  const Prim prims[] = {
      {"flat triangles",
       [](const Source&) {
         sw_draw_flat_triangle(10, 10, 300, 40, 60, 250, 0x801F);
         sw_draw_flat_triangle(0, 0, 7, 0, 0, 90, 0x7C00);
       }},
      {"Gouraud triangles",
       [](const Source&) {
         sw_draw_gouraud_triangle(5, 5, 0x001F, 333, 60, 0x03E0, 40, 280, 0x7C00);
         sw_draw_gouraud_triangle(200, 100, 0x7FFF, 213, 101, 0x0000, 202, 180, 0x4210);
       }},
      {"Gouraud vertical gradient (equal colours along each row)",
       [](const Source&) {
         sw_draw_gouraud_triangle(0, 0, 0x1084, 320, 0, 0x1084, 0, 240, 0x7C1F);
         sw_draw_gouraud_triangle(0, 240, 0x7C1F, 320, 0, 0x1084, 320, 240, 0x7C1F);
       }},
      {"textured triangles",
       [](const Source& s) {
         sw_draw_textured_triangle(12, 8, 0, 0, 320, 30, 250, 10, 30, 270, 5, 255, s.clut_x, s.clut_y, s.tp);
         sw_draw_textured_triangle(100, 50, 200, 17, 111, 52, 3, 90, 104, 140, 60, 60, s.clut_x, s.clut_y, s.tp);
       }},
      {"shaded textured triangles",
       [](const Source& s) {
         sw_draw_shaded_textured_triangle(9, 20, 0, 0, 0x2080FF, 290, 35, 255, 0, 0x808080, 50, 290, 10, 255,
                                          0xFF4010, s.clut_x, s.clut_y, s.tp, 0);
         sw_draw_shaded_textured_triangle(150, 60, 30, 30, 0xFFFFFF, 170, 70, 90, 30, 0x000000, 140, 110, 30, 90,
                                          0x7F7F7F, s.clut_x, s.clut_y, s.tp, 1);
       }},
      {"perspective triangles",
       [](const Source& s) {
         sw_set_perspective_triangle(1, 1.0f, 0.3f, 0.75f);
         sw_draw_textured_triangle(20, 15, 0, 0, 310, 40, 255, 0, 35, 260, 0, 255, s.clut_x, s.clut_y, s.tp);
         sw_set_perspective_triangle(1, 0.2f, 1.0f, 0.5f);
         sw_draw_shaded_textured_triangle(30, 30, 0, 0, 0x2080FF, 250, 60, 200, 10, 0x808080, 60, 240, 20, 230,
                                          0xFF4010, s.clut_x, s.clut_y, s.tp, 0);
       }},
      {"flat rectangles",
       [](const Source&) {
         sw_draw_flat_rect(1, 1, 333, 77, 0x8421);
         sw_draw_flat_rect(40, 90, 5, 9, 0x7FFF);
       }},
      {"textured rectangles",
       [](const Source& s) {
         sw_draw_textured_rect(6, 4, 300, 100, 3, 7, s.clut_x, s.clut_y, s.tp);
         for (int i = 0; i < 12; ++i)
           sw_draw_textured_rect(8 * i + 1, 120 + i, 8 + i % 3, 8, 8 * i, 16, s.clut_x, s.clut_y, s.tp);
       }},
      {"scaled rectangles",
       [](const Source& s) {
         sw_draw_textured_rect_scaled(7, 130, 301, 90, 10, 0, 200, 255, s.clut_x, s.clut_y, s.tp);
         sw_draw_textured_rect_scaled(20, 20, 75, 40, 250, 100, 3, 20, s.clut_x, s.clut_y, s.tp);
       }},
  };
  Surfaces one, groups;
  for (int scale : {1, 2}) {
    for (const Modes& m : modes) {
      for (const Source& src : sources) {
        for (const Prim& prim : prims) {
          SCOPED_TRACE(std::string(prim.what) + ", " + m.what + ", " + src.what + ", scale " + std::to_string(scale));
          const auto draw = [&] { prim.draw(src); };
          run(scale, m, true, draw, one);
          run(scale, m, false, draw, groups);
          ASSERT_EQ(first_difference(one.vram, groups.vram, 1024), "");
          ASSERT_EQ(first_difference(one.hr, groups.hr, 1024 * scale), "");
          ASSERT_EQ(0, std::memcmp(one.dirty, groups.dirty, sizeof one.dirty));
        }
      }
    }
  }
}

// Shading values given straight to the raster routine may lie outside
// 0..31 (the drawing operations only pass 5-bit ones); the eight-pixel spans
// must then limit them as the one-pixel path does.
TEST_F(SwGroups, ShadingOutsideFiveBitsIsLimitedAsOnePixelAtATime) {
  struct Case {
    const char* what;
    int rgb[3][3];
  };
  const Case cases[] = {
      {"above 31", {{40, 0, 31}, {255, 16, 8}, {31, 31, 31}}},
      {"below 0", {{-9, 3, 31}, {0, -40, 10}, {20, 20, 20}}},
      {"one vertex out", {{31, 31, 32}, {0, 0, 0}, {16, 16, 16}}},
      {"all in range", {{31, 0, 31}, {0, 31, 0}, {16, 8, 4}}},
  };
  const Modes opaque = {"opaque", 0, 0, 0, 0, 128, 128, 128, 0, 0};
  Surfaces one, groups;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto draw = [&] {
      const SwRasterTarget t = sw_target_vram();
      raster_shaded_textured_triangle(&t, 10, 12, 0, 0, c.rgb[0][0], c.rgb[0][1], c.rgb[0][2], 300, 30, 255, 10,
                                      c.rgb[1][0], c.rgb[1][1], c.rgb[1][2], 40, 280, 5, 255, c.rgb[2][0],
                                      c.rgb[2][1], c.rgb[2][2], 512, 480, page(10, 0, 0), 0, 0, 1.0f, 1.0f, 1.0f);
    };
    run(1, opaque, true, draw, one);
    run(1, opaque, false, draw, groups);
    ASSERT_EQ(first_difference(one.vram, groups.vram, 1024), "");
  }
}

// Spans that end at the end of a target's row (21 pixels, so the last group
// is a partial one): the eight-pixel path must go pixel by pixel there, not
// reach past the row, and match the one-pixel path. The buffer is exactly
// the target's size, so a store past its end is a sanitizer error.
TEST_F(SwGroups, SpansEndingAtTheRowEndOfANarrowTarget) {
  const Modes modes[] = {
      {"opaque", 0, 0, 0, 0, 128, 128, 128, 0, 0},
      {"mode 0, mask check", 1, 0, 0, 1, 200, 90, 160, 0, 0},
  };
  constexpr int kW = 21, kH = 13;
  for (const Modes& m : modes) {
    SCOPED_TRACE(m.what);
    std::vector<uint16_t> out[2];
    for (int one_pixel = 0; one_pixel < 2; ++one_pixel) {
      Surfaces unused;
      std::vector<uint16_t>& px = out[one_pixel];
      px.assign(noise_.begin(), noise_.begin() + kW * kH);
      run(1, m, one_pixel != 0, [&] {
        const SwRasterTarget t = {px.data(), kW, kH, 1, 0, 0, kW - 1, kH - 1};
        raster_gouraud_triangle(&t, -5, 0, 0x001F, 40, 2, 0x7C00, 0, 30, 0x03E0);
        raster_shaded_textured_triangle(&t, 30, -3, 0, 0, 31, 0, 10, 30, 20, 255, 10, 0, 31, 20, -9, 6, 5, 255, 16,
                                        16, 16, 512, 480, page(10, 0, 0), 0, 0, 1.0f, 1.0f, 1.0f);
      }, unused);
    }
    ASSERT_EQ(first_difference(out[1], out[0], kW), "");
  }
}

}  // namespace
