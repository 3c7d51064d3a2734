// The OpenGL backend's textured primitive set-up: page and CLUT decoding,
// sampling limits from the texture gradients, the texture hazard test
// against the pack rectangle, the backdrop gate, admission into the textured
// batch and its vertices; the textured triangle and rectangle calls.
#include "render/gpu_gl_internal.h"

using namespace gl_detail;

namespace gl_detail {

// ---- Textured set-up -----------------------------------------------------------------

struct TexLimits {
  // All four bounds are inclusive texel coordinates from 0 to 255, as limit_pair leaves them.
  int u_min, v_min, u_max, v_max;
};

static int sgn(int v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Sampling limits of one coordinate, wrapped into one 256-block.
static void limit_pair(int lo, int hi, int* out_lo, int* out_hi) {
  // The shift compares 256-texel blocks. A span of 256 to 271 stays inside one block and becomes 0
  // to 15; 250 to 260 crosses a boundary, and masking it would give 250 to 4 with the ends
  // reversed, so the full range is allowed instead.
  if ((lo >> 8) == (hi >> 8)) {
    *out_lo = lo & 255;
    *out_hi = hi & 255;
  } else {
    *out_lo = 0;
    *out_hi = 255;
  }
}

// Limits and one-texel offsets of a triangle from its texture gradients: a
// coordinate that changes along one screen axis only never samples the
// texel past its far edge.
static void triangle_limits(const int xs[3], const int ys[3], int us[3], int vs[3], TexLimits* lim) {
  int* cs[2] = {us, vs};
  int lo[2], hi[2];
  // Twice the signed area of the triangle. Below, a / d and b / d are the change of the coordinate
  // per pixel along x and along y; only their signs matter, so nothing is divided.
  const int d = (xs[1] - xs[0]) * (ys[2] - ys[0]) - (xs[2] - xs[0]) * (ys[1] - ys[0]);
  for (int k = 0; k < 2; ++k) {
    int* c = cs[k];
    lo[k] = c[0] < c[1] ? (c[0] < c[2] ? c[0] : c[2]) : (c[1] < c[2] ? c[1] : c[2]);
    hi[k] = c[0] > c[1] ? (c[0] > c[2] ? c[0] : c[2]) : (c[1] > c[2] ? c[1] : c[2]);
    // Without area there is no gradient, so the plain minimum and maximum stand.
    if (d == 0) continue;
    const int a = c[0] * (ys[1] - ys[2]) + c[1] * (ys[2] - ys[0]) + c[2] * (ys[0] - ys[1]);
    const int b = c[0] * (xs[2] - xs[1]) + c[1] * (xs[0] - xs[2]) + c[2] * (xs[1] - xs[0]);
    // Both zero means a constant coordinate, both non-zero a rotated or skewed one; neither is
    // trimmed or moved.
    if ((a != 0) == (b != 0)) continue;
    const int s = sgn(a != 0 ? a : b) * sgn(d);
    // Corners (0,0), (16,0), (0,16) with u 0, 16, 0 give d = 256 and a = 256, so u grows with x
    // and the limits become 0 to 15. With u 16, 0, 16, a is -256: the limits become 1 to 16 and
    // the corners move to 17, 1, 17.
    if (s > 0) {
      if (lo[k] < hi[k]) --hi[k];
    } else if (s < 0) {
      if (lo[k] < hi[k]) ++lo[k];
      for (int i = 0; i < 3; ++i) ++c[i];
    }
  }
  limit_pair(lo[0], hi[0], &lim->u_min, &lim->u_max);
  limit_pair(lo[1], hi[1], &lim->v_min, &lim->v_max);
}

// The rectangle form: u1/v1 is the far edge; a mirrored span is moved by one
// texel so it starts on the texel the console shows first.
static void rect_limits(int* a0, int* a1, int* out_lo, int* out_hi) {
  const int d = *a1 - *a0;
  int lo = *a0 < *a1 ? *a0 : *a1, hi = *a0 > *a1 ? *a0 : *a1;
  if (d > 0 && lo < hi)
    --hi;
  else if (d < 0 && lo < hi)
    ++lo;
  // The limits come from the unshifted ends. A span from 16 down to 0 gives limits 1 to 16, and
  // only then do its ends become 17 and 1.
  limit_pair(lo, hi, out_lo, out_hi);
  if (*a1 < *a0) {
    ++*a0;
    ++*a1;
  }
}

// The pack rectangle's edges are inclusive, while the page covers columns x to x + w - 1 and 256
// rows from y.
static bool pack_overlaps(int x, int y, int w) {
  const PackRect& p = s_pack_dirty;
  return p.x1 < x + w && p.x2 >= x && p.y1 <= y + 255 && p.y2 >= y;
}

// Decides whether a triangle counts as backdrop, which wide_set_bd_scale turns into a stretch.
// Outside phase mode an untagged triangle passes if all its corners lie within the inner picture
// widened by t: with inner 320, base 0 and t 8, x may run from -8 to 328.
int backdrop_gate(const int xs[3]) {
  if (glw::g_wide_w <= 0 || !g_ws_bd_stretch_on) return 0;
  if (g_ws_bd_phase_mode) return psx_ws_prim_in_backdrop();
  const int inner = glw::g_wide_w - 2 * glw::g_wide_off;
  if (inner <= 0 || psx_ws_prim_is_tagged()) return 0;
  const int base = glw::g_wide_cur_base, t = g_ws_bd_phase_thresh;
  for (int i = 0; i < 3; ++i)
    if (xs[i] < base - t || xs[i] > base + inner + t) return 0;
  return 1;
}

// Counts the flush under its cause: 0 for a semi-transparent triangle arriving, 1 to 6 for the
// checks in gpu_textured_triangle.
static void tb_flush_for(int reason) {
  ++s_batch_reason[reason];
  flush_tex_batch();
}

// Queues a textured triangle; lim, when given, holds precomputed limits and
// the coordinates are used as they are.
static void gpu_textured_triangle(const int xs[3], const int ys[3], int us_in[3], int vs_in[3], const float rgb[3][3],
                           uint16_t tp, int clut_x, int clut_y, int raw, int m, const TexLimits* lim) {
  // Working copies, because triangle_limits may move the coordinates by one texel and the caller's
  // arrays should stay as they were.
  int us[3] = {us_in[0], us_in[1], us_in[2]}, vs[3] = {vs_in[0], vs_in[1], vs_in[2]};
  TexLimits l{};
  if (lim)
    l = *lim;
  else
    triangle_limits(xs, ys, us, vs, &l);
  ++s_scene_prims_tex;
  // Bits 0 to 3 pick the page column in steps of 64, bit 4 the row, bits 7 and 8 the depth. A tp
  // of 0x9A gives page (640, 256) with depth 1; depth 3 is treated as 2.
  const int page_x = (tp & 15) * 64, page_y = ((tp >> 4) & 1) * 256;
  int depth = (tp >> 7) & 3;
  if (depth == 3) depth = 2;
  if (s_fill_n) flush_fill_batch();
  if (s_up_nrects) flush_cpu_upload();
  if (s_pack_dirty.valid) {
    // Width of 256 texels in 16-bit VRAM columns: four texels share a column at depth 0, two at
    // depth 1.
    const int pw = depth == 0 ? 64 : (depth == 1 ? 128 : 256);
    bool hit = pack_overlaps(page_x, page_y, pw);
    // Only the two palette depths read a CLUT, a single row of 16 or 256 entries that can lie far
    // from the page and so needs its own test.
    if (!hit && depth < 2) {
      const int len = depth == 0 ? 16 : 256;
      const PackRect& p = s_pack_dirty;
      hit = p.x1 < clut_x + len && p.x2 >= clut_x && p.y1 <= clut_y && clut_y <= p.y2;
    }
    if (hit) {
      // Queued primitives have to reach the main image before pack_flush copies it, or the texture
      // would lack them.
      flush_flat_batch();
      flush_tex_batch();
      pack_flush();
    }
  }
  mark_prim_dirty(xs, ys);
  // Untextured primitives still queued precede this triangle in drawing order.
  flush_flat_batch();
  const int gate = backdrop_gate(xs);
  const int twin[4] = {s_tw_mask_x, s_tw_mask_y, s_tw_off_x, s_tw_off_y};
  int batch_mode = -1;
  if (m < 0) {
    // An opaque triangle joins the queue only if the state it needs equals what the batch was
    // opened with, since one draw call has one set of that state.
    if (s_tb_n > 0) {
      if (s_tb_semi >= 0)
        tb_flush_for(1);
      else if (s_tb_mask != s_mask_set)
        tb_flush_for(2);
      else if (s_tb_filter != s_tex_filter)
        tb_flush_for(3);
      else if (s_tb_gate != gate)
        tb_flush_for(4);
      else if (std::memcmp(s_tb_twin, twin, sizeof twin) != 0)
        tb_flush_for(5);
      else if (s_tb_n > kBatchMax - 3)
        tb_flush_for(6);
    }
  } else {
    // Mode 2 and any draw under the mask check keep their own batch mode; the others share 4 and
    // are told apart by the vertex value m + 1. Mode 1 without the check gives batch mode 4 and
    // vertex value 2.
    batch_mode = (s_mask_check || m == 2) ? m : 4;
    if (s_tb_n > 0) tb_flush_for(0);
  }
  // The first triangle fixes the state that later ones are compared with. The shaded flag starts
  // at 0 and can only rise while the batch fills.
  if (s_tb_n == 0) {
    s_tb_semi = batch_mode;
    s_tb_gate = gate;
    s_tb_mask = s_mask_set;
    s_tb_filter = s_tex_filter;
    s_tb_shaded = 0;
    std::memcpy(s_tb_twin, twin, sizeof twin);
  }
  // Corners whose 5-bit colours differ need the shaded program, which draws
  // one-colour triangles alike: the batch takes it for all it holds.
  if (!raw) {
    // Rounds back to the 0 to 255 byte and drops three bits, so 200 and 207 both give 25 but 208
    // gives 26.
    const auto five = [](float c) { return unsigned(c * 255.0f + 0.5f) >> 3; };
    for (int i = 1; i < 3; ++i)
      for (int k = 0; k < 3; ++k)
        if (five(rgb[i][k]) != five(rgb[0][k])) s_tb_shaded = 1;
  }
  // The slot order must agree with the vertex attributes the textured program reads. Page, CLUT,
  // depth and limits repeat on all three corners.
  for (int i = 0; i < 3; ++i) {
    float* v = s_tb + size_t(s_tb_n + i) * kTexFloats;
    // Precise positions replace the integer corners on screen only; limits, gate and dirty marking
    // still use the integers.
    v[0] = s_pc_valid ? s_pc_x[i] : float(xs[i]);
    v[1] = s_pc_valid ? s_pc_y[i] : float(ys[i]);
    v[2] = float(us[i]);
    v[3] = float(vs[i]);
    v[4] = rgb[i][0];
    v[5] = rgb[i][1];
    v[6] = rgb[i][2];
    v[7] = 1.0f;
    v[8] = float(page_x);
    v[9] = float(page_y);
    v[10] = float(clut_x);
    v[11] = float(clut_y);
    v[12] = float(depth);
    v[13] = raw ? 1.0f : 0.0f;
    v[14] = float(l.u_min);
    v[15] = float(l.v_min);
    v[16] = float(l.u_max);
    v[17] = float(l.v_max);
    v[18] = m < 0 ? 0.0f : float(m + 1);
    v[19] = s_pq_valid ? s_pq[i] : 0.0f;
  }
  s_tb_n += 3;
  // A semi-transparent triangle leaves at once, so it shares no batch with its neighbours.
  if (m >= 0) flush_tex_batch();
}

static void gpu_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                       uint16_t tp, int m) {
  TexLimits l{};
  // Both calls come before the corners are built because they may shift u0 to v1. The limits
  // describe the whole rectangle, so its two triangles sample within the same bounds.
  rect_limits(&u0, &u1, &l.u_min, &l.u_max);
  rect_limits(&v0, &v1, &l.v_min, &l.v_max);
  const float c[3] = {float(s_mod_r) / 255.0f, float(s_mod_g) / 255.0f, float(s_mod_b) / 255.0f};
  const float rgb[3][3] = {{c[0], c[1], c[2]}, {c[0], c[1], c[2]}, {c[0], c[1], c[2]}};
  {
    const int xs[3] = {x, x + w, x}, ys[3] = {y, y, y + h};
    int us[3] = {u0, u1, u0}, vs[3] = {v0, v0, v1};
    gpu_textured_triangle(xs, ys, us, vs, rgb, tp, clut_x, clut_y, s_mod_raw, m, &l);
  }
  {
    const int xs[3] = {x + w, x, x + w}, ys[3] = {y, y + h, y + h};
    int us[3] = {u1, u0, u1}, vs[3] = {v0, v1, v1};
    gpu_textured_triangle(xs, ys, us, vs, rgb, tp, clut_x, clut_y, s_mod_raw, m, &l);
  }
}

}  // namespace gl_detail

