// The OpenGL backend's primitive batches and primitives: the drawing state
// mirrored from the software side, the flat and textured batches with their
// blending and stencil set-up, flat and Gouraud triangles, flat rectangles
// and lines (textured ones are set up in gpu_gl_textured.cpp).
#include "render/gpu_gl_internal.h"

using namespace gl_detail;

namespace gl_detail {

static float s_fb[kBatchMax * kFlatFloats];
int s_fb_n = 0;
static int s_fb_semi = -2;  // -2 none yet, -1 opaque, 0..3 the blend mode
static int s_fb_mask = -1;
uint64_t s_fb_flushes = 0;

float s_tb[kBatchMax * kTexFloats];
int s_tb_n = 0;
int s_tb_semi = -2;  // -2 none yet, -1 opaque, 0..3 two passes, 4 one dual-source pass
int s_tb_mask = 0;
int s_tb_filter = 0;
int s_tb_shaded = 0;
int s_tb_twin[4] = {0, 0, 0, 0};
int s_tb_gate = 0;
uint64_t s_scene_prims_tex = 0;
uint64_t s_batch_total = 0;
uint64_t s_batch_reason[7] = {0, 0, 0, 0, 0, 0, 0};

// Blending for the four semi-transparency modes; alpha always takes the
// source alpha (the mask bit).
static void apply_psx_blend(int mode) {
  glEnable(GL_BLEND);
  switch (mode) {
    case 0:
      p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      p_glBlendColor(0.5f, 0.5f, 0.5f, 0.5f);
      p_glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
      break;
    case 1:
      p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      p_glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    case 2:
      p_glBlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
      p_glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    default:
      p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      p_glBlendColor(0.25f, 0.25f, 0.25f, 0.25f);
      p_glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
      break;
  }
}

// The stencil write set-up: bit 0 is the pixel's mask bit. Under the mask
// test only pixels with bit 0 clear are drawn (and get bit 1 when set is on);
// otherwise every drawn pixel gets bit 0 = set.
static void stencil_write(int set) {
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  if (s_mask_check) {
    glStencilFunc(GL_EQUAL, 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, set ? GL_INVERT : GL_KEEP);
  } else {
    glStencilFunc(GL_ALWAYS, set ? 1 : 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  }
}

void restore_default_state() {
  glDisable(GL_BLEND);
  p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glBindTexture(GL_TEXTURE_2D, 0);
  p_glBindBuffer(GL_ARRAY_BUFFER, 0);
  p_glBindVertexArray(0);
  p_glUseProgram(0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void flush_flat_batch() {
  const int n = s_fb_n;
  if (n == 0) return;
  s_fb_n = 0;
  ++s_fb_flushes;
  hr_begin(1);
  if (s_fb_semi < 0)
    glDisable(GL_BLEND);
  else
    apply_psx_blend(s_fb_semi);
  stencil_write(s_fb_mask > 0 ? 1 : 0);
  p_glUseProgram(s_geo_prog);
  p_glBindVertexArray(s_geo_vao);
  p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
  p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(float)) * kFlatFloats * n, s_fb, GL_STREAM_DRAW);
  glDrawArrays(GL_TRIANGLES, 0, n);
  if (wide_redraw_on() && !glw::s_wide_suppress) wide_redraw(s_geo_wl, 0, [n] { glDrawArrays(GL_TRIANGLES, 0, n); });
  restore_default_state();
}

static void tex_batch_draw_passes(int n, int semi) {
  p_glUniform1i(s_tl.semimode, semi > 0 ? semi : 0);
  const int set = s_tb_mask;
  if (semi < 0) {
    glDisable(GL_BLEND);
    stencil_write(set);
    p_glUniform1i(s_tl.semipass, 0);
    glDrawArrays(GL_TRIANGLES, 0, n);
    if (s_mask_check) {
      // Texels with bit 15 set leave the mask bit in the stencil.
      glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
      stencil_write(1);
      p_glUniform1i(s_tl.semipass, 2);
      glDrawArrays(GL_TRIANGLES, 0, n);
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    } else if (!set) {
      s_stencil_valid = 0;
    }
  } else if (semi <= 3) {
    glDisable(GL_BLEND);
    stencil_write(set);
    p_glUniform1i(s_tl.semipass, 1);
    glDrawArrays(GL_TRIANGLES, 0, n);
    apply_psx_blend(semi);
    stencil_write(1);
    p_glUniform1i(s_tl.semipass, 2);
    glDrawArrays(GL_TRIANGLES, 0, n);
  } else {
    glEnable(GL_BLEND);
    p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    p_glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
    if (set)
      stencil_write(1);
    else
      glDisable(GL_STENCIL_TEST);
    p_glUniform1i(s_tl.semipass, 0);
    glDrawArrays(GL_TRIANGLES, 0, n);
    if (!set) s_stencil_valid = 0;
  }
}

// Fast mode: a textured batch without a backdrop gate that lies wholly
// inside the visible band reaches the target through the band copy.
static bool wide_tex_batch_in_band(int n) {
  const int I = wide_inner(), base = glw::g_wide_cur_base;
  if (s_tb_gate != 0 || !glw::s_wide_fast || n <= 0 || I <= 0) return false;
  float lo = s_tb[0], hi = s_tb[0];
  for (int i = 1; i < n; ++i) {
    const float x = s_tb[size_t(i) * kTexFloats];
    lo = x < lo ? x : lo;
    hi = x > hi ? x : hi;
  }
  return std::floor(lo) >= float(base) && std::ceil(hi) < float(base + I);
}

void flush_tex_batch() {
  const int n = s_tb_n;
  if (n == 0) return;
  s_tb_n = 0;
  ++s_batch_total;
  hr_begin(1);
  const int variant = (s_tb_filter ? 1 : 0) | (s_tb_shaded ? 2 : 0);
  s_tex_prog = s_tex_progs[variant];
  s_tl = s_tl_v[variant];
  s_tex_wl = s_tex_wl_v[variant];
  p_glUseProgram(s_tex_prog);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_raw_tex);
  p_glUniform1i(s_tl.vram, 0);
  p_glUniform4i(s_tl.twin, s_tb_twin[0], s_tb_twin[1], s_tb_twin[2], s_tb_twin[3]);
  p_glUniform1i(s_tl.maskset, s_tb_mask);
  p_glBindVertexArray(s_tex_vao);
  p_glBindBuffer(GL_ARRAY_BUFFER, s_tex_vbo);
  p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(float)) * kTexFloats * n, s_tb, GL_STREAM_DRAW);
  tex_batch_draw_passes(n, s_tb_semi);
  if (wide_redraw_on() && !wide_tex_batch_in_band(n))
    wide_redraw(s_tex_wl, s_tb_gate, [n] { tex_batch_draw_passes(n, s_tb_semi); });
  restore_default_state();
}

