// The OpenGL backend table GL_BACKEND and the whole-renderer settings, the
// diagnostics read by the debug server and the test seams.
#include "render/gpu_gl_internal.h"

using namespace gl_detail;

// ---- Backend operations ------------------------------------------------------------

int g_ws_bd_phase_mode = 1;
int g_ws_bd_phase_thresh = 24;

const GpuRenderBackend* gl_backend_get() { return &GL_BACKEND; }

// Both renderers get the same memory: the software rasteriser draws into it, and
// gl_renderer_vram_diff later compares it with the mirror. Only the pointer is kept here.
void glb_init(uint16_t* vram) {
  s_vram = vram;
  sw_renderer_init(vram);
}

// The entries are positional, so their order must follow the fields of GpuRenderBackend.
// Neighbours with the same signature, such as glb_set_scale and glb_set_texture_filter, would
// still compile if swapped and simply run the wrong operation.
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
    glb_wide_configure,
    glb_wide_set_target,
    glb_wide_disable_target,
    glb_wide_clear,
    glb_wide_clear_margins,
    glb_render_wide_display,
    glb_wide_dump_full,
};

// ---- Whole-renderer operations -----------------------------------------------------

void gl_renderer_set_wide_fast(int on) { glw::s_wide_fast = on ? 1 : 0; }
int gl_renderer_get_wide_fast() { return glw::s_wide_fast; }

int gl_renderer_set_ws_ablate(unsigned mode) {
  // The parameter is unsigned, so a negative argument arrives as a huge value and stores 0. Mode 1
  // makes glb_draw_flat_rect leave out the full-width redraw of a rectangle that spans the visible
  // band.
  glw::s_ws_ablate = mode <= 3 ? mode : 0;
  return 0;
}

unsigned gl_renderer_get_ws_ablate() { return glw::s_ws_ablate; }

void gl_renderer_set_swap_interval(int interval) {
  s_swap_interval = interval;
  if (!s_ctx) return;
  // SDL reports a refusal with a non-zero result. Only a negative interval is retried as 1; after
  // a refused 0 or 1 the requested value stays stored.
  if (SDL_GL_SetSwapInterval(interval) != 0 && interval < 0) {
    SDL_GL_SetSwapInterval(1);
    s_swap_interval = 1;
  }
}

void gl_renderer_set_display_aspect(int num, int den) {
  s_aspect_num = num;
  s_aspect_den = den;
}

int gl_renderer_set_scanlines(int on, float strength) {
  s_scanline_on = on ? 1 : 0;
  s_scanline_strength = strength < 0.0f ? 0.0f : (strength > 1.0f ? 1.0f : strength);
  return s_scanline_on;
}

int gl_renderer_get_scanlines(float* strength) {
  if (strength) *strength = s_scanline_strength;
  return s_scanline_on;
}

void gl_renderer_set_cpu_auth_dual(int on) {
  s_cpu_auth_dual = on ? 1 : 0;
  // From here on the CPU copy is the authority, so a flag left from earlier mirror drawing must
  // not cause a read-back over the software's pixels.
  if (s_cpu_auth_dual) s_gpu_dirty = 0;
}

int gl_renderer_cpu_auth_dual() { return s_cpu_auth_dual; }

void gl_renderer_sync_cpu() { read_rule(); }

void gl_renderer_flush_cpu_uploads() {
  if (s_raster_ok && s_up_nrects) flush_cpu_upload();
}

static uint64_t s_frame_submits = 0;

void gl_renderer_submit_frame() {
  if (!s_ctx || !s_raster_ok) return;
  // With a wide target selected a batch is also redrawn into the target
  // current when it is drawn, which the host loop may still change before
  // it presents; those batches wait for the present as before.
  if (!glw::g_wide_cur) {
    // Batches go before uploads: gpu_geometry empties the upload queue before it queues a
    // triangle, so a rectangle still waiting here is newer than the queued flat triangles and has
    // to land on top of them.
    flush_batches();
    if (s_up_nrects) flush_cpu_upload();
  }
  glFlush();
  // Counts the glFlush, so it also rises when a selected wide target left the batches queued.
  ++s_frame_submits;
}

