// Private to the OpenGL backend's source files (render/gpu_gl_*.cpp): the GL
// entry points, the context's objects and programs, the VRAM mirror's state,
// the primitive batches, the wide targets, the presenter's and the frame
// blending's state, and the helpers more than one of those files calls. The
// public interface is render/gpu_gl_renderer.h.
#pragma once

#include <SDL.h>
#include <SDL_opengl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/frame_counter.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws_backdrop.h"
#include "platform/clock.h"
#include "render/frame_interpolation.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_gl_shaders.h"
#include "render/gpu_render.h"
#include "render/gpu_sw_renderer.h"
#include "render/render_hooks.h"

namespace gl_detail {

constexpr int kVramW = 1024;
constexpr int kVramH = 512;

// ---- Entry points beyond OpenGL 1.1 -------------------------------------------
//
// Looked up in this order; the first 42 are required, the seven timer-query
// names after them are optional and never issued.

#define KV_GL_REQUIRED(X)                                              \
  X(PFNGLCREATESHADERPROC, glCreateShader)                             \
  X(PFNGLSHADERSOURCEPROC, glShaderSource)                             \
  X(PFNGLCOMPILESHADERPROC, glCompileShader)                           \
  X(PFNGLGETSHADERIVPROC, glGetShaderiv)                               \
  X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                     \
  X(PFNGLDELETESHADERPROC, glDeleteShader)                             \
  X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                           \
  X(PFNGLATTACHSHADERPROC, glAttachShader)                             \
  X(PFNGLLINKPROGRAMPROC, glLinkProgram)                               \
  X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                             \
  X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                   \
  X(PFNGLUSEPROGRAMPROC, glUseProgram)                                 \
  X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                 \
  X(PFNGLUNIFORM1IPROC, glUniform1i)                                   \
  X(PFNGLUNIFORM1FPROC, glUniform1f)                                   \
  X(PFNGLUNIFORM2IPROC, glUniform2i)                                   \
  X(PFNGLUNIFORM4IPROC, glUniform4i)                                   \
  X(PFNGLUNIFORM2FPROC, glUniform2f)                                   \
  X(PFNGLUNIFORM4FPROC, glUniform4f)                                   \
  X(PFNGLBLENDCOLORPROC, glBlendColor)                                 \
  X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                   \
  X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)           \
  X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                       \
  X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                       \
  X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                           \
  X(PFNGLGENBUFFERSPROC, glGenBuffers)                                 \
  X(PFNGLBINDBUFFERPROC, glBindBuffer)                                 \
  X(PFNGLBUFFERDATAPROC, glBufferData)                                 \
  X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)               \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)       \
  X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, glBindFragDataLocationIndexed) \
  X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                       \
  X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                       \
  X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                 \
  X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)             \
  X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)         \
  X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                       \
  X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                     \
  X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)               \
  X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                     \
  X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)               \
  X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)

#define KV_GL_OPTIONAL(X)                                  \
  X(PFNGLGENQUERIESPROC, glGenQueries)                     \
  X(PFNGLDELETEQUERIESPROC, glDeleteQueries)               \
  X(PFNGLBEGINQUERYPROC, glBeginQuery)                     \
  X(PFNGLENDQUERYPROC, glEndQuery)                         \
  X(PFNGLGETQUERYOBJECTUI64VPROC, glGetQueryObjectui64v)   \
  X(PFNGLGETQUERYOBJECTIVPROC, glGetQueryObjectiv)         \
  X(PFNGLQUERYCOUNTERPROC, glQueryCounter)

#define KV_GL_EXTERN(type, name) extern type p_##name;
KV_GL_REQUIRED(KV_GL_EXTERN)
KV_GL_OPTIONAL(KV_GL_EXTERN)
#undef KV_GL_EXTERN

extern GlProcLookup s_proc_lookup;
extern int s_forced_failure;

// ---- Context state ------------------------------------------------------------

extern SDL_Window* s_win;
extern SDL_GLContext s_ctx;
extern int s_swap_interval;
extern int s_raster_ok;
extern int s_req_scale;
extern int s_scale;
extern int s_cpu_auth_dual;
extern uint32_t* s_conv;  // 1024 x 512 RGBA8 conversion buffer

// ---- GL objects ------------------------------------------------------------------