static void flat_vertex(float* v, int i, const int xs[3], const int ys[3], uint16_t c) {
  v[0] = s_pc_valid ? s_pc_x[i] : float(xs[i]);
  v[1] = s_pc_valid ? s_pc_y[i] : float(ys[i]);
  v[2] = float((c & 31) << 3) / 255.0f;
  v[3] = float(((c >> 5) & 31) << 3) / 255.0f;
  v[4] = float(((c >> 10) & 31) << 3) / 255.0f;
  v[5] = s_mask_set ? 1.0f : 0.0f;
}

// Queues a flat (or Gouraud) triangle with mode m (-1 opaque).
static void gpu_geometry(const int xs[3], const int ys[3], const uint16_t cs[3], int m) {
  if (s_fill_n) flush_fill_batch();
  flush_tex_batch();
  if (s_up_nrects) flush_cpu_upload();
  mark_prim_dirty(xs, ys);
  if (s_fb_n > 0) {
    if (m != s_fb_semi || s_mask_set != s_fb_mask)
      flush_flat_batch();
    else if (s_fb_n > kBatchMax - 3)
      flush_flat_batch();
  }
  s_fb_semi = m;
  s_fb_mask = s_mask_set;
  for (int i = 0; i < 3; ++i) flat_vertex(s_fb + size_t(s_fb_n + i) * kFlatFloats, i, xs, ys, cs[i]);
  s_fb_n += 3;
}

// Lines are drawn at once (never batched) as the console's Bresenham points,
// each an S x S point: both end points are drawn, a line of length 0 is one
// pixel, and every point is the pixel the software rasteriser plots. GL's
// own line rule leaves out the end point and breaks ties its own way.
static float s_line_v[kLineChunk * kFlatFloats];

// Backdrop gate of a line redrawn into the wide target.
static int wide_line_gate(int x0, int x1) {
  if (glw::g_wide_w < 1 || !g_ws_bd_stretch_on) return 0;
  if (gpu_ws_nw_flat_backdrop_enabled()) return 1;
  const int xs[3] = {x0, x1, x1};
  return backdrop_gate(xs);
}

// Without backdrop stretching, fast mode leaves lines inside the band to the
// band copy.
static bool wide_line_in_band(int x0, int x1) {
  const int I = wide_inner(), base = glw::g_wide_cur_base;
  if (g_ws_bd_stretch_on || !glw::s_wide_fast || I <= 0) return false;
  return x0 >= base && x0 < base + I && x1 >= base && x1 < base + I;
}

