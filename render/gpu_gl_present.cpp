// The OpenGL presenter: the picture's fit in the window, the present paths (CPU
// frame, VRAM region, wide target, blank, held frame), the bezel, the OSD
// layers, the window screenshot and the present records.
#include "render/gpu_gl_internal.h"

#include <string>

#include "platform/atomic_file.h"

using namespace gl_detail;

namespace gl_detail {

// ---- Presenter settings kept for the presenter -------------------------------------

int s_aspect_num = 4, s_aspect_den = 3;
int s_scanline_on = 0;
float s_scanline_strength = 0.5f;
int s_interp_suspended = 0;
// Holds 0 to 3, checked by gl_renderer_set_fmv_filter. With smoothing requested, 0 samples
// nearest, 1 samples linear, and 2 and 3 select the filtered program with sharp 1 and 2.
static int s_fmv_filter_cfg = 0;

// What a present shows: the primitives still queued in the batches as well
// as the queued uploads (a guest drawing straight into the displayed
// buffer would otherwise never have its last primitives shown).
static void flush_for_present() {
  flush_batches();
  gl_renderer_flush_cpu_uploads();
}

}  // namespace gl_detail

// ---- Presentation -------------------------------------------------------------------

namespace gl_detail {

// Ring indexed by s_pres_seq modulo kPresRing. s_pres_seq counts the records written since the
// start, so it is also the number the next record will get.
static GlPresRecord s_pres_ring[kPresRing];
static uint64_t s_pres_seq = 0;
static uint64_t s_probe_skip = 0, s_probe_swap = 0;
// -1 means the environment has not been read yet; probe_on then settles it to 0 or 1 for the rest
// of the run.
static int s_probe_on = -1;
// The source rectangle of the last VRAM or wide present, not a window rectangle. Both paths share
// it, so it only has meaning together with s_last_present_path; the wide path stores its base_x in
// s_last_dx.
static int s_last_dx = 0, s_last_dy = 0, s_last_dw = 0, s_last_dh = 0;
GLuint s_bezel_tex = 0, s_osd_tex = 0;
// Size of the storage now behind s_osd_tex. It must be zeroed whenever the texture is new, or
// upload_bgra would update storage that does not exist.
static int s_osd_tw = 0, s_osd_th = 0;
GLuint s_hold_tex = 0, s_hold_fbo = 0;
// s_hold_kind is 0 when nothing is held, 1 for a copy of the whole window with its bars, and
// another value for a bare picture that must still be fitted. The 4:3 and linear flags matter only
// in that last case.
int s_hold_tw = 0, s_hold_th = 0, s_hold_kind = 0, s_hold_force_4_3 = 0, s_hold_linear = 0;

static bool probe_on() {
  if (s_probe_on < 0) {
    const char* v = std::getenv("PSX_GL_PRESENT_PROBE");
    s_probe_on = v && v[0] == '1' ? 1 : 0;
  }
  return s_probe_on != 0;
}

// Gives 0 x 0 when there is no window, which callers test before they divide by the size or
// allocate from it.
void drawable_size(int* dw, int* dh) {
  *dw = *dh = 0;
  if (s_win) SDL_GL_GetDrawableSize(s_win, dw, dh);
}

// True only for an exact match with the window; one uncovered row or column means that bars remain
// and the clear is needed.
bool fit_covers(const GlFit& f, int dw, int dh) { return f.x == 0 && f.y == 0 && f.w == dw && f.h == dh; }

// With always false the clear is skipped, for a picture that will overwrite each pixel anyway.
// Scissor has to be off first because it would limit the clear as well as the drawing.
void bind_default_and_clear(int dw, int dh, bool always) {
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_BLEND);
  glViewport(0, 0, dw, dh);
  if (!always) return;
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

// Works on whichever program s_pl describes, so it must follow the program choice. lines is the
// row count of the whole texture, src_h the rows shown: 240 rows drawn 960 pixels high give a
// scale of 4.
static void present_set_scanline(int lines, int src_h, int dst_h) {
  // A negative location means that the current program has no such uniform, and so nothing to
  // switch on or off.
  if (s_pl.scanline < 0) return;
  if (s_scanline_on && lines > 0 && src_h > 0 && dst_h > 0) {
    p_glUniform1i(s_pl.scanline, 1);
    p_glUniform1f(s_pl.scanline_strength, s_scanline_strength);
    p_glUniform1f(s_pl.scanline_lines, float(lines));
    p_glUniform1f(s_pl.scanline_scale, float(dst_h) / float(src_h));
  } else {
    // Uniform values stay with a program between draws, so the effect is switched off explicitly;
    // otherwise an OSD or bezel draw could inherit the setting of the picture before it.
    p_glUniform1i(s_pl.scanline, 0);
  }
}

// Ends a draw: the viewport decides the area covered, and the program and texture are unbound
// afterwards. All uniforms must therefore be set before this call.
static void draw_fullscreen_triangle() {
  p_glBindVertexArray(s_present_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  p_glBindVertexArray(0);
  p_glUseProgram(0);
  glBindTexture(GL_TEXTURE_2D, 0);
}

// Every present draw starts here. It selects the program and points s_pl at the matching uniform
// locations, so the uniform setters that follow reach the right program. The sample clamp starts
// as the full texture and can be narrowed later.
static void use_present_program(GLuint tex, GLint filter) {
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex);
  // The filter is set at each draw because one texture may be shown nearest or linear from frame
  // to frame. Both choices avoid mipmaps, which matters because only level 0 is uploaded.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  const int scan = s_scanline_on ? 1 : 0;
  p_glUseProgram(s_present_plain_prog[scan]);
  s_pl = s_pl_plain[scan];
  p_glUniform1i(s_pl.tex, 0);
  p_glUniform4f(s_pl.uv_clamp, 0.0f, 0.0f, 1.0f, 1.0f);
}

// Keeps the samples of a drawn rectangle (normalised u0..u1, v0..v1 of a
// tex_w x tex_h texture) between its outer texel centres.
static void present_clamp_samples(float u0, float v0, float u1, float v1, int tex_w, int tex_h) {
  // Half a texel in normalised units. For 320 texels shown from x = 0 in a 1024-wide texture,
  // samples stay between 0.5/1024 and 319.5/1024, so linear filtering cannot pull in the
  // neighbouring VRAM column. The min and max accept flipped rectangles.
  const float hu = 0.5f / float(tex_w), hv = 0.5f / float(tex_h);
  p_glUniform4f(s_pl.uv_clamp, std::min(u0, u1) + hu, std::min(v0, v1) + hv, std::max(u0, u1) - hu,
                std::max(v0, v1) - hv);
}

// Draws (sx, sy, sw, sh) of a tex_w x tex_h texture into the viewport, the
// viewport's edges on the rectangle's outer texel edges: every texel of the
// rectangle is shown whole, at the same size as the software presenter shows
// it (edges on texel centres would drop half a texel on each side and stretch
// the rest by sw / (sw - 1)). VRAM-side textures have row sy at the top; a
// copy of the window has its rows running upward.
static void present_target_quad(GLuint tex, int tex_w, int tex_h, int sx, int sy, int sw, int sh, int linear, int vx,
                         int vy, int vw, int vh, bool vram_oriented) {
  glViewport(vx, vy, vw, vh);
  use_present_program(tex, linear ? GL_LINEAR : GL_NEAREST);
  // The line count is the full texture height, because the coordinates are normalised over the
  // whole texture and not over the rectangle. A window copy gets no scanlines, since any it had
  // are already in its pixels.
  if (vram_oriented)
    present_set_scanline(tex_h, sh, vh);
  else
    present_set_scanline(0, 0, 0);
  const float u0 = float(sx) / tex_w, u1 = float(sx + sw) / tex_w;
  const float va = float(sy) / tex_h, vb = float(sy + sh) / tex_h;
  present_clamp_samples(u0, va, u1, vb, tex_w, tex_h);
  if (vram_oriented)
    p_glUniform4f(s_pl.uv_rect, u0, va, u1, vb);
  else
    p_glUniform4f(s_pl.uv_rect, u0, vb, u1, va);
  draw_fullscreen_triangle();
}

// Stretches the bezel over the whole window. The picture must be drawn after it, or it would be
// covered.
void present_bezel(int dw, int dh) {
  glViewport(0, 0, dw, dh);
  use_present_program(s_bezel_tex, GL_LINEAR);
  p_glUniform4f(s_pl.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  present_set_scanline(0, 0, 0);
  draw_fullscreen_triangle();
}

// Makes the hold texture exactly w x h, keeping the storage when the size is unchanged. A size
// change discards the held pixels, so a caller must refill the texture. On reallocation the
// default framebuffer is left bound.
void hold_ensure_tex(int w, int h) {
  if (!s_hold_tex) {
    glGenTextures(1, &s_hold_tex);
    p_glGenFramebuffers(1, &s_hold_fbo);
    s_hold_tw = s_hold_th = 0;
  }
  if (w == s_hold_tw && h == s_hold_th) return;
  glBindTexture(GL_TEXTURE_2D, s_hold_tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, s_hold_fbo);
  p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_hold_tex, 0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  s_hold_tw = w;
  s_hold_th = h;
}

// Copies the back buffer (before the overlays are drawn, so they are not held).
void hold_capture_drawable() {
  int dw, dh;
  drawable_size(&dw, &dh);
  if (!s_ctx || dw <= 0 || dh <= 0) return;
  hold_ensure_tex(dw, dh);
  // A framebuffer blit rather than glCopyTexSubImage2D: a window without an
  // alpha channel sends a software driver's texture copy down a per-pixel
  // path that costs tens of milliseconds a frame; the blit stays on its fast
  // path and gives the same pixels (alpha 1).
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hold_fbo);
  p_glBlitFramebuffer(0, 0, dw, dh, 0, 0, dw, dh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // From here the held image is the whole window, already fitted and filtered, so the two flags
  // that guide a later fit are cleared.
  s_hold_kind = 1;
  s_hold_force_4_3 = s_hold_linear = 0;
}

// Must run before the swap, because the probe reads the back buffer, whose content is undefined
// afterwards. kind uses the same numbers as s_last_present_path: 0 VRAM, 1 wide, 2 CPU frame, 3
// blank.
void pres_record(int kind, int sx, int sy, int sw, int sh, int dx, int dy, int dw, int dh) {
  GlPresRecord& r = s_pres_ring[s_pres_seq % kPresRing];
  // Clears what the slot held from an earlier lap, so probe fields not filled in this time do not
  // show old values.
  r = GlPresRecord{};
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.ticks = SDL_GetTicks();
  r.kind = static_cast<uint8_t>(kind);
  r.src[0] = int16_t(sx), r.src[1] = int16_t(sy), r.src[2] = int16_t(sw), r.src[3] = int16_t(sh);
  r.dst[0] = int16_t(dx), r.dst[1] = int16_t(dy), r.dst[2] = int16_t(dw), r.dst[3] = int16_t(dh);
  if (probe_on()) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    // Reads one pixel at the centre of the drawn rectangle. Reading back makes the CPU wait for
    // the GPU, which is why it happens only with the probe on.
    glReadPixels(dx + dw / 2, dy + dh / 2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, r.window_rgb);
    r.gl_error = static_cast<int16_t>(glGetError());
    if (kind == 0 && sw > 0 && sh > 0) {
      p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
      // The matching centre pixel in the VRAM image, which is s_scale times larger in each
      // direction. With a scale of 4, the rectangle (0, 0, 320, 240) is sampled at (640, 480).
      // Comparing it with window_rgb shows whether the picture reached the window.
      glReadPixels(s_scale * (sx + sw / 2), s_scale * (sy + sh / 2), 1, 1, GL_RGB, GL_UNSIGNED_BYTE, r.image_rgb);
      r.image_valid = 1;
      p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
  }
  ++s_pres_seq;
}

// Counts down the presents that may not be skipped. The skip tests require zero here, so each
// forced present goes through the full drawing path.
static void use_forced_present() {
  if (s_force_present_remaining > 0) --s_force_present_remaining;
}

static void swap_counted() {
  render_hook_latency_mark(2);
  gl_swap_with_osd();
  render_hook_latency_mark(3);
  ++s_probe_swap;
}

// Takes inclusive pixel bounds already clamped to VRAM. A tile is 16 x 16 pixels, with one 64-bit
// word per tile row. Tiles only partly inside are cleared too; a present of a different rectangle
// is redrawn whatever the marks say.
static void clear_tiles(int cx1, int cy1, int cx2, int cy2) {
  if (cx1 > cx2 || cy1 > cy2) return;
  const int c1 = cx1 >> 4, c2 = cx2 >> 4;
  // Columns 320 to 639 give c1 = 20 and c2 = 39, so 20 ones shifted up by 20. The full width needs
  // its own case because shifting a 64-bit value by 64 is undefined.
  const uint64_t bits = (c2 - c1 == 63) ? ~uint64_t{0} : (((uint64_t{1} << (c2 - c1 + 1)) - 1) << c1);
  for (int j = cy1 >> 4; j <= (cy2 >> 4); ++j) s_present_dirty[j] &= ~bits;
}

// Uses the same mask as clear_tiles, so what one tests the other clears. An empty rectangle counts
// as unmarked.
static bool tiles_marked(int cx1, int cy1, int cx2, int cy2) {
  if (cx1 > cx2 || cy1 > cy2) return false;
  const int c1 = cx1 >> 4, c2 = cx2 >> 4;
  const uint64_t bits = (c2 - c1 == 63) ? ~uint64_t{0} : (((uint64_t{1} << (c2 - c1 + 1)) - 1) << c1);
  for (int j = cy1 >> 4; j <= (cy2 >> 4); ++j)
    if (s_present_dirty[j] & bits) return true;
  return false;
}

// The backdrop gate's per-frame counters of the last presented frame, with
// the wide target as it stood then (read by the debug server).
GlWideFrameDiag s_wide_frame_last = {0, 0, -999999, 0, 0, 0, 0};

// Saves the frame's counters and restarts them. The skip paths call it too, so the counters cover
// one present request even when nothing is drawn.
static void perf_present_enter() {
  s_wide_frame_last = {s_bdg_applied, s_bdg_prims, s_bdg_clear_pos, glw::g_wide_cur ? 1 : 0, glw::g_wide_cur_base,
                       glw::g_wide_w,  glw::g_wide_off};
  s_bdg_applied = 0;
  s_bdg_prims = 0;
  s_bdg_clear_pos = -999999;
  psx_ws_dbg_gate_frame_snapshot();
}

// Draws one layer if its hook exists and returns an image. where picks the placement: 0 top left,
// 1 right edge and vertically centred, 2 a full-width strip at the bottom, anything else the whole
// window.
static void draw_osd(int (*source)(const uint32_t**, int*, int*), int k, int m, int dw, int dh, int where) {
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  if (!source || !source(&px, &w, &h) || !px || w <= 0 || h <= 0) return;
  if (where == 0) {
    gl_draw_osd_image(px, w, h, k * w, k * h, m, m, dw, dh);
  } else if (where == 1) {
    // Keeps margin m on the right: 100 pixels at k = 2 in a 1920-wide window with m = 16 start at
    // 1704. An image too wide for that starts at the left margin instead, so x stays positive.
    const int x = m + k * w < dw ? dw - k * w - m : m;
    const int y = k * h < dh ? (dh - k * h) / 2 : m;
    gl_draw_osd_image(px, w, h, k * w, k * h, x, y, dw, dh);
  } else if (where == 2) {
    // Scales the strip against a 480-line window: 48 rows at dh = 960 become 96. When the scaled
    // height would be under 8 pixels, the image's own height is used.
    const int g = int64_t(dh) * h < 3840 ? h : static_cast<int>(int64_t(dh) * h / 480);
    // The slide value moves the strip up from the bottom edge, rounded to the nearest pixel. At 0,
    // y equals dh and gl_draw_osd_image draws nothing; at 1 the strip stands at its full height.
    const int y = dh - static_cast<int>(g * render_hook_rewind_slide() + 0.5f);
    gl_draw_osd_image(px, w, h, dw, g, 0, y, dw, dh);
  } else {
    gl_draw_osd_image(px, w, h, dw, dh, 0, 0, dw, dh);
  }
}

// Runs between the overlays and the swap, so the shot includes the OSD and reads a defined back
// buffer. Once a request is taken, each way out reports through render_hook_shot_done.
static void take_screenshot(int dw, int dh) {
  char path[512];
  if (!render_hook_shot_take(path, sizeof path)) return;
  path[sizeof path - 1] = 0;
  if (dw <= 0 || dh <= 0) {
    render_hook_shot_done(0);
    return;
  }
  const size_t row = static_cast<size_t>(dw) * 3;
  std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[row * dh]);
  std::unique_ptr<uint8_t[]> flip(new (std::nothrow) uint8_t[row * dh]);
  if (!rgb || !flip) {
    render_hook_shot_done(0);
    return;
  }
  // RGB rows must be packed without padding to fit the buffer. A 1366-pixel row is 4098 bytes,
  // which the default alignment of 4 would pad to 4100, writing past the end.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, dw, dh, GL_RGB, GL_UNSIGNED_BYTE, rgb.get());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // OpenGL returns the bottom row first, while the image writer gets the top row first.
  for (int y = 0; y < dh; ++y) std::memcpy(flip.get() + row * y, rgb.get() + row * (dh - 1 - y), row);
  // Written to "<path>.tmp" and renamed, so that a pipe or a link at the
  // name is refused rather than waited on or written through.
  const std::string tmp = std::string(path) + ".tmp";
  std::string why;
  std::FILE* f = platform::create_temp_stdio(tmp, &why);
  if (!f) {
    std::fprintf(stderr, "kestrovan: ERROR: screenshot not written: %s\n", why.c_str());
    render_hook_shot_done(0);
    return;
  }
  const int ok = render_hook_png_write_rgb(f, flip.get(), dw, dh);
  const int closed = std::fclose(f) == 0;
  // The close result counts because buffered data may fail to reach the disk only then. The final
  // name appears only after a complete write; otherwise the temporary file is removed.
  const bool placed = ok && closed && platform::rename_durable(tmp, path);
  if (!placed) std::remove(tmp.c_str());
  render_hook_shot_done(placed ? 1 : 0);
}

}  // namespace gl_detail

