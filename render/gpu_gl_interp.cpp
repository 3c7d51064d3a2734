// Temporal frame blending of the OpenGL presenter: the two captures, their
// blend at the display rate, the schedule that decides each present, and the
// wait before a blended present.
#include "render/gpu_gl_internal.h"

using namespace gl_detail;

namespace gl_detail {

// ---- Temporal frame blending -------------------------------------------------------

static int s_interp_enabled = 0;
static double s_interp_source_hz = 0.0, s_interp_target_hz = 0.0, s_interp_host_hz = 0.0;
static int s_interp_blend_mode = 0;
static int s_interp_diag = 0;
static int s_interp_w = 0, s_interp_h = 0;
// Number of usable captures, 0 to 2. At 1 only s_interp_cur holds a picture; at 2 s_interp_prev is
// the older one. The indices select entries of s_interp_tex and mean nothing at 0.
static int s_interp_cur = 0, s_interp_prev = 0, s_interp_valid = 0;
static int s_interp_source_path = -1;
static int s_interp_force_4_3 = 0, s_interp_linear = 0;
static uint64_t s_interp_captures = 0, s_interp_swaps = 0;
static FrameInterpSchedule s_interp_schedule = {};
// Cadence log marks: counter time, swaps and captures at the last line.
static int s_interp_log_started = 0;
static uint64_t s_interp_log_t = 0, s_interp_log_swaps = 0, s_interp_log_caps = 0;

bool blending_active() { return s_ctx && s_interp_enabled && !s_interp_suspended; }

// Forgets the captures without freeing the textures. The zeroed size differs from that of a real
// picture, so the next capture reallocates both textures and counts again from one. The capture
// and swap totals keep running.
void drop_blending_state() {
  s_interp_valid = 0;
  s_interp_w = s_interp_h = 0;
  s_interp_source_path = -1;
  frame_interpolation_schedule_reset(&s_interp_schedule);
}

// Copies a native region of fbo (at the internal scale) into the hold texture.
void hold_capture_native_fbo(GLuint fbo, int x, int y, int w, int h, int force_4_3, int linear) {
  if (!s_ctx || !fbo || w <= 0 || h <= 0) return;
  const int S = s_scale > 0 ? s_scale : 1;
  hold_ensure_tex(w * S, h * S);
  // Blits are clipped by the scissor box of the draw framebuffer, so a leftover scissor would
  // leave part of the hold texture stale.
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hold_fbo);
  p_glBlitFramebuffer(x * S, y * S, (x + w) * S, (y + h) * S, 0, 0, w * S, h * S, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  s_hold_kind = 2;
  s_hold_force_4_3 = force_4_3;
  s_hold_linear = linear;
}

// The held image of a picture drawn from a framebuffer region: the region
// itself rather than the whole window, which on a software driver costs a
// full-window copy every frame. A held region is drawn again as it was.
void hold_picture(GLuint fbo, int x, int y, int w, int h, int force_4_3, int linear) {
  // An empty region means the caller has no framebuffer rectangle to copy.
  if (w > 0 && h > 0)
    hold_capture_native_fbo(fbo, x, y, w, h, force_4_3, linear);
  else
    hold_capture_drawable();
}

// Waits until the counter reaches deadline: asleep until a quarter of a
// millisecond before it, the rest spinning. A longer spin takes a CPU from
// the software rasteriser's threads on a machine with few of them.
static void interp_wait_until(uint64_t deadline, uint64_t freq) {
  for (;;) {
    const uint64_t now = SDL_GetPerformanceCounter();
    if (now >= deadline) return;
    // With a 10 MHz counter and 20000 ticks left this is 2000 us, so the thread sleeps 1750 us and
    // looks at the clock again. A deadline already past, or 0, returns at once.
    const uint64_t us = (deadline - now) * 1000000 / freq;
    if (us > 250) platform::sleep_ns((us - 250) * 1000);
  }
}

// Draws the blend of the two captures at alpha into the back buffer; the
// picture's rectangle into f.
static void interp_draw_picture(float alpha, GlFit* out) {
  // Stops short of the swap, so the same drawing serves both a real present and the pixel readback
  // for tests.
  int dw, dh;
  drawable_size(&dw, &dh);
  const GlFit f = gl_present_fit_display(dw, dh, s_interp_force_4_3);
  const bool covers = fit_covers(f, dw, dh);
  bind_default_and_clear(dw, dh, !covers);
  if (s_bezel_tex && dw > 0 && dh > 0 && !covers) present_bezel(dw, dh);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(f.x, f.y, f.w, f.h);
  const GLint filter = s_interp_linear ? GL_LINEAR : GL_NEAREST;
  // With a single capture both units get the same texture, and the frame is mixed with itself
  // instead of with an unfilled one.
  const GLuint texs[2] = {s_interp_tex[s_interp_valid == 2 ? s_interp_prev : s_interp_cur], s_interp_tex[s_interp_cur]};
  for (int i = 0; i < 2; ++i) {
    p_glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, texs[i]);
    // Set on every draw because the filter can change between captures without a reallocation. The
    // textures have no mipmaps, so GL's default minifying filter would leave them incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  }
  const int adaptive = s_interp_blend_mode == 1 ? 1 : 0;
  // The two height checks also protect the division for scanline_scale below.
  const int scan = s_scanline_on && s_interp_h > 0 && f.h > 0 ? 1 : 0;
  const InterpLocs& il = s_il_fixed[adaptive][scan];
  p_glUseProgram(s_interp_fixed_prog[adaptive][scan]);
  p_glUniform1i(il.prev, 0);
  p_glUniform1i(il.curr, 1);
  p_glUniform1f(il.alpha, alpha);
  // A negative location means the chosen program variant has no such uniform.
  if (il.blend_mode >= 0) p_glUniform1i(il.blend_mode, s_interp_blend_mode);
  p_glUniform4f(il.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  if (scan && il.scanline >= 0) {
    p_glUniform1i(il.scanline, 1);
    p_glUniform1f(il.scanline_strength, s_scanline_strength);
    p_glUniform1f(il.scanline_lines, float(s_interp_h));
    p_glUniform1f(il.scanline_scale, float(f.h) / float(s_interp_h));
  }
  p_glBindVertexArray(s_present_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  p_glBindVertexArray(0);
  p_glUseProgram(0);
  // The loop above left unit 1 active. It is unbound first, then unit 0, which stays the active
  // unit for later code.
  glBindTexture(GL_TEXTURE_2D, 0);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  *out = f;
}

static void interp_draw_blend(float alpha) {
  GlFit f{};
  interp_draw_picture(alpha, &f);
  pres_record(4, 0, 0, s_interp_w, s_interp_h, f.x, f.y, f.w, f.h);
  gl_swap_with_osd();
  ++s_interp_swaps;
}

}  // namespace gl_detail

// Takes x, y, w and h in native pixels and copies at the internal scale, with no resampling.
// Always returns 1.
int interp_capture(unsigned fbo, int x, int y, int w, int h, int linear, int force_4_3, int source_path) {
  const int S = s_scale > 0 ? s_scale : 1;
  const int cw = w * S, ch = h * S;
  // Frames that differ in size, source or aspect can't be blended, so such a change discards both
  // captures. The filter is left out, since it only affects drawing.
  if (cw != s_interp_w || ch != s_interp_h || source_path != s_interp_source_path ||
      force_4_3 != s_interp_force_4_3) {
    s_interp_w = cw;
    s_interp_h = ch;
    s_interp_valid = 0;
    s_interp_cur = s_interp_prev = 0;
    for (GLuint t : s_interp_tex) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, cw, ch, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // Picks the texture to overwrite: 0 when empty, then the other one, then always the older.
  // Successive captures go to 0, 1, 0, 1, so the newest picture survives each copy.
  const int target = s_interp_valid == 1 ? 1 - s_interp_cur : (s_interp_valid == 2 ? s_interp_prev : 0);
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_interp_tex[target]);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x * S, y * S, cw, ch);
  glBindTexture(GL_TEXTURE_2D, 0);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  if (s_interp_valid == 0) {
    s_interp_valid = 1;
  } else {
    // Must run before s_interp_cur takes the new index, or both would name the same texture.
    s_interp_prev = s_interp_cur;
    s_interp_valid = 2;
  }
  s_interp_cur = target;
  ++s_interp_captures;
  s_interp_linear = linear;
  s_interp_force_4_3 = force_4_3;
  s_interp_source_path = source_path;
  return 1;
}

// Blocks the calling thread while it makes the scheduled presents of one source interval. If the
// schedule does not begin, it returns without presenting or waiting.
void interp_present_source_interval() {
  const uint64_t freq = SDL_GetPerformanceFrequency();
  if (!frame_interpolation_schedule_begin(&s_interp_schedule, SDL_GetPerformanceCounter(), freq, s_interp_source_hz,
                                          s_interp_target_hz))
    return;
  uint64_t deadline = 0;
  float alpha = 0.0f;
  while (frame_interpolation_schedule_next(&s_interp_schedule, SDL_GetPerformanceCounter(), &deadline, &alpha)) {
    interp_wait_until(deadline, freq);
    render_hook_latency_mark(2);
    // Checked for each present. When there is nothing to blend the waits still run, so the pacing
    // holds.
    if (blending_active() && s_interp_valid > 0) interp_draw_blend(alpha);
    render_hook_latency_mark(3);
  }
  // Also waits after the last present, until the schedule's end time, so the caller is held back
  // even when no present remains.
  interp_wait_until(frame_interpolation_schedule_end(&s_interp_schedule), freq);
  const uint64_t now = SDL_GetPerformanceCounter();
  // The first call only sets the marks. Later, 300 swaps in 5 s would log 60.00 presents/s.
  if (!s_interp_log_started) {
    s_interp_log_started = 1;
    s_interp_log_t = now, s_interp_log_swaps = s_interp_swaps, s_interp_log_caps = s_interp_captures;
  } else if (s_interp_diag && now - s_interp_log_t >= 5 * freq) {
    const double secs = double(now - s_interp_log_t) / double(freq);
    std::printf("kestrovan: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
                double(s_interp_captures - s_interp_log_caps) / secs, double(s_interp_swaps - s_interp_log_swaps) / secs);
    std::fflush(stdout);
    s_interp_log_t = now, s_interp_log_swaps = s_interp_swaps, s_interp_log_caps = s_interp_captures;
  }
}

void gl_renderer_set_interpolation(int requested, double host_hz, double target_hz, double guest_hz, int blend_mode) {
  // A target of 0 or less falls back to the host rate, and the result is raised to the guest rate
  // if lower: guest 60 with target 30 gives 60, guest 50 with no target on a 144 Hz host gives
  // 144.
  double target = target_hz > 0.0 ? target_hz : host_hz;
  if (guest_hz > target) target = guest_hz;
  const int enabled = requested && guest_hz >= 1.0 && guest_hz <= 1000.0 && guest_hz <= target && target <= 1000.0;
  const char* d = std::getenv("PSX_GL_INTERP_DIAG");
  s_interp_diag = d && *d && *d != '0';
  // Compared before the new values are stored. A change of blend mode alone keeps the captures and
  // the schedule.
  if (enabled != s_interp_enabled || guest_hz != s_interp_source_hz || target != s_interp_target_hz)
    drop_blending_state();
  s_interp_enabled = enabled;
  s_interp_host_hz = host_hz;
  s_interp_blend_mode = blend_mode == 1 ? 1 : 0;
  if (enabled) {
    s_interp_target_hz = target;
    s_interp_source_hz = guest_hz;
    std::printf("kestrovan: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the "
                "render thread (%s blend; no motion vectors)\n",
                target, guest_hz, s_interp_blend_mode ? "change-adaptive" : "linear");
  } else {
    s_interp_target_hz = s_interp_source_hz = 0.0;
    std::printf("kestrovan: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
  }
}

// Dropping the state on both edges keeps a picture from before the suspension out of the first
// blend after it. Repeating the current setting changes nothing.
void gl_renderer_set_interpolation_suspended(int suspended) {
  const int on = suspended ? 1 : 0;
  if (on != s_interp_suspended) drop_blending_state();
  s_interp_suspended = on;
}

// While this is 1, interp_present_source_interval does the waiting for the source interval.
int gl_renderer_interpolation_owns_cadence() { return blending_active() ? 1 : 0; }

void gl_renderer_interpolation_diag(uint32_t* enabled, uint32_t* suspended, int* valid, double* host_hz,
                                    double* target_hz, uint64_t* swaps) {
  if (enabled) *enabled = static_cast<uint32_t>(s_interp_enabled);
  if (suspended) *suspended = static_cast<uint32_t>(s_interp_suspended);
  if (valid) *valid = s_interp_valid;
  if (host_hz) *host_hz = s_interp_host_hz;
  if (target_hz) *target_hz = s_interp_target_hz;
  if (swaps) *swaps = s_interp_swaps;
}

// Returns 0 and leaves rgb untouched without a context or a capture. Otherwise it draws a blend,
// overwriting the back buffer, and reads the pixel at the picture's centre before any swap.
int gl_renderer_interp_blend_pixel_for_test(float alpha, uint8_t rgb[3]) {
  if (!s_ctx || s_interp_valid == 0) return 0;
  GlFit f{};
  interp_draw_picture(alpha, &f);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  glReadPixels(f.x + f.w / 2, f.y + f.h / 2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return 1;
}

void gl_renderer_wide_counts_for_test(uint64_t* redraws, uint64_t* band_copies) {
  if (redraws) *redraws = glw::s_wide_redraws;
  if (band_copies) *band_copies = glw::s_wide_band_copies;
}

// The values are filled in by position, so their order must match the fields of GlInterpState.
void gl_renderer_interp_state_for_test(GlInterpState* out) {
  if (!out) return;
  *out = {s_interp_enabled, s_interp_blend_mode, s_interp_source_hz, s_interp_target_hz, s_interp_valid,
          s_interp_w,       s_interp_h,          s_interp_source_path, s_interp_captures, s_interp_swaps};
}
