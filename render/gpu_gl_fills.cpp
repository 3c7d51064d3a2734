// The OpenGL backend's fills, VRAM-to-VRAM copies, the mask-bit stencil (its
// rebuild from the mask bits when the mask test is switched on) and the
// 24-bit display policy.
#include "render/gpu_gl_internal.h"

using namespace gl_detail;

namespace gl_detail {

// ---- Fills, copies and the stencil -----------------------------------------------------

// Fills are queued as rectangles of two triangles and drawn together, like
// the primitive batches: a scissored clear per fill costs a software driver
// as much as a draw call of its own, and a program may fill thousands of
// times a frame. Drawn opaque, with alpha 0 and stencil 0 whatever the mask
// settings (a fill ignores the mask test), over the whole image (it ignores
// the drawing area), and only into the main image.
static float s_fill_v[kBatchMax * kFlatFloats];
int s_fill_n = 0;  // vertices queued
uint64_t s_fill_flushes = 0;

void flush_fill_batch() {
  const int n = s_fill_n;
  if (n == 0) return;
  s_fill_n = 0;
  ++s_fill_flushes;
  hr_begin(0);
  glDisable(GL_BLEND);
  glEnable(GL_STENCIL_TEST);
  glStencilMask(0xFF);
  glStencilFunc(GL_ALWAYS, 0, 0xFF);
  glStencilOp(GL_REPLACE, GL_REPLACE, GL_REPLACE);
  p_glUseProgram(s_geo_prog);
  // Corners on internal pixel edges (not centres, as primitives put them):
  // the covered pixels are then exactly the rectangle's, with no edge tie.
  p_glUniform1f(s_geo_wl.shift, 0.0f);
  p_glBindVertexArray(s_geo_vao);
  p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
  p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(float)) * kFlatFloats * n, s_fill_v, GL_STREAM_DRAW);
  glDrawArrays(GL_TRIANGLES, 0, n);
  p_glUniform1f(s_geo_wl.shift, 0.5f / float(s_scale));
  restore_default_state();
}

static void fill_segment(int x, int y, int w, int h, int r, int g, int b) {
  const float l = float(x), t = float(y), rr = float(x + w), bb = float(y + h);
  // A fill over the whole of the one queued just before leaves nothing of
  // it to see: it takes its place.
  while (s_fill_n > 0) {
    const float* last = s_fill_v + size_t(s_fill_n - 6) * kFlatFloats;
    const float* corner = last + 4 * kFlatFloats;  // the right bottom one
    if (last[0] < l || last[1] < t || corner[0] > rr || corner[1] > bb) break;
    s_fill_n -= 6;
  }
  if (s_fill_n > kBatchMax - 6) flush_fill_batch();
  // Stored as c << 3 like every other write of a 5-bit channel.
  const float cr = float(r << 3) / 255.0f, cg = float(g << 3) / 255.0f, cb = float(b << 3) / 255.0f;
  const float xs[6] = {l, rr, l, rr, rr, l}, ys[6] = {t, t, bb, t, bb, bb};
  float* v = s_fill_v + size_t(s_fill_n) * kFlatFloats;
  for (int i = 0; i < 6; ++i, v += kFlatFloats) {
    v[0] = xs[i];
    v[1] = ys[i];
    v[2] = cr;
    v[3] = cg;
    v[4] = cb;
    v[5] = 0.0f;
  }
  s_fill_n += 6;
  int x2 = x + w - 1, y2 = y + h - 1;
  if (x2 > kVramW - 1) x2 = kVramW - 1;
  if (y2 > kVramH - 1) y2 = kVramH - 1;
  pack_add(x, y, x2, y2);
}

void rebuild_target_stencil(GLuint fbo, int w, int h, GLuint scratch_fbo, GLuint scratch_tex) {
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, scratch_fbo);
  p_glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, w, h);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  glStencilFunc(GL_ALWAYS, 1, 1);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  p_glUseProgram(s_stencil_prog);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, scratch_tex);
  p_glUniform1i(s_stencil_src, 0);
  p_glBindVertexArray(s_empty_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  restore_default_state();
}