// Fits the width first and switches to the height if the result is too tall. 1920 x 1080 at 4:3
// would need 1440 rows, so it becomes 1440 x 1080 at x = 240; 1280 x 1024 becomes 1280 x 960 at y
// = 32. The 64-bit products avoid overflow.
GlFit gl_present_fit(int dw, int dh, int num, int den) {
  if (num <= 0 || den <= 0) num = 4, den = 3;
  GlFit f{};
  f.h = static_cast<int>(int64_t(dw) * den / num);
  if (f.h > dh) {
    f.w = static_cast<int>(int64_t(num) * dh / den);
    f.x = (dw - f.w) / 2;
    f.y = 0;
    f.h = dh;
  } else {
    f.x = 0;
    f.w = dw;
    f.y = (dh - f.h) / 2;
  }
  return f;
}

GlFit gl_present_fit_display(int dw, int dh, int force_4_3) {
  return force_4_3 ? gl_present_fit(dw, dh, 4, 3) : gl_present_fit(dw, dh, s_aspect_num, s_aspect_den);
}

// Shows a frame of 1 to 191 rows at the row size of a 240-row picture, centred in the fitted area,
// rather than stretching it. 120 rows in a 960-pixel fit take 480 pixels, 240 further down. Taller
// frames keep the whole fit.
GlFit gl_present_short_frame(GlFit f, int h) {
  if (h >= 1 && h <= 191) {
    const int64_t p = int64_t(h) * f.h;
    const int t = p >= 240 ? static_cast<int>(p / 240) : 1;
    f.y += (f.h - t) / 2;
    f.h = t;
  }
  return f;
}

