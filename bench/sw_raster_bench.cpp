// Software rasteriser throughput: triangles, sprites, rectangles and lines
// drawn through the backend operations (VRAM plus, at scale 4, the 4x copy),
// and the block operations. Counters: primitives per second and pixels per
// second, the pixels being those written into every target (VRAM and copy).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "render/gpu_sw_renderer.h"

namespace {

// The buffer is a function-local static of fixed size, so the pointer that setup() gives the
// renderer stays valid and pixels_of() can count straight from the same memory.
std::vector<uint16_t>& vram() {
  static std::vector<uint16_t> v(1024 * 512);
  return v;
}

// VRAM with a 4-bit texture at page 10 (x 640), a 15-bit one at page 11 and
// a CLUT at (512, 480).
void setup(int scale) {
  auto& v = vram();
  uint32_t x = 0x12345678u;
  for (auto& px : v) {
    x = x * 1664525u + 1013904223u;
    // The CLUT lies in the same buffer, so setting bit 0 also keeps the colours looked up by the
    // 4-bit texture nonzero.
    px = static_cast<uint16_t>((x >> 16) | 1);  // no transparent texels
  }
  sw_renderer_set_scale(scale);
  sw_renderer_init(v.data());
  sw_set_draw_area(0, 0, 319, 239);
}

// The low bits count steps of 64 pixels (10 * 64 = 640, 11 * 64 = 704) and bits 7-8 hold the
// depth. Both pages lie right of the 320-pixel draw area, so drawing never overwrites the
// textures.
constexpr uint16_t kPage4 = 10 | 0 << 7, kPage15 = 11 | 2 << 7;

// A grid of right triangles (each cell split in two) of side n over 320 x 240.
struct Tri {
  int x[3], y[3], u[3], v[3];
  uint16_t c[3];
};

// Only whole cells are kept: n = 16 gives 20 x 15 cells, or 600 triangles, while n = 64 gives 5 x
// 3 cells, or 30 triangles that stop at row 191.
std::vector<Tri> mesh(int n) {
  std::vector<Tri> tris;
  for (int y = 0; y + n <= 240; y += n)
    for (int x = 0; x + n <= 320; x += n) {
      const int m = n > 255 ? 255 : n;
      // Both halves use the same colour and texture coordinates at the two corners they share, so
      // shading and texture run on across the diagonal.
      tris.push_back({{x, x + n, x}, {y, y, y + n}, {0, m, 0}, {0, 0, m}, {0x001F, 0x03E0, 0x7C00}});
      tris.push_back({{x + n, x + n, x}, {y, y + n, y + n}, {m, m, 0}, {0, m, m}, {0x03E0, 0x7FFF, 0x7C00}});
    }
  return tris;
}

// Pixels covered by draw() in VRAM and the copy; draw() is the untextured
// equivalent of the benchmarked primitives, so that every covered pixel
// shows.
template <class Draw>
int64_t pixels_of(int scale, Draw&& draw) {
  setup(scale);
  // Clearing makes a nonzero pixel mean a drawn one, but it also wipes the textures, so callers
  // run setup() again before timing.
  std::fill(vram().begin(), vram().end(), 0);
  draw();
  int64_t n = 0;
  for (uint16_t p : vram()) n += p != 0;
  if (g_hr)
    for (int64_t i = 0; i < int64_t(g_hr_w) * g_hr_h; ++i) n += g_hr[i] != 0;
  return n;
}

// Both amounts are for one iteration; the counter flag multiplies them by the iteration count
// before dividing by time.
void report(benchmark::State& st, int64_t prims, int64_t pixels) {
  st.counters["prims/s"] = benchmark::Counter(double(prims), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["pixels/s"] = benchmark::Counter(double(pixels), benchmark::Counter::kIsIterationInvariantRate);
}

// The values are passed as benchmark arguments and cast back, so reordering them changes what a
// reported kind number means.
enum Kind { kFlat, kGouraud, kTextured4, kTextured15, kShadedTextured, kFiltered };

void draw_mesh(const std::vector<Tri>& tris, Kind kind) {
  for (const Tri& t : tris) {
    switch (kind) {
      case kFlat:
        sw_draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], 0x4210);
        break;
      case kGouraud:
        sw_draw_gouraud_triangle(t.x[0], t.y[0], t.c[0], t.x[1], t.y[1], t.c[1], t.x[2], t.y[2], t.c[2]);
        break;
      // The filtered kind draws exactly as the 15-bit one; only the filter switch set in
      // BM_Triangles tells them apart.
      case kTextured4:
      case kTextured15:
      case kFiltered:
        sw_draw_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.x[1], t.y[1], t.u[1], t.v[1], t.x[2], t.y[2],
                                  t.u[2], t.v[2], 512, 480, kind == kTextured4 ? kPage4 : kPage15);
        break;
      case kShadedTextured:
        sw_draw_shaded_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], 0x8040FF, t.x[1], t.y[1], t.u[1], t.v[1],
                                         0x808080, t.x[2], t.y[2], t.u[2], t.v[2], 0x20C060, 512, 480, kPage4, 0);
        break;
    }
  }
}

