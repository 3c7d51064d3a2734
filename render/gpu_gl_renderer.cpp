#include "render/gpu_gl_renderer.h"

#include "render/gpu_render.h"
#include "render/gpu_sw_renderer.h"

namespace {
int s_req_scale = 1;  // the scale the next context takes
}

const GpuRenderBackend* gl_backend_get() { return &GL_BACKEND; }

void glb_init(uint16_t* vram) { sw_renderer_init(vram); }

void glb_set_scale(int factor) {
  s_req_scale = factor <= 0 ? 1 : (factor > 4 ? 4 : factor);
  sw_renderer_set_scale(1);
}

int glb_scale() { return 1; }

void glb_set_texture_filter(int on) { sw_set_texture_filter(on); }
int glb_texture_filter() { return sw_texture_filter(); }
void glb_set_semi_transparency(int enabled, int mode) { sw_set_semi_transparency(enabled, mode); }
void glb_set_mask_bits(int set_mask, int check_mask) { sw_set_mask_bits(set_mask, check_mask); }
void glb_set_texture_window(uint32_t word) { sw_set_texture_window(word); }
void glb_set_color_modulation(int r, int g, int b, int raw_texture) { sw_set_color_modulation(r, g, b, raw_texture); }

void glb_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
  sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void glb_set_perspective_triangle(int enable, float q0, float q1, float q2) {
  sw_set_perspective_triangle(enable, q0, q1, q2);
}

void glb_fill_rect(int x, int y, int w, int h, uint16_t color) { sw_fill_rect(x, y, w, h, color); }
void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h) { sw_copy_rect(sx, sy, dx, dy, w, h); }

void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color) {
  sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, color);
}

void glb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                               uint16_t c2) {
  sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}

void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
}

void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, int c0, int x1, int y1, int u1, int v1,
                                       int c1, int x2, int y2, int u2, int v2, int c2, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t texpage, int raw_texture) {
  sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                   texpage, raw_texture);
}

void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t color) { sw_draw_flat_rect(x, y, w, h, color); }

void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                            uint16_t texpage) {
  sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
}

void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                   uint16_t clut_y, uint16_t texpage) {
  sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
}

void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t color) { sw_draw_line(x0, y0, x1, y1, color); }

void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
}

int glb_render_display(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
  return sw_render_display(out, stride_bytes, x, y, w, h);
}

int glb_render_display_hires(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
  return sw_render_display_hires(out, stride_bytes, x, y, w, h);
}

void glb_vram_write(int x, int y, uint16_t value) { sw_vram_write(x, y, value); }
uint16_t glb_vram_read(int x, int y) { return sw_vram_read(x, y); }
void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src) { sw_vram_transfer_in(x, y, w, h, src); }
void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) { sw_vram_transfer_out(x, y, w, h, dst); }
void glb_set_draw_area(int left, int top, int right, int bottom) { sw_set_draw_area(left, top, right, bottom); }
void glb_get_draw_area(int* left, int* top, int* right, int* bottom) { sw_get_draw_area(left, top, right, bottom); }
void glb_set_draw_offset(int x, int y) { sw_set_draw_offset(x, y); }

const GpuRenderBackend GL_BACKEND = {
    "opengl",
    glb_init,
    glb_set_scale,
    glb_scale,
    glb_set_texture_filter,
    glb_texture_filter,
    glb_set_semi_transparency,
    glb_set_mask_bits,
    glb_set_texture_window,
    glb_set_color_modulation,
    glb_set_precise_triangle,
    glb_set_perspective_triangle,
    glb_fill_rect,
    glb_copy_rect,
    glb_draw_flat_triangle,
    glb_draw_gouraud_triangle,
    glb_draw_textured_triangle,
    glb_draw_shaded_textured_triangle,
    glb_draw_flat_rect,
    glb_draw_textured_rect,
    glb_draw_textured_rect_scaled,
    glb_draw_line,
    glb_draw_shaded_line,
    glb_render_display,
    glb_render_display_hires,
    glb_vram_write,
    glb_vram_read,
    glb_vram_transfer_in,
    glb_vram_transfer_out,
    glb_set_draw_area,
    glb_get_draw_area,
    glb_set_draw_offset,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

namespace {
int s_swap_interval = 1;
int s_aspect_num = 4;
int s_aspect_den = 3;
int s_scanlines = 0;
int s_scanline_strength = 0;
int s_wide_fast = 0;
}  // namespace

void gl_renderer_set_wide_fast(int on) { s_wide_fast = on ? 1 : 0; }
int gl_renderer_wide_fast() { return s_wide_fast; }

void gl_renderer_set_swap_interval(int interval) { s_swap_interval = interval; }
void gl_renderer_set_display_aspect(int num, int den) {
  s_aspect_num = num;
  s_aspect_den = den;
}
void gl_renderer_set_scanlines(int on, int strength) {
  s_scanlines = on;
  s_scanline_strength = strength;
}
int gl_renderer_interpolation_owns_cadence() { return 0; }

namespace {
int s_interp_suspended = 0;
int s_cpu_auth_dual = 0;
int s_fmv_filter = 0;
}  // namespace

void gl_renderer_flush_cpu_uploads() {}
void gl_renderer_sync_cpu() {}
void gl_renderer_set_interpolation_suspended(int suspended) { s_interp_suspended = suspended; }
void gl_renderer_set_fmv_filter(int filter) { s_fmv_filter = filter; }
void gl_renderer_present_blank() {}
int gl_renderer_present_wide_fbo(int, int, int, int) { return 0; }
int gl_renderer_present_vram(int, int, int, int, int, int) { return 0; }
void gl_renderer_present(const uint32_t*, int, int, int, int, int) {}
int gl_renderer_present_hold_last() { return 0; }

int gl_renderer_init_context(SDL_Window*) { return 0; }
void gl_renderer_shutdown() {}
void gl_renderer_set_cpu_auth_dual(int on) { s_cpu_auth_dual = on ? 1 : 0; }
int gl_renderer_cpu_auth_dual() { return s_cpu_auth_dual; }
