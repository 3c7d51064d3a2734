// The OpenGL renderer's backend table.
//
// Until the OpenGL mirror exists there is no context: every operation works
// on the CPU copy of VRAM through the software rasteriser, the software
// rasteriser stays at scale 1 (the mirror does the supersampling), and the
// active scale reads 1. The wide-surface slots are empty meanwhile.
#pragma once
#include <cstdint>

struct GpuRenderBackend;

// The OpenGL backend table, GL_BACKEND.
const GpuRenderBackend* gl_backend_get();

void glb_init(uint16_t* vram);
// Stores the requested scale (clamped to 1..4) for the next context and keeps
// the software rasteriser at 1.
void glb_set_scale(int factor);
// The active scale: 1 while no context exists.
int glb_scale();
void glb_set_texture_filter(int on);
int glb_texture_filter();
void glb_set_semi_transparency(int enabled, int mode);
void glb_set_mask_bits(int set_mask, int check_mask);
void glb_set_texture_window(uint32_t word);
void glb_set_color_modulation(int r, int g, int b, int raw_texture);
void glb_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
void glb_set_perspective_triangle(int enable, float q0, float q1, float q2);
void glb_fill_rect(int x, int y, int w, int h, uint16_t color);
void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color);
void glb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                               uint16_t c2);
void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, int c0, int x1, int y1, int u1, int v1,
                                       int c1, int x2, int y2, int u2, int v2, int c2, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t texpage, int raw_texture);
void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t color);
void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                            uint16_t texpage);
void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                   uint16_t clut_y, uint16_t texpage);
void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t color);
void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int glb_render_display(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
int glb_render_display_hires(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
void glb_vram_write(int x, int y, uint16_t value);
uint16_t glb_vram_read(int x, int y);
void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src);
void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);
void glb_set_draw_area(int left, int top, int right, int bottom);
void glb_get_draw_area(int* left, int* top, int* right, int* bottom);
void glb_set_draw_offset(int x, int y);

// The presenter settings the host loop pushes. Least form while no OpenGL
// context exists: the values are kept for the context to come and nothing
// else happens; interpolation never owns the cadence.
// Swap interval 1, 0 or -1 (adaptive; falls back to 1 when refused).
void gl_renderer_set_swap_interval(int interval);
void gl_renderer_set_display_aspect(int num, int den);
void gl_renderer_set_scanlines(int on, int strength);
// 1: wide targets skip the full mirror copy (the start-up passes the negation
// of the game's nw_full_mirror).
void gl_renderer_set_wide_fast(int on);
int gl_renderer_wide_fast();
// 1 when a context exists and frame interpolation is enabled and running.
int gl_renderer_interpolation_owns_cadence();

// Context life. Least form while the OpenGL presenter is not built: no
// context is ever made (init returns 0, so the start-up falls back to the
// software presenter), dual-raster is only a stored flag.
struct SDL_Window;
int gl_renderer_init_context(SDL_Window* window);
void gl_renderer_shutdown();
void gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual();

// Presentation entry points the host loop calls while OpenGL presents.
// Least form while no OpenGL context exists: nothing is drawn, the
// framebuffer presents report failure (so the host falls back to its CPU
// frame path), and the flags are only kept.
void gl_renderer_flush_cpu_uploads();
void gl_renderer_sync_cpu();
void gl_renderer_set_interpolation_suspended(int suspended);
void gl_renderer_set_fmv_filter(int filter);
void gl_renderer_present_blank();
// 1 when the wide framebuffer was presented.
int gl_renderer_present_wide_fbo(int x, int y, int h, int linear);
// Presents the VRAM rectangle straight from the mirror; 1 when presented.
int gl_renderer_present_vram(int x, int y, int w, int h, int linear, int native_wide);
// Presents a CPU picture of w x h ARGB pixels.
void gl_renderer_present(const uint32_t* pixels, int w, int h, int linear, int pillarbox, int flags);
// Re-presents the last frame; 1 when something was presented.
int gl_renderer_present_hold_last();
