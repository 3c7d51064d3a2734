// The OpenGL backend's wide targets: the targets themselves (slots 32-38), the
// redraw of primitives into the active one, its clears, the band copy of fast
// mode and the readout of a wide picture.
#include "render/gpu_gl_internal.h"

using namespace gl_detail;

namespace gl_detail {

// Wide-surface state of the OpenGL backend. Its own namespace keeps it apart
// from the software backend's surfaces of the same names.
namespace glw {
int g_wide_w = 0;
int g_wide_off = 0;
GLuint g_wide_cur = 0;
int g_wide_cur_base = 0;
GLuint s_wide_fbo[4] = {0, 0, 0, 0};
GLuint s_wide_tex[4] = {0, 0, 0, 0};
GLuint s_wide_rb[4] = {0, 0, 0, 0};
int s_wide_base[4] = {-1, -1, -1, -1};
int s_wide_fast = 1;
unsigned s_ws_ablate = 0;
int s_wide_suppress = 0;
// Scratch copy for stencil rebuilds of targets wider than the main image.
GLuint s_wide_scratch_tex = 0, s_wide_scratch_fbo = 0;
int s_wide_scratch_w = 0;
// Redraws issued into wide targets and band copies made at readout (test
// and benchmark counters; never reset by the backend).
uint64_t s_wide_redraws = 0, s_wide_band_copies = 0;
}  // namespace glw

// ---- Redraw into the active wide target -------------------------------------------------

void wide_canonical(const WideLocs& l) {
  p_glUniform1f(l.xscale, 1.0f);
  p_glUniform1f(l.xcenter, 0.0f);
  p_glUniform1f(l.xoff, 0.0f);
  p_glUniform1f(l.xhalf, 512.0f);
}

// Binds the active target for a redraw: full width, the draw area's rows, and
// VRAM column x landing at target column x + margin - base.
void wide_target_begin(const WideLocs& l) {
  const int S = s_scale, W = glw::g_wide_w;
  if (glw::s_ws_ablate != 3) p_glBindFramebuffer(GL_FRAMEBUFFER, glw::g_wide_cur);
  glViewport(0, 0, S * W, S * kVramH);
  glEnable(GL_SCISSOR_TEST);
  const int top = s_area_y1 > 0 ? s_area_y1 : 0;
  const int rows = s_area_y2 >= kVramH ? kVramH - top : s_area_y2 + 1 - top;
  glScissor(0, S * top, S * W, S * (rows > 0 ? rows : 0));
  p_glUniform1f(l.xoff, float(glw::g_wide_off - glw::g_wide_cur_base));
  p_glUniform1f(l.xhalf, float(W) / 2.0f);
}

// Stretch uniforms for a backdrop gate (0 none, 1 across the margins, 2 at
// the edges only).
void wide_set_bd_scale(const WideLocs& l, int gate) {
  const int W = glw::g_wide_w, I = wide_inner();
  if (gate == 0 || !g_ws_bd_stretch_on || W <= 0 || I <= 0) {
    p_glUniform1f(l.xscale, 1.0f);
    p_glUniform1f(l.xcenter, 0.0f);
    return;
  }
  float s = g_ws_bd_stretch_pct > 0 ? float(g_ws_bd_stretch_pct) / 100.0f : float(W) / float(I);
  const float centre = float(glw::g_wide_cur_base) + float(I) / 2.0f;
  if (gate == 2) {
    if (g_ws_tex_edge_pct > 0) s = float(g_ws_tex_edge_pct) / 100.0f;
    p_glUniform1f(l.xscale, -s);
  } else {
    p_glUniform1f(l.xscale, s);
  }
  p_glUniform1f(l.xcenter, centre);
  if (gate == 2 || s != 1.0f) ++s_bdg_applied;
}

}  // namespace gl_detail

// ---- Wide targets (slots 32-38) ---------------------------------------------------

