// The renderer backend table and the gr_ forwards.
//
// The GPU core never draws itself: every drawing, VRAM and presentation
// operation goes through one table of 38 operations in a fixed slot order,
// reached only through the gr_ forwards below. Drawing coordinates are
// absolute VRAM pixels (the drawing offset is already applied); colours are
// 15-bit with bit 15 the mask bit; output pixels are 0xAARRGGBB, alpha 0xFF.
#pragma once
#include <cstdint>

struct GpuRenderBackend {
  const char* name;
  /* 1 */ void (*init)(uint16_t* vram);
  /* 2 */ void (*set_scale)(int factor);
  /* 3 */ int (*scale)();
  /* 4 */ void (*set_texture_filter)(int on);
  /* 5 */ int (*texture_filter)();
  /* 6 */ void (*set_semi_transparency)(int enabled, int mode);
  /* 7 */ void (*set_mask_bits)(int set_mask, int check_mask);
  /* 8 */ void (*set_texture_window)(uint32_t word);
  /* 9 */ void (*set_color_modulation)(int r, int g, int b, int raw_texture);
  /* 10, optional */ void (*set_precise_triangle)(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
  /* 11, optional */ void (*set_perspective_triangle)(int enable, float q0, float q1, float q2);
  /* 12 */ void (*fill_rect)(int x, int y, int w, int h, uint16_t color);
  /* 13 */ void (*copy_rect)(int sx, int sy, int dx, int dy, int w, int h);
  /* 14 */ void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color);
  /* 15 */ void (*draw_gouraud_triangle)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                                         int y2, uint16_t c2);
  /* 16 */ void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                                          int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                                          uint16_t texpage);
  /* 17 */ void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, int c0, int x1, int y1, int u1,
                                                 int v1, int c1, int x2, int y2, int u2, int v2, int c2,
                                                 uint16_t clut_x, uint16_t clut_y, uint16_t texpage,
                                                 int raw_texture);
  /* 18 */ void (*draw_flat_rect)(int x, int y, int w, int h, uint16_t color);
  /* 19 */ void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                                      uint16_t texpage);
  /* 20 */ void (*draw_textured_rect_scaled)(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                             uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
  /* 21 */ void (*draw_line)(int x0, int y0, int x1, int y1, uint16_t color);
  /* 22 */ void (*draw_shaded_line)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
  /* 23 */ int (*render_display)(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
  /* 24 */ int (*render_display_hires)(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
  /* 25 */ void (*vram_write)(int x, int y, uint16_t value);
  /* 26 */ uint16_t (*vram_read)(int x, int y);
  /* 27 */ void (*vram_transfer_in)(int x, int y, int w, int h, const uint16_t* src);
  /* 28 */ void (*vram_transfer_out)(int x, int y, int w, int h, uint16_t* dst);
  /* 29 */ void (*set_draw_area)(int left, int top, int right, int bottom);
  /* 30 */ void (*get_draw_area)(int* left, int* top, int* right, int* bottom);
  /* 31 */ void (*set_draw_offset)(int x, int y);
  /* 32, optional */ void (*wide_configure)(int wide_width, int margin);
  /* 33, optional */ void (*wide_set_target)(int base_x);
  /* 34, optional */ void (*wide_disable_target)();
  /* 35, optional */ void (*wide_clear)(int base_x, int y, int h, uint16_t color);
  /* 36, optional */ void (*wide_clear_margins)(int base_x, int y, int h, uint16_t color, int sides);
  /* 37, optional */ int (*render_wide_display)(uint32_t* out, int stride_bytes, int base_x, int y, int h);
  /* 38, optional */ int (*wide_dump_full)(uint32_t* out, int capacity, int* w_out, int* h_out, int base_x);
};

extern const GpuRenderBackend SW_BACKEND;  // "software"
extern const GpuRenderBackend GL_BACKEND;  // "opengl"

// The current backend (starts at SW_BACKEND) and its id: 0 software,
// 1 opengl, 2 vulkan. Changed only by gr_set_backend.
extern const GpuRenderBackend* g_b;
extern int g_effective;

// 1 OpenGL, 2 Vulkan, anything else software; an unavailable backend falls
// back to software with a line on stdout. Switches the pointer only: the
// caller re-issues what the new backend needs (at least its scale).
void gr_set_backend(int id);
int gr_backend();
// 1 when the current backend can render wide surfaces (slot 37 filled).
int gr_wide_supported();

// The backend's init (also on every GPU reset), then the texture filter last
// set through gr_set_texture_filter: the user's setting survives the reset.
void gr_init(uint16_t* vram);
void gr_set_scale(int factor);
int gr_scale();
void gr_set_texture_filter(int on);
int gr_texture_filter();
void gr_set_semi_transparency(int enabled, int mode);
void gr_set_mask_bits(int set_mask, int check_mask);
void gr_set_texture_window(uint32_t word);
void gr_set_color_modulation(int r, int g, int b, int raw_texture);
void gr_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
void gr_set_perspective_triangle(int enable, float q0, float q1, float q2);
void gr_fill_rect(int x, int y, int w, int h, uint16_t color);
void gr_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color);
void gr_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                              uint16_t c2);
void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, int c0, int x1, int y1, int u1, int v1,
                                      int c1, int x2, int y2, int u2, int v2, int c2, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t texpage, int raw_texture);
void gr_draw_flat_rect(int x, int y, int w, int h, uint16_t color);
void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                           uint16_t texpage);
void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                  uint16_t clut_y, uint16_t texpage);
void gr_draw_line(int x0, int y0, int x1, int y1, uint16_t color);
void gr_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int gr_render_display(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
int gr_render_display_hires(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
void gr_vram_write(int x, int y, uint16_t value);
uint16_t gr_vram_read(int x, int y);
void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src);
void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);
void gr_set_draw_area(int left, int top, int right, int bottom);
void gr_get_draw_area(int* left, int* top, int* right, int* bottom);
void gr_set_draw_offset(int x, int y);
void gr_wide_configure(int wide_width, int margin);
void gr_wide_set_target(int base_x);
void gr_wide_disable_target();
void gr_wide_clear(int base_x, int y, int h, uint16_t color);
void gr_wide_clear_margins(int base_x, int y, int h, uint16_t color, int sides);
int gr_render_wide_display(uint32_t* out, int stride_bytes, int base_x, int y, int h);
int gr_wide_dump_full(uint32_t* out, int capacity, int* w_out, int* h_out, int base_x);