extern GLuint s_present_tex;
extern int s_present_tex_w, s_present_tex_h;
extern GLuint s_interp_tex[2];
extern GLuint s_hr_tex, s_scratch_tex, s_up_tex, s_raw_tex;
extern GLuint s_hr_fbo, s_raw_fbo, s_scratch_fbo;
extern GLuint s_geo_vao, s_geo_vbo;
extern GLuint s_tex_vao, s_tex_vbo;
extern GLuint s_blit_vao, s_blit_vbo;
extern GLuint s_present_vao, s_empty_vao;

extern GLuint s_present_prog, s_interp_prog, s_geo_prog, s_tex_prog;
// The textured programs: index bit 0 the bilinear filter, bit 1 the shaded
// modulation; s_tex_prog (with s_tl and s_tex_wl) is the one the current
// batch draws with.
extern GLuint s_tex_progs[4];
// The present program built with plain sampling only: what every picture
// path draws with; s_present_prog (all filters) serves filtered CPU frames.
// [0] without scanlines, [1] with them.
extern GLuint s_present_plain_prog[2];
extern GLuint s_blit_prog, s_pack_prog, s_stencil_prog;

// Uniform locations (-1 when the linker dropped the uniform).
struct PresentLocs {
  GLint tex, uv_rect, tex_size, sharp_scale, sharp, scanline, scanline_strength, scanline_lines, scanline_scale,
      uv_clamp;
};
// s_pl: the locations of the program in use (one of the two below).
extern PresentLocs s_pl, s_pl_plain[2], s_pl_filtered;
struct InterpLocs {
  GLint scanline, scanline_strength, scanline_lines, scanline_scale, prev, curr, alpha, uv_rect, blend_mode;
};
// s_il: the interp program's locations. The blends are drawn with the
// programs built for one blend mode each, [adaptive][scanlines], and their
// locations s_il_fixed.
extern InterpLocs s_il, s_il_fixed[2][2];
extern GLuint s_interp_fixed_prog[2][2];
struct TexLocs {
  GLint vram, semipass, semimode, twin, maskset;
};
extern TexLocs s_tl, s_tl_v[4];
struct BlitLocs {
  GLint src, stp_pass, maskset, src_div, src_off;
};
extern BlitLocs s_bl;
struct WideLocs {
  GLint xoff, xhalf, xscale, xcenter, shift;
};
extern WideLocs s_geo_wl, s_tex_wl, s_tex_wl_v[4];
extern GLint s_pack_hr, s_pack_scale;
extern GLint s_stencil_src;

// ---- Mirror state ------------------------------------------------------------------

extern uint16_t* s_vram;  // the CPU copy

struct UpRect {
  int32_t x1, y1, x2, y2, kind;
};
extern UpRect s_up_rects[16];
extern int s_up_nrects;

struct PackRect {
  int32_t x1, y1, x2, y2, valid;
};
extern PackRect s_pack_dirty;

extern int s_gpu_dirty;
extern int s_stencil_valid;
extern int s_last_present_path;

// Scan-out band of a 24-bit display (the 24-bit upload policy uses them).
extern int s_depth24_skip_up;
struct D24Band {
  int32_t x1, y1, x2, y2, valid;
};
extern D24Band s_d24_skip_fb;

// Drawing state mirrored from the software side.
extern int s_area_x1, s_area_y1, s_area_x2, s_area_y2;
extern int s_semi_en, s_semi_mode;
extern int s_mask_set, s_mask_check;
extern int s_tw_mask_x, s_tw_mask_y, s_tw_off_x, s_tw_off_y;
extern int s_mod_r, s_mod_g, s_mod_b, s_mod_raw;
extern int s_tex_filter;
extern int s_pc_valid;
extern float s_pc_x[3], s_pc_y[3];
extern int s_pq_valid;
extern float s_pq[3];

// Coherence event ring and the 16 x 16 present tiles.
constexpr uint32_t kCohRing = 65536;
extern GlCohRecord s_coh_ring[kCohRing];
extern uint64_t s_coh_seq;
extern uint64_t s_present_dirty[32];
// Tiles of the main image (bit i of word j = VRAM x 16i..16i+15, y 16j..16j+15)
// that may differ from the CPU copy as the upload draws it: set by every
// drawing into the image, cleared where an upload covers a whole tile.
extern uint64_t s_hr_drawn[32];
// VRAM copies whose source came from the CPU copy, and those that read the
// main image (for tests).
extern uint64_t s_copies_from_cpu, s_copies_from_image;
extern uint64_t s_probe_dirty_marks;
extern uint64_t s_scene_prims;
extern uint64_t s_bdg_prims;
extern uint64_t s_bdg_applied;
extern int s_bdg_clear_pos;

