// One blended present of frame interpolation: the two captured 320 x 240
// frames blended at alpha 0.5 into an 800 x 600 or 1920 x 1080 window (the
// picture read back at one pixel, which waits for the drawing), linear or
// change-adaptive, nearest or linear filtering. What each of the several
// presents per guest frame costs the render thread. Needs a display: run
// it under xvfb-run.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "render/gpu_gl_renderer.h"

namespace {

SDL_Window* window_of(int w, int h) {
  static SDL_Window* window = nullptr;
  if (!window) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return nullptr;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    window = SDL_CreateWindow("bench", 0, 0, w, h, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  }
  if (window) SDL_SetWindowSize(window, w, h);
  return window;
}

void BM_InterpBlend(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1)), mode = int(state.range(2)),
            linear = int(state.range(3));
  static std::vector<uint16_t> vram(1024 * 512);
  uint32_t x = 0x9E3779B9u;
  for (uint16_t& p : vram) {
    x = x * 1664525u + 1013904223u;
    p = static_cast<uint16_t>(x >> 16);
  }
  SDL_Window* window = window_of(w, h);
  gl_renderer_shutdown();
  glb_init(vram.data());
  glb_set_scale(1);
  if (!window || !gl_renderer_init_context(window)) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  gl_renderer_flush_cpu_uploads();
  // Two captures at 1000 guest frames/s: each present's interval is 1 ms.
  gl_renderer_set_interpolation(1, 1000.0, 1000.0, 1000.0, mode);
  gl_renderer_present_vram(0, 0, 320, 240, linear, 0);
  glb_fill_rect(0, 0, 320, 240, 0x1234);
  gl_renderer_present_vram(0, 0, 320, 240, linear, 0);
  uint8_t rgb[3] = {};
  for (auto _ : state) {
    if (!gl_renderer_interp_blend_pixel_for_test(0.5f, rgb)) {
      state.SkipWithError("no captured frames");
      break;
    }
    benchmark::DoNotOptimize(rgb);
  }
  gl_renderer_set_interpolation(0, 60.0, 0.0, 60.0, 0);
  gl_renderer_shutdown();
}
BENCHMARK(BM_InterpBlend)
    ->ArgNames({"w", "h", "adaptive", "linear"})
    ->Args({800, 600, 0, 0})
    ->Args({800, 600, 0, 1})
    ->Args({800, 600, 1, 1})
    ->Args({1920, 1080, 0, 1})
    ->Args({1920, 1080, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
