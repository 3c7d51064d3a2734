// The OpenGL benchmarks' context: a hidden 3.3 core window and the backend
// set up over a VRAM of fixed pseudo-random pixels, made again when the
// scale changes. Needs a display: run the benchmarks under xvfb-run.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <vector>

#include "render/gpu_gl_renderer.h"

namespace kvbench {

inline bool gl_context(int scale) {
  static std::vector<uint16_t> vram(1024 * 512);
  static SDL_Window* window = nullptr;
  static int current = 0;
  if (current == scale) return true;
  if (!window) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    window = SDL_CreateWindow("bench", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window) return false;
  }
  gl_renderer_shutdown();
  uint32_t x = 0x9E3779B9u;
  for (uint16_t& p : vram) {
    x = x * 1664525u + 1013904223u;
    p = static_cast<uint16_t>(x >> 16);
  }
  glb_init(vram.data());
  glb_set_scale(scale);
  if (!gl_renderer_init_context(window)) return false;
  gl_renderer_flush_cpu_uploads();
  current = scale;
  return true;
}

}  // namespace kvbench
