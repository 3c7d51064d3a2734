// OpenGL draw throughput through GL_BACKEND: flat, Gouraud and textured
// triangles and 16 x 16 sprites per second, with the mirror authoritative.
// Needs an OpenGL 3.3 context: run it under xvfb-run for Mesa's llvmpipe.
// Each iteration queues a batch, flushes it and ends with glFinish.
#include <SDL.h>
#include <SDL_opengl.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"

namespace {

std::vector<uint16_t> s_vram(1024 * 512);
SDL_Window* s_window = nullptr;
int s_scale = 0;

bool context(int scale) {
  if (s_scale == scale) return true;
  if (!s_window) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    s_window = SDL_CreateWindow("bench", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!s_window) return false;
  }
  gl_renderer_shutdown();
  uint32_t x = 0x9E3779B9u;
  for (uint16_t& p : s_vram) {
    x = x * 1664525u + 1013904223u;
    p = static_cast<uint16_t>(x >> 16);
  }
  glb_init(s_vram.data());
  glb_set_scale(scale);
  if (!gl_renderer_init_context(s_window)) return false;
  gl_renderer_flush_cpu_uploads();
  glb_set_draw_area(0, 0, 1023, 511);
  s_scale = scale;
  return true;
}

enum Kind { kFlat, kGouraud, kTextured, kSprite };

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
    ->Args({kFlat, 4})
    ->Args({kGouraud, 4})
    ->Args({kTextured, 4})
    ->Args({kSprite, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
