/*
 * Sends the renderer's drawing, VRAM, state and readout calls to whichever backend table g_b
 * points at. gr_set_backend chooses the table, falling back to software, and gr_init then starts
 * the chosen backend on the caller's VRAM. Apart from that choice the only state kept here is the
 * user's texture filter; everything else lives in the backend, so it does not follow a switch by
 * itself.
 */
#include "render/gpu_render.h"

#include <cstdio>

#include "render/gpu_gl_renderer.h"
#include "render/gpu_vk_renderer.h"

// Starts at the software table, and gr_set_backend stores only non-null tables, so the forwards
// use it without a test.
const GpuRenderBackend* g_b = &SW_BACKEND;
// The backend in use, not the one asked for: 0 software, 1 OpenGL, 2 Vulkan. A failed request for
// 2 leaves 0 here.
int g_effective = 0;

namespace {
// The user's texture filter (gr_set_texture_filter): a backend's init resets
// its drawing state, the guest's GPU reset among it, and gets it back.
int s_user_texture_filter = 0;
}  // namespace

// Only swaps the table: it neither initialises the new backend nor hands over scale, draw area or
// other settings. An id other than 1 or 2 selects software without printing a message.
void gr_set_backend(int id) {
  if (id == 1 || id == 2) {
    const bool gl = id == 1;
    const GpuRenderBackend* b = gl ? gl_backend_get() : vk_backend_get();
    // A null table means the backend cannot be used; control then drops past the message to the
    // software assignment.
    if (b) {
      g_b = b;
      g_effective = id;
      std::printf(gl ? "kestrovan: renderer = opengl (%s)\n" : "kestrovan: renderer = vulkan (%s)\n", b->name);
      // Flushed so the line shows even when stdout is buffered, as it is when redirected to a
      // file.
      std::fflush(stdout);
      return;
    }
    // The three escapes are the UTF-8 bytes of a dash. The space after \x94 matters: a hex escape
    // takes in every hex digit that follows, so the f of "falling" would otherwise join it.
    std::fputs(gl ? "kestrovan: renderer = opengl requested but unavailable \xE2\x80\x94 falling back to software\n"
                  : "kestrovan: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to software\n",
               stdout);
    std::fflush(stdout);
  }
  g_b = &SW_BACKEND;
  g_effective = 0;
}

int gr_backend() { return g_effective; }

// One slot stands for the whole wide group here, though each wide forward below still tests its
// own.
int gr_wide_supported() { return g_b->render_wide_display ? 1 : 0; }

// Each forward is one indirect call through g_b. Only the optional slots
// (10, 11, 32-38) are checked for null.

void gr_init(uint16_t* vram) {
  g_b->init(vram);
  // Must follow init. The stored value also survives gr_set_backend, so a filter chosen under one
  // backend reaches the next; until the user sets one, it is 0.
  g_b->set_texture_filter(s_user_texture_filter);
}
// No copy is kept, unlike the filter, so gr_init does not reapply the scale.
void gr_set_scale(int factor) { g_b->set_scale(factor); }
int gr_scale() { return g_b->scale(); }
void gr_set_texture_filter(int on) {
  // Stored as 0 or 1 while the backend gets the caller's value: on = 5 passes 5 now and 1 at the
  // next gr_init.
  s_user_texture_filter = on != 0;
  g_b->set_texture_filter(on);
}
int gr_texture_filter() { return g_b->texture_filter(); }
void gr_set_semi_transparency(int enabled, int mode) { g_b->set_semi_transparency(enabled, mode); }
void gr_set_mask_bits(int set_mask, int check_mask) { g_b->set_mask_bits(set_mask, check_mask); }
void gr_set_texture_window(uint32_t word) { g_b->set_texture_window(word); }
void gr_set_color_modulation(int r, int g, int b, int raw_texture) {
  g_b->set_color_modulation(r, g, b, raw_texture);
}

void gr_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
  // With an empty slot the precise corners are dropped silently, and the triangle is still drawn
  // from its integer ones.
  if (g_b->set_precise_triangle) g_b->set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void gr_set_perspective_triangle(int enable, float q0, float q1, float q2) {
  if (g_b->set_perspective_triangle) g_b->set_perspective_triangle(enable, q0, q1, q2);
}