static void gpu_geometry(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int m) {
  if (s_fill_n) flush_fill_batch();
  flush_tex_batch();
  if (s_up_nrects) flush_cpu_upload();
  const int xs[3] = {x0, x1, x1}, ys[3] = {y0, y1, y1};
  mark_prim_dirty(xs, ys);
  flush_flat_batch();
  hr_begin(1);
  if (m < 0)
    glDisable(GL_BLEND);
  else
    apply_psx_blend(m);
  stencil_write(s_mask_set);
  glPointSize(float(s_scale));
  p_glUseProgram(s_geo_prog);
  p_glBindVertexArray(s_geo_vao);
  p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
  // The geometry program adds half an internal pixel; a point sits on the
  // centre of its S x S block.
  const float centre = 0.5f - 0.5f / float(s_scale);
  const int saved = s_pc_valid;
  s_pc_valid = 0;
  const SwLineShade shade(x0, y0, c0, x1, y1, c1);
  const bool wide = wide_redraw_on() && !glw::s_wide_suppress && !wide_line_in_band(x0, x1);
  const int gate = wide ? wide_line_gate(x0, x1) : 0;
  int n = 0;
  auto draw = [&] {
    p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(float)) * kFlatFloats * n, s_line_v, GL_STREAM_DRAW);
    glDrawArrays(GL_POINTS, 0, n);
    if (wide) wide_redraw(s_geo_wl, gate, [n] { glDrawArrays(GL_POINTS, 0, n); });
    n = 0;
  };
  sw_walk_line(x0, y0, x1, y1, [&](int x, int y, int k) {
    float* v = s_line_v + size_t(n) * kFlatFloats;
    const int px[3] = {x, x, x}, py[3] = {y, y, y};
    flat_vertex(v, 0, px, py, shade.at(k));
    v[0] += centre;
    v[1] += centre;
    if (++n == kLineChunk) draw();
  });
  if (n) draw();
  s_pc_valid = saved;
  glPointSize(1.0f);
  restore_default_state();
}

// Test seam of the dual-raster cross-check: Gouraud and textured triangles,
// whose interpolation differs between the two rasterisers, reach the mirror
// as an upload of what the software drew over their box, so that the two
// copies can be compared on everything else a scene draws.
int s_interp_from_cpu = 0;
bool interp_taken_from_cpu(const int xs[3], const int ys[3]) {
  if (!s_interp_from_cpu || !s_cpu_auth_dual) return false;
  int x1 = xs[0], x2 = xs[0], y1 = ys[0], y2 = ys[0];
  for (int i = 1; i < 3; ++i) {
    x1 = xs[i] < x1 ? xs[i] : x1;
    x2 = xs[i] > x2 ? xs[i] : x2;
    y1 = ys[i] < y1 ? ys[i] : y1;
    y2 = ys[i] > y2 ? ys[i] : y2;
  }
  x1 = x1 > s_area_x1 ? x1 : s_area_x1;
  y1 = y1 > s_area_y1 ? y1 : s_area_y1;
  x2 = x2 < s_area_x2 ? x2 : s_area_x2;
  y2 = y2 < s_area_y2 ? y2 : s_area_y2;
  if (x1 < 0) x1 = 0;
  if (y1 < 0) y1 = 0;
  up_add(x1, y1, x2, y2);
  return true;
}

}  // namespace gl_detail

void glb_set_scale(int factor) {
  s_req_scale = factor <= 0 ? 1 : (factor > 4 ? 4 : factor);
  sw_renderer_set_scale(1);
}

int glb_scale() { return s_ctx && s_raster_ok ? s_scale : 1; }

void glb_set_texture_filter(int on) {
  s_tex_filter = on ? 1 : 0;
  sw_set_texture_filter(on);
}

int glb_texture_filter() { return s_tex_filter; }

void glb_set_semi_transparency(int enabled, int mode) {
  s_semi_en = enabled;
  s_semi_mode = mode & 3;
  sw_set_semi_transparency(enabled, mode);
}

void glb_set_texture_window(uint32_t word) {
  s_tw_mask_x = int(word & 31);
  s_tw_mask_y = int((word >> 5) & 31);
  s_tw_off_x = int((word >> 10) & 31);
  s_tw_off_y = int((word >> 15) & 31);
  sw_set_texture_window(word);
}

void glb_set_color_modulation(int r, int g, int b, int raw_texture) {
  s_mod_r = r;
  s_mod_g = g;
  s_mod_b = b;
  s_mod_raw = raw_texture;
  sw_set_color_modulation(r, g, b, raw_texture);
}

void glb_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
  s_pc_valid = valid != 0;
  if (s_pc_valid) {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    for (int i = 0; i < 3; ++i) {
      s_pc_x[i] = float(xs[i]) / 65536.0f;
      s_pc_y[i] = float(ys[i]) / 65536.0f;
    }
  }
  sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void glb_set_perspective_triangle(int enable, float q0, float q1, float q2) {
  s_pq[0] = q0;
  s_pq[1] = q1;
  s_pq[2] = q2;
  s_pq_valid = enable && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
  sw_set_perspective_triangle(enable, q0, q1, q2);
}

