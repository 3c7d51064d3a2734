// The OpenGL renderer: one OpenGL 3.3 core context on the game window, its
// shader programs, and the backend table GL_BACKEND that keeps VRAM in two
// places at once: the GPU core's CPU copy (drawn by the software rasteriser)
// and a mirror in GL textures at an internal scale S of 1..4.
//
// The mirror draws primitives, fills and copies itself and is the authority
// (read back on demand); in dual-raster mode the software rasteriser draws
// the CPU copy first and stays authoritative.
//
// Without a context (or when its creation failed) every operation reaches
// the software rasteriser at scale 1 and nothing touches OpenGL.
#pragma once
#include <cstdint>

struct GpuRenderBackend;

// The OpenGL backend table, GL_BACKEND.
const GpuRenderBackend* gl_backend_get();

void glb_init(uint16_t* vram);
// Stores the requested scale (clamped to 1..4) for the next context and keeps
// the software rasteriser at 1.
void glb_set_scale(int factor);
// The active scale: 1 while no context exists.
int glb_scale();
void glb_set_texture_filter(int on);
int glb_texture_filter();
void glb_set_semi_transparency(int enabled, int mode);
void glb_set_mask_bits(int set_mask, int check_mask);
void glb_set_texture_window(uint32_t word);
void glb_set_color_modulation(int r, int g, int b, int raw_texture);
void glb_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
void glb_set_perspective_triangle(int enable, float q0, float q1, float q2);
void glb_fill_rect(int x, int y, int w, int h, uint16_t color);
void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color);
void glb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                               uint16_t c2);
void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, int c0, int x1, int y1, int u1, int v1,
                                       int c1, int x2, int y2, int u2, int v2, int c2, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t texpage, int raw_texture);
void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t color);
void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                            uint16_t texpage);
void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                   uint16_t clut_y, uint16_t texpage);
void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t color);
void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int glb_render_display(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
int glb_render_display_hires(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
void glb_vram_write(int x, int y, uint16_t value);
uint16_t glb_vram_read(int x, int y);
void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src);
void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);
void glb_set_draw_area(int left, int top, int right, int bottom);
void glb_get_draw_area(int* left, int* top, int* right, int* bottom);
void glb_set_draw_offset(int x, int y);

// Backdrop-gate settings shared with the widescreen commands: gate from the
// backdrop phase (1, initial) or from the vertex span with this threshold.
extern int g_ws_bd_phase_mode;
extern int g_ws_bd_phase_thresh;

// Swap interval 1 vsync, 0 immediate, -1 adaptive. Stored, and applied when
// a context exists; a refused adaptive interval becomes 1.
void gl_renderer_set_swap_interval(int interval);

// Display aspect the picture is fitted to; a value <= 0 in either gives 4:3.
void gl_renderer_set_display_aspect(int num, int den);
// Scanline darkening: on as 0/1, strength clamped to 0..1; returns on.
int gl_renderer_set_scanlines(int on, float strength);
// Strength into the pointer when given; returns on.
int gl_renderer_get_scanlines(float* strength);
// 1 (initial): wide targets skip the full mirror copy (the start-up passes
// the negation of the game's nw_full_mirror).
void gl_renderer_set_wide_fast(int on);
int gl_renderer_get_wide_fast();
// Diagnostic wide ablation mode: 0..3 stored, anything else stores 0.
int gl_renderer_set_ws_ablate(unsigned mode);
unsigned gl_renderer_get_ws_ablate();
// Temporal frame blending: target = target_hz (else host_hz), never below
// the guest rate; enabled when requested and 1 <= guest <= target <= 1000.
// blend_mode 1 change-adaptive, else linear. A change of enabled state or
// rates drops the captured frames.
void gl_renderer_set_interpolation(int requested, double host_hz, double target_hz, double guest_hz, int blend_mode);
// 1 when a context exists and frame interpolation is enabled and running:
// the blended presents then pace the run.
int gl_renderer_interpolation_owns_cadence();
// Copies each value whose pointer is given.
void gl_renderer_interpolation_diag(uint32_t* enabled, uint32_t* suspended, int* valid, double* host_hz,
                                    double* target_hz, uint64_t* swaps);