// Upload diagnostics (with PSX_RUNTIME_PERF_DIAG only).
extern uint64_t s_rt_up_diag[6];

// The 24-bit display policy: presents still forced after leaving the mode,
// and the readbacks entering it made.
extern int s_force_present_remaining;
extern uint64_t s_d24_ensure_count;

// ---- Primitive batches ---------------------------------------------------------------

constexpr int kBatchMax = 8190;  // vertices (2730 triangles)
constexpr int kFlatFloats = 6;   // x, y, r, g, b, a
constexpr int kTexFloats = 20;   // see the attribute layout of the texture program

extern int s_fb_n;
extern uint64_t s_fb_flushes;

extern float s_tb[kBatchMax * kTexFloats];
extern int s_tb_n;
extern int s_tb_semi;  // -2 none yet, -1 opaque, 0..3 two passes, 4 one dual-source pass
extern int s_tb_mask;
extern int s_tb_filter;
// The textured batch holds a triangle whose corners differ in colour.
extern int s_tb_shaded;
extern int s_tb_twin[4];
extern int s_tb_gate;
extern uint64_t s_scene_prims_tex;
extern uint64_t s_batch_total;
extern uint64_t s_batch_reason[7];
constexpr int kLineChunk = 1024;
extern int s_interp_from_cpu;

// Wide-surface state of the OpenGL backend. Its own namespace keeps it apart
// from the software backend's surfaces of the same names.
namespace glw {
extern int g_wide_w;
extern int g_wide_off;
extern GLuint g_wide_cur;
extern int g_wide_cur_base;
extern GLuint s_wide_fbo[4];
extern GLuint s_wide_tex[4];
extern GLuint s_wide_rb[4];
extern int s_wide_base[4];
extern int s_wide_fast;
extern unsigned s_ws_ablate;
extern int s_wide_suppress;
// Scratch copy for stencil rebuilds of targets wider than the main image.
extern GLuint s_wide_scratch_tex, s_wide_scratch_fbo;
extern int s_wide_scratch_w;
// Redraws issued into wide targets and band copies made at readout (test
// and benchmark counters; never reset by the backend).
extern uint64_t s_wide_redraws, s_wide_band_copies;
}  // namespace glw

// ---- Presenter settings kept for the presenter -------------------------------------

extern int s_aspect_num, s_aspect_den;
extern int s_scanline_on;
extern float s_scanline_strength;
extern int s_interp_suspended;
constexpr int kPresRing = 4096;
extern GLuint s_bezel_tex, s_osd_tex;
extern GLuint s_hold_tex, s_hold_fbo;
extern int s_hold_tw, s_hold_th, s_hold_kind, s_hold_force_4_3, s_hold_linear;
extern GlWideFrameDiag s_wide_frame_last;

// ---- Helpers shared by the backend's files ---------------------------------------------

// gpu_gl_context.cpp
void* sdl_proc_lookup(const char* name);
int make_fbo(GLuint* out, GLuint color_tex, GLuint depth_stencil_rb);
GLuint make_texture(GLenum internal, int w, int h, GLenum format, GLenum type, GLint filter);

// gpu_gl_mirror.cpp
void up_add(int x1, int y1, int x2, int y2);
void flush_cpu_upload();
void pack_flush();
void read_raw(int x, int y, int w, int h, uint16_t* out);
void ensure_cpu();

// gpu_gl_prims.cpp
void restore_default_state();
void flush_flat_batch();
void flush_tex_batch();
bool interp_taken_from_cpu(const int xs[3], const int ys[3]);

// gpu_gl_textured.cpp
int backdrop_gate(const int xs[3]);

// gpu_gl_fills.cpp
extern int s_fill_n;  // fill vertices queued
extern uint64_t s_fill_flushes;
void flush_fill_batch();
void d24_band_of_display(int* bx, int* by, int* bw, int* bh);
void depth24_mark_scanout_band();
void depth24_upload_policy();
void rebuild_target_stencil(GLuint fbo, int w, int h, GLuint scratch_fbo, GLuint scratch_tex);
void rebuild_target_stencil(GLuint fbo, int w, int h);
void rebuild_wide_stencils();

// gpu_gl_wide.cpp
void wide_blit_center(GLuint fbo, int base);