void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color) {
  if (software_draws()) sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, color);
  if (mirror_draws()) {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint16_t cs[3] = {color, color, color};
    gpu_geometry(xs, ys, cs, semi_mode());
  }
  s_pc_valid = 0;
  s_pq_valid = 0;
}

void glb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                               uint16_t c2) {
  if (software_draws()) sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
  if (mirror_draws()) {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint16_t cs[3] = {c0, c1, c2};
    if (!interp_taken_from_cpu(xs, ys)) gpu_geometry(xs, ys, cs, semi_mode());
  }
  s_pc_valid = 0;
  s_pq_valid = 0;
}

// A flat rectangle across the whole visible band also covers the target's
// margins: drawn straight into the target over its full width.
void wide_flat_rect_full_width(int y, int h, uint16_t color, int m) {
  const int S = s_scale, W = glw::g_wide_w;
  hr_begin(1);
  if (W > 0) {
    float v[6 * kFlatFloats];
    const int xs[6] = {0, W, 0, W, 0, W}, ys[6] = {y, y, y + h, y, y + h, y + h};
    const int saved = s_pc_valid;
    s_pc_valid = 0;
    for (int i = 0; i < 6; ++i) {
      const int px[3] = {xs[i], xs[i], xs[i]}, py[3] = {ys[i], ys[i], ys[i]};
      flat_vertex(v + i * kFlatFloats, 0, px, py, color);
    }
    s_pc_valid = saved;
    p_glBindFramebuffer(GL_FRAMEBUFFER, glw::g_wide_cur);
    glViewport(0, 0, S * W, S * kVramH);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, S * W, S * kVramH);
    if (m < 0)
      glDisable(GL_BLEND);
    else
      apply_psx_blend(m);
    stencil_write(s_mask_set);
    p_glUseProgram(s_geo_prog);
    p_glUniform1f(s_geo_wl.xoff, 0.0f);
    p_glUniform1f(s_geo_wl.xhalf, float(W) / 2.0f);
    p_glBindVertexArray(s_geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof v), v, GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    p_glUniform1f(s_geo_wl.xoff, 0.0f);
    p_glUniform1f(s_geo_wl.xhalf, 512.0f);
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
  }
  restore_default_state();
}

void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t color) {
  if (software_draws()) sw_draw_flat_rect(x, y, w, h, color);
  if (!mirror_draws() || w < 1 || h < 1) return;
  const uint16_t cs[3] = {color, color, color};
  const int m = semi_mode();
  const int base = glw::g_wide_cur_base;
  const bool spans = glw::g_wide_cur && wide_inner() > 0 && x <= base && x + w - base >= wide_inner();
  if (spans) glw::s_wide_suppress = 1;
  {
    const int xs[3] = {x, x + w, x}, ys[3] = {y, y, y + h};
    gpu_geometry(xs, ys, cs, m);
  }
  {
    const int xs[3] = {x + w, x, x + w}, ys[3] = {y, y + h, y + h};
    gpu_geometry(xs, ys, cs, m);
  }
  if (!spans) return;
  glw::s_wide_suppress = 0;
  if (glw::s_ws_ablate != 1) wide_flat_rect_full_width(y, h, color, m);
}

void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t color) {
  if (software_draws()) sw_draw_line(x0, y0, x1, y1, color);
  if (mirror_draws()) gpu_geometry(x0, y0, color, x1, y1, color, semi_mode());
}

void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  if (software_draws()) sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
  if (mirror_draws()) gpu_geometry(x0, y0, c0, x1, y1, c1, semi_mode());
}

void glb_set_draw_area(int left, int top, int right, int bottom) {
  flush_batches();
  s_area_x1 = left;
  s_area_y1 = top;
  s_area_x2 = right;
  s_area_y2 = bottom;
  sw_set_draw_area(left, top, right, bottom);
}

void glb_get_draw_area(int* left, int* top, int* right, int* bottom) { sw_get_draw_area(left, top, right, bottom); }

void glb_set_draw_offset(int x, int y) {
  flush_batches();
  sw_set_draw_offset(x, y);
}

void hr_begin(int use_area) {
  const int S = s_scale;
  p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
  glViewport(0, 0, kVramW * S, kVramH * S);
  glEnable(GL_SCISSOR_TEST);
  if (use_area) {
    const int w = s_area_x2 - s_area_x1 + 1, h = s_area_y2 - s_area_y1 + 1;
    glScissor(S * s_area_x1, S * s_area_y1, S * (w > 0 ? w : 0), S * (h > 0 ? h : 0));
  } else {
    glScissor(0, 0, kVramW * S, kVramH * S);
  }
}
