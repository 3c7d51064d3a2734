// The OpenGL backend's VRAM mirror and transfers: the CPU copy's upload queue,
// packing the main image into the 16-bit texture, reading it back, and the
// backend's VRAM read, write and transfer calls.
#include "render/gpu_gl_internal.h"

using namespace gl_detail;

namespace gl_detail {

// ---- Mirror state ------------------------------------------------------------------

uint16_t* s_vram = nullptr;  // the CPU copy

UpRect s_up_rects[16];
int s_up_nrects = 0;

PackRect s_pack_dirty = {0, 0, 0, 0, 0};

int s_gpu_dirty = 0;
int s_stencil_valid = 1;
int s_last_present_path = -1;

// Scan-out band of a 24-bit display (the 24-bit upload policy uses them).
int s_depth24_skip_up = 0;
D24Band s_d24_skip_fb = {0, 0, 0, 0, 0};

// Drawing state mirrored from the software side.
int s_area_x1 = 0, s_area_y1 = 0, s_area_x2 = kVramW - 1, s_area_y2 = kVramH - 1;
int s_semi_en = 0, s_semi_mode = 0;
int s_mask_set = 0, s_mask_check = 0;
int s_tw_mask_x = 0, s_tw_mask_y = 0, s_tw_off_x = 0, s_tw_off_y = 0;
int s_mod_r = 128, s_mod_g = 128, s_mod_b = 128, s_mod_raw = 0;
int s_tex_filter = 0;
int s_pc_valid = 0;
float s_pc_x[3] = {0, 0, 0}, s_pc_y[3] = {0, 0, 0};
int s_pq_valid = 0;
float s_pq[3] = {0, 0, 0};

// Coherence event ring and the 16 x 16 present tiles.
GlCohRecord s_coh_ring[kCohRing];
uint64_t s_coh_seq = 0;
uint64_t s_present_dirty[32];
uint64_t s_hr_drawn[32];
uint64_t s_copies_from_cpu = 0, s_copies_from_image = 0;
uint64_t s_probe_dirty_marks = 0;
uint64_t s_scene_prims = 0;
uint64_t s_bdg_prims = 0;
uint64_t s_bdg_applied = 0;
int s_bdg_clear_pos = -999999;

// Upload diagnostics (with PSX_RUNTIME_PERF_DIAG only).
uint64_t s_rt_up_diag[6] = {0, 0, 0, 0, 0, 0};
static int s_perf_diag = -1;  // -1 not read yet

static bool perf_diag_on() {
  if (s_perf_diag < 0) {
    const char* v = std::getenv("PSX_RUNTIME_PERF_DIAG");
    s_perf_diag = (v && *v && *v != '0') ? 1 : 0;
  }
  return s_perf_diag == 1;
}

// ---- Upload queue --------------------------------------------------------------

void up_add(int x1, int y1, int x2, int y2) {
  if (x2 > kVramW - 1) x2 = kVramW - 1;
  if (y2 > kVramH - 1) y2 = kVramH - 1;
  if (x2 < x1 || y2 < y1) return;
  for (int i = 0; i < s_up_nrects; ++i) {
    UpRect& e = s_up_rects[i];
    if (x1 >= e.x1 && x2 <= e.x2 && y1 >= e.y1 && y2 <= e.y2) return;  // inside E
    if (e.x1 >= x1 && e.x2 <= x2 && e.y1 >= y1 && e.y2 <= y2) {         // E inside
      e.x1 = x1;
      e.y1 = y1;
      e.x2 = x2;
      e.y2 = y2;
      return;
    }
    if (y1 == e.y1 && y2 == e.y2 && x1 <= e.x2 + 1 && x2 >= e.x1 - 1) {  // same rows, touching
      if (x1 < e.x1) e.x1 = x1;
      if (x2 > e.x2) e.x2 = x2;
      return;
    }
    if (x1 == e.x1 && x2 == e.x2 && y1 <= e.y2 + 1 && y2 >= e.y1 - 1) {  // same columns, touching
      if (y1 < e.y1) e.y1 = y1;
      if (y2 > e.y2) e.y2 = y2;
      return;
    }
  }
  if (s_up_nrects == 16) {
    if (!s_raster_ok) {
      // Without a mirror nothing is dropped: one bounding box of everything.
      UpRect b = {x1, y1, x2, y2, 1};
      for (int i = 0; i < 16; ++i) {
        const UpRect& e = s_up_rects[i];
        if (e.x1 < b.x1) b.x1 = e.x1;
        if (e.y1 < b.y1) b.y1 = e.y1;
        if (e.x2 > b.x2) b.x2 = e.x2;
        if (e.y2 > b.y2) b.y2 = e.y2;
      }
      s_up_rects[0] = b;
      s_up_nrects = 1;
      return;
    }
    flush_cpu_upload();
  }
  s_up_rects[s_up_nrects++] = {x1, y1, x2, y2, 1};
}

// A transfer rectangle, split where it crosses column 1024 and row 512 and
// each part wrapped to the other edge.
static void up_add_transfer(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  const int x0 = x & (kVramW - 1), y0 = y & (kVramH - 1);
  const int ww = w < kVramW ? w : kVramW, hh = h < kVramH ? h : kVramH;
  int xs[2][2], ys[2][2];
  int nx = 0, ny = 0;
  if (x0 + ww > kVramW) {
    xs[nx][0] = x0, xs[nx++][1] = kVramW - 1;
    xs[nx][0] = 0, xs[nx++][1] = x0 + ww - kVramW - 1;
  } else {
    xs[nx][0] = x0, xs[nx++][1] = x0 + ww - 1;
  }
  if (y0 + hh > kVramH) {
    ys[ny][0] = y0, ys[ny++][1] = kVramH - 1;
    ys[ny][0] = 0, ys[ny++][1] = y0 + hh - kVramH - 1;
  } else {
    ys[ny][0] = y0, ys[ny++][1] = y0 + hh - 1;
  }
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) up_add(xs[i][0], ys[j][0], xs[i][1], ys[j][1]);
}

