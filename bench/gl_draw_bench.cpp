// OpenGL draw throughput through GL_BACKEND: flat, Gouraud, textured and
// shaded textured triangles and 16 x 16 sprites per second, with the mirror authoritative,
// and small fills between sprites, one or several at a time, on OpenGL against the
// software renderer.
// Needs an OpenGL 3.3 context: run it under xvfb-run for Mesa's llvmpipe.
// Each iteration queues a batch, flushes it and ends with glFinish.
#include <SDL.h>
#include <SDL_opengl.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/gl_bench_context.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "render/gpu_sw_renderer.h"

namespace {

bool context(int scale) {
  if (!kvbench::gl_context(scale)) return false;
  glb_set_draw_area(0, 0, 1023, 511);
  return true;
}

enum Kind { kFlat, kGouraud, kTextured, kSprite, kShadedTextured };

// 2000 primitives of about 32 x 32 pixels (sprites 16 x 16) spread over a
// 640 x 480 area, then the image is made current.
void BM_Draw(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  if (!context(static_cast<int>(state.range(1)))) {
    state.SkipWithError("no OpenGL context (run under xvfb-run)");
    return;
  }
  constexpr int kPrims = 2000;
  for (auto _ : state) {
    for (int i = 0; i < kPrims; ++i) {
      const int x = (i * 37) % 600, y = (i * 53) % 440;
      switch (kind) {
        case kFlat:
          glb_draw_flat_triangle(x, y, x + 32, y + 4, x + 8, y + 32, uint16_t(i & 0x7FFF));
          break;
        case kGouraud:
          glb_draw_gouraud_triangle(x, y, 0x001F, x + 32, y + 4, 0x03E0, x + 8, y + 32, 0x7C00);
          break;
        case kTextured:
          glb_draw_textured_triangle(x, y, 0, 0, x + 32, y + 4, 32, 4, x + 8, y + 32, 8, 32, 0, 480,
                                     uint16_t(12 | 1u << 7));
          break;
        case kShadedTextured:
          glb_draw_shaded_textured_triangle(x, y, 0, 0, 0x2040C0, x + 32, y + 4, 32, 4, 0x804020, x + 8, y + 32, 8,
                                            32, 0x30A050, 0, 480, uint16_t(12 | 1u << 7), 0);
          break;
        default:
          glb_draw_textured_rect(x, y, 16, 16, 0, 0, 0, 480, uint16_t(12 | 1u << 7));
          break;
      }
    }
    uint16_t px = 0;
    gl_renderer_fbo_peek(0, 0, 1, 1, &px);
    benchmark::DoNotOptimize(px);
    glFinish();
  }
  state.counters["prims/s"] = benchmark::Counter(double(kPrims), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Draw)
    ->ArgNames({"kind", "scale"})
    ->Args({kFlat, 1})
    ->Args({kGouraud, 1})
    ->Args({kTextured, 1})
    ->Args({kSprite, 1})
    ->Args({kShadedTextured, 1})
    ->Args({kFlat, 4})
    ->Args({kGouraud, 4})
    ->Args({kTextured, 4})
    ->Args({kSprite, 4})
    ->Args({kShadedTextured, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 500 16 x 16 sprites, each followed by `fills` 16 x 8 fills beside it, none
// over another (a game clearing small areas between its draws), then the
// image is made current. Renderer 0 is OpenGL, 1 the software renderer on a
// VRAM of its own.
constexpr int kFillSprites = 500;

template <class Fill, class Sprite>
void fills_between_sprites(int fills, Fill&& fill, Sprite&& sprite) {
  for (int i = 0; i < kFillSprites; ++i) {
    const int x = (i * 37) % 560, y = (i * 53) % 440;
    sprite(x, y);
    for (int k = 0; k < fills; ++k) fill(x + 16 + (k & 3) * 4, y + (k >> 2) * 2, uint16_t((i * 0x0421 + k) & 0x7FFF));
  }
}

void BM_FillBetweenSprites(benchmark::State& state) {
  const int software = static_cast<int>(state.range(0)), scale = static_cast<int>(state.range(1));
  const int fills = static_cast<int>(state.range(2));
  const auto sw_fill = [](int x, int y, uint16_t c) { sw_fill_rect(x, y, 16, 8, c); };
  const auto sw_sprite = [](int x, int y) {
    sw_draw_textured_rect(x, y, 16, 16, 0, 0, 0, 480, uint16_t(12 | 1u << 7));
  };
  const auto gl_fill = [](int x, int y, uint16_t c) { glb_fill_rect(x, y, 16, 8, c); };
  const auto gl_sprite = [](int x, int y) {
    glb_draw_textured_rect(x, y, 16, 16, 0, 0, 0, 480, uint16_t(12 | 1u << 7));
  };
  if (software) {
    static std::vector<uint16_t> vram(1024 * 512, 0x1234);
    sw_renderer_set_scale(scale);
    sw_renderer_init(vram.data());
    sw_set_draw_area(0, 0, 1023, 511);
    for (auto _ : state) {
      fills_between_sprites(fills, sw_fill, sw_sprite);
      benchmark::DoNotOptimize(vram[0]);
    }
  } else {
    if (!context(scale)) {
      state.SkipWithError("no OpenGL context (run under xvfb-run)");
      return;
    }
    for (auto _ : state) {
      fills_between_sprites(fills, gl_fill, gl_sprite);
      uint16_t px = 0;
      gl_renderer_fbo_peek(0, 0, 1, 1, &px);
      benchmark::DoNotOptimize(px);
      glFinish();
    }
  }
  state.counters["fills/s"] =
      benchmark::Counter(double(kFillSprites) * fills, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FillBetweenSprites)
    ->ArgNames({"software", "scale", "fills"})
    ->ArgsProduct({{0, 1}, {1, 4}, {1, 16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