void rebuild_target_stencil(GLuint fbo, int w, int h) { rebuild_target_stencil(fbo, w, h, s_scratch_fbo, s_scratch_tex); }

// Wide targets up to the main image's width go through the shared scratch
// copy; wider ones through a scratch copy of their own width (made once per
// wide width), so the rebuilt stencil covers every column.
void rebuild_wide_stencils() {
  const int S = s_scale, w = glw::g_wide_w * S, h = kVramH * S;
  if (w > kVramW * S && glw::s_wide_scratch_w != w) {
    if (glw::s_wide_scratch_fbo) p_glDeleteFramebuffers(1, &glw::s_wide_scratch_fbo);
    if (glw::s_wide_scratch_tex) glDeleteTextures(1, &glw::s_wide_scratch_tex);
    glw::s_wide_scratch_fbo = 0;
    glw::s_wide_scratch_tex = make_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
    glw::s_wide_scratch_w = make_fbo(&glw::s_wide_scratch_fbo, glw::s_wide_scratch_tex, 0) ? w : 0;
  }
  for (int i = 0; i < 4; ++i) {
    if (!glw::s_wide_fbo[i]) continue;
    if (w <= kVramW * S)
      rebuild_target_stencil(glw::s_wide_fbo[i], w, h);
    else if (glw::s_wide_scratch_w == w)
      rebuild_target_stencil(glw::s_wide_fbo[i], w, h, glw::s_wide_scratch_fbo, glw::s_wide_scratch_tex);
  }
}

// ---- The 24-bit display policy ----------------------------------------------------------

int s_force_present_remaining = 0;
uint64_t s_d24_ensure_count = 0;

void d24_band_of_display(int* bx, int* by, int* bw, int* bh) {
  GpuDisplayInfo di{};
  gpu_get_display_info(&di);
  *bx = di.display_x & (kVramW - 1);
  *by = di.display_y & (kVramH - 1);
  const int hw = (3 * di.width + 1) >> 1;
  *bw = hw > 8 ? hw : 8;
  *bh = di.height > 1 ? di.height : 1;
}

void depth24_mark_scanout_band() {
  int x1, y1, w, h;
  d24_band_of_display(&x1, &y1, &w, &h);
  int x2 = x1 + w - 1, y2 = y1 + h - 1;
  if (x2 > kVramW - 1) x2 = kVramW - 1;
  if (y2 > kVramH - 1) y2 = kVramH - 1;
  if (x1 > x2 || y1 > y2) return;
  D24Band& b = s_d24_skip_fb;
  if (!b.valid) {
    b = {x1, y1, x2, y2, 1};
    return;
  }
  if (x1 < b.x1) b.x1 = x1;
  if (y1 < b.y1) b.y1 = y1;
  if (x2 > b.x2) b.x2 = x2;
  if (y2 > b.y2) b.y2 = y2;
}