void wide_free_all() {
  for (int i = 0; i < 4; ++i) {
    if (glw::s_wide_fbo[i]) p_glDeleteFramebuffers(1, &glw::s_wide_fbo[i]);
    if (glw::s_wide_tex[i]) glDeleteTextures(1, &glw::s_wide_tex[i]);
    if (glw::s_wide_rb[i]) p_glDeleteRenderbuffers(1, &glw::s_wide_rb[i]);
    glw::s_wide_fbo[i] = glw::s_wide_tex[i] = glw::s_wide_rb[i] = 0;
    glw::s_wide_base[i] = -1;
  }
  if (glw::s_wide_scratch_fbo) p_glDeleteFramebuffers(1, &glw::s_wide_scratch_fbo);
  if (glw::s_wide_scratch_tex) glDeleteTextures(1, &glw::s_wide_scratch_tex);
  glw::s_wide_scratch_fbo = glw::s_wide_scratch_tex = 0;
  glw::s_wide_scratch_w = 0;
  glw::g_wide_cur = 0;
}

int wide_slot_of(int base) {
  for (int i = 0; i < 4; ++i)
    if (glw::s_wide_fbo[i] && glw::s_wide_base[i] == base) return i;
  return -1;
}

// The target of a framebuffer base, created on first use; 0 when there is no
// width, no free slot or the framebuffer is incomplete.
GLuint wide_fbo_for(int base) {
  const int W = glw::g_wide_w, S = s_scale;
  if (W <= 0) return 0;
  const int have = wide_slot_of(base);
  if (have >= 0) return glw::s_wide_fbo[have];
  int i = 0;
  while (i < 4 && glw::s_wide_fbo[i]) ++i;
  if (i == 4) return 0;
  GLuint tex = make_texture(GL_RGBA8, S * W, S * kVramH, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
  GLuint rb = 0, fbo = 0;
  p_glGenRenderbuffers(1, &rb);
  p_glBindRenderbuffer(GL_RENDERBUFFER, rb);
  p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, S * W, S * kVramH);
  p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
  if (s_forced_failure == GL_FAIL_WIDE_FBO || !make_fbo(&fbo, tex, rb)) {
    if (fbo) p_glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
    p_glDeleteRenderbuffers(1, &rb);
    return 0;
  }
  p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glDisable(GL_SCISSOR_TEST);
  glStencilMask(0xFF);
  glClearColor(0, 0, 0, 0);
  glClearStencil(0);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glw::s_wide_fbo[i] = fbo;
  glw::s_wide_tex[i] = tex;
  glw::s_wide_rb[i] = rb;
  glw::s_wide_base[i] = base;
  return fbo;
}

void glb_wide_configure(int wide_width, int margin) {
  if (!s_raster_ok) return;
  flush_tex_batch();
  if (wide_width <= 0) {
    wide_free_all();
    glw::g_wide_w = 0;
    glw::g_wide_off = 0;
    return;
  }
  if (wide_width != glw::g_wide_w) wide_free_all();
  glw::g_wide_w = wide_width;
  glw::g_wide_off = margin;
}

void glb_wide_set_target(int base_x) {
  if (!s_raster_ok) {
    glw::g_wide_cur = 0;
    return;
  }
  flush_tex_batch();
  glw::g_wide_cur = wide_fbo_for(base_x);
  glw::g_wide_cur_base = base_x;
}

void glb_wide_disable_target() {
  if (s_raster_ok) flush_tex_batch();
  glw::g_wide_cur = 0;
}

// Clears rows y .. y + h - 1 of a target, in the given column ranges.
void wide_clear_columns(int base_x, int y, int h, uint16_t color, const int (*cols)[2], int ncols) {
  if (!s_raster_ok || glw::s_ws_ablate == 1) return;
  flush_tex_batch();
  const GLuint fbo = wide_fbo_for(base_x);
  if (!fbo) return;
  const int S = s_scale;
  const int top = S * y > 0 ? S * y : 0, bottom = S * (y + h) < S * kVramH ? S * (y + h) : S * kVramH;
  if (top >= bottom) return;
  if (base_x == glw::g_wide_cur_base) s_bdg_clear_pos = y;
  p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, S * glw::g_wide_w, S * kVramH);
  glEnable(GL_SCISSOR_TEST);
  // Channels stored as c << 3, as the main image's fills store them, so a
  // target's clears match the band copied beside them and blend alike.
  glClearColor(float((color & 31) << 3) / 255.0f, float(((color >> 5) & 31) << 3) / 255.0f,
               float(((color >> 10) & 31) << 3) / 255.0f, (color & 0x8000) ? 1.0f : 0.0f);
  glClearStencil((color & 0x8000) ? 1 : 0);
  glStencilMask(0xFF);
  for (int i = 0; i < ncols; ++i) {
    glScissor(cols[i][0], top, cols[i][1], bottom - top);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  }
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void glb_wide_clear(int base_x, int y, int h, uint16_t color) {
  const int cols[1][2] = {{0, s_scale * glw::g_wide_w}};
  wide_clear_columns(base_x, y, h, color, cols, 1);
}