uint64_t gl_renderer_frame_submits() { return s_frame_submits; }

// ---- Diagnostics ---------------------------------------------------------------------

uint64_t gl_renderer_coh_total() { return s_coh_seq; }

int gl_renderer_coh_get(uint64_t n, GlCohRecord* out) {
  // The test against s_coh_seq comes first so that the unsigned subtraction cannot wrap. With
  // 70,000 events recorded and a ring of 65,536, record 4464 is the oldest still held; 4463 has
  // been overwritten.
  if (!out || n >= s_coh_seq || s_coh_seq - n > kCohRing) return 0;
  *out = s_coh_ring[n % kCohRing];
  return 1;
}

void gl_renderer_runtime_diag(GlUploadDiag* out) {
  if (!out) return;
  *out = {s_rt_up_diag[0], s_rt_up_diag[1], s_rt_up_diag[2], s_rt_up_diag[3], s_rt_up_diag[4], s_rt_up_diag[5]};
}

void gl_renderer_diag(int* gpu_dirty, GlRectSummary* upload, GlRectSummary* pack) {
  if (gpu_dirty) *gpu_dirty = s_gpu_dirty;
  if (upload) {
    *upload = {0, 0, 0, 0, 0};
    if (s_up_nrects) {
      // The box starts as the first rectangle and grows over the rest, so it may cover pixels that
      // are not queued. (0,0)-(15,15) and (100,40)-(131,47) give a count of 2 and the box
      // (0,0)-(131,47).
      GlRectSummary b = {s_up_nrects, s_up_rects[0].x1, s_up_rects[0].y1, s_up_rects[0].x2, s_up_rects[0].y2};
      for (int i = 1; i < s_up_nrects; ++i) {
        const UpRect& e = s_up_rects[i];
        if (e.x1 < b.x1) b.x1 = e.x1;
        if (e.y1 < b.y1) b.y1 = e.y1;
        if (e.x2 > b.x2) b.x2 = e.x2;
        if (e.y2 > b.y2) b.y2 = e.y2;
      }
      *upload = b;
    }
  }
  if (pack) {
    *pack = {0, 0, 0, 0, 0};
    if (s_pack_dirty.valid) *pack = {1, s_pack_dirty.x1, s_pack_dirty.y1, s_pack_dirty.x2, s_pack_dirty.y2};
  }
}

void gl_renderer_batch_diag(GlBatchDiag* out) {
  if (!out) return;
  out->total = s_batch_total;
  for (int i = 0; i < 7; ++i) out->reason[i] = s_batch_reason[i];
}

uint64_t gl_renderer_perf_prim_split(double* frac) {
  if (frac) *frac = s_scene_prims ? double(s_scene_prims_tex) / double(s_scene_prims) : 0.0;
  return s_scene_prims;
}

int gl_renderer_perf_aggregate(int, GlPerfAggregate* out) {
  if (out) *out = GlPerfAggregate{};
  return 0;
}

void gl_renderer_wide_frame_diag(GlWideFrameDiag* out) {
  if (out) *out = s_wide_frame_last;
}

int gl_renderer_present_rect_dirty(int x, int y, int w, int h) {
  if (!s_raster_ok || w <= 0 || h <= 0) return 0;
  int x1 = x < 0 ? 0 : x, y1 = y < 0 ? 0 : y;
  int x2 = x + w - 1, y2 = y + h - 1;
  if (x2 > kVramW - 1) x2 = kVramW - 1;
  if (y2 > kVramH - 1) y2 = kVramH - 1;
  // A rectangle wholly outside VRAM ends up with its bounds reversed after clipping and counts as
  // clean, before tile_bits could be given a reversed range.
  if (x1 > x2 || y1 > y2) return 0;
  const uint64_t bits = tile_bits(x1, x2);
  for (int j = y1 >> 4; j <= (y2 >> 4); ++j)
    if (s_present_dirty[j] & bits) return 1;
  return 0;
}