// Captures the native region (x, y, w, h) of framebuffer fbo as the newest
// blending frame (source_path 0 VRAM, 1 wide); 1.
int interp_capture(unsigned fbo, int x, int y, int w, int h, int linear, int force_4_3, int source_path);
// Presents one guest frame interval of blends of the two newest captures and
// returns at its end.
void interp_present_source_interval();

// Context life.
struct SDL_Window;
// Creates the context, the programs and the mirror on the window (made with
// the OpenGL flag): 1 on success; 0 after any failure, with its line on
// stdout and no context kept, so the caller falls back to software.
int gl_renderer_init_context(SDL_Window* window);
// Makes the CPU copy current (unless dual-raster or netplay), deletes the
// context and resets the renderer's state. Harmless without a context.
void gl_renderer_shutdown();
// Dual-raster: the software rasteriser stays authoritative and the mirror is
// for display only. Switching it on drops the GPU-dirty flag.
void gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual();
// After a save-state load: the whole CPU copy is uploaded into the mirror at
// once. Nothing without a pipeline.
void gl_renderer_restage_vram_after_savestate();
// Binds the main image for drawing (viewport of the whole image, scissor on;
// the draw area scaled by S when use_area is non-zero).
void hr_begin(int use_area);

// Uploads every queued rectangle into the mirror now (with a pipeline).
void gl_renderer_flush_cpu_uploads();
// Hands the frame's drawing to the driver without waiting for it: both
// primitive batches and the queued uploads are drawn, then glFlush. A
// software driver rasterises nothing before this (or the present), so the
// host loop calls it before its pacing wait and the frame is rasterised while
// the wait lasts instead of after it, at the swap.
void gl_renderer_submit_frame();
// Calls of gl_renderer_submit_frame that reached the driver (for tests).
uint64_t gl_renderer_frame_submits();
// Makes the CPU copy current: reads the mirror back when it holds newer
// drawing, or drops that flag in dual-raster mode or during netplay.
void gl_renderer_sync_cpu();

// Presentation: once per presented vblank the host loop calls one of these.
// Each draws into the back buffer, lets the host draw its overlays, takes a
// pending screenshot and swaps; without a context they return at once.
// Blending off for a while (24-bit frames, video); a change drops the
// captured frames and resets the schedule.
void gl_renderer_set_interpolation_suspended(int suspended);
// CPU-frame filter when smoothing: 0 nearest, 1 bilinear, 2 sharp bilinear,
// 3 bicubic; larger values are ignored.
void gl_renderer_set_fmv_filter(unsigned filter);
int gl_renderer_get_fmv_filter();
void gl_renderer_present_blank();
// 1 presented or skipped, 0 no wide surface at that base.
int gl_renderer_present_wide_fbo(int base_x, int y, int h, int linear);
// The display rectangle (VRAM pixels) from the main image at internal
// resolution; skipped when nothing shown changed since the same present.
void gl_renderer_present_vram(int x, int y, int w, int h, int linear, int force_4_3);
// A 32-bit BGRA frame, top row first; frames under 192 lines keep their size
// relative to 240 lines.
void gl_renderer_present(const uint32_t* bgra, int w, int h, int smooth, int force_4_3, int visible_w);
// Shows the last presented image again; 1 when one was held.
int gl_renderer_present_hold_last();
// Bezel artwork (RGBA, top row first) drawn around the picture; no pixels or
// no size removes it (1). 0 without a pipeline.
int gl_renderer_set_bezel(const uint8_t* rgba, int w, int h);
int gl_renderer_has_bezel();
// Overlays, screenshot, swap.
void gl_swap_with_osd();
// Draws a top-down BGRA image opaque at (x, y) from the top-left, w x h,
// shrunk to the drawable's edge.
void gl_draw_osd_image(const uint32_t* pixels, int tw, int th, int w, int h, int x, int y, int dw, int dh);
// The next 8 presents draw whatever changed; the held image is dropped.
void gl_renderer_invalidate_present();
void gl_renderer_present_probe_reset();
// Copies and zeroes each counter given; forced gets the presents still owed.
void gl_renderer_present_probe_take(uint64_t* skips, uint64_t* swaps, uint64_t* marks, int* forced);