// One scale step per 480 window rows, from 1 up to 8, with a margin of 8 pixels per step: 1080
// rows give k = 2 and m = 16.
void gl_osd_scale(int dh, int* k, int* m) {
  if (dh < 480) {
    *k = 1, *m = 8;
  } else if (dh > 4319) {
    *k = 8, *m = 64;
  } else {
    *k = dh / 480, *m = 8 * (dh / 480);
  }
}

void gl_renderer_set_fmv_filter(unsigned filter) {
  // Values above 3 are ignored and the earlier setting stays.
  if (filter <= 3) s_fmv_filter_cfg = static_cast<int>(filter);
}

int gl_renderer_get_fmv_filter() { return s_fmv_filter_cfg; }

// Binds tex to unit 0 and fills it with a BGRA image, reallocating it only
// when the size differs from the one it holds (*tw x *th).
static void upload_bgra(GLuint tex, int* tw, int* th, int w, int h, const void* pixels) {
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (w == *tw && h == *th) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    *tw = w;
    *th = h;
  }
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// x and y count from the top left of the window. tw x th is the image size and w x h the size on
// screen, so the two may differ.
void gl_draw_osd_image(const uint32_t* pixels, int tw, int th, int w, int h, int x, int y, int dw, int dh) {
  if (!pixels || tw <= 0 || th <= 0 || w <= 0 || h <= 0 || dw <= 0 || dh <= 0 || !s_present_prog) return;
  // Limits the target rectangle to the window. The whole image is still drawn into what remains,
  // so it is squeezed rather than cropped.
  if (x + w > dw) w = dw - x;
  if (y + h > dh) h = dh - y;
  if (w <= 0 || h <= 0) return;
  if (!s_osd_tex) {
    glGenTextures(1, &s_osd_tex);
    s_osd_tw = s_osd_th = 0;
  }
  upload_bgra(s_osd_tex, &s_osd_tw, &s_osd_th, tw, th, pixels);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  // Viewports count from the bottom: in a 1080-row window, an image 40 high at y = 16 gets a
  // viewport y of 1024.
  glViewport(x, dh - y - h, w, h);
  use_present_program(s_osd_tex, GL_NEAREST);
  present_set_scanline(0, 0, 0);
  p_glUniform4f(s_pl.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  draw_fullscreen_triangle();
}

// Layers are drawn in order, so a later one covers an earlier one and the savestate menu ends on
// top. The held frame must be captured before this call to stay free of overlays.
void gl_swap_with_osd() {
  int dw, dh;
  drawable_size(&dw, &dh);
  if (s_present_prog && s_ctx && dw > 0 && dh > 0) {
    int k, m;
    gl_osd_scale(dh, &k, &m);
    draw_osd(g_render_hooks.osd_image, k, m, dw, dh, 0);
    draw_osd(g_render_hooks.osd_volume_image, k, m, dw, dh, 1);
    draw_osd(g_render_hooks.rewind_overlay_image, k, m, dw, dh, 2);
    draw_osd(g_render_hooks.savestate_menu_image, k, m, dw, dh, 3);
  }
  render_hook_osd_present_done();
  take_screenshot(dw, dh);
  if (s_win) SDL_GL_SwapWindow(s_win);
}

void gl_renderer_present_blank() {
  if (!s_ctx) return;
  drop_blending_state();
  int dw, dh;
  drawable_size(&dw, &dh);
  bind_default_and_clear(dw, dh, true);
  // The order of these steps matters: the record and the hold copy both read the back buffer, so
  // they come before the swap.
  pres_record(3, 0, 0, 0, 0, 0, 0, dw, dh);
  hold_capture_drawable();
  swap_counted();
  use_forced_present();
  s_last_present_path = 3;
}

// Returns 0 with nothing drawn when no wide target has this base_x, and 1 when the picture was
// shown or did not need showing again.
int gl_renderer_present_wide_fbo(int base_x, int y, int h, int linear) {
  const int W = glw::g_wide_w;
  if (!s_ctx || !s_raster_ok || W <= 0) return 0;
  int slot = -1;
  for (int i = 0; i < 4 && slot < 0; ++i)
    if (glw::s_wide_fbo[i] && glw::s_wide_base[i] == base_x) slot = i;
  if (slot < 0) return 0;
  const GLuint fbo = glw::s_wide_fbo[slot], tex = glw::s_wide_tex[slot];
  flush_for_present();
  // Clamps to VRAM rows, inclusive. y = 8 with h = 240 covers rows 8 to 247 and so tile rows 0 to
  // 15. A mark in any column counts here, unlike in the VRAM path.
  const int cy1 = y > 0 ? y : 0, cy2 = y + h - 1 < kVramH - 1 ? y + h - 1 : kVramH - 1;
  bool rows_marked = false;
  for (int j = cy1 >> 4; j <= (cy2 >> 4) && cy1 <= cy2; ++j) rows_marked = rows_marked || s_present_dirty[j] != 0;
  // Skips only if the last present was this same wide rectangle, no row changed, and neither the
  // OSD, a screenshot, the vsync hook nor blending wants a new swap. The queues were flushed
  // before this test so that their marks are seen.
  if (s_force_present_remaining <= 0 && s_last_present_path == 1 && base_x == s_last_dx && y == s_last_dy &&
      W == s_last_dw && h == s_last_dh && !rows_marked && !render_hook_osd_needs_present() &&
      !render_hook_shot_pending() &&
      !render_hook_vsync_owns_cadence() && !blending_active()) {
    ++s_probe_skip;
    perf_present_enter();
    return 1;
  }
  perf_present_enter();
  int dw, dh;
  drawable_size(&dw, &dh);
  const GlFit f = gl_present_fit(dw, dh, s_aspect_num, s_aspect_den);
  wide_blit_center(fbo, base_x);
  bind_default_and_clear(dw, dh, !fit_covers(f, dw, dh));
  // Shared by the blended and the direct route, so that both clear the marks and record the same
  // state for the next skip test.
  const auto finish = [&] {
    for (int j = cy1 >> 4; j <= (cy2 >> 4) && cy1 <= cy2; ++j) s_present_dirty[j] = 0;
    use_forced_present();
    s_last_present_path = 1;
    s_last_dx = base_x, s_last_dy = y, s_last_dw = W, s_last_dh = h;
  };
  // With blending active the picture goes to the interpolation code and is held from its source
  // framebuffer. The direct draw, the record and swap_counted below are passed over.
  if (blending_active() && h > 0) {
    interp_capture(fbo, 0, y, W, h, linear, 0, 1);
    hold_capture_native_fbo(fbo, 0, y, W, h, 0, linear);
    interp_present_source_interval();
    finish();
    return 1;
  }
  if (h > 0) present_target_quad(tex, W, kVramH, 0, y, W, h, linear, f.x, f.y, f.w, f.h, true);
  pres_record(1, base_x, y, W, h, f.x, f.y, f.w, f.h);
  hold_picture(fbo, 0, y, W, h, 0, linear);
  swap_counted();
  finish();
  coh_record(8, 0, y, W - 1, y + h - 1);
  return 1;
}

// Shows a VRAM rectangle from the scaled image. The rectangle may reach past VRAM; the clamped
// copy is used only for the dirty tiles, while drawing and the skip test use the values as given.
void gl_renderer_present_vram(int x, int y, int w, int h, int linear, int force_4_3) {
  if (!s_ctx || !s_raster_ok) return;
  flush_for_present();
  const int cx1 = x > 0 ? x : 0, cy1 = y > 0 ? y : 0;
  const int cx2 = x + w - 1 < kVramW - 1 ? x + w - 1 : kVramW - 1;
  const int cy2 = y + h - 1 < kVramH - 1 ? y + h - 1 : kVramH - 1;
  // Same rule as in the wide path, but with marks tested per tile, so drawing elsewhere in VRAM
  // does not cause a redraw. A present by another path changes s_last_present_path and forces one.
  if (s_force_present_remaining <= 0 && s_last_present_path == 0 && x == s_last_dx && y == s_last_dy &&
      w == s_last_dw && h == s_last_dh && !tiles_marked(cx1, cy1, cx2, cy2) && !render_hook_osd_needs_present() &&
      !render_hook_shot_pending() &&
      !render_hook_vsync_owns_cadence() && !blending_active()) {
    ++s_probe_skip;
    perf_present_enter();
    return;
  }
  perf_present_enter();
  int dw, dh;
  drawable_size(&dw, &dh);
  const GlFit f = gl_present_fit_display(dw, dh, force_4_3);
  const bool covers = fit_covers(f, dw, dh);
  bind_default_and_clear(dw, dh, !covers);
  if (blending_active() && s_hr_fbo && w > 0 && h > 0) {
    interp_capture(s_hr_fbo, x, y, w, h, linear, force_4_3, 0);
    hold_capture_native_fbo(s_hr_fbo, x, y, w, h, force_4_3, linear);
    interp_present_source_interval();
    clear_tiles(cx1, cy1, cx2, cy2);
    use_forced_present();
    s_last_present_path = 0;
    s_last_dx = x, s_last_dy = y, s_last_dw = w, s_last_dh = h;
    return;
  }
  // Needed only when bars are left around the picture, and drawn first so that the picture lands
  // on top.
  if (s_bezel_tex && dw > 0 && dh > 0 && !covers) present_bezel(dw, dh);
  if (w > 0 && h > 0)
    present_target_quad(s_hr_tex, kVramW, kVramH, x, y, w, h, linear, f.x, f.y, f.w, f.h, true);
  pres_record(0, x, y, w, h, f.x, f.y, f.w, f.h);
  hold_picture(s_hr_fbo, x, y, w, h, force_4_3, linear);
  swap_counted();
  clear_tiles(cx1, cy1, cx2, cy2);
  use_forced_present();
  s_last_dx = x, s_last_dy = y, s_last_dw = w, s_last_dh = h;
  s_last_present_path = 0;
  coh_record(8, x, y, x + w - 1, y + h - 1);
}

// Shows a finished CPU image, always redrawn since it has no dirty marks to test. visible_w, when
// between 1 and w - 1, shows only that many columns from the left.
void gl_renderer_present(const uint32_t* bgra, int w, int h, int smooth, int force_4_3, int visible_w) {
  if (!s_ctx || !bgra || w <= 0 || h <= 0) return;
  drop_blending_state();
  int dw, dh;
  drawable_size(&dw, &dh);
  bind_default_and_clear(dw, dh, true);
  GlFit f = gl_present_short_frame(gl_present_fit_display(dw, dh, force_4_3), h);
  float right = 1.0f;
  if (visible_w > 0 && visible_w < w) {
    // Narrows the area in proportion, so pixels keep their size: 256 of 320 columns in a 1440-wide
    // fit take 1152 pixels, and right becomes 0.8. f.x is left alone, so the hidden part stays
    // empty on the right.
    const int vw = static_cast<int>(int64_t(visible_w) * f.w / w);
    f.w = vw > 1 ? vw : 1;
    right = float(visible_w) / float(w);
  }
  // -1 and 0 keep the plain program; only filter settings 2 and 3 with smoothing give a positive
  // value and switch to the filtered one.
  const int sharp = smooth ? s_fmv_filter_cfg - 1 : -1;
  const GLint filter = smooth && s_fmv_filter_cfg != 0 ? GL_LINEAR : GL_NEAREST;
  glViewport(f.x, f.y, f.w, f.h);
  upload_bgra(s_present_tex, &s_present_tex_w, &s_present_tex_h, w, h, bgra);
  use_present_program(s_present_tex, filter);
  if (sharp > 0) {
    p_glUseProgram(s_present_prog);
    // s_pl has to change together with the program, because the scanline, rectangle and clamp
    // calls below write through it.
    s_pl = s_pl_filtered;
    p_glUniform1i(s_pl.tex, 0);
    p_glUniform1i(s_pl.sharp, sharp);
    p_glUniform2f(s_pl.tex_size, float(w), float(h));
    p_glUniform2f(s_pl.sharp_scale, float(f.w) / float(w), float(f.h) / float(h));
  }
  present_set_scanline(h, h, f.h);
  // The whole frame, edge to edge, as present_target_quad draws a rectangle.
  p_glUniform4f(s_pl.uv_rect, 0.0f, 0.0f, right, 1.0f);
  present_clamp_samples(0.0f, 0.0f, right, 1.0f, w, h);
  draw_fullscreen_triangle();
  pres_record(2, 0, 0, w, h, f.x, f.y, f.w, f.h);
  hold_capture_drawable();
  swap_counted();
  use_forced_present();
  s_last_present_path = 2;
}

// Shows the held image again for a caller with no new frame, and returns 0 if nothing is held or
// there is no window to draw to.
int gl_renderer_present_hold_last() {
  int dw, dh;
  drawable_size(&dw, &dh);
  if (!s_ctx || !s_win || !s_hold_kind || dw <= 0 || dh <= 0) return 0;
  bind_default_and_clear(dw, dh, true);
  if (s_hold_kind == 1) {
    int vx = 0, vy = 0, vw = dw, vh = dh;
    // Compares the two aspect ratios by cross-multiplying, without rounding. A held 640 x 480 in a
    // 1920 x 1080 window gives 691200 < 921600, so it is drawn 691200 / 480 = 1440 wide at x =
    // 240.
    const int64_t a = int64_t(s_hold_tw) * dh, b = int64_t(s_hold_th) * dw;
    if (s_hold_tw > 0 && s_hold_th > 0 && a != b) {
      if (a < b) {
        vw = static_cast<int>(a / s_hold_th);
        if (vw < 1) vw = 1;
        vx = (dw - vw) / 2;
      } else {
        vh = static_cast<int>(b / s_hold_tw);
        if (vh < 1) vh = 1;
        vy = (dh - vh) / 2;
      }
    }
    present_target_quad(s_hold_tex, s_hold_tw, s_hold_th, 0, 0, s_hold_tw, s_hold_th, 0, vx, vy, vw, vh, false);
  } else {
    const GlFit f = gl_present_fit_display(dw, dh, s_hold_force_4_3);
    present_target_quad(s_hold_tex, s_hold_tw, s_hold_th, 0, 0, s_hold_tw, s_hold_th, s_hold_linear, f.x, f.y, f.w,
                        f.h, true);
    // Turns the bare picture into a window copy, so the next repeat takes the branch above. It
    // comes after the draw because the capture may reallocate the texture just drawn from.
    hold_capture_drawable();
  }
  swap_counted();
  return 1;
}

// The old bezel goes first in every case. A null or empty image just removes it and returns 1; 0
// means that a new image could not be loaded, and no bezel is left.
int gl_renderer_set_bezel(const uint8_t* rgba, int w, int h) {
  if (s_bezel_tex && s_ctx) glDeleteTextures(1, &s_bezel_tex);
  s_bezel_tex = 0;
  if (!rgba || w <= 0 || h <= 0) return 1;
  if (!s_ctx || !s_raster_ok) return 0;
  glGenTextures(1, &s_bezel_tex);
  if (!s_bezel_tex) return 0;
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_bezel_tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  return 1;
}

int gl_renderer_has_bezel() { return s_bezel_tex ? 1 : 0; }

// Makes the next presents draw in full: no path matches -1, the next 8 are forced, and all tiles
// are marked. The held image is dropped as well, so gl_renderer_present_hold_last returns 0 until
// another capture.
void gl_renderer_invalidate_present() {
  s_last_present_path = -1;
  s_force_present_remaining = 8;
  s_hold_kind = 0;
  drop_blending_state();
  for (uint64_t& w : s_present_dirty) w = ~uint64_t{0};
}

void gl_renderer_present_probe_reset() { s_probe_skip = s_probe_swap = s_probe_dirty_marks = 0; }

// Reads and clears each counter whose pointer is given; a null pointer leaves its counter running.
// The forced count is only read, since the presenter still needs it.
void gl_renderer_present_probe_take(uint64_t* skips, uint64_t* swaps, uint64_t* marks, int* forced) {
  if (skips) *skips = s_probe_skip, s_probe_skip = 0;
  if (swaps) *swaps = s_probe_swap, s_probe_swap = 0;
  if (marks) *marks = s_probe_dirty_marks, s_probe_dirty_marks = 0;
  if (forced) *forced = s_force_present_remaining;
}

uint64_t gl_renderer_pres_total() { return s_pres_seq; }

int gl_renderer_pres_get(uint64_t n, GlPresRecord* out) {
  // Accepts only records already written and not yet overwritten by a later lap of the ring. n
  // counts from 0 over the whole run.
  if (!out || n >= s_pres_seq || s_pres_seq - n > kPresRing) return 0;
  *out = s_pres_ring[n % kPresRing];
  return 1;
}

// Texture names die with the context; the presenter forgets them.
void present_forget_context_objects() {
  s_bezel_tex = s_osd_tex = s_hold_tex = s_hold_fbo = 0;
  // Sizes are cleared along with the names, so that textures made in a new context get fresh
  // storage instead of an update of storage they lack.
  s_osd_tw = s_osd_th = s_hold_tw = s_hold_th = 0;
  s_hold_kind = 0;
}