// gpu_gl_present.cpp
void drawable_size(int* dw, int* dh);
bool fit_covers(const GlFit& f, int dw, int dh);
void bind_default_and_clear(int dw, int dh, bool always);
void present_bezel(int dw, int dh);
void hold_ensure_tex(int w, int h);
void hold_capture_drawable();
void pres_record(int kind, int sx, int sy, int sw, int sh, int dx, int dy, int dw, int dh);

// gpu_gl_interp.cpp
bool blending_active();
void drop_blending_state();
void hold_capture_native_fbo(GLuint fbo, int x, int y, int w, int h, int force_4_3, int linear);
void hold_picture(GLuint fbo, int x, int y, int w, int h, int force_4_3, int linear);

// ---- Small helpers -----------------------------------------------------------------

inline uint64_t ticks() { return SDL_GetPerformanceCounter(); }

inline int16_t trunc16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFF)); }

// The bits of the tile columns that VRAM columns x1..x2 touch.
inline uint64_t tile_bits(int x1, int x2) {
  const int c1 = x1 >> 4, c2 = x2 >> 4;
  return (c2 == 63 ? ~uint64_t{0} : ((uint64_t{1} << (c2 + 1)) - 1)) & ~((uint64_t{1} << c1) - 1);
}

inline void coh_record(int kind, int x1, int y1, int x2, int y2) {
  GlCohRecord& e = s_coh_ring[s_coh_seq % kCohRing];
  e.frame = static_cast<uint32_t>(s_frame_count);
  e.kind = static_cast<uint8_t>(kind);
  e.x1 = trunc16(x1);
  e.y1 = trunc16(y1);
  e.x2 = trunc16(x2);
  e.y2 = trunc16(y2);
  ++s_coh_seq;
  if (kind != 1 && kind != 2 && kind != 4 && kind != 5) return;
  if (x2 > kVramW - 1) x2 = kVramW - 1;
  if (x1 < 0) x1 = 0;
  if (y2 > kVramH - 1) y2 = kVramH - 1;
  if (y1 < 0) y1 = 0;
  if (x1 > x2 || y1 > y2) return;
  const uint64_t bits = tile_bits(x1, x2);
  for (int j = y1 >> 4; j <= (y2 >> 4); ++j) s_present_dirty[j] |= bits;
  ++s_probe_dirty_marks;
}

inline void mark_all_tiles() {
  for (uint64_t& w : s_present_dirty) w = ~uint64_t{0};
}

// A 15-bit pixel as the RGBA8 texel the upload draws, exact: the low three
// bits stay 0, alpha is the mask bit.
inline uint32_t rgba_of(uint16_t c) {
  return uint32_t(c & 31) << 3 | uint32_t((c >> 5) & 31) << 11 | uint32_t((c >> 10) & 31) << 19 |
         ((c & 0x8000) ? 0xFF000000u : 0u);
}

// Marks the tiles of a clipped VRAM rectangle as drawn.
inline void mark_hr_drawn(int x1, int y1, int x2, int y2) {
  if (x1 > x2 || y1 > y2) return;
  const uint64_t bits = tile_bits(x1, x2);
  for (int j = y1 >> 4; j <= (y2 >> 4); ++j) s_hr_drawn[j] |= bits;
}

inline void mark_all_hr_drawn() {
  for (uint64_t& w : s_hr_drawn) w = ~uint64_t{0};
}

// Grows the pack rectangle (the part of the main image newer than the 16-bit
// texture) by a rectangle.
inline void pack_add(int x1, int y1, int x2, int y2) {
  mark_hr_drawn(x1, y1, x2, y2);
  if (!s_pack_dirty.valid) {
    s_pack_dirty = {x1, y1, x2, y2, 1};
    return;
  }
  if (x1 < s_pack_dirty.x1) s_pack_dirty.x1 = x1;
  if (y1 < s_pack_dirty.y1) s_pack_dirty.y1 = y1;
  if (x2 > s_pack_dirty.x2) s_pack_dirty.x2 = x2;
  if (y2 > s_pack_dirty.y2) s_pack_dirty.y2 = y2;
}