void gr_fill_rect(int x, int y, int w, int h, uint16_t color) { g_b->fill_rect(x, y, w, h, color); }
void gr_copy_rect(int sx, int sy, int dx, int dy, int w, int h) { g_b->copy_rect(sx, sy, dx, dy, w, h); }

void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color) {
  g_b->draw_flat_triangle(x0, y0, x1, y1, x2, y2, color);
}

void gr_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                              uint16_t c2) {
  // Corner colours are 16-bit here; the shaded textured call takes ints, which the OpenGL backend
  // reads as 8 bits per channel.
  g_b->draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}

void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  // No colour is passed: the OpenGL backend tints with its current modulation state.
  g_b->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
}

void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, int c0, int x1, int y1, int u1, int v1,
                                      int c1, int x2, int y2, int u2, int v2, int c2, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t texpage, int raw_texture) {
  // The raw flag comes with the call, and the OpenGL backend uses it in place of the modulation
  // state's own.
  g_b->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                     texpage, raw_texture);
}

void gr_draw_flat_rect(int x, int y, int w, int h, uint16_t color) { g_b->draw_flat_rect(x, y, w, h, color); }

void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                           uint16_t texpage) {
  g_b->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
}

void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                  uint16_t clut_y, uint16_t texpage) {
  // Takes far texture edges instead of a start: in the OpenGL backend u0 8, u1 24 at width 16
  // equals the unscaled call with u 8.
  g_b->draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
}

void gr_draw_line(int x0, int y0, int x1, int y1, uint16_t color) { g_b->draw_line(x0, y0, x1, y1, color); }

void gr_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  g_b->draw_shaded_line(x0, y0, c0, x1, y1, c1);
}

int gr_render_display(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
  return g_b->render_display(out, stride_bytes, x, y, w, h);
}

int gr_render_display_hires(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
  return g_b->render_display_hires(out, stride_bytes, x, y, w, h);
}

void gr_vram_write(int x, int y, uint16_t value) { g_b->vram_write(x, y, value); }
uint16_t gr_vram_read(int x, int y) { return g_b->vram_read(x, y); }
void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src) { g_b->vram_transfer_in(x, y, w, h, src); }
void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) { g_b->vram_transfer_out(x, y, w, h, dst); }
void gr_set_draw_area(int left, int top, int right, int bottom) { g_b->set_draw_area(left, top, right, bottom); }
void gr_get_draw_area(int* left, int* top, int* right, int* bottom) { g_b->get_draw_area(left, top, right, bottom); }
void gr_set_draw_offset(int x, int y) { g_b->set_draw_offset(x, y); }

void gr_wide_configure(int wide_width, int margin) {
  // Does nothing on a backend without wide targets, so callers need not ask gr_wide_supported
  // first.
  if (g_b->wide_configure) g_b->wide_configure(wide_width, margin);
}

void gr_wide_set_target(int base_x) {
  // The OpenGL backend creates the target on first use and gets none while the configured width is
  // 0, so gr_wide_configure comes first.
  if (g_b->wide_set_target) g_b->wide_set_target(base_x);
}

void gr_wide_disable_target() {
  if (g_b->wide_disable_target) g_b->wide_disable_target();
}

void gr_wide_clear(int base_x, int y, int h, uint16_t color) {
  if (g_b->wide_clear) g_b->wide_clear(base_x, y, h, color);
}

void gr_wide_clear_margins(int base_x, int y, int h, uint16_t color, int sides) {
  // In the OpenGL backend sides is a bit set: 1 for the left margin, 2 for the right, 3 for both.
  if (g_b->wide_clear_margins) g_b->wide_clear_margins(base_x, y, h, color, sides);
}

int gr_render_wide_display(uint32_t* out, int stride_bytes, int base_x, int y, int h) {
  // An empty slot gives 0, the value the OpenGL backend also returns when nothing could be read.
  return g_b->render_wide_display ? g_b->render_wide_display(out, stride_bytes, base_x, y, h) : 0;
}

int gr_wide_dump_full(uint32_t* out, int capacity, int* w_out, int* h_out, int base_x) {
  // On an empty slot w_out and h_out stay unwritten, so check the result before using them.
  return g_b->wide_dump_full ? g_b->wide_dump_full(out, capacity, w_out, h_out, base_x) : 0;
}