// The picture's rectangle in the drawable (GL origin bottom-left).
struct GlFit {
  int x, y, w, h;
};
// Largest num:den rectangle centred in dw x dh (num or den <= 0: 4:3).
GlFit gl_present_fit(int dw, int dh, int num, int den);
// The same with 4:3 forced or the display aspect.
GlFit gl_present_fit_display(int dw, int dh, int force_4_3);
// A frame of 1..191 lines is drawn at h/240 of the picture's height, centred.
GlFit gl_present_short_frame(GlFit f, int h);
// Overlay scale and margin from the drawable height.
void gl_osd_scale(int dh, int* k, int* m);

// One present: vblank counter, ticks, kind 0..4, probe samples, source and
// destination rectangles.
struct GlPresRecord {
  uint32_t frame, ticks;
  uint8_t kind;
  uint8_t window_rgb[3];
  int16_t gl_error;
  int16_t src[4], dst[4];
  uint8_t image_rgb[3];
  uint8_t image_valid;
};
uint64_t gl_renderer_pres_total();
int gl_renderer_pres_get(uint64_t n, GlPresRecord* out);

// ---- Diagnostics --------------------------------------------------------------

// One coherence event: frame number, kind 1..11, inclusive rectangle.
struct GlCohRecord {
  uint32_t frame;
  uint8_t kind;
  int16_t x1, y1, x2, y2;
};
// Events recorded so far; record n is kept while it is one of the newest
// 65,536 (1 copied, else 0).
uint64_t gl_renderer_coh_total();
int gl_renderer_coh_get(uint64_t n, GlCohRecord* out);

// The six upload counters (kept only with PSX_RUNTIME_PERF_DIAG): flushes,
// rectangles, pixels, ticks converting, ticks uploading, ticks blitting.
struct GlUploadDiag {
  uint64_t flushes, rects, pixels, convert_ticks, upload_ticks, blit_ticks;
};
void gl_renderer_runtime_diag(GlUploadDiag* out);

struct GlRectSummary {
  int32_t valid_or_count;  // upload: queued count; pack: valid flag
  int32_t x1, y1, x2, y2;
};
// The GPU-dirty flag, the upload queue (count and bounding box) and the pack
// rectangle (valid flag and bounds); zeros where empty.
void gl_renderer_diag(int* gpu_dirty, GlRectSummary* upload, GlRectSummary* pack);

// The textured batch flushes and the seven per-reason early-flush counters.
struct GlBatchDiag {
  uint64_t total;
  uint64_t reason[7];
};
void gl_renderer_batch_diag(GlBatchDiag* out);
// Scene primitives (triangles and lines); frac = textured share (0 when none).
uint64_t gl_renderer_perf_prim_split(double* frac);
// This renderer keeps no aggregate: zero-fills out and returns 0.
struct GlPerfAggregate {
  uint64_t frames, draw_ticks, present_ticks, prims;
};
int gl_renderer_perf_aggregate(int ignored, GlPerfAggregate* out);
// The backdrop gate's counters of the last presented frame (redraws with an
// effective stretch, gated primitives, clear position, -999999 when none) and
// the wide target then (active flag, base, width, margin).
struct GlWideFrameDiag {
  uint64_t applied, prims;
  int clear_pos, target_active, base, width, margin;
};
void gl_renderer_wide_frame_diag(GlWideFrameDiag* out);

// 1 when a 16 x 16 present tile of the VRAM rectangle changed since it was
// last presented; 0 without a pipeline or for an empty rectangle.
int gl_renderer_present_rect_dirty(int x, int y, int w, int h);

// Reads a rectangle of the mirror's 16-bit VRAM (after flushing uploads and
// packing it): 1, or 0 without a pipeline or for a rectangle outside VRAM.
int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out);

struct GlDiffBox {
  int32_t x1, y1, x2, y2;  // 1024, 512, -1, -1 when nothing differs
};
struct GlDiffSample {
  uint32_t x, y;
};
// Compares the whole mirror with the CPU copy: the count of differing pixels,
// their bounding box and up to eight samples (the 1st difference and every
// 977th after it, value = CPU pixel << 16 | mirror pixel). Returns 1 + the
// number of samples; 0 without a pipeline or when memory is short.
int gl_renderer_vram_diff(uint32_t* count, GlDiffBox* box, GlDiffSample samples[8], uint32_t values[8]);

// ---- Test seams -----------------------------------------------------------------