// Accounts a triangle drawn into the mirror: its clipped box grows the pack
// rectangle and is recorded.
inline void mark_prim_dirty(const int xs[3], const int ys[3]) {
  ++s_scene_prims;
  ++s_bdg_prims;
  int minx = xs[0], maxx = xs[0], miny = ys[0], maxy = ys[0];
  for (int i = 1; i < 3; ++i) {
    if (xs[i] < minx) minx = xs[i];
    if (xs[i] > maxx) maxx = xs[i];
    if (ys[i] < miny) miny = ys[i];
    if (ys[i] > maxy) maxy = ys[i];
  }
  if (s_pc_valid) {
    ++maxx;
    ++maxy;
  }
  const int left = minx > s_area_x1 ? minx : s_area_x1, top = miny > s_area_y1 ? miny : s_area_y1;
  const int right = maxx < s_area_x2 ? maxx : s_area_x2, bottom = maxy < s_area_y2 ? maxy : s_area_y2;
  const int l0 = left > 0 ? left : 0, t0 = top > 0 ? top : 0;
  const int r0 = right < kVramW - 1 ? right : kVramW - 1, b0 = bottom < kVramH - 1 ? bottom : kVramH - 1;
  if (l0 <= r0 && t0 <= b0) pack_add(l0, t0, r0, b0);
  if (!s_cpu_auth_dual) s_gpu_dirty = 1;
  coh_record(5, left, top, right, bottom);
}

inline int semi_mode() { return s_semi_en ? s_semi_mode : -1; }

// Before a CPU-side read: the mirror's newer drawing is read back, or, when
// the CPU copy is authoritative anyway, the flag is dropped.
inline void read_rule() {
  if (!s_raster_ok || !s_gpu_dirty) return;
  if (s_cpu_auth_dual || render_hook_netplay_active())
    s_gpu_dirty = 0;
  else
    ensure_cpu();
}

// Draws and empties the queued fills and both primitive batches (before
// anything that needs the image). At most one of them holds anything: each
// is flushed before another is queued.
inline void flush_batches() {
  if (!s_raster_ok) return;
  flush_fill_batch();
  flush_flat_batch();
  flush_tex_batch();
}

inline int wide_inner() { return glw::g_wide_w - 2 * glw::g_wide_off; }

// Redraws into the active wide target (gpu_gl_wide.cpp).
void wide_canonical(const WideLocs& l);
void wide_target_begin(const WideLocs& l);
void wide_set_bd_scale(const WideLocs& l, int gate);

// Issues draw() a second time into the active target with the state the main
// draw left in place, then restores the canonical uniforms and the main image.
template <class Draw>
void wide_redraw(const WideLocs& l, int gate, Draw draw) {
  ++glw::s_wide_redraws;
  wide_target_begin(l);
  wide_set_bd_scale(l, gate);
  if (glw::s_ws_ablate != 2) draw();
  wide_canonical(l);
  if (glw::s_ws_ablate != 3) p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
}

inline bool wide_redraw_on() { return glw::g_wide_cur && glw::s_ws_ablate != 1; }

// The forwarding rule: the software rasteriser draws first when it is the
// authority (dual-raster) or the only renderer (no pipeline); true when the
// mirror draws as well.
inline bool mirror_draws() { return s_raster_ok != 0; }
// In dual-raster the queued uploads reach the mirror before the software
// draws: flushed after it, they would carry the software's pixels into the
// mirror, which then draws the same primitive over them (blending twice).
inline bool software_draws() {
  if (!s_raster_ok) return true;
  if (!s_cpu_auth_dual) return false;
  if (s_up_nrects) flush_cpu_upload();
  return true;
}

}  // namespace gl_detail

// Wide targets and the presenter's context objects (gpu_gl_wide.cpp,
// gpu_gl_present.cpp).
void wide_free_all();
int wide_slot_of(int base);
GLuint wide_fbo_for(int base);
void wide_clear_columns(int base_x, int y, int h, uint16_t color, const int (*cols)[2], int ncols);
int wide_readout_begin(int base_x);
int wide_read_rows(int slot, int top, int rows, uint32_t* out, int stride_bytes);
void wide_flat_rect_full_width(int y, int h, uint16_t color, int m);
void present_forget_context_objects();
// The backend table's wide-target operations (gpu_gl_wide.cpp).
void glb_wide_configure(int wide_width, int margin);
void glb_wide_set_target(int base_x);
void glb_wide_disable_target();
void glb_wide_clear(int base_x, int y, int h, uint16_t color);
void glb_wide_clear_margins(int base_x, int y, int h, uint16_t color, int sides);
int glb_render_wide_display(uint32_t* out, int stride_bytes, int base_x, int y, int h);
int glb_wide_dump_full(uint32_t* out, int capacity, int* w_out, int* h_out, int base_x);