void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  if (software_draws())
    sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  if (mirror_draws() && !interp_taken_from_cpu(xs, ys)) {
    int us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    const float c[3] = {float(s_mod_r) / 255.0f, float(s_mod_g) / 255.0f, float(s_mod_b) / 255.0f};
    const float rgb[3][3] = {{c[0], c[1], c[2]}, {c[0], c[1], c[2]}, {c[0], c[1], c[2]}};
    gpu_textured_triangle(xs, ys, us, vs, rgb, texpage, clut_x, clut_y, s_mod_raw, semi_mode(), nullptr);
  }
  // Precise positions and q values serve one triangle, so they are dropped even when the mirror
  // skipped it.
  s_pc_valid = 0;
  s_pq_valid = 0;
}

void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, int c0, int x1, int y1, int u1, int v1,
                                       int c1, int x2, int y2, int u2, int v2, int c2, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t texpage, int raw_texture) {
  if (software_draws())
    sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                     texpage, raw_texture);
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  if (mirror_draws() && !interp_taken_from_cpu(xs, ys)) {
    int us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    const int cs[3] = {c0, c1, c2};
    float rgb[3][3];
    // Red is the lowest byte: 0x0080FF gives 255, 128 and 0 before the division.
    for (int i = 0; i < 3; ++i) {
      rgb[i][0] = float(cs[i] & 255) / 255.0f;
      rgb[i][1] = float((cs[i] >> 8) & 255) / 255.0f;
      rgb[i][2] = float((cs[i] >> 16) & 255) / 255.0f;
    }
    gpu_textured_triangle(xs, ys, us, vs, rgb, texpage, clut_x, clut_y, raw_texture, semi_mode(), nullptr);
  }
  s_pc_valid = 0;
  s_pq_valid = 0;
}

void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                            uint16_t texpage) {
  if (software_draws()) sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
  // The software call above still receives empty sizes; only the mirror stops here.
  if (!mirror_draws() || w < 1 || h < 1) return;
  // One texel per pixel, with the far edge exclusive: u 8 and w 16 pass 24 and end in limits 8 to
  // 23.
  gpu_textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, texpage, semi_mode());
}

void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                   uint16_t clut_y, uint16_t texpage) {
  if (software_draws()) sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
  if (!mirror_draws() || w < 1 || h < 1) return;
  // The caller supplies the far edges, so u1 below u0 draws the span mirrored.
  gpu_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage, semi_mode());
}