void depth24_upload_policy() {
  const int d = gpu_display_is_depth24() ? 1 : 0;
  if (d && !s_depth24_skip_up) {
    if (s_raster_ok && s_gpu_dirty) {
      if (s_cpu_auth_dual || render_hook_netplay_active()) {
        s_gpu_dirty = 0;
      } else {
        ensure_cpu();
        ++s_d24_ensure_count;
      }
    }
    s_up_nrects = 0;
    s_d24_skip_fb.valid = 0;
  } else if (!d && s_depth24_skip_up) {
    if (s_raster_ok) {
      D24Band& b = s_d24_skip_fb;
      if (b.valid) {
        flush_batches();
        const int S = s_scale;
        const int x1 = b.x1 < 0 ? 0 : b.x1, y1 = b.y1 < 0 ? 0 : b.y1;
        const int x2 = b.x2 > kVramW - 1 ? kVramW - 1 : b.x2, y2 = b.y2 > kVramH - 1 ? kVramH - 1 : b.y2;
        const int w = x2 - x1 + 1, h = y2 - y1 + 1;
        glDisable(GL_BLEND);
        glDisable(GL_STENCIL_TEST);
        glEnable(GL_SCISSOR_TEST);
        p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
        glScissor(S * x1, S * y1, S * w, S * h);
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClearStencil(0);
        glStencilMask(0xFF);
        glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        restore_default_state();
        std::memset(s_conv, 0, sizeof(uint16_t) * size_t(w) * size_t(h));
        glBindTexture(GL_TEXTURE_2D, s_raw_tex);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
        glTexSubImage2D(GL_TEXTURE_2D, 0, x1, y1, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, s_conv);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glBindTexture(GL_TEXTURE_2D, 0);
        pack_add(x1, y1, x2, y2);
        const uint64_t bits = tile_bits(x1, x2);
        for (int j = y1 >> 4; j <= (y2 >> 4); ++j) s_present_dirty[j] |= bits;
        ++s_probe_dirty_marks;
        b.valid = 0;
      }
      if (s_up_nrects) flush_cpu_upload();
    }
    gpu_depth24_upload_span_reset();
    s_last_present_path = -1;
    s_force_present_remaining = 8;
    mark_all_tiles();
  }
  s_depth24_skip_up = d;
}

}  // namespace gl_detail

void glb_fill_rect(int x, int y, int w, int h, uint16_t color) {
  if (software_draws()) sw_fill_rect(x, y, w, h, color);
  if (!mirror_draws() || w <= 0 || h <= 0) return;
  // Queued fills stay queued: this one joins them.
  flush_flat_batch();
  flush_tex_batch();
  if (s_up_nrects) flush_cpu_upload();
  const int x0 = x & (kVramW - 1), y0 = y & (kVramH - 1);
  const int ww = w < kVramW ? w : kVramW, hh = h < kVramH ? h : kVramH;
  const int r = color & 31, g = (color >> 5) & 31, b = (color >> 10) & 31;
  const int wa = x0 + ww > kVramW ? kVramW - x0 : ww, wb = ww - wa;
  const int ha = y0 + hh > kVramH ? kVramH - y0 : hh, hb = hh - ha;
  fill_segment(x0, y0, wa, ha, r, g, b);
  if (wb > 0) fill_segment(0, y0, wb, ha, r, g, b);
  if (hb > 0) fill_segment(x0, 0, wa, hb, r, g, b);
  if (wb > 0 && hb > 0) fill_segment(0, 0, wb, hb, r, g, b);
  if (!s_cpu_auth_dual) s_gpu_dirty = 1;
  coh_record(2, x0, y0, x0 + ww - 1, y0 + hh - 1);
}

namespace {

// The copy's source into the scratch image from the CPU copy, when no tile of
// it was drawn since its upload (the image holds exactly the upload's picture
// there) and it fits the conversion buffer at the internal scale. Reading the
// source from the image instead makes a software driver finish rasterising
// everything queued before it, on the calling thread.
bool copy_source_from_cpu(int sx, int sy, int w, int h) {
  const int S = s_scale;
  // With the software rasteriser drawing too, the CPU copy already holds the
  // copy's result, which may have overwritten its source.
  if (software_draws() || !s_vram || !s_conv || size_t(S) * S * size_t(w) * size_t(h) > size_t(kVramW) * kVramH)
    return false;
  const uint64_t bits = tile_bits(sx, sx + w - 1);
  for (int j = sy >> 4; j <= ((sy + h - 1) >> 4); ++j)
    if (s_hr_drawn[j] & bits) return false;
  const int W = S * w;
  for (int y = 0; y < h; ++y) {
    const uint16_t* row = s_vram + size_t(sy + y) * kVramW + sx;
    uint32_t* out = s_conv + size_t(S) * y * W;
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < S; ++k) out[x * S + k] = rgba_of(row[x]);
    for (int k = 1; k < S; ++k) std::memcpy(out + size_t(k) * W, out, sizeof(uint32_t) * size_t(W));
  }
  glBindTexture(GL_TEXTURE_2D, s_scratch_tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, S * sx, S * sy, W, S * h, GL_RGBA, GL_UNSIGNED_BYTE, s_conv);
  glBindTexture(GL_TEXTURE_2D, 0);
  return true;
}

}  // namespace

