#include "render/gpu_gl_renderer.h"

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
#include "render/gpu_gl_shaders.h"
#include "render/gpu_render.h"
#include "render/gpu_sw_renderer.h"
#include "render/render_hooks.h"

namespace {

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

#define KV_GL_DECLARE(type, name) type p_##name = nullptr;
KV_GL_REQUIRED(KV_GL_DECLARE)
KV_GL_OPTIONAL(KV_GL_DECLARE)
#undef KV_GL_DECLARE

struct EntryPoint {
  const char* name;
  void** slot;
  bool required;
};

#define KV_GL_ENTRY_REQ(type, name) {#name, reinterpret_cast<void**>(&p_##name), true},
#define KV_GL_ENTRY_OPT(type, name) {#name, reinterpret_cast<void**>(&p_##name), false},
const EntryPoint kEntryPoints[] = {KV_GL_REQUIRED(KV_GL_ENTRY_REQ) KV_GL_OPTIONAL(KV_GL_ENTRY_OPT)};
#undef KV_GL_ENTRY_REQ
#undef KV_GL_ENTRY_OPT
static_assert(sizeof(kEntryPoints) / sizeof(kEntryPoints[0]) == 49, "49 entry points");

void* sdl_proc_lookup(const char* name) { return SDL_GL_GetProcAddress(name); }
GlProcLookup s_proc_lookup = sdl_proc_lookup;
int s_forced_failure = GL_FAIL_NONE;

// ---- Context state ------------------------------------------------------------

SDL_Window* s_win = nullptr;
SDL_GLContext s_ctx = nullptr;
int s_swap_interval = 1;
int s_raster_ok = 0;
int s_req_scale = 1;
int s_scale = 1;
int s_cpu_auth_dual = 0;
uint32_t* s_conv = nullptr;  // 1024 x 512 RGBA8 conversion buffer

// ---- GL objects ------------------------------------------------------------------

GLuint s_present_tex = 0;
int s_present_tex_w = 0, s_present_tex_h = 0;
GLuint s_interp_tex[2] = {0, 0};
GLuint s_hr_tex = 0, s_scratch_tex = 0, s_up_tex = 0, s_raw_tex = 0;
GLuint s_hr_rb = 0;
GLuint s_hr_fbo = 0, s_raw_fbo = 0, s_scratch_fbo = 0;
GLuint s_geo_vao = 0, s_geo_vbo = 0;
GLuint s_tex_vao = 0, s_tex_vbo = 0;
GLuint s_blit_vao = 0, s_blit_vbo = 0;
GLuint s_present_vao = 0, s_empty_vao = 0;

GLuint s_present_prog = 0, s_interp_prog = 0, s_geo_prog = 0, s_tex_prog = 0;
// The textured program without [0] and with [1] the bilinear filter; s_tex_prog
// (with s_tl and s_tex_wl) is the one the current batch draws with.
GLuint s_tex_progs[2] = {0, 0};
// The present program built with plain sampling only: what every picture
// path draws with; s_present_prog (all filters) serves filtered CPU frames.
// [0] without scanlines, [1] with them.
GLuint s_present_plain_prog[2] = {0, 0};
GLuint s_blit_prog = 0, s_pack_prog = 0, s_stencil_prog = 0;

// Uniform locations (-1 when the linker dropped the uniform).
struct PresentLocs {
  GLint tex, uv_rect, tex_size, sharp_scale, sharp, scanline, scanline_strength, scanline_lines, scanline_scale,
      uv_clamp;
};
// s_pl: the locations of the program in use (one of the two below).
PresentLocs s_pl, s_pl_plain[2], s_pl_filtered;
struct InterpLocs {
  GLint scanline, scanline_strength, scanline_lines, scanline_scale, prev, curr, alpha, uv_rect, blend_mode;
};
// s_il: the interp program's locations. The blends are drawn with the
// programs built for one blend mode each, [adaptive][scanlines], and their
// locations s_il_fixed.
InterpLocs s_il, s_il_fixed[2][2];
GLuint s_interp_fixed_prog[2][2] = {{0, 0}, {0, 0}};
struct TexLocs {
  GLint vram, semipass, semimode, twin, maskset;
} s_tl, s_tl_v[2];
struct BlitLocs {
  GLint src, stp_pass, maskset, src_div, src_off;
} s_bl;
struct WideLocs {
  GLint xoff, xhalf, xscale, xcenter, shift;
} s_geo_wl, s_tex_wl, s_tex_wl_v[2];
GLint s_blit_shift = -1;
GLint s_pack_hr = -1, s_pack_scale = -1;
GLint s_stencil_src = -1;

// ---- Mirror state ------------------------------------------------------------------

uint16_t* s_vram = nullptr;  // the CPU copy

struct UpRect {
  int32_t x1, y1, x2, y2, kind;
};
UpRect s_up_rects[16];
int s_up_nrects = 0;

struct PackRect {
  int32_t x1, y1, x2, y2, valid;
};
PackRect s_pack_dirty = {0, 0, 0, 0, 0};

int s_gpu_dirty = 0;
int s_stencil_valid = 1;
int s_last_present_path = -1;

// Scan-out band of a 24-bit display (the 24-bit upload policy uses them).
int s_depth24_skip_up = 0;
struct D24Band {
  int32_t x1, y1, x2, y2, valid;
} s_d24_skip_fb = {0, 0, 0, 0, 0};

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
constexpr uint32_t kCohRing = 65536;
GlCohRecord s_coh_ring[kCohRing];
uint64_t s_coh_seq = 0;
uint64_t s_present_dirty[32];
uint64_t s_probe_dirty_marks = 0;
uint64_t s_scene_prims = 0;
uint64_t s_bdg_prims = 0;
uint64_t s_bdg_applied = 0;
int s_bdg_clear_pos = -999999;

// Upload diagnostics (with PSX_RUNTIME_PERF_DIAG only).
uint64_t s_rt_up_diag[6] = {0, 0, 0, 0, 0, 0};
int s_perf_diag = -1;  // -1 not read yet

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

// ---- Presenter settings kept for the presenter -------------------------------------

int s_aspect_num = 4, s_aspect_den = 3;
int s_scanline_on = 0;
float s_scanline_strength = 0.5f;
int s_interp_suspended = 0;
int s_fmv_filter_cfg = 0;

// ---- Small helpers -----------------------------------------------------------------

uint64_t ticks() { return SDL_GetPerformanceCounter(); }

bool perf_diag_on() {
  if (s_perf_diag < 0) {
    const char* v = std::getenv("PSX_RUNTIME_PERF_DIAG");
    s_perf_diag = (v && *v && *v != '0') ? 1 : 0;
  }
  return s_perf_diag == 1;
}

int16_t trunc16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFF)); }

void coh_record(int kind, int x1, int y1, int x2, int y2) {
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
  const int c1 = x1 >> 4, c2 = x2 >> 4;
  const uint64_t bits = (c2 == 63 ? ~uint64_t{0} : ((uint64_t{1} << (c2 + 1)) - 1)) & ~((uint64_t{1} << c1) - 1);
  for (int j = y1 >> 4; j <= (y2 >> 4); ++j) s_present_dirty[j] |= bits;
  ++s_probe_dirty_marks;
}

void mark_all_tiles() {
  for (uint64_t& w : s_present_dirty) w = ~uint64_t{0};
}

// Draws and empties both primitive batches (before anything that needs the
// image).
void flush_batches();

// ---- Upload queue --------------------------------------------------------------

