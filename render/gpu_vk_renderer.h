// The Vulkan presenter entry points. This build has no Vulkan renderer: the
// context is always refused, nothing is presented, and there is no backend
// table, so a Vulkan request falls back.
#pragma once
#include <cstdint>

struct SDL_Window;
struct GpuRenderBackend;

int vk_renderer_init_context(SDL_Window* window);  // 0: no Vulkan context
void vk_renderer_shutdown();
int vk_renderer_present_vram(int x, int y, int w, int h, int linear, int force_4_3);  // 0: nothing presented
int vk_renderer_present_wide(int base_x, int y, int h, int linear);                    // 0: nothing presented
void vk_renderer_present_cpu(const uint32_t* pixels, int w, int h, int flags, int scale);
void vk_renderer_present_blank();
void vk_renderer_sync_cpu();
void vk_renderer_restage_vram_after_savestate();
void vk_renderer_set_present_mode(int swap_interval);
// Statistics as JSON: "[]" (with its NUL) when size > 2, returning 2; else
// nothing written and 0. frames (the number of frames asked for) is unused.
int vk_perf_json(char* buf, int size, int frames = 0);
const GpuRenderBackend* vk_backend_get();  // null: no table