void glb_wide_clear_margins(int base_x, int y, int h, uint16_t color, int sides) {
  const int S = s_scale, W = glw::g_wide_w, M = glw::g_wide_off;
  if (M <= 0 || 2 * S * M >= S * W) return;
  int cols[2][2];
  int n = 0;
  if (sides & 1) cols[n][0] = 0, cols[n][1] = S * M, ++n;
  if (sides & 2) cols[n][0] = S * (W - M), cols[n][1] = S * M, ++n;
  if (n) wide_clear_columns(base_x, y, h, color, cols, n);
}

// Flushes everything the target's picture depends on and refreshes the band;
// the target's slot, or -1 when readout is impossible.
int wide_readout_begin(int base_x) {
  if (!s_ctx || !s_raster_ok || glw::g_wide_w <= 0) return -1;
  const int slot = wide_slot_of(base_x);
  if (slot < 0) return -1;
  // Both batches: flat primitives still queued belong in the picture too.
  flush_batches();
  if (s_up_nrects) flush_cpu_upload();
  wide_blit_center(glw::s_wide_fbo[slot], base_x);
  glFinish();
  return slot;
}

// Reads rows top .. top + rows - 1 of a target as 0xFFRRGGBB, stride bytes apart.
int wide_read_rows(int slot, int top, int rows, uint32_t* out, int stride_bytes) {
  const int w = s_scale * glw::g_wide_w;
  std::unique_ptr<uint32_t[]> tmp(new (std::nothrow) uint32_t[size_t(w) * size_t(rows)]);
  if (!tmp) return 0;
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, glw::s_wide_fbo[slot]);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, top, w, rows, GL_BGRA, GL_UNSIGNED_BYTE, tmp.get());
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  auto* dst = reinterpret_cast<uint8_t*>(out);
  for (int r = 0; r < rows; ++r) {
    auto* row = reinterpret_cast<uint32_t*>(dst + size_t(r) * size_t(stride_bytes));
    const uint32_t* src = tmp.get() + size_t(r) * size_t(w);
    for (int x = 0; x < w; ++x) row[x] = src[x] | 0xFF000000u;
  }
  return w * rows;
}

int glb_render_wide_display(uint32_t* out, int stride_bytes, int base_x, int y, int h) {
  const int slot = wide_readout_begin(base_x);
  if (slot < 0) return 0;
  const int S = s_scale;
  const int top = S * y > 0 ? S * y : 0;
  int rows = S * h;
  if (top + rows > S * kVramH) rows = S * kVramH - top;
  if (rows <= 0) return 0;
  return wide_read_rows(slot, top, rows, out, stride_bytes);
}

// A capacity that cannot hold a single row, 0 or below included, gives 0;
// one that holds part of the surface gets its top rows.
int glb_wide_dump_full(uint32_t* out, int capacity, int* w_out, int* h_out, int base_x) {
  if (glw::g_wide_w < 1) return 0;
  const int slot = wide_readout_begin(base_x);
  if (slot < 0) return 0;
  const int w = s_scale * glw::g_wide_w;
  int h = s_scale * kVramH;
  if (capacity < w * h) h = capacity / w;
  if (h < 1) return 0;
  const int n = wide_read_rows(slot, 0, h, out, w * 4);
  if (!n) return 0;
  if (w_out) *w_out = w;
  if (h_out) *h_out = h;
  return n;
}

namespace gl_detail {

// Fast mode: the visible band of a wide target is copied from the main image
// instead of being redrawn.
void wide_blit_center(GLuint fbo, int base) {
  const int W = glw::g_wide_w, M = glw::g_wide_off, I = W - 2 * M, S = s_scale;
  if (!glw::s_wide_fast || !fbo || W <= 0 || I <= 0) return;
  ++glw::s_wide_band_copies;
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
  p_glBlitFramebuffer(S * base, 0, S * (base + I), S * kVramH, S * M, 0, S * (M + I), S * kVramH, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace gl_detail