void BM_Triangles(benchmark::State& st) {
  const Kind kind = static_cast<Kind>(st.range(0));
  const int size = static_cast<int>(st.range(1)), scale = static_cast<int>(st.range(2));
  const std::vector<Tri> tris = mesh(size);
  // Coverage depends only on the geometry, so a flat draw in a nonzero colour stands in for each
  // kind.
  const int64_t pixels = pixels_of(scale, [&] { draw_mesh(tris, kFlat); });
  setup(scale);
  sw_set_color_modulation(128, 128, 128, 0);
  sw_set_texture_filter(kind == kFiltered);
  for (auto _ : st) {
    draw_mesh(tris, kind);
    benchmark::ClobberMemory();
  }
  report(st, static_cast<int64_t>(tris.size()), pixels);
  // setup() does not touch the filter, so it has to be switched off here or later benchmarks would
  // inherit it.
  sw_set_texture_filter(0);
  sw_renderer_set_scale(1);
}
BENCHMARK(BM_Triangles)
    ->ArgNames({"kind", "size", "scale"})
    ->ArgsProduct({{kFlat, kGouraud, kTextured4, kTextured15, kShadedTextured, kFiltered}, {16, 64}, {1, 4}});

// Semi-transparent flat and Gouraud triangles (read-modify-write).
void BM_TrianglesSemi(benchmark::State& st) {
  const Kind kind = static_cast<Kind>(st.range(0));
  const int scale = static_cast<int>(st.range(1));
  const std::vector<Tri> tris = mesh(32);
  const int64_t pixels = pixels_of(scale, [&] { draw_mesh(tris, kFlat); });
  setup(scale);
  // Blending is enabled only after the opaque counting pass. VRAM is not refilled between
  // iterations, so each one blends over the previous result.
  sw_set_semi_transparency(1, 0);
  for (auto _ : st) {
    draw_mesh(tris, kind);
    benchmark::ClobberMemory();
  }
  report(st, static_cast<int64_t>(tris.size()), pixels);
  sw_renderer_set_scale(1);
}
BENCHMARK(BM_TrianglesSemi)->ArgNames({"kind", "scale"})->ArgsProduct({{kFlat, kGouraud}, {1, 4}});

// 16 x 16 sprites (4-bit CLUT) over 320 x 240, and flat rectangles.
void BM_Sprites(benchmark::State& st) {
  const int scale = static_cast<int>(st.range(0));
  const bool textured = st.range(1) != 0;
  auto draw = [&] {
    for (int y = 0; y < 240; y += 16)
      for (int x = 0; x < 320; x += 16) {
        // The u origin varies by column: x = 96 gives 288 & 255 = 32. Origins are multiples of 16
        // up to 240, so a sprite's 16 texels stay within 0..255.
        if (textured)
          sw_draw_textured_rect(x, y, 16, 16, (x * 3) & 255, y & 255, 512, 480, kPage4);
        else
          sw_draw_flat_rect(x, y, 16, 16, 0x4210);
      }
  };
  const int64_t pixels = pixels_of(scale, [] {
    for (int y = 0; y < 240; y += 16)
      for (int x = 0; x < 320; x += 16) sw_draw_flat_rect(x, y, 16, 16, 0x4210);
  });
  setup(scale);
  sw_set_color_modulation(128, 96, 64, 0);
  for (auto _ : st) {
    draw();
    benchmark::ClobberMemory();
  }
  report(st, (320 / 16) * (240 / 16), pixels);
  sw_renderer_set_scale(1);
}
BENCHMARK(BM_Sprites)->ArgNames({"scale", "textured"})->ArgsProduct({{1, 4}, {0, 1}});

void BM_Lines(benchmark::State& st) {
  const int scale = static_cast<int>(st.range(0));
  auto draw = [&] {
    // The end points scatter around a shared centre: i = 9 gives (333 % 320, 477 % 240) = (13,
    // 237).
    for (int i = 0; i < 64; ++i) sw_draw_shaded_line(160, 120, 0x001F, (i * 37) % 320, (i * 53) % 240, 0x7C00);
  };
  // Pixels shared by several lines, as near the centre, count once, so the rate is of distinct
  // pixels, not of writes.
  const int64_t pixels = pixels_of(scale, [] {
    for (int i = 0; i < 64; ++i) sw_draw_line(160, 120, (i * 37) % 320, (i * 53) % 240, 0x7FFF);
  });
  setup(scale);
  for (auto _ : st) {
    draw();
    benchmark::ClobberMemory();
  }
  report(st, 64, pixels);
  sw_renderer_set_scale(1);
}
BENCHMARK(BM_Lines)->ArgName("scale")->Arg(1)->Arg(4);

// Block operations over a 320 x 240 framebuffer.
void BM_Blocks(benchmark::State& st) {
  const int op = static_cast<int>(st.range(0)), scale = static_cast<int>(st.range(1));
  setup(scale);
  std::vector<uint32_t> out(static_cast<size_t>(320 * scale) * (240 * scale));
  std::vector<uint16_t> buf(320 * 240);
  for (auto _ : st) {
    switch (op) {
      case 0:
        sw_fill_rect(0, 0, 320, 240, 0x1234);
        break;
      case 1:
        // The two areas lie side by side, x 0..319 and 320..639, and do not overlap.
        sw_copy_rect(0, 0, 320, 0, 320, 240);
        break;
      case 2:
        sw_vram_transfer_in(0, 0, 320, 240, buf.data());
        break;
      case 3:
        // The pitch is in bytes, four per output pixel: 5120 at scale 4.
        sw_render_display_hires(out.data(), 320 * scale * 4, 0, 0, 320, 240);
        break;
    }
    benchmark::ClobberMemory();
  }
  const int64_t native = 320 * 240;
  // The readout writes only the scaled picture, 76800 * 16 = 1228800 pixels at scale 4. The other
  // operations count VRAM plus the copy, 76800 * 17 = 1305600, or just 76800 at scale 1.
  report(st, 1, op == 3 ? native * scale * scale : native * (scale > 1 ? 1 + scale * scale : 1));
  sw_renderer_set_scale(1);
}
BENCHMARK(BM_Blocks)->ArgNames({"op", "scale"})->ArgsProduct({{0, 1, 2, 3}, {1, 4}});

}  // namespace

BENCHMARK_MAIN();