void flush_cpu_upload() {
  flush_batches();
  // Without a CPU copy (the context only presents, another backend draws)
  // there is nothing to upload from; the queue waits for one.
  if (!s_vram) return;
  UpRect q[16];
  const int n = s_up_nrects;
  std::memcpy(q, s_up_rects, sizeof(UpRect) * static_cast<size_t>(n));
  s_up_nrects = 0;
  if (n == 0) return;
  const bool diag = perf_diag_on();
  uint64_t t0 = 0, conv_t = 0, up_t = 0;
  uint64_t pixels = 0;
  for (int i = 0; i < n; ++i) {
    const UpRect& r = q[i];
    coh_record(1, r.x1, r.y1, r.x2, r.y2);
    const int w = r.x2 - r.x1 + 1, h = r.y2 - r.y1 + 1;
    if (diag) t0 = ticks();
    uint32_t* out = s_conv;
    for (int y = r.y1; y <= r.y2; ++y) {
      const uint16_t* row = s_vram + static_cast<size_t>(y) * kVramW + r.x1;
      for (int x = 0; x < w; ++x) *out++ = rgba_of(row[x]);
    }
    if (diag) {
      const uint64_t t1 = ticks();
      conv_t += t1 - t0;
      t0 = t1;
    }
    glBindTexture(GL_TEXTURE_2D, s_up_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, w, h, GL_RGBA, GL_UNSIGNED_BYTE, s_conv);
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, kVramW);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                    s_vram + static_cast<size_t>(r.y1) * kVramW + r.x1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (diag) up_t += ticks() - t0;
    pixels += static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  if (diag) t0 = ticks();
  // The image now holds the CPU copy in every whole tile of the rectangles.
  for (int i = 0; i < n; ++i) {
    const UpRect& r = q[i];
    const int c1 = (r.x1 + 15) >> 4, c2 = ((r.x2 + 1) >> 4) - 1;
    const int j1 = (r.y1 + 15) >> 4, j2 = ((r.y2 + 1) >> 4) - 1;
    if (c1 > c2 || j1 > j2) continue;
    const uint64_t bits = tile_bits(c1 << 4, c2 << 4);
    for (int j = j1; j <= j2; ++j) s_hr_drawn[j] &= ~bits;
  }

  // Blit the staged rectangles into the main image in two passes, so that
  // stencil bit 0 ends up equal to each pixel's mask bit.
  const int S = s_scale;
  p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
  glViewport(0, 0, S * kVramW, S * kVramH);
  glEnable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  p_glUseProgram(s_blit_prog);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_up_tex);
  p_glUniform1i(s_bl.src, 0);
  p_glUniform1i(s_bl.src_div, S);
  p_glUniform2i(s_bl.src_off, 0, 0);
  p_glUniform1i(s_bl.maskset, 0);
  p_glBindVertexArray(s_blit_vao);
  p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  for (int i = 0; i < n; ++i) {
    const UpRect& r = q[i];
    glScissor(S * r.x1, S * r.y1, S * (r.x2 - r.x1 + 1), S * (r.y2 - r.y1 + 1));
    const float l = float(r.x1), t = float(r.y1), rr = float(r.x2 + 1), b = float(r.y2 + 1);
    const float v[12] = {l, t, rr, t, l, b, rr, t, rr, b, l, b};
    p_glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
    p_glUniform1i(s_bl.stp_pass, 1);
    glStencilFunc(GL_ALWAYS, 0, 0xFF);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    p_glUniform1i(s_bl.stp_pass, 2);
    glStencilFunc(GL_ALWAYS, 1, 0xFF);
    glDrawArrays(GL_TRIANGLES, 0, 6);
  }
  glDisable(GL_BLEND);
  p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glBindTexture(GL_TEXTURE_2D, 0);
  p_glBindBuffer(GL_ARRAY_BUFFER, 0);
  p_glBindVertexArray(0);
  p_glUseProgram(0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (diag) {
    s_rt_up_diag[0] += 1;
    s_rt_up_diag[1] += static_cast<uint64_t>(n);
    s_rt_up_diag[2] += pixels;
    s_rt_up_diag[3] += conv_t;
    s_rt_up_diag[4] += up_t;
    s_rt_up_diag[5] += ticks() - t0;
  }
}