void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  if (software_draws()) sw_copy_rect(sx, sy, dx, dy, w, h);
  if (!mirror_draws() || w < 1 || h < 1) return;
  flush_batches();
  if (s_up_nrects) flush_cpu_upload();
  if (sx < 0) sx = 0;
  if (sy < 0) sy = 0;
  if (dx < 0) dx = 0;
  if (dy < 0) dy = 0;
  if (w > kVramW - sx) w = kVramW - sx;
  if (w > kVramW - dx) w = kVramW - dx;
  if (h > kVramH - sy) h = kVramH - sy;
  if (h > kVramH - dy) h = kVramH - dy;
  if (w < 1 || h < 1) return;
  const int S = s_scale;
  if (copy_source_from_cpu(sx, sy, w, h)) {
    ++s_copies_from_cpu;
  } else {
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_scratch_fbo);
    p_glBlitFramebuffer(S * sx, S * sy, S * (sx + w), S * (sy + h), S * sx, S * sy, S * (sx + w), S * (sy + h),
                        GL_COLOR_BUFFER_BIT, GL_NEAREST);
    ++s_copies_from_image;
  }
  hr_begin(0);
  glScissor(S * dx, S * dy, S * w, S * h);
  glDisable(GL_BLEND);
  p_glUseProgram(s_blit_prog);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_scratch_tex);
  p_glUniform1i(s_bl.src, 0);
  p_glUniform1i(s_bl.src_div, 1);
  p_glUniform2i(s_bl.src_off, S * (sx - dx), S * (sy - dy));
  p_glUniform1i(s_bl.maskset, s_mask_set);
  p_glBindVertexArray(s_blit_vao);
  p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
  const float l = float(dx), t = float(dy), rr = float(dx + w), bb = float(dy + h);
  const float v[12] = {l, t, rr, t, l, bb, rr, t, rr, bb, l, bb};
  p_glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  // Pass 1: source pixels without the mask bit.
  if (s_mask_check) {
    glStencilFunc(GL_EQUAL, 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, s_mask_set ? GL_INVERT : GL_KEEP);
  } else {
    glStencilFunc(GL_ALWAYS, s_mask_set, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  }
  p_glUniform1i(s_bl.stp_pass, 1);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  // Pass 2: source pixels with it.
  if (s_mask_check) {
    glStencilFunc(GL_EQUAL, 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
  } else {
    glStencilFunc(GL_ALWAYS, 1, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  }
  p_glUniform1i(s_bl.stp_pass, 2);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  restore_default_state();
  pack_add(dx, dy, dx + w - 1, dy + h - 1);
  if (!s_cpu_auth_dual) s_gpu_dirty = 1;
  coh_record(3, sx, sy, sx + w - 1, sy + h - 1);
  coh_record(4, dx, dy, dx + w - 1, dy + h - 1);
}

void glb_set_mask_bits(int set_mask, int check_mask) {
  // Queued primitives were admitted under the old mask test and are drawn
  // with it: a batch flushed later would otherwise take the new one.
  if ((check_mask ? 1 : 0) != s_mask_check && s_raster_ok) flush_batches();
  if (check_mask && !s_mask_check && s_raster_ok) {
    flush_tex_batch();
    if (s_up_nrects) flush_cpu_upload();
    if (!s_stencil_valid) {
      rebuild_target_stencil(s_hr_fbo, kVramW * s_scale, kVramH * s_scale);
      rebuild_wide_stencils();
      s_stencil_valid = 1;
    }
  }
  s_mask_set = set_mask ? 1 : 0;
  s_mask_check = check_mask ? 1 : 0;
  sw_set_mask_bits(set_mask, check_mask);
}