// Where context creation is made to fail (0 none). Each forced failure takes
// the path a real one takes: context creation, making it current, a shader
// that does not compile, a program that does not link, the conversion
// buffer, an incomplete framebuffer; GL_FAIL_WIDE_FBO makes every wide
// target that is created afterwards incomplete.
enum GlForcedFailure {
  GL_FAIL_NONE = 0,
  GL_FAIL_CONTEXT,
  GL_FAIL_MAKE_CURRENT,
  GL_FAIL_SHADER_COMPILE,
  GL_FAIL_PROGRAM_LINK,
  GL_FAIL_CONV_BUFFER,
  GL_FAIL_FRAMEBUFFER,
  GL_FAIL_WIDE_FBO,
};
void gl_renderer_force_failure_for_test(int failure);
// The entry-point lookup (SDL_GL_GetProcAddress by default; null restores).
using GlProcLookup = void* (*)(const char* name);
void gl_renderer_set_proc_lookup_for_test(GlProcLookup lookup);

struct GlUploadRect {
  int32_t x1, y1, x2, y2, kind;
};
// Copies the queued upload rectangles (at most cap); returns the count.
int gl_renderer_upload_queue_for_test(GlUploadRect* out, int cap);
// 1 while the GPU pipeline exists; the internal scale; the x shift uniform.
int gl_renderer_pipeline_ok();
float gl_renderer_shift_for_scale(int scale);
// Empties the upload queue, the coherence ring, the present tiles and the
// upload counters (the mirror itself is left alone).
void gl_renderer_reset_queues_for_test();
// Dual-raster cross-checks: Gouraud and textured triangles (whose
// interpolation differs between the rasterisers) reach the mirror as an
// upload of the software's pixels over their box instead of being drawn.
void gl_renderer_set_interp_from_cpu_for_test(int on);
// Marks the mirror as holding drawing the CPU copy lacks, as GPU drawing does.
void gl_renderer_mark_gpu_dirty_for_test();
// Clears every present tile, as a completed present does for its tiles.
void gl_renderer_clear_present_tiles_for_test();
// The batches: vertices queued, flushes, the seven early-flush reasons of
// the textured batch, primitive counts, the stencil-valid flag, the textured
// batch's mode, and the last queued textured triangle's limits (u min, v min,
// u max, v max), coordinates and depth; the fills queued (vertices) and
// their flushes.
struct GlBatchState {
  int flat_queued, tex_queued;
  uint64_t flat_flushes, tex_flushes;
  uint64_t reason[7];
  uint64_t scene_prims, scene_prims_tex;
  int stencil_valid, tex_semi;
  int last_limits[4], last_u[3], last_v[3], last_depth;
  int fill_queued;
  uint64_t fill_flushes;
};
void gl_renderer_batch_state(GlBatchState* out);
// The 24-bit display state: the flag, the scan-out band (valid, inclusive
// bounds), the forced presents still owed and how often entering read the
// mirror back.
struct GlDepth24State {
  int active, band_valid, x1, y1, x2, y2, forced_presents, readbacks;
};
void gl_renderer_depth24_state(GlDepth24State* out);
// The main image's size in texels (0 x 0 without a pipeline).
void gl_renderer_main_image_size(int* w, int* h);
// The blending state: enabled, blend mode, rates, frames captured, capture
// size, source path, captures and blended swaps.
struct GlInterpState {
  int enabled, blend_mode;
  double source_hz, target_hz;
  int valid, w, h, source_path;
  uint64_t captures, swaps;
};
void gl_renderer_interp_state_for_test(GlInterpState* out);
// How many draws were repeated into a wide target and how many band copies
// from the main image were made, since the process started.
void gl_renderer_wide_counts_for_test(uint64_t* redraws, uint64_t* band_copies);
// Draws the blend of the two captures at alpha into the back buffer (no swap)
// and reads the picture's centre pixel: 1, or 0 without a capture.
int gl_renderer_interp_blend_pixel_for_test(float alpha, uint8_t rgb[3]);
// VRAM copies whose source came from the CPU copy (no tile of it drawn since
// its upload) and those whose source was read from the main image.
void gl_renderer_copy_sources_for_test(uint64_t* from_cpu, uint64_t* from_image);
// Reads the main image's texels of the VRAM rectangle as RGB, VRAM row y
// first (S x w by S x h): 1, or 0 without a pipeline.
int gl_renderer_main_image_rgb_for_test(int x, int y, int w, int h, uint8_t* rgb);
