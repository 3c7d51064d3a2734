/*
 * Inert bodies behind the presenter interface: the queries and present calls answer 0 or null, the
 * commands do nothing, and the statistics call writes an empty JSON array for a large enough
 * buffer.
 */
#include "render/gpu_vk_renderer.h"

int vk_renderer_init_context(SDL_Window*) { return 0; }
void vk_renderer_shutdown() {}
int vk_renderer_present_vram(int, int, int, int, int, int) { return 0; }
int vk_renderer_present_wide(int, int, int, int) { return 0; }
void vk_renderer_present_cpu(const uint32_t*, int, int, int, int) {}
void vk_renderer_present_blank() {}
void vk_renderer_sync_cpu() {}
void vk_renderer_restage_vram_after_savestate() {}
void vk_renderer_set_present_mode(int) {}

int vk_perf_json(char* buf, int size, int) {
  if (!buf || size <= 2) return 0;
  buf[0] = '[';
  buf[1] = ']';
  buf[2] = '\0';
  return 2;
}

const GpuRenderBackend* vk_backend_get() { return nullptr; }
