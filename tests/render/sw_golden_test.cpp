// A scripted scene that uses every primitive kind and block operation, with
// its VRAM, internal-resolution copy and wide surface pinned by their 64-bit
// FNV-1a fingerprints. Any change to coverage, interpolation, truncation,
// blending or block rules changes a fingerprint.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/fnv1a.h"
#include "render/gpu_sw_renderer.h"

namespace {

constexpr uint16_t rgb(int r, int g, int b) { return static_cast<uint16_t>(r | g << 5 | b << 10); }
constexpr uint16_t page(int x64, int y256, int depth) { return static_cast<uint16_t>(x64 | y256 << 4 | depth << 7); }

// Textures and CLUTs uploaded where the scene samples them.
void upload_textures() {
  std::vector<uint16_t> tex(64 * 256);
  // 15-bit page at x 640: a colour ramp with a few transparent and
  // semi-transparent texels.
  for (int v = 0; v < 256; ++v)
    for (int u = 0; u < 64; ++u) {
      uint16_t c = rgb(u & 31, v & 31, (u + v) & 31);
      if ((u * 3 + v) % 17 == 0) c = 0;
      if ((u + v * 5) % 11 == 0) c |= 0x8000;
      tex[v * 64 + u] = c;
    }
  sw_vram_transfer_in(640, 0, 64, 256, tex.data());
  // 4-bit and 8-bit indexed data at x 768 and 832.
  for (size_t i = 0; i < tex.size(); ++i) tex[i] = static_cast<uint16_t>(i * 40503u ^ (i >> 3));
  sw_vram_transfer_in(768, 0, 64, 256, tex.data());
  sw_vram_transfer_in(832, 0, 64, 256, tex.data());
  std::vector<uint16_t> clut(256);
  for (int i = 0; i < 256; ++i)
    clut[i] =
        i % 23 == 0 ? 0 : static_cast<uint16_t>(rgb(i & 31, (i * 7) & 31, (31 - i) & 31) | ((i & 8) ? 0x8000 : 0));
  sw_vram_transfer_in(512, 480, 256, 1, clut.data());
}

void scene(bool precise) {
  sw_fill_rect(0, 0, 640, 480, rgb(2, 4, 8));
  sw_fill_rect(1008, 500, 32, 20, rgb(9, 0, 9));  // wraps
  upload_textures();
  sw_set_draw_area(0, 0, 639, 479);

  // Flat and Gouraud triangles, opaque and in each blend mode.
  sw_draw_flat_triangle(10, 10, 200, 30, 60, 190, rgb(31, 0, 0));
  for (int mode = 0; mode < 4; ++mode) {
    sw_set_semi_transparency(1, mode);
    sw_draw_flat_triangle(30 + 40 * mode, 20, 150 + 40 * mode, 60, 40 + 40 * mode, 170, rgb(5 * mode, 20, 31 - mode));
  }
  sw_set_semi_transparency(0, 0);
  if (precise)
    sw_set_precise_triangle(1, 250 << 16 | 0x3A00, 12 << 16 | 0xC100, 391 << 16 | 0x1234, 70 << 16, 270 << 16 | 0x8000,
                            201 << 16 | 0xFFFF);
  sw_draw_gouraud_triangle(250, 12, rgb(31, 0, 0), 391, 70, rgb(0, 31, 0), 270, 202, rgb(0, 0, 31));
  sw_set_semi_transparency(1, 0);
  sw_draw_gouraud_triangle(300, 100, rgb(31, 31, 0), 450, 150, rgb(0, 31, 31), 330, 260, rgb(31, 0, 31));
  sw_set_semi_transparency(0, 0);

  // Textured triangles: 4-bit, 8-bit and 15-bit pages, modulated, raw, windowed, filtered, perspective.
  sw_set_color_modulation(128, 128, 128, 0);
  sw_draw_textured_triangle(20, 220, 0, 0, 180, 230, 63, 10, 40, 400, 5, 200, 512, 480, page(12, 0, 0));
  sw_set_color_modulation(200, 90, 160, 0);
  sw_draw_textured_triangle(200, 220, 0, 0, 330, 240, 120, 0, 210, 380, 30, 150, 512, 480, page(13, 0, 1));
  sw_set_color_modulation(60, 60, 60, 1);
  sw_set_semi_transparency(1, 1);
  sw_draw_textured_triangle(340, 270, 0, 0, 470, 290, 63, 0, 360, 470, 0, 255, 0, 0, page(10, 0, 2));
  sw_set_semi_transparency(0, 0);
  sw_set_color_modulation(128, 128, 128, 0);
  sw_set_texture_window(0x3 | 0x3 << 5 | 0x1 << 10 | 0x2 << 15);
  sw_draw_textured_triangle(480, 20, 0, 0, 630, 40, 90, 0, 500, 200, 0, 90, 0, 0, page(10, 0, 2));
  sw_set_texture_window(0);
  sw_set_texture_filter(1);
  sw_draw_textured_triangle(480, 210, 0, 0, 630, 215, 63, 0, 470, 330, 0, 100, 0, 0, page(10, 0, 2));
  sw_set_perspective_triangle(1, 1.0f, 0.35f, 0.8f);
  sw_draw_shaded_textured_triangle(480, 340, 0, 0, 0x2080FF, 630, 350, 63, 0, 0x808080, 500, 470, 10, 120, 0xFF4010, 0,
                                   0, page(10, 0, 2), 0);
  sw_set_texture_filter(0);
  sw_set_perspective_triangle(1, 0.5f, 1.0f, 2.0f);
  if (precise)
    sw_set_precise_triangle(1, 100 << 16 | 0x7FFF, 410 << 16, 230 << 16 | 0x0001, 420 << 16 | 0x8000, 120 << 16,
                            470 << 16 | 0x4000);
  sw_draw_shaded_textured_triangle(100, 410, 3, 7, 0x10F080, 230, 420, 60, 20, 0x8080FF, 120, 470, 10, 100, 0x40FF40,
                                   512, 480, page(12, 0, 0), 0);

  // Rectangles and sprites.
  sw_draw_flat_rect(5, 440, 100, 30, 0x8000 | rgb(0, 16, 31));
  sw_set_mask_bits(0, 1);
  sw_set_semi_transparency(1, 2);
  sw_draw_flat_rect(50, 400, 90, 60, rgb(10, 10, 10));
  sw_set_semi_transparency(0, 0);
  sw_set_mask_bits(1, 0);
  sw_draw_textured_rect(150, 300, 64, 48, 0, 16, 512, 480, page(12, 0, 0));
  sw_set_mask_bits(0, 0);
  sw_set_color_modulation(255, 128, 40, 0);
  sw_draw_textured_rect(220, 300, 40, 40, 230, 240, 512, 480, page(13, 0, 1));  // wraps u and v
  sw_set_color_modulation(128, 128, 128, 0);
  sw_draw_textured_rect_scaled(270, 300, 57, 33, 60, 5, 3, 90, 0, 0, page(10, 0, 2));
  sw_set_texture_filter(1);
  sw_draw_textured_rect(330, 300, 16, 16, 8, 8, 0, 0, page(10, 0, 2));
  sw_draw_textured_rect_scaled(350, 300, 40, 40, 0, 0, 20, 20, 0, 0, page(10, 0, 2));
  sw_set_texture_filter(0);

  // Lines.
  for (int i = 0; i < 12; ++i) sw_draw_line(400, 400, 400 + 20 * i - 110, 470 - 9 * i, rgb(i * 2, 31 - i, 15));
  sw_set_semi_transparency(1, 3);
  sw_draw_shaded_line(10, 475, rgb(31, 0, 0), 630, 400, rgb(0, 0, 31));
  sw_set_semi_transparency(0, 0);
  sw_draw_shaded_line(600, 10, rgb(0, 31, 0), 620, 300, rgb(31, 31, 31));

  // Block operations.
  sw_copy_rect(0, 0, 0, 1, 200, 5);
  sw_copy_rect(100, 100, 110, 104, 80, 60);
  sw_set_mask_bits(1, 1);
  sw_copy_rect(1000, 500, 600, 200, 40, 20);
  sw_set_mask_bits(0, 0);
  for (int i = 0; i < 16; ++i) sw_vram_write(1020 + i, 510 + i / 4, static_cast<uint16_t>(0x1111 * i));
}

uint64_t hash16(const uint16_t* p, size_t n) { return psx_fnv1a64(p, n * sizeof(uint16_t)); }

struct Fingerprints {
  uint64_t vram, copy, wide, display;
};

Fingerprints run(int scale) {
  static std::vector<uint16_t> vram;
  vram.assign(1024 * 512, 0);
  sw_renderer_set_scale(scale);
  sw_renderer_init(vram.data());
  std::vector<uint16_t> wide;
  if (scale > 1) {
    // A wide surface for the framebuffer at base 0: width 426, margin 53.
    wide.assign(static_cast<size_t>(scale * 426) * (scale * 512), 0);
    g_wide_w = 426;
    g_wide_off = 53;
    g_wide_cur = wide.data();
    g_wide_cur_base = 0;
  }
  scene(scale > 1);
  g_wide_cur = nullptr;
  g_wide_w = g_wide_off = 0;

  Fingerprints f{};
  f.vram = hash16(vram.data(), vram.size());
  f.copy = g_hr ? hash16(g_hr, static_cast<size_t>(g_hr_w) * g_hr_h) : 0;
  f.wide = wide.empty() ? 0 : hash16(wide.data(), wide.size());
  std::vector<uint32_t> out(static_cast<size_t>(scale * 640) * (scale * 480));
  sw_render_display_hires(out.data(), scale * 640 * 4, 0, 0, 640, 480);
  f.display = psx_fnv1a64(out.data(), out.size() * sizeof(uint32_t));
  sw_renderer_set_scale(1);
  return f;
}

TEST(SwGolden, SceneFingerprints) {
  const struct {
    int scale;
    Fingerprints expect;
  } cases[] = {
      // VRAM is the same at every scale: the copy and the wide surface never feed back.
      // The wide surface also holds the two copies into the framebuffer's band.
      {1, {0x58933D1E8EB232B5ull, 0, 0, 0x80B0165A7BA4055Eull}},
      {2, {0x58933D1E8EB232B5ull, 0xC7CC11DAF8908660ull, 0xEE81B42FC9150C97ull, 0x20801433939F0CAFull}},
      {3, {0x58933D1E8EB232B5ull, 0x77C7D1E5156ACB6Full, 0x3EB732E63636275Aull, 0x6AB496BA49CCA34Full}},
      {4, {0x58933D1E8EB232B5ull, 0xC4EC5185006143C0ull, 0x3D78653E498A341Cull, 0xD878E9A7E9B41C28ull}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    const Fingerprints f = run(c.scale);
    EXPECT_EQ(f.vram, c.expect.vram);
    EXPECT_EQ(f.copy, c.expect.copy);
    EXPECT_EQ(f.wide, c.expect.wide);
    EXPECT_EQ(f.display, c.expect.display);
  }
}

// Drawing the scene twice gives the same picture: nothing depends on state
// left over from an earlier run.
TEST(SwGolden, RepeatableRuns) {
  for (int scale : {1, 2}) {
    const Fingerprints a = run(scale), b = run(scale);
    EXPECT_EQ(a.vram, b.vram) << scale;
    EXPECT_EQ(a.copy, b.copy) << scale;
    EXPECT_EQ(a.wide, b.wide) << scale;
  }
}

}  // namespace