int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out) {
  if (!s_ctx || !s_raster_ok || !out || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > kVramW || y + h > kVramH)
    return 0;
  // The order matters: queued drawing and uploads must reach the main image before pack_flush
  // converts the rectangle to the 16-bit form that read_raw fetches.
  flush_batches();
  if (s_up_nrects) flush_cpu_upload();
  pack_add(x, y, x + w - 1, y + h - 1);
  pack_flush();
  coh_record(10, x, y, x + w - 1, y + h - 1);
  read_raw(x, y, w, h, out);
  return 1;
}

int gl_renderer_vram_diff(uint32_t* count, GlDiffBox* box, GlDiffSample samples[8], uint32_t values[8]) {
  if (!s_ctx || !s_raster_ok || !s_vram) return 0;
  // The mirror's copy takes 1 MiB (1024 x 512 pixels of two bytes); the nothrow form turns a
  // failed allocation into a return of 0 instead of an exception.
  std::unique_ptr<uint16_t[]> mirror(new (std::nothrow) uint16_t[size_t(kVramW) * kVramH]);
  if (!mirror) return 0;
  flush_batches();
  if (s_up_nrects) flush_cpu_upload();
  pack_add(0, 0, kVramW - 1, kVramH - 1);
  pack_flush();
  coh_record(11, 0, 0, kVramW - 1, kVramH - 1);
  read_raw(0, 0, kVramW, kVramH, mirror.get());
  uint32_t n = 0;
  // The box starts inside out, so the first difference sets all four bounds.
  GlDiffBox b = {kVramW, kVramH, -1, -1};
  int taken = 0;
  for (int y = 0; y < kVramH; ++y) {
    const uint16_t* cpu = s_vram + static_cast<size_t>(y) * kVramW;
    const uint16_t* gpu = mirror.get() + static_cast<size_t>(y) * kVramW;
    for (int x = 0; x < kVramW; ++x) {
      if (cpu[x] == gpu[x]) continue;
      // n is tested before it is incremented, so samples are taken at differences 0, 977, 1954 and
      // so on, the eighth at 6839. taken advances even when the caller passes no arrays.
      if (n % 977 == 0 && taken < 8) {
        if (samples) samples[taken] = {uint32_t(x), uint32_t(y)};
        if (values) values[taken] = uint32_t(cpu[x]) << 16 | gpu[x];
        ++taken;
      }
      ++n;
      if (x < b.x1) b.x1 = x;
      if (y < b.y1) b.y1 = y;
      if (x > b.x2) b.x2 = x;
      if (y > b.y2) b.y2 = y;
    }
  }
  if (count) *count = n;
  if (box) *box = b;
  // The added 1 tells a finished comparison without differences (1) from a failure (0). 2000
  // differences yield three samples and return 4.
  return 1 + taken;
}

// ---- Test seams ------------------------------------------------------------------------

void gl_renderer_force_failure_for_test(int failure) { s_forced_failure = failure; }

void gl_renderer_set_proc_lookup_for_test(GlProcLookup lookup) {
  s_proc_lookup = lookup ? lookup : sdl_proc_lookup;
}

int gl_renderer_upload_queue_for_test(GlUploadRect* out, int cap) {
  // The result is the full queue length even when cap is smaller, so a caller may read only the
  // lesser of the two from out. With cap 0 nothing is written.
  for (int i = 0; i < s_up_nrects && i < cap; ++i)
    out[i] = {s_up_rects[i].x1, s_up_rects[i].y1, s_up_rects[i].x2, s_up_rects[i].y2, s_up_rects[i].kind};
  return s_up_nrects;
}

int gl_renderer_pipeline_ok() { return s_raster_ok; }

// The scale must not be 0. Scale 1 gives 0.484375, scale 2 gives 0.234375 and scale 4 gives
// 0.109375.
float gl_renderer_shift_for_scale(int scale) { return 0.5f / float(scale) - 0.015625f; }