// ---- Packing and readback ----------------------------------------------------------

void pack_flush() {
  const PackRect r = s_pack_dirty;
  s_pack_dirty.valid = 0;
  coh_record(6, r.x1, r.y1, r.x2, r.y2);
  p_glBindFramebuffer(GL_FRAMEBUFFER, s_raw_fbo);
  glViewport(0, 0, kVramW, kVramH);
  glEnable(GL_SCISSOR_TEST);
  glScissor(r.x1, r.y1, r.x2 - r.x1 + 1, r.y2 - r.y1 + 1);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  p_glUseProgram(s_pack_prog);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_hr_tex);
  p_glUniform1i(s_pack_hr, 0);
  p_glUniform1i(s_pack_scale, s_scale);
  p_glBindVertexArray(s_empty_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glDisable(GL_SCISSOR_TEST);
  glBindTexture(GL_TEXTURE_2D, 0);
  p_glBindVertexArray(0);
  p_glUseProgram(0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Flushes queued uploads and packs what changed, so that the 16-bit texture
// is the mirror's current VRAM.
static void make_raw_current() {
  flush_batches();
  if (s_up_nrects) flush_cpu_upload();
  if (s_pack_dirty.valid) pack_flush();
}

void read_raw(int x, int y, int w, int h, uint16_t* out) {
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

void ensure_cpu() {
  make_raw_current();
  read_raw(0, 0, kVramW, kVramH, s_vram);
  s_gpu_dirty = 0;
  coh_record(7, 0, 0, kVramW - 1, kVramH - 1);
}

}  // namespace gl_detail

int glb_render_display(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
  read_rule();
  return sw_render_display(out, stride_bytes, x, y, w, h);
}

int glb_render_display_hires(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
  read_rule();
  return sw_render_display_hires(out, stride_bytes, x, y, w, h);
}

// The 24-bit policy runs before the CPU copy is written: entering a 24-bit
// display may read the mirror back, which must not overwrite the new pixels.
void glb_vram_write(int x, int y, uint16_t value) {
  depth24_upload_policy();
  sw_vram_write(x, y, value);
  up_add(x & (kVramW - 1), y & (kVramH - 1), x & (kVramW - 1), y & (kVramH - 1));
}

uint16_t glb_vram_read(int x, int y) {
  read_rule();
  return sw_vram_read(x, y);
}

void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src) {
  depth24_upload_policy();
  sw_vram_transfer_in(x, y, w, h, src);
  if (!src || w <= 0 || h <= 0) return;
  bool frame_like = false;
  if (s_depth24_skip_up && gpu_display_is_depth24() && (w > 256 || h > 256)) {
    int bx, by, bw, bh;
    d24_band_of_display(&bx, &by, &bw, &bh);
    const int x0 = x & (kVramW - 1), y0 = y & (kVramH - 1);
    const bool overlaps = x0 < bx + bw && bx < x0 + w && y0 < by + bh && by < y0 + h;
    const bool looks = (h >= bh - 8 && h <= bh + 16 && w >= 3 * bw / 4) ||
                       int64_t(w) * h >= int64_t(bw) * bh / 2;
    frame_like = overlaps && looks;
  }
  if (frame_like) {
    // A video frame into the shown band stays in the CPU copy; only a whole
    // VRAM image is uploaded.
    // The image no longer matches the CPU copy where it landed.
    mark_all_hr_drawn();
    if (w >= kVramW && h >= kVramH) {
      up_add_transfer(x, y, w, h);
      s_d24_skip_fb.valid = 0;
    }
    if (gpu_display_is_depth24()) depth24_mark_scanout_band();
  } else {
    up_add_transfer(x, y, w, h);
  }
  coh_record(9, x, y, x + w - 1, y + h - 1);
}

void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  read_rule();
  sw_vram_transfer_out(x, y, w, h, dst);
}

void gl_renderer_restage_vram_after_savestate() {
  if (!s_raster_ok || !s_vram) return;
  s_up_nrects = 0;
  s_d24_skip_fb.valid = 0;
  s_depth24_skip_up = 0;
  up_add(0, 0, kVramW - 1, kVramH - 1);
  flush_cpu_upload();
  if (gpu_display_is_depth24()) s_depth24_skip_up = 1;
  if (s_cpu_auth_dual) s_gpu_dirty = 0;
}