void flush_cpu_upload();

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
void up_add_transfer(int x, int y, int w, int h) {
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

// 15-bit to RGBA8, exact: the low three bits stay 0, alpha is the mask bit.
inline uint32_t rgba_of(uint16_t c) {
  return uint32_t(c & 31) << 3 | uint32_t((c >> 5) & 31) << 11 | uint32_t((c >> 10) & 31) << 19 |
         ((c & 0x8000) ? 0xFF000000u : 0u);
}

void flush_cpu_upload() {
  flush_batches();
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

void pack_add(int x1, int y1, int x2, int y2) {
  if (!s_pack_dirty.valid) {
    s_pack_dirty = {x1, y1, x2, y2, 1};
    return;
  }
  if (x1 < s_pack_dirty.x1) s_pack_dirty.x1 = x1;
  if (y1 < s_pack_dirty.y1) s_pack_dirty.y1 = y1;
  if (x2 > s_pack_dirty.x2) s_pack_dirty.x2 = x2;
  if (y2 > s_pack_dirty.y2) s_pack_dirty.y2 = y2;
}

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
void make_raw_current() {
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

// Before a CPU-side read: the mirror's newer drawing is read back, or, when
// the CPU copy is authoritative anyway, the flag is dropped.
void read_rule() {
  if (!s_raster_ok || !s_gpu_dirty) return;
  if (s_cpu_auth_dual || render_hook_netplay_active())
    s_gpu_dirty = 0;
  else
    ensure_cpu();
}

// Accounts a triangle drawn into the mirror: its clipped box grows the pack
// rectangle and is recorded.
void mark_prim_dirty(const int xs[3], const int ys[3]) {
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

// ---- Primitive batches ---------------------------------------------------------------

constexpr int kBatchMax = 8190;  // vertices (2730 triangles)
constexpr int kFlatFloats = 6;   // x, y, r, g, b, a
constexpr int kTexFloats = 20;   // see the attribute layout of the texture program

float s_fb[kBatchMax * kFlatFloats];
int s_fb_n = 0;
int s_fb_semi = -2;  // -2 none yet, -1 opaque, 0..3 the blend mode
int s_fb_mask = -1;
uint64_t s_fb_flushes = 0;

float s_tb[kBatchMax * kTexFloats];
int s_tb_n = 0;
int s_tb_semi = -2;  // -2 none yet, -1 opaque, 0..3 two passes, 4 one dual-source pass
int s_tb_mask = 0;
int s_tb_filter = 0;
int s_tb_twin[4] = {0, 0, 0, 0};
int s_tb_gate = 0;
uint64_t s_scene_prims_tex = 0;
uint64_t s_batch_total = 0;
uint64_t s_batch_reason[7] = {0, 0, 0, 0, 0, 0, 0};

// Blending for the four semi-transparency modes; alpha always takes the
// source alpha (the mask bit).
void apply_psx_blend(int mode) {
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
void stencil_write(int set) {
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


// ---- Redraw into the active wide target -------------------------------------------------

int make_fbo(GLuint* out, GLuint color_tex, GLuint depth_stencil_rb);
GLuint make_texture(GLenum internal, int w, int h, GLenum format, GLenum type, GLint filter);

int wide_inner() { return glw::g_wide_w - 2 * glw::g_wide_off; }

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

bool wide_redraw_on() { return glw::g_wide_cur && glw::s_ws_ablate != 1; }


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

void tex_batch_draw_passes(int n, int semi) {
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
bool wide_tex_batch_in_band(int n) {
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
  const int variant = s_tb_filter ? 1 : 0;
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

void flush_batches() {
  if (!s_raster_ok) return;
  flush_flat_batch();
  flush_tex_batch();
}

void flat_vertex(float* v, int i, const int xs[3], const int ys[3], uint16_t c) {
  v[0] = s_pc_valid ? s_pc_x[i] : float(xs[i]);
  v[1] = s_pc_valid ? s_pc_y[i] : float(ys[i]);
  v[2] = float((c & 31) << 3) / 255.0f;
  v[3] = float(((c >> 5) & 31) << 3) / 255.0f;
  v[4] = float(((c >> 10) & 31) << 3) / 255.0f;
  v[5] = s_mask_set ? 1.0f : 0.0f;
}

// Queues a flat (or Gouraud) triangle with mode m (-1 opaque).
void gpu_geometry(const int xs[3], const int ys[3], const uint16_t cs[3], int m) {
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
constexpr int kLineChunk = 1024;
float s_line_v[kLineChunk * kFlatFloats];

int backdrop_gate(const int xs[3]);

// Backdrop gate of a line redrawn into the wide target.
int wide_line_gate(int x0, int x1) {
  if (glw::g_wide_w < 1 || !g_ws_bd_stretch_on) return 0;
  if (gpu_ws_nw_flat_backdrop_enabled()) return 1;
  const int xs[3] = {x0, x1, x1};
  return backdrop_gate(xs);
}

// Without backdrop stretching, fast mode leaves lines inside the band to the
// band copy.
bool wide_line_in_band(int x0, int x1) {
  const int I = wide_inner(), base = glw::g_wide_cur_base;
  if (g_ws_bd_stretch_on || !glw::s_wide_fast || I <= 0) return false;
  return x0 >= base && x0 < base + I && x1 >= base && x1 < base + I;
}

void gpu_geometry(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int m) {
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

int semi_mode() { return s_semi_en ? s_semi_mode : -1; }

// ---- Textured set-up -----------------------------------------------------------------

struct TexLimits {
  int u_min, v_min, u_max, v_max;
};

int sgn(int v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Sampling limits of one coordinate, wrapped into one 256-block.
void limit_pair(int lo, int hi, int* out_lo, int* out_hi) {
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
void triangle_limits(const int xs[3], const int ys[3], int us[3], int vs[3], TexLimits* lim) {
  int* cs[2] = {us, vs};
  int lo[2], hi[2];
  const int d = (xs[1] - xs[0]) * (ys[2] - ys[0]) - (xs[2] - xs[0]) * (ys[1] - ys[0]);
  for (int k = 0; k < 2; ++k) {
    int* c = cs[k];
    lo[k] = c[0] < c[1] ? (c[0] < c[2] ? c[0] : c[2]) : (c[1] < c[2] ? c[1] : c[2]);
    hi[k] = c[0] > c[1] ? (c[0] > c[2] ? c[0] : c[2]) : (c[1] > c[2] ? c[1] : c[2]);
    if (d == 0) continue;
    const int a = c[0] * (ys[1] - ys[2]) + c[1] * (ys[2] - ys[0]) + c[2] * (ys[0] - ys[1]);
    const int b = c[0] * (xs[2] - xs[1]) + c[1] * (xs[0] - xs[2]) + c[2] * (xs[1] - xs[0]);
    if ((a != 0) == (b != 0)) continue;
    const int s = sgn(a != 0 ? a : b) * sgn(d);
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
void rect_limits(int* a0, int* a1, int* out_lo, int* out_hi) {
  const int d = *a1 - *a0;
  int lo = *a0 < *a1 ? *a0 : *a1, hi = *a0 > *a1 ? *a0 : *a1;
  if (d > 0 && lo < hi)
    --hi;
  else if (d < 0 && lo < hi)
    ++lo;
  limit_pair(lo, hi, out_lo, out_hi);
  if (*a1 < *a0) {
    ++*a0;
    ++*a1;
  }
}

bool pack_overlaps(int x, int y, int w) {
  const PackRect& p = s_pack_dirty;
  return p.x1 < x + w && p.x2 >= x && p.y1 <= y + 255 && p.y2 >= y;
}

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

void tb_flush_for(int reason) {
  ++s_batch_reason[reason];
  flush_tex_batch();
}

// Queues a textured triangle; lim, when given, holds precomputed limits and
// the coordinates are used as they are.
void gpu_textured_triangle(const int xs[3], const int ys[3], int us_in[3], int vs_in[3], const float rgb[3][3],
                           uint16_t tp, int clut_x, int clut_y, int raw, int m, const TexLimits* lim) {
  int us[3] = {us_in[0], us_in[1], us_in[2]}, vs[3] = {vs_in[0], vs_in[1], vs_in[2]};
  TexLimits l{};
  if (lim)
    l = *lim;
  else
    triangle_limits(xs, ys, us, vs, &l);
  ++s_scene_prims_tex;
  const int page_x = (tp & 15) * 64, page_y = ((tp >> 4) & 1) * 256;
  int depth = (tp >> 7) & 3;
  if (depth == 3) depth = 2;
  if (s_up_nrects) flush_cpu_upload();
  if (s_pack_dirty.valid) {
    const int pw = depth == 0 ? 64 : (depth == 1 ? 128 : 256);
    bool hit = pack_overlaps(page_x, page_y, pw);
    if (!hit && depth < 2) {
      const int len = depth == 0 ? 16 : 256;
      const PackRect& p = s_pack_dirty;
      hit = p.x1 < clut_x + len && p.x2 >= clut_x && p.y1 <= clut_y && clut_y <= p.y2;
    }
    if (hit) {
      flush_flat_batch();
      flush_tex_batch();
      pack_flush();
    }
  }
  mark_prim_dirty(xs, ys);
  flush_flat_batch();
  const int gate = backdrop_gate(xs);
  const int twin[4] = {s_tw_mask_x, s_tw_mask_y, s_tw_off_x, s_tw_off_y};
  int batch_mode = -1;
  if (m < 0) {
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
    batch_mode = (s_mask_check || m == 2) ? m : 4;
    if (s_tb_n > 0) tb_flush_for(0);
  }
  if (s_tb_n == 0) {
    s_tb_semi = batch_mode;
    s_tb_gate = gate;
    s_tb_mask = s_mask_set;
    s_tb_filter = s_tex_filter;
    std::memcpy(s_tb_twin, twin, sizeof twin);
  }
  for (int i = 0; i < 3; ++i) {
    float* v = s_tb + size_t(s_tb_n + i) * kTexFloats;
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
  if (m >= 0) flush_tex_batch();
}

void gpu_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                       uint16_t tp, int m) {
  TexLimits l{};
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

// ---- Fills, copies and the stencil -----------------------------------------------------

void fill_segment(int x, int y, int w, int h, int r, int g, int b) {
  const int S = s_scale;
  glScissor(S * x, S * y, S * w, S * h);
  // Stored as c << 3 like every other write of a 5-bit channel.
  glClearColor(float(r << 3) / 255.0f, float(g << 3) / 255.0f, float(b << 3) / 255.0f, 0.0f);
  glClearStencil(0);
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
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
        flush_flat_batch();
        flush_tex_batch();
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
        const int c1 = x1 >> 4, c2 = x2 >> 4;
        const uint64_t bits =
            (c2 == 63 ? ~uint64_t{0} : ((uint64_t{1} << (c2 + 1)) - 1)) & ~((uint64_t{1} << c1) - 1);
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

// The forwarding rule: the software rasteriser draws first when it is the
// authority (dual-raster) or the only renderer (no pipeline); true when the
// mirror draws as well.
bool mirror_draws() { return s_raster_ok != 0; }
// In dual-raster the queued uploads reach the mirror before the software
// draws: flushed after it, they would carry the software's pixels into the
// mirror, which then draws the same primitive over them (blending twice).
bool software_draws() {
  if (!s_raster_ok) return true;
  if (!s_cpu_auth_dual) return false;
  if (s_up_nrects) flush_cpu_upload();
  return true;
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


// ---- Context creation ------------------------------------------------------------

GLuint compile_shader(GLenum type, const char* src) {
  const GLuint sh = p_glCreateShader(type);
  p_glShaderSource(sh, 1, &src, nullptr);
  p_glCompileShader(sh);
  GLint ok = 0;
  p_glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {0};
    p_glGetShaderInfoLog(sh, sizeof log, nullptr, log);
    std::printf("kestrovan: GL shader compile failed: %s\n", log);
    std::fflush(stdout);
    p_glDeleteShader(sh);
    return 0;
  }
  return sh;
}

GLuint build_program_ex(const char* vs_src, const char* fs_src, int dual_source) {
  const GLuint vs = compile_shader(GL_VERTEX_SHADER, vs_src);
  if (!vs) return 0;
  const GLuint fs = compile_shader(GL_FRAGMENT_SHADER, fs_src);
  if (!fs) {
    p_glDeleteShader(vs);
    return 0;
  }
  const GLuint prog = p_glCreateProgram();
  p_glAttachShader(prog, vs);
  p_glAttachShader(prog, fs);
  if (dual_source) {
    p_glBindFragDataLocationIndexed(prog, 0, 0, "frag");
    p_glBindFragDataLocationIndexed(prog, 0, 1, "blend_factor");
  }
  p_glLinkProgram(prog);
  p_glDeleteShader(vs);
  p_glDeleteShader(fs);
  GLint ok = 0;
  p_glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = {0};
    p_glGetProgramInfoLog(prog, sizeof log, nullptr, log);
    std::printf("kestrovan: GL program link failed: %s\n", log);
    std::fflush(stdout);
    return 0;
  }
  return prog;
}

int make_fbo(GLuint* out, GLuint color_tex, GLuint depth_stencil_rb) {
  p_glGenFramebuffers(1, out);
  p_glBindFramebuffer(GL_FRAMEBUFFER, *out);
  p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color_tex, 0);
  if (depth_stencil_rb)
    p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil_rb);
  const GLenum status = p_glCheckFramebufferStatus(GL_FRAMEBUFFER);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    std::printf("kestrovan: GL FBO incomplete (0x%X)\n", status);
    std::fflush(stdout);
    return 0;
  }
  return 1;
}

GLuint make_texture(GLenum internal, int w, int h, GLenum format, GLenum type, GLint filter) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  if (w > 0 && h > 0) glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, format, type, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

void attrib(GLuint loc, int n, int stride, int offset) {
  p_glEnableVertexAttribArray(loc);
  p_glVertexAttribPointer(loc, n, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(uintptr_t(offset)));
}

void make_vertex_array(GLuint* vao, GLuint* vbo) {
  p_glGenVertexArrays(1, vao);
  p_glBindVertexArray(*vao);
  if (vbo) {
    p_glGenBuffers(1, vbo);
    p_glBindBuffer(GL_ARRAY_BUFFER, *vbo);
  }
}

WideLocs wide_locs(GLuint prog) {
  return {p_glGetUniformLocation(prog, "u_xoff"), p_glGetUniformLocation(prog, "u_xhalf"),
          p_glGetUniformLocation(prog, "u_xscale"), p_glGetUniformLocation(prog, "u_xcenter"),
          p_glGetUniformLocation(prog, "u_shift")};
}

void set_wide_initial(GLuint prog, const WideLocs& l, float shift) {
  p_glUseProgram(prog);
  p_glUniform1f(l.xscale, 1.0f);
  p_glUniform1f(l.xcenter, 0.0f);
  p_glUniform1f(l.xoff, 0.0f);
  p_glUniform1f(l.xhalf, 512.0f);
  p_glUniform1f(l.shift, shift);
}

void reset_wide_state() {
  glw::g_wide_w = 0;
  glw::g_wide_off = 0;
  glw::g_wide_cur = 0;
  glw::g_wide_cur_base = 0;
  for (int i = 0; i < 4; ++i) {
    glw::s_wide_fbo[i] = glw::s_wide_tex[i] = glw::s_wide_rb[i] = 0;
    glw::s_wide_base[i] = -1;
  }
  glw::s_wide_scratch_tex = glw::s_wide_scratch_fbo = 0;
  glw::s_wide_scratch_w = 0;
  glw::s_wide_suppress = 0;
}

int pipeline_failed() {
  std::fputs("kestrovan: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n", stdout);
  std::fflush(stdout);
  SDL_GL_DeleteContext(s_ctx);
  s_ctx = nullptr;
  s_raster_ok = 0;
  return 0;
}

// A source that does not compile, and a fragment shader that compiles but
// takes v_uv with another type than the vertex shader gives it, so the link
// fails.
const char* const kBrokenFs = "#version 330\nthis is not a shader\n";
const char* const kUnlinkableFs =
    "#version 330\nin vec4 v_uv;\nout vec4 frag;\nvoid main() { frag = v_uv; }\n";

}  // namespace

// ---- Backend operations ------------------------------------------------------------

int g_ws_bd_phase_mode = 1;
int g_ws_bd_phase_thresh = 24;

const GpuRenderBackend* gl_backend_get() { return &GL_BACKEND; }

void glb_init(uint16_t* vram) {
  s_vram = vram;
  sw_renderer_init(vram);
}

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

void glb_fill_rect(int x, int y, int w, int h, uint16_t color) {
  if (software_draws()) sw_fill_rect(x, y, w, h, color);
  if (!mirror_draws() || w <= 0 || h <= 0) return;
  flush_batches();
  if (s_up_nrects) flush_cpu_upload();
  const int x0 = x & (kVramW - 1), y0 = y & (kVramH - 1);
  const int ww = w < kVramW ? w : kVramW, hh = h < kVramH ? h : kVramH;
  const int r = color & 31, g = (color >> 5) & 31, b = (color >> 10) & 31;
  hr_begin(0);
  const int wa = x0 + ww > kVramW ? kVramW - x0 : ww, wb = ww - wa;
  const int ha = y0 + hh > kVramH ? kVramH - y0 : hh, hb = hh - ha;
  fill_segment(x0, y0, wa, ha, r, g, b);
  if (wb > 0) fill_segment(0, y0, wb, ha, r, g, b);
  if (hb > 0) fill_segment(x0, 0, wa, hb, r, g, b);
  if (wb > 0 && hb > 0) fill_segment(0, 0, wb, hb, r, g, b);
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!s_cpu_auth_dual) s_gpu_dirty = 1;
  coh_record(2, x0, y0, x0 + ww - 1, y0 + hh - 1);
}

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
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_scratch_fbo);
  p_glBlitFramebuffer(S * sx, S * sy, S * (sx + w), S * (sy + h), S * sx, S * sy, S * (sx + w), S * (sy + h),
                      GL_COLOR_BUFFER_BIT, GL_NEAREST);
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

void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                            uint16_t texpage) {
  if (software_draws()) sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
  if (!mirror_draws() || w < 1 || h < 1) return;
  gpu_textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, texpage, semi_mode());
}

void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                   uint16_t clut_y, uint16_t texpage) {
  if (software_draws()) sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
  if (!mirror_draws() || w < 1 || h < 1) return;
  gpu_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage, semi_mode());
}

void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t color) {
  if (software_draws()) sw_draw_line(x0, y0, x1, y1, color);
  if (mirror_draws()) gpu_geometry(x0, y0, color, x1, y1, color, semi_mode());
}

void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  if (software_draws()) sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
  if (mirror_draws()) gpu_geometry(x0, y0, c0, x1, y1, c1, semi_mode());
}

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

// ---- Wide targets (slots 32-38) ---------------------------------------------------

namespace {
void wide_blit_center(GLuint fbo, int base);
}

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
  glw::s_ws_ablate = mode <= 3 ? mode : 0;
  return 0;
}

unsigned gl_renderer_get_ws_ablate() { return glw::s_ws_ablate; }

void gl_renderer_set_swap_interval(int interval) {
  s_swap_interval = interval;
  if (!s_ctx) return;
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
  if (s_cpu_auth_dual) s_gpu_dirty = 0;
}

int gl_renderer_cpu_auth_dual() { return s_cpu_auth_dual; }

void gl_renderer_sync_cpu() { read_rule(); }

void gl_renderer_flush_cpu_uploads() {
  if (s_raster_ok && s_up_nrects) flush_cpu_upload();
}

namespace {
// What a present shows: the primitives still queued in the batches as well
// as the queued uploads (a guest drawing straight into the displayed
// buffer would otherwise never have its last primitives shown).
void flush_for_present() {
  flush_batches();
  gl_renderer_flush_cpu_uploads();
}
}  // namespace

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

int gl_renderer_init_context(SDL_Window* window) {
  // 1: the context.
  s_present_tex_w = s_present_tex_h = 0;
  s_win = window;
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  if (s_forced_failure == GL_FAIL_CONTEXT) {
    SDL_SetError("forced failure");
    s_ctx = nullptr;
  } else {
    s_ctx = window ? SDL_GL_CreateContext(window) : nullptr;
  }
  if (!s_ctx) {
    std::printf("kestrovan: GL context creation failed (%s)\n", window ? SDL_GetError() : "no window");
    std::fflush(stdout);
    return 0;
  }
  // 2: current on this thread.
  int made = s_forced_failure == GL_FAIL_MAKE_CURRENT ? (SDL_SetError("forced failure"), -1)
                                                       : SDL_GL_MakeCurrent(window, s_ctx);
  if (made != 0) {
    std::printf("kestrovan: MakeCurrent failed (%s)\n", SDL_GetError());
    std::fflush(stdout);
    SDL_GL_DeleteContext(s_ctx);
    s_ctx = nullptr;
    return 0;
  }
  // 3: swap interval, adaptive falling back to vsync.
  if (SDL_GL_SetSwapInterval(s_swap_interval) != 0 && s_swap_interval < 0) {
    SDL_GL_SetSwapInterval(1);
    s_swap_interval = 1;
  }
  // 4.
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  const GLubyte* version = glGetString(GL_VERSION);
  std::printf("kestrovan: OpenGL context created (%s)\n", version ? reinterpret_cast<const char*>(version) : "?");
  std::fflush(stdout);

  // 5: entry points.
  bool missing = false;
  for (const EntryPoint& e : kEntryPoints) {
    *e.slot = s_proc_lookup(e.name);
    if (!*e.slot && e.required) missing = true;
  }
  if (missing) return pipeline_failed();

  // 6-7: the presenter's texture and programs.
  s_present_tex = make_texture(GL_RGBA8, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
  s_present_prog = build_program_ex(gl_shaders::kFullscreenUvVs,
                                    s_forced_failure == GL_FAIL_SHADER_COMPILE ? kBrokenFs : gl_shaders::kPresentFs, 0);
  s_interp_prog = s_present_prog ? build_program_ex(gl_shaders::kFullscreenUvVs,
                                                    s_forced_failure == GL_FAIL_PROGRAM_LINK ? kUnlinkableFs
                                                                                             : gl_shaders::kInterpFs,
                                                    0)
                                 : 0;
  for (int i = 0; i < 2; ++i)
    s_present_plain_prog[i] =
        s_interp_prog ? build_program_ex(gl_shaders::kFullscreenUvVs, gl_shaders::present_plain_fs(i != 0), 0) : 0;
  bool fixed_ok = true;
  for (int a = 0; a < 2; ++a)
    for (int sc = 0; sc < 2; ++sc) {
      s_interp_fixed_prog[a][sc] =
          s_interp_prog ? build_program_ex(gl_shaders::kFullscreenUvVs, gl_shaders::interp_fixed_fs(a != 0, sc != 0), 0)
                        : 0;
      fixed_ok = fixed_ok && s_interp_fixed_prog[a][sc];
    }
  if (!s_present_prog || !s_interp_prog || !s_present_plain_prog[0] || !s_present_plain_prog[1] || !fixed_ok)
    return pipeline_failed();
  p_glGenVertexArrays(1, &s_present_vao);
  auto loc = [](GLuint p, const char* n) { return p_glGetUniformLocation(p, n); };
  const auto present_locs = [&](GLuint p) {
    return PresentLocs{loc(p, "u_tex"),           loc(p, "u_uv_rect"),        loc(p, "u_tex_size"),
                       loc(p, "u_sharp_scale"),   loc(p, "u_sharp"),          loc(p, "u_scanline"),
                       loc(p, "u_scanline_strength"), loc(p, "u_scanline_lines"), loc(p, "u_scanline_scale"),
                       loc(p, "u_uv_clamp")};
  };
  s_pl_filtered = present_locs(s_present_prog);
  for (int i = 0; i < 2; ++i) s_pl_plain[i] = present_locs(s_present_plain_prog[i]);
  s_pl = s_pl_plain[0];
  const auto interp_locs = [&](GLuint p) {
    return InterpLocs{loc(p, "u_scanline"),       loc(p, "u_scanline_strength"), loc(p, "u_scanline_lines"),
                      loc(p, "u_scanline_scale"), loc(p, "u_prev"),              loc(p, "u_curr"),
                      loc(p, "u_alpha"),          loc(p, "u_uv_rect"),           loc(p, "u_blend_mode")};
  };
  s_il = interp_locs(s_interp_prog);
  for (int a = 0; a < 2; ++a)
    for (int sc = 0; sc < 2; ++sc) s_il_fixed[a][sc] = interp_locs(s_interp_fixed_prog[a][sc]);
  for (GLuint& t : s_interp_tex) t = make_texture(GL_RGBA8, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);

  // 8: the mirror's programs at the requested scale.
  s_scale = s_req_scale;
  const int S = s_scale;
  s_geo_prog = build_program_ex(gl_shaders::kGeoVs, gl_shaders::kGeoFs, 0);
  for (int i = 0; i < 2; ++i)
    s_tex_progs[i] = s_geo_prog ? build_program_ex(gl_shaders::kTexVs, gl_shaders::tex_fs(i != 0), 1) : 0;
  s_tex_prog = s_tex_progs[0];
  s_blit_prog = s_tex_progs[0] && s_tex_progs[1] ? build_program_ex(gl_shaders::kBlitVs, gl_shaders::kBlitFs, 0) : 0;
  s_pack_prog = s_blit_prog ? build_program_ex(gl_shaders::kFullscreenVs, gl_shaders::kPackFs, 0) : 0;
  s_stencil_prog = s_pack_prog ? build_program_ex(gl_shaders::kFullscreenVs, gl_shaders::kStencilFs, 0) : 0;
  if (!s_stencil_prog) return pipeline_failed();

  // 9: the conversion buffer.
  std::free(s_conv);
  s_conv = s_forced_failure == GL_FAIL_CONV_BUFFER
               ? nullptr
               : static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * kVramW * kVramH));
  if (!s_conv) return pipeline_failed();

  // 10: textures, the depth-stencil buffer and the framebuffers.
  s_hr_tex = make_texture(GL_RGBA8, kVramW * S, kVramH * S, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
  s_scratch_tex = make_texture(GL_RGBA8, kVramW * S, kVramH * S, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
  s_up_tex = make_texture(GL_RGBA8, kVramW, kVramH, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
  s_raw_tex = make_texture(GL_R16UI, kVramW, kVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT, GL_NEAREST);
  const uint32_t zero32 = 0;
  const uint16_t zero16 = 0;
  glBindTexture(GL_TEXTURE_2D, s_up_tex);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero32);
  glBindTexture(GL_TEXTURE_2D, s_raw_tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero16);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  glFinish();
  p_glGenRenderbuffers(1, &s_hr_rb);
  p_glBindRenderbuffer(GL_RENDERBUFFER, s_hr_rb);
  p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, kVramW * S, kVramH * S);
  p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
  // The forced framebuffer failure attaches a texture without storage.
  const GLuint scratch_attach = s_forced_failure == GL_FAIL_FRAMEBUFFER
                                    ? make_texture(GL_RGBA8, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST)
                                    : s_scratch_tex;
  if (!make_fbo(&s_hr_fbo, s_hr_tex, s_hr_rb) || !make_fbo(&s_raw_fbo, s_raw_tex, 0) ||
      !make_fbo(&s_scratch_fbo, scratch_attach, 0))
    return pipeline_failed();

  // 11: uniform locations and initial values.
  for (int i = 0; i < 2; ++i) {
    const GLuint t = s_tex_progs[i];
    s_tl_v[i] = {loc(t, "u_vram"), loc(t, "u_semipass"), loc(t, "u_semimode"), loc(t, "u_twin"), loc(t, "u_maskset")};
  }
  s_tl = s_tl_v[0];
  s_bl = {loc(s_blit_prog, "u_src"), loc(s_blit_prog, "u_stp_pass"), loc(s_blit_prog, "u_maskset"),
          loc(s_blit_prog, "u_src_div"), loc(s_blit_prog, "u_src_off")};
  s_blit_shift = loc(s_blit_prog, "u_shift");
  s_pack_hr = loc(s_pack_prog, "u_hr");
  s_pack_scale = loc(s_pack_prog, "u_scale");
  s_stencil_src = loc(s_stencil_prog, "u_src");
  s_geo_wl = wide_locs(s_geo_prog);
  for (int i = 0; i < 2; ++i) s_tex_wl_v[i] = wide_locs(s_tex_progs[i]);
  s_tex_wl = s_tex_wl_v[0];
  const float shift = gl_renderer_shift_for_scale(S);
  // Primitives put their vertices exactly on pixel centres: GL's tie rule
  // then covers left and top edges and leaves right and bottom ones, as the
  // software edge walk does at integer points. The texture program reads its
  // coordinates 1/64 pixel further on (u_uv_nudge, in internal pixels) so
  // that they step robustly, and keeps the smaller shift as the bilinear
  // offset.
  set_wide_initial(s_geo_prog, s_geo_wl, 0.5f / float(S));
  for (int i = 0; i < 2; ++i) {
    set_wide_initial(s_tex_progs[i], s_tex_wl_v[i], 0.5f / float(S));
    p_glUniform1f(loc(s_tex_progs[i], "u_filter_off"), shift);
    p_glUniform1f(loc(s_tex_progs[i], "u_uv_nudge"), float(S) / 64.0f);
    p_glUniform1i(s_tl_v[i].vram, 0);
  }
  p_glUseProgram(s_blit_prog);
  p_glUniform1f(s_blit_shift, shift);
  p_glUniform1i(s_bl.src, 0);
  p_glUseProgram(s_pack_prog);
  p_glUniform1i(s_pack_hr, 0);
  p_glUniform1i(s_pack_scale, S);
  p_glUseProgram(s_stencil_prog);
  p_glUniform1i(s_stencil_src, 0);
  p_glUseProgram(0);

  // 12: vertex arrays, then the main image cleared to 0 (colour and stencil).
  make_vertex_array(&s_geo_vao, &s_geo_vbo);
  attrib(0, 2, 24, 0);
  attrib(1, 4, 24, 8);
  make_vertex_array(&s_tex_vao, &s_tex_vbo);
  attrib(0, 2, 80, 0);
  attrib(1, 2, 80, 8);
  attrib(2, 4, 80, 16);
  attrib(3, 2, 80, 32);
  attrib(4, 2, 80, 40);
  attrib(5, 1, 80, 48);
  attrib(6, 1, 80, 52);
  attrib(7, 4, 80, 56);
  attrib(8, 1, 80, 72);
  attrib(9, 1, 80, 76);
  make_vertex_array(&s_blit_vao, &s_blit_vbo);
  attrib(0, 2, 8, 0);
  p_glGenVertexArrays(1, &s_empty_vao);
  p_glBindVertexArray(0);
  p_glBindBuffer(GL_ARRAY_BUFFER, 0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClearStencil(0);
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);

  // 13: the mirror starts empty with the whole CPU copy queued.
  s_pack_dirty.valid = 0;
  s_up_nrects = 0;
  up_add(0, 0, kVramW - 1, kVramH - 1);
  s_gpu_dirty = 0;
  s_stencil_valid = 1;
  s_last_present_path = -1;
  reset_wide_state();
  mark_all_tiles();
  s_raster_ok = 1;
  if (s_cpu_auth_dual)
    std::printf("kestrovan: GL GPU pipeline ready (dual-raster, internal scale %dx, SW@1x authority, no FBO "
                "readback)\n",
                S);
  else
    std::printf("kestrovan: GL GPU pipeline ready (internal scale %dx, mask-bit stencil, texture window, GPU "
                "copy/upload)\n",
                S);
  std::fflush(stdout);
  return 1;
}

void present_forget_context_objects();

void gl_renderer_shutdown() {
  if (s_ctx) {
    if (s_raster_ok && s_gpu_dirty) {
      if (s_cpu_auth_dual || render_hook_netplay_active())
        s_gpu_dirty = 0;
      else if (s_vram)
        ensure_cpu();
    }
    SDL_GL_DeleteContext(s_ctx);
    s_ctx = nullptr;
  }
  std::free(s_conv);
  s_conv = nullptr;
  s_raster_ok = 0;
  s_present_tex_w = s_present_tex_h = 0;
  s_depth24_skip_up = 0;
  s_d24_skip_fb.valid = 0;
  s_last_present_path = -1;
  present_forget_context_objects();
}

// ---- Presentation -------------------------------------------------------------------

namespace {

constexpr int kPresRing = 4096;
GlPresRecord s_pres_ring[kPresRing];
uint64_t s_pres_seq = 0;
uint64_t s_probe_skip = 0, s_probe_swap = 0;
int s_probe_on = -1;
int s_last_dx = 0, s_last_dy = 0, s_last_dw = 0, s_last_dh = 0;
GLuint s_bezel_tex = 0, s_osd_tex = 0;
int s_osd_tw = 0, s_osd_th = 0;
GLuint s_hold_tex = 0, s_hold_fbo = 0;
int s_hold_tw = 0, s_hold_th = 0, s_hold_kind = 0, s_hold_force_4_3 = 0, s_hold_linear = 0;

bool probe_on() {
  if (s_probe_on < 0) {
    const char* v = std::getenv("PSX_GL_PRESENT_PROBE");
    s_probe_on = v && v[0] == '1' ? 1 : 0;
  }
  return s_probe_on != 0;
}

void drawable_size(int* dw, int* dh) {
  *dw = *dh = 0;
  if (s_win) SDL_GL_GetDrawableSize(s_win, dw, dh);
}

bool fit_covers(const GlFit& f, int dw, int dh) { return f.x == 0 && f.y == 0 && f.w == dw && f.h == dh; }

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

void present_set_scanline(int lines, int src_h, int dst_h) {
  if (s_pl.scanline < 0) return;
  if (s_scanline_on && lines > 0 && src_h > 0 && dst_h > 0) {
    p_glUniform1i(s_pl.scanline, 1);
    p_glUniform1f(s_pl.scanline_strength, s_scanline_strength);
    p_glUniform1f(s_pl.scanline_lines, float(lines));
    p_glUniform1f(s_pl.scanline_scale, float(dst_h) / float(src_h));
  } else {
    p_glUniform1i(s_pl.scanline, 0);
  }
}

void draw_fullscreen_triangle() {
  p_glBindVertexArray(s_present_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  p_glBindVertexArray(0);
  p_glUseProgram(0);
  glBindTexture(GL_TEXTURE_2D, 0);
}

void use_present_program(GLuint tex, GLint filter) {
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex);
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
void present_clamp_samples(float u0, float v0, float u1, float v1, int tex_w, int tex_h) {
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
void present_target_quad(GLuint tex, int tex_w, int tex_h, int sx, int sy, int sw, int sh, int linear, int vx,
                         int vy, int vw, int vh, bool vram_oriented) {
  glViewport(vx, vy, vw, vh);
  use_present_program(tex, linear ? GL_LINEAR : GL_NEAREST);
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

void present_bezel(int dw, int dh) {
  glViewport(0, 0, dw, dh);
  use_present_program(s_bezel_tex, GL_LINEAR);
  p_glUniform4f(s_pl.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  present_set_scanline(0, 0, 0);
  draw_fullscreen_triangle();
}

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
  s_hold_kind = 1;
  s_hold_force_4_3 = s_hold_linear = 0;
}

void pres_record(int kind, int sx, int sy, int sw, int sh, int dx, int dy, int dw, int dh) {
  GlPresRecord& r = s_pres_ring[s_pres_seq % kPresRing];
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
    glReadPixels(dx + dw / 2, dy + dh / 2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, r.window_rgb);
    r.gl_error = static_cast<int16_t>(glGetError());
    if (kind == 0 && sw > 0 && sh > 0) {
      p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
      glReadPixels(s_scale * (sx + sw / 2), s_scale * (sy + sh / 2), 1, 1, GL_RGB, GL_UNSIGNED_BYTE, r.image_rgb);
      r.image_valid = 1;
      p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
  }
  ++s_pres_seq;
}

void use_forced_present() {
  if (s_force_present_remaining > 0) --s_force_present_remaining;
}

void swap_counted() {
  render_hook_latency_mark(2);
  gl_swap_with_osd();
  render_hook_latency_mark(3);
  ++s_probe_swap;
}

void clear_tiles(int cx1, int cy1, int cx2, int cy2) {
  if (cx1 > cx2 || cy1 > cy2) return;
  const int c1 = cx1 >> 4, c2 = cx2 >> 4;
  const uint64_t bits = (c2 - c1 == 63) ? ~uint64_t{0} : (((uint64_t{1} << (c2 - c1 + 1)) - 1) << c1);
  for (int j = cy1 >> 4; j <= (cy2 >> 4); ++j) s_present_dirty[j] &= ~bits;
}

bool tiles_marked(int cx1, int cy1, int cx2, int cy2) {
  if (cx1 > cx2 || cy1 > cy2) return false;
  const int c1 = cx1 >> 4, c2 = cx2 >> 4;
  const uint64_t bits = (c2 - c1 == 63) ? ~uint64_t{0} : (((uint64_t{1} << (c2 - c1 + 1)) - 1) << c1);
  for (int j = cy1 >> 4; j <= (cy2 >> 4); ++j)
    if (s_present_dirty[j] & bits) return true;
  return false;
}

// ---- Temporal frame blending -------------------------------------------------------

int s_interp_enabled = 0;
double s_interp_source_hz = 0.0, s_interp_target_hz = 0.0, s_interp_host_hz = 0.0;
int s_interp_blend_mode = 0;
int s_interp_diag = 0;
int s_interp_w = 0, s_interp_h = 0;
int s_interp_cur = 0, s_interp_prev = 0, s_interp_valid = 0;
int s_interp_source_path = -1;
int s_interp_force_4_3 = 0, s_interp_linear = 0;
uint64_t s_interp_captures = 0, s_interp_swaps = 0;
FrameInterpSchedule s_interp_schedule = {};
// Cadence log marks: counter time, swaps and captures at the last line.
int s_interp_log_started = 0;
uint64_t s_interp_log_t = 0, s_interp_log_swaps = 0, s_interp_log_caps = 0;

bool blending_active() { return s_ctx && s_interp_enabled && !s_interp_suspended; }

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
  if (w > 0 && h > 0)
    hold_capture_native_fbo(fbo, x, y, w, h, force_4_3, linear);
  else
    hold_capture_drawable();
}

// Waits until the counter reaches deadline: asleep until a quarter of a
// millisecond before it, the rest spinning. A longer spin takes a CPU from
// the software rasteriser's threads on a machine with few of them.
void interp_wait_until(uint64_t deadline, uint64_t freq) {
  for (;;) {
    const uint64_t now = SDL_GetPerformanceCounter();
    if (now >= deadline) return;
    const uint64_t us = (deadline - now) * 1000000 / freq;
    if (us > 250) platform::sleep_ns((us - 250) * 1000);
  }
}

// Draws the blend of the two captures at alpha into the back buffer; the
// picture's rectangle into f.
void interp_draw_picture(float alpha, GlFit* out) {
  int dw, dh;
  drawable_size(&dw, &dh);
  const GlFit f = gl_present_fit_display(dw, dh, s_interp_force_4_3);
  const bool covers = fit_covers(f, dw, dh);
  bind_default_and_clear(dw, dh, !covers);
  if (s_bezel_tex && dw > 0 && dh > 0 && !covers) present_bezel(dw, dh);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(f.x, f.y, f.w, f.h);
  const GLint filter = s_interp_linear ? GL_LINEAR : GL_NEAREST;
  const GLuint texs[2] = {s_interp_tex[s_interp_valid == 2 ? s_interp_prev : s_interp_cur], s_interp_tex[s_interp_cur]};
  for (int i = 0; i < 2; ++i) {
    p_glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, texs[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  }
  const int adaptive = s_interp_blend_mode == 1 ? 1 : 0;
  const int scan = s_scanline_on && s_interp_h > 0 && f.h > 0 ? 1 : 0;
  const InterpLocs& il = s_il_fixed[adaptive][scan];
  p_glUseProgram(s_interp_fixed_prog[adaptive][scan]);
  p_glUniform1i(il.prev, 0);
  p_glUniform1i(il.curr, 1);
  p_glUniform1f(il.alpha, alpha);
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
  glBindTexture(GL_TEXTURE_2D, 0);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  *out = f;
}

void interp_draw_blend(float alpha) {
  GlFit f{};
  interp_draw_picture(alpha, &f);
  pres_record(4, 0, 0, s_interp_w, s_interp_h, f.x, f.y, f.w, f.h);
  gl_swap_with_osd();
  ++s_interp_swaps;
}

void perf_present_enter();

}  // namespace

int interp_capture(unsigned fbo, int x, int y, int w, int h, int linear, int force_4_3, int source_path) {
  const int S = s_scale > 0 ? s_scale : 1;
  const int cw = w * S, ch = h * S;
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
    if (blending_active() && s_interp_valid > 0) interp_draw_blend(alpha);
    render_hook_latency_mark(3);
  }
  interp_wait_until(frame_interpolation_schedule_end(&s_interp_schedule), freq);
  const uint64_t now = SDL_GetPerformanceCounter();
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
  double target = target_hz > 0.0 ? target_hz : host_hz;
  if (guest_hz > target) target = guest_hz;
  const int enabled = requested && guest_hz >= 1.0 && guest_hz <= 1000.0 && guest_hz <= target && target <= 1000.0;
  const char* d = std::getenv("PSX_GL_INTERP_DIAG");
  s_interp_diag = d && *d && *d != '0';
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

void gl_renderer_set_interpolation_suspended(int suspended) {
  const int on = suspended ? 1 : 0;
  if (on != s_interp_suspended) drop_blending_state();
  s_interp_suspended = on;
}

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

void gl_renderer_interp_state_for_test(GlInterpState* out) {
  if (!out) return;
  *out = {s_interp_enabled, s_interp_blend_mode, s_interp_source_hz, s_interp_target_hz, s_interp_valid,
          s_interp_w,       s_interp_h,          s_interp_source_path, s_interp_captures, s_interp_swaps};
}

namespace {

// The backdrop gate's per-frame counters of the last presented frame, with
// the wide target as it stood then (read by the debug server).
GlWideFrameDiag s_wide_frame_last = {0, 0, -999999, 0, 0, 0, 0};

void perf_present_enter() {
  s_wide_frame_last = {s_bdg_applied, s_bdg_prims, s_bdg_clear_pos, glw::g_wide_cur ? 1 : 0, glw::g_wide_cur_base,
                       glw::g_wide_w,  glw::g_wide_off};
  s_bdg_applied = 0;
  s_bdg_prims = 0;
  s_bdg_clear_pos = -999999;
  psx_ws_dbg_gate_frame_snapshot();
}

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

void draw_osd(int (*source)(const uint32_t**, int*, int*), int k, int m, int dw, int dh, int where) {
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  if (!source || !source(&px, &w, &h) || !px || w <= 0 || h <= 0) return;
  if (where == 0) {
    gl_draw_osd_image(px, w, h, k * w, k * h, m, m, dw, dh);
  } else if (where == 1) {
    const int x = m + k * w < dw ? dw - k * w - m : m;
    const int y = k * h < dh ? (dh - k * h) / 2 : m;
    gl_draw_osd_image(px, w, h, k * w, k * h, x, y, dw, dh);
  } else if (where == 2) {
    const int g = int64_t(dh) * h < 3840 ? h : static_cast<int>(int64_t(dh) * h / 480);
    const int y = dh - static_cast<int>(g * render_hook_rewind_slide() + 0.5f);
    gl_draw_osd_image(px, w, h, dw, g, 0, y, dw, dh);
  } else {
    gl_draw_osd_image(px, w, h, dw, dh, 0, 0, dw, dh);
  }
}

void take_screenshot(int dw, int dh) {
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
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, dw, dh, GL_RGB, GL_UNSIGNED_BYTE, rgb.get());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  for (int y = 0; y < dh; ++y) std::memcpy(flip.get() + row * y, rgb.get() + row * (dh - 1 - y), row);
  std::FILE* f = std::fopen(path, "wb");
  if (!f) {
    render_hook_shot_done(0);
    return;
  }
  const int ok = render_hook_png_write_rgb(f, flip.get(), dw, dh);
  const int closed = std::fclose(f) == 0;
  render_hook_shot_done(ok && closed ? 1 : 0);
}

}  // namespace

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

GlFit gl_present_short_frame(GlFit f, int h) {
  if (h >= 1 && h <= 191) {
    const int64_t p = int64_t(h) * f.h;
    const int t = p >= 240 ? static_cast<int>(p / 240) : 1;
    f.y += (f.h - t) / 2;
    f.h = t;
  }
  return f;
}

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
  if (filter <= 3) s_fmv_filter_cfg = static_cast<int>(filter);
}

int gl_renderer_get_fmv_filter() { return s_fmv_filter_cfg; }

void gl_draw_osd_image(const uint32_t* pixels, int tw, int th, int w, int h, int x, int y, int dw, int dh) {
  if (!pixels || tw <= 0 || th <= 0 || w <= 0 || h <= 0 || dw <= 0 || dh <= 0 || !s_present_prog) return;
  if (x + w > dw) w = dw - x;
  if (y + h > dh) h = dh - y;
  if (w <= 0 || h <= 0) return;
  if (!s_osd_tex) {
    glGenTextures(1, &s_osd_tex);
    s_osd_tw = s_osd_th = 0;
  }
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_osd_tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (tw == s_osd_tw && th == s_osd_th) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, tw, th, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, tw, th, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    s_osd_tw = tw;
    s_osd_th = th;
  }
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glViewport(x, dh - y - h, w, h);
  use_present_program(s_osd_tex, GL_NEAREST);
  present_set_scanline(0, 0, 0);
  p_glUniform4f(s_pl.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  draw_fullscreen_triangle();
}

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
  pres_record(3, 0, 0, 0, 0, 0, 0, dw, dh);
  hold_capture_drawable();
  swap_counted();
  use_forced_present();
  s_last_present_path = 3;
}

int gl_renderer_present_wide_fbo(int base_x, int y, int h, int linear) {
  const int W = glw::g_wide_w;
  if (!s_ctx || !s_raster_ok || W <= 0) return 0;
  int slot = -1;
  for (int i = 0; i < 4 && slot < 0; ++i)
    if (glw::s_wide_fbo[i] && glw::s_wide_base[i] == base_x) slot = i;
  if (slot < 0) return 0;
  const GLuint fbo = glw::s_wide_fbo[slot], tex = glw::s_wide_tex[slot];
  flush_for_present();
  const int cy1 = y > 0 ? y : 0, cy2 = y + h - 1 < kVramH - 1 ? y + h - 1 : kVramH - 1;
  bool rows_marked = false;
  for (int j = cy1 >> 4; j <= (cy2 >> 4) && cy1 <= cy2; ++j) rows_marked = rows_marked || s_present_dirty[j] != 0;
  if (s_force_present_remaining <= 0 && s_last_present_path == 1 && base_x == s_last_dx && y == s_last_dy &&
      W == s_last_dw && h == s_last_dh && !rows_marked && !render_hook_osd_needs_present() &&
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
  const auto finish = [&] {
    for (int j = cy1 >> 4; j <= (cy2 >> 4) && cy1 <= cy2; ++j) s_present_dirty[j] = 0;
    use_forced_present();
    s_last_present_path = 1;
    s_last_dx = base_x, s_last_dy = y, s_last_dw = W, s_last_dh = h;
  };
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

void gl_renderer_present_vram(int x, int y, int w, int h, int linear, int force_4_3) {
  if (!s_ctx || !s_raster_ok) return;
  flush_for_present();
  const int cx1 = x > 0 ? x : 0, cy1 = y > 0 ? y : 0;
  const int cx2 = x + w - 1 < kVramW - 1 ? x + w - 1 : kVramW - 1;
  const int cy2 = y + h - 1 < kVramH - 1 ? y + h - 1 : kVramH - 1;
  if (s_force_present_remaining <= 0 && s_last_present_path == 0 && x == s_last_dx && y == s_last_dy &&
      w == s_last_dw && h == s_last_dh && !tiles_marked(cx1, cy1, cx2, cy2) && !render_hook_osd_needs_present() &&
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

void gl_renderer_present(const uint32_t* bgra, int w, int h, int smooth, int force_4_3, int visible_w) {
  if (!s_ctx || !bgra || w <= 0 || h <= 0) return;
  drop_blending_state();
  int dw, dh;
  drawable_size(&dw, &dh);
  bind_default_and_clear(dw, dh, true);
  GlFit f = gl_present_short_frame(gl_present_fit_display(dw, dh, force_4_3), h);
  float right = 1.0f;
  if (visible_w > 0 && visible_w < w) {
    const int vw = static_cast<int>(int64_t(visible_w) * f.w / w);
    f.w = vw > 1 ? vw : 1;
    right = float(visible_w) / float(w);
  }
  const int sharp = smooth ? s_fmv_filter_cfg - 1 : -1;
  const GLint filter = smooth && s_fmv_filter_cfg != 0 ? GL_LINEAR : GL_NEAREST;
  glViewport(f.x, f.y, f.w, f.h);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_present_tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (w == s_present_tex_w && h == s_present_tex_h) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, bgra);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, bgra);
    s_present_tex_w = w;
    s_present_tex_h = h;
  }
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  use_present_program(s_present_tex, filter);
  if (sharp > 0) {
    p_glUseProgram(s_present_prog);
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

int gl_renderer_present_hold_last() {
  int dw, dh;
  drawable_size(&dw, &dh);
  if (!s_ctx || !s_win || !s_hold_kind || dw <= 0 || dh <= 0) return 0;
  bind_default_and_clear(dw, dh, true);
  if (s_hold_kind == 1) {
    int vx = 0, vy = 0, vw = dw, vh = dh;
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
    hold_capture_drawable();
  }
  swap_counted();
  return 1;
}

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

void gl_renderer_invalidate_present() {
  s_last_present_path = -1;
  s_force_present_remaining = 8;
  s_hold_kind = 0;
  drop_blending_state();
  for (uint64_t& w : s_present_dirty) w = ~uint64_t{0};
}

void gl_renderer_present_probe_reset() { s_probe_skip = s_probe_swap = s_probe_dirty_marks = 0; }

void gl_renderer_present_probe_take(uint64_t* skips, uint64_t* swaps, uint64_t* marks, int* forced) {
  if (skips) *skips = s_probe_skip, s_probe_skip = 0;
  if (swaps) *swaps = s_probe_swap, s_probe_swap = 0;
  if (marks) *marks = s_probe_dirty_marks, s_probe_dirty_marks = 0;
  if (forced) *forced = s_force_present_remaining;
}

uint64_t gl_renderer_pres_total() { return s_pres_seq; }

int gl_renderer_pres_get(uint64_t n, GlPresRecord* out) {
  if (!out || n >= s_pres_seq || s_pres_seq - n > kPresRing) return 0;
  *out = s_pres_ring[n % kPresRing];
  return 1;
}

// Texture names die with the context; the presenter forgets them.
void present_forget_context_objects() {
  s_bezel_tex = s_osd_tex = s_hold_tex = s_hold_fbo = 0;
  s_osd_tw = s_osd_th = s_hold_tw = s_hold_th = 0;
  s_hold_kind = 0;
}

// ---- Diagnostics ---------------------------------------------------------------------

uint64_t gl_renderer_coh_total() { return s_coh_seq; }

int gl_renderer_coh_get(uint64_t n, GlCohRecord* out) {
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
  if (x1 > x2 || y1 > y2) return 0;
  const int c1 = x1 >> 4, c2 = x2 >> 4;
  const uint64_t bits = (c2 == 63 ? ~uint64_t{0} : ((uint64_t{1} << (c2 + 1)) - 1)) & ~((uint64_t{1} << c1) - 1);
  for (int j = y1 >> 4; j <= (y2 >> 4); ++j)
    if (s_present_dirty[j] & bits) return 1;
  return 0;
}

int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out) {
  if (!s_ctx || !s_raster_ok || !out || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > kVramW || y + h > kVramH)
    return 0;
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
  std::unique_ptr<uint16_t[]> mirror(new (std::nothrow) uint16_t[size_t(kVramW) * kVramH]);
  if (!mirror) return 0;
  flush_batches();
  if (s_up_nrects) flush_cpu_upload();
  pack_add(0, 0, kVramW - 1, kVramH - 1);
  pack_flush();
  coh_record(11, 0, 0, kVramW - 1, kVramH - 1);
  read_raw(0, 0, kVramW, kVramH, mirror.get());
  uint32_t n = 0;
  GlDiffBox b = {kVramW, kVramH, -1, -1};
  int taken = 0;
  for (int y = 0; y < kVramH; ++y) {
    const uint16_t* cpu = s_vram + static_cast<size_t>(y) * kVramW;
    const uint16_t* gpu = mirror.get() + static_cast<size_t>(y) * kVramW;
    for (int x = 0; x < kVramW; ++x) {
      if (cpu[x] == gpu[x]) continue;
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
  return 1 + taken;
}

// ---- Test seams ------------------------------------------------------------------------

void gl_renderer_force_failure_for_test(int failure) { s_forced_failure = failure; }

void gl_renderer_set_proc_lookup_for_test(GlProcLookup lookup) {
  s_proc_lookup = lookup ? lookup : sdl_proc_lookup;
}

int gl_renderer_upload_queue_for_test(GlUploadRect* out, int cap) {
  for (int i = 0; i < s_up_nrects && i < cap; ++i)
    out[i] = {s_up_rects[i].x1, s_up_rects[i].y1, s_up_rects[i].x2, s_up_rects[i].y2, s_up_rects[i].kind};
  return s_up_nrects;
}

int gl_renderer_pipeline_ok() { return s_raster_ok; }

float gl_renderer_shift_for_scale(int scale) { return 0.5f / float(scale) - 0.015625f; }

void gl_renderer_reset_queues_for_test() {
  s_up_nrects = 0;
  s_coh_seq = 0;
  std::memset(s_present_dirty, 0, sizeof s_present_dirty);
  std::memset(s_rt_up_diag, 0, sizeof s_rt_up_diag);
  s_probe_dirty_marks = 0;
}

void gl_renderer_set_interp_from_cpu_for_test(int on) { s_interp_from_cpu = on ? 1 : 0; }

void gl_renderer_mark_gpu_dirty_for_test() {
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

int gl_renderer_main_image_rgb_for_test(int x, int y, int w, int h, uint8_t* rgb) {
  if (!s_ctx || !s_raster_ok || !rgb || w <= 0 || h <= 0) return 0;
  flush_batches();
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
  glReadPixels(x * s_scale, y * s_scale, w * s_scale, h * s_scale, GL_RGB, GL_UNSIGNED_BYTE, rgb);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return 1;
}

void gl_renderer_main_image_size(int* w, int* h) {
  *w = s_raster_ok ? kVramW * s_scale : 0;
  *h = s_raster_ok ? kVramH * s_scale : 0;
}