void gl_renderer_reset_queues_for_test() {
  s_up_nrects = 0;
  // The ring's contents stay in memory, but with the sequence at 0 gl_renderer_coh_get refuses
  // every index.
  s_coh_seq = 0;
  std::memset(s_present_dirty, 0, sizeof s_present_dirty);
  std::memset(s_rt_up_diag, 0, sizeof s_rt_up_diag);
  s_probe_dirty_marks = 0;
}

void gl_renderer_set_interp_from_cpu_for_test(int on) { s_interp_from_cpu = on ? 1 : 0; }

void gl_renderer_mark_gpu_dirty_for_test() {
  // Dual-raster mode keeps the flag clear, as gl_renderer_set_cpu_auth_dual does when switched on.
  if (!s_cpu_auth_dual) s_gpu_dirty = 1;
}

void gl_renderer_clear_present_tiles_for_test() { std::memset(s_present_dirty, 0, sizeof s_present_dirty); }

void gl_renderer_batch_state(GlBatchState* out) {
  if (!out) return;
  *out = GlBatchState{};
  out->flat_queued = s_fb_n;
  out->tex_queued = s_tb_n;
  out->flat_flushes = s_fb_flushes;
  out->tex_flushes = s_batch_total;
  for (int i = 0; i < 7; ++i) out->reason[i] = s_batch_reason[i];
  out->scene_prims = s_scene_prims;
  out->scene_prims_tex = s_scene_prims_tex;
  out->stencil_valid = s_stencil_valid;
  out->tex_semi = s_tb_semi;
  out->fill_queued = s_fill_n;
  out->fill_flushes = s_fill_flushes;
  // s_tb_n counts vertices, three to a triangle, so the last triangle starts at s_tb_n - 3. Limits
  // and depth are read from its first vertex, coordinates from all three. flush_tex_batch zeroes
  // the count, so after a flush these fields keep the zeros set above.
  if (s_tb_n > 0) {
    const float* v = s_tb + size_t(s_tb_n - 3) * kTexFloats;
    for (int i = 0; i < 4; ++i) out->last_limits[i] = int(v[14 + i]);
    for (int i = 0; i < 3; ++i) {
      out->last_u[i] = int(v[i * kTexFloats + 2]);
      out->last_v[i] = int(v[i * kTexFloats + 3]);
    }
    out->last_depth = int(v[12]);
  }
}

void gl_renderer_depth24_state(GlDepth24State* out) {
  if (!out) return;
  *out = {s_depth24_skip_up, s_d24_skip_fb.valid, s_d24_skip_fb.x1, s_d24_skip_fb.y1, s_d24_skip_fb.x2,
          s_d24_skip_fb.y2, s_force_present_remaining, static_cast<int>(s_d24_ensure_count)};
}

void gl_renderer_copy_sources_for_test(uint64_t* from_cpu, uint64_t* from_image) {
  if (from_cpu) *from_cpu = s_copies_from_cpu;
  if (from_image) *from_image = s_copies_from_image;
}

int gl_renderer_main_image_rgb_for_test(int x, int y, int w, int h, uint8_t* rgb) {
  if (!s_ctx || !s_raster_ok || !rgb || w <= 0 || h <= 0) return 0;
  flush_batches();
  // Rows are written without padding: five texels take 15 bytes, which the default alignment of 4
  // would stretch to 16. The default is put back below for later reads.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
  // rgb must hold 3 x (w x S) x (h x S) bytes: a 16 x 16 rectangle at scale 2 needs 3072.
  glReadPixels(x * s_scale, y * s_scale, w * s_scale, h * s_scale, GL_RGB, GL_UNSIGNED_BYTE, rgb);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return 1;
}

void gl_renderer_main_image_size(int* w, int* h) {
  *w = s_raster_ok ? kVramW * s_scale : 0;
  *h = s_raster_ok ? kVramH * s_scale : 0;
}
