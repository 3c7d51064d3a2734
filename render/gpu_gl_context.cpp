// The OpenGL backend's context and programs: the entry points beyond OpenGL 1.1,
// the context, the GL objects and shader programs with their uniform
// locations, their creation at start-up and their release at shut-down.
#include "render/gpu_gl_internal.h"

using namespace gl_detail;

namespace gl_detail {

// ---- Entry points beyond OpenGL 1.1 (listed in gpu_gl_internal.h) ------------------

#define KV_GL_DECLARE(type, name) type p_##name = nullptr;
// Each list is expanded here to define the pointers and again below to fill the table, so a name
// added to a list gets both. The pointers stay null until start-up step 5 fills them, so no p_
// function may be called earlier.
KV_GL_REQUIRED(KV_GL_DECLARE)
KV_GL_OPTIONAL(KV_GL_DECLARE)
#undef KV_GL_DECLARE

struct EntryPoint {
  const char* name;
  // The address of the p_ pointer, seen as void** so that one loop can store functions of
  // different types.
  void** slot;
  // A required name that is not found ends the start-up. An optional one leaves its pointer null,
  // which its users have to test for.
  bool required;
};

#define KV_GL_ENTRY_REQ(type, name) {#name, reinterpret_cast<void**>(&p_##name), true},
#define KV_GL_ENTRY_OPT(type, name) {#name, reinterpret_cast<void**>(&p_##name), false},
const EntryPoint kEntryPoints[] = {KV_GL_REQUIRED(KV_GL_ENTRY_REQ) KV_GL_OPTIONAL(KV_GL_ENTRY_OPT)};
#undef KV_GL_ENTRY_REQ
#undef KV_GL_ENTRY_OPT
// Adding or removing a name in either list changes this count, and the number here must follow.
static_assert(sizeof(kEntryPoints) / sizeof(kEntryPoints[0]) == 49, "49 entry points");

void* sdl_proc_lookup(const char* name) { return SDL_GL_GetProcAddress(name); }
// Start-up looks names up through this pointer, by default with SDL. SDL's lookup needs a current
// context, so step 5 has to follow step 2.
GlProcLookup s_proc_lookup = sdl_proc_lookup;
// GL_FAIL_NONE leaves start-up alone. Other values make one chosen step fail, which drives that
// step's error path.
int s_forced_failure = GL_FAIL_NONE;

// ---- Context state ------------------------------------------------------------

SDL_Window* s_win = nullptr;
// Null means there is no context. The failure paths and the shut-down set it back to null, and the
// shut-down skips its GL work when it is.
SDL_GLContext s_ctx = nullptr;
// A negative value asks for adaptive sync. Start-up rewrites it to 1 when the driver refuses that.
int s_swap_interval = 1;
int s_raster_ok = 0;
int s_req_scale = 1;
// Copied from s_req_scale at start-up. Textures, the renderbuffer and several uniforms are sized
// from it, so changing it alone would leave them out of step.
int s_scale = 1;
// When nonzero the CPU copy is the authority, and the shut-down drops GPU drawing instead of
// reading it back.
int s_cpu_auth_dual = 0;
uint32_t* s_conv = nullptr;  // 1024 x 512 RGBA8 conversion buffer

// ---- GL objects ------------------------------------------------------------------

GLuint s_present_tex = 0;
// Zero while the texture has no storage: start-up creates the object without pixels and clears
// both sizes.
int s_present_tex_w = 0, s_present_tex_h = 0;
GLuint s_interp_tex[2] = {0, 0};
GLuint s_hr_tex = 0, s_scratch_tex = 0, s_up_tex = 0, s_raw_tex = 0;
static GLuint s_hr_rb = 0;
GLuint s_hr_fbo = 0, s_raw_fbo = 0, s_scratch_fbo = 0;
GLuint s_geo_vao = 0, s_geo_vbo = 0;
GLuint s_tex_vao = 0, s_tex_vbo = 0;
GLuint s_blit_vao = 0, s_blit_vbo = 0;
GLuint s_present_vao = 0, s_empty_vao = 0;

GLuint s_present_prog = 0, s_interp_prog = 0, s_geo_prog = 0, s_tex_prog = 0;
// The textured programs: index bit 0 the bilinear filter, bit 1 the shaded
// modulation; s_tex_prog (with s_tl and s_tex_wl) is the one the current
// batch draws with.
GLuint s_tex_progs[4] = {0, 0, 0, 0};
// The present program built with plain sampling only: what every picture
// path draws with; s_present_prog (all filters) serves filtered CPU frames.
// [0] without scanlines, [1] with them.
GLuint s_present_plain_prog[2] = {0, 0};
GLuint s_blit_prog = 0, s_pack_prog = 0, s_stencil_prog = 0;

// Uniform locations (-1 when the linker dropped the uniform).
// s_pl: the locations of the program in use (one of the two below).
PresentLocs s_pl, s_pl_plain[2], s_pl_filtered;
// s_il: the interp program's locations. The blends are drawn with the
// programs built for one blend mode each, [adaptive][scanlines], and their
// locations s_il_fixed.
InterpLocs s_il, s_il_fixed[2][2];
GLuint s_interp_fixed_prog[2][2] = {{0, 0}, {0, 0}};
TexLocs s_tl, s_tl_v[4];
BlitLocs s_bl;
WideLocs s_geo_wl, s_tex_wl, s_tex_wl_v[4];
static GLint s_blit_shift = -1;
GLint s_pack_hr = -1, s_pack_scale = -1;
GLint s_stencil_src = -1;

// ---- Context creation ------------------------------------------------------------

static GLuint compile_shader(GLenum type, const char* src) {
  const GLuint sh = p_glCreateShader(type);
  p_glShaderSource(sh, 1, &src, nullptr);
  p_glCompileShader(sh);
  GLint ok = 0;
  p_glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
  // The shader object is deleted here, so 0 tells the caller there is nothing left to release. The
  // log is cut to what fits in the buffer.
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

// gs_src, when given, is a geometry stage between the two.
static GLuint build_program_ex(const char* vs_src, const char* fs_src, int dual_source,
                               const char* gs_src = nullptr) {
  const GLuint vs = compile_shader(GL_VERTEX_SHADER, vs_src);
  if (!vs) return 0;
  const GLuint fs = compile_shader(GL_FRAGMENT_SHADER, fs_src);
  // From here on, a stage that fails deletes the shaders compiled before it, since the caller only
  // sees the 0.
  if (!fs) {
    p_glDeleteShader(vs);
    return 0;
  }
  const GLuint gs = gs_src ? compile_shader(GL_GEOMETRY_SHADER, gs_src) : 0;
  if (gs_src && !gs) {
    p_glDeleteShader(vs);
    p_glDeleteShader(fs);
    return 0;
  }
  const GLuint prog = p_glCreateProgram();
  p_glAttachShader(prog, vs);
  p_glAttachShader(prog, fs);
  if (gs) p_glAttachShader(prog, gs);
  if (dual_source) {
    // Output bindings take effect at link time, so they must come before glLinkProgram. Both
    // outputs use colour number 0; index 1 makes blend_factor the second input of the blend
    // equation, not a second render target.
    p_glBindFragDataLocationIndexed(prog, 0, 0, "frag");
    p_glBindFragDataLocationIndexed(prog, 0, 1, "blend_factor");
  }
  p_glLinkProgram(prog);
  // Deleting an attached shader only marks it. It lives on until the program is deleted, so the
  // program is the one object left to own.
  p_glDeleteShader(vs);
  p_glDeleteShader(fs);
  if (gs) p_glDeleteShader(gs);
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

// Builds a framebuffer around level 0 of the texture and returns 1 when GL calls it complete. The
// new name stays in *out even when it is not. Framebuffer 0 is bound afterwards, so a caller that
// had another one bound must bind it again.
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

// Makes a texture with a single level. With a zero width or height it gets its parameters but no
// storage, which has to be supplied before it can be sampled or attached. Texture 0 is bound on
// return.
GLuint make_texture(GLenum internal, int w, int h, GLenum format, GLenum type, GLint filter) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  // GL's default minifying filter reads mipmaps, and a texture with one level would then be
  // incomplete. The integer texture also needs nearest filtering to be complete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  if (w > 0 && h > 0) glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, format, type, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

// Describes n floats at a byte offset within each vertex. GL records the buffer bound at this
// moment into the bound vertex array, so this must run while both are still bound.
static void attrib(GLuint loc, int n, int stride, int offset) {
  p_glEnableVertexAttribArray(loc);
  p_glVertexAttribPointer(loc, n, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(uintptr_t(offset)));
}

// Leaves the new array and its buffer bound, which the attrib calls that follow depend on.
static void make_vertex_array(GLuint* vao, GLuint* vbo) {
  p_glGenVertexArrays(1, vao);
  p_glBindVertexArray(*vao);
  if (vbo) {
    p_glGenBuffers(1, vbo);
    p_glBindBuffer(GL_ARRAY_BUFFER, *vbo);
  }
}

static WideLocs wide_locs(GLuint prog) {
  // A uniform the linker dropped gives -1, and GL ignores writes to location -1, so program
  // variants without it need no special case.
  return {p_glGetUniformLocation(prog, "u_xoff"), p_glGetUniformLocation(prog, "u_xhalf"),
          p_glGetUniformLocation(prog, "u_xscale"), p_glGetUniformLocation(prog, "u_xcenter"),
          p_glGetUniformLocation(prog, "u_shift")};
}

static void set_wide_initial(GLuint prog, const WideLocs& l, float shift) {
  // Uniform writes go to the program in use. It stays in use on return, and start-up relies on
  // that to set more uniforms.
  p_glUseProgram(prog);
  p_glUniform1f(l.xscale, 1.0f);
  p_glUniform1f(l.xcenter, 0.0f);
  p_glUniform1f(l.xoff, 0.0f);
  p_glUniform1f(l.xhalf, 512.0f);
  p_glUniform1f(l.shift, shift);
}

// Forgets the object names without deleting them. They belong to an earlier context and went with
// it; in the new context the same numbers may name other objects.
static void reset_wide_state() {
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

// The common way out once a context exists. Deleting the context also releases the GL objects made
// in it, so callers need not undo their steps. It returns 0 so that they can return its result
// directly. s_conv is ordinary memory and stays until the next start-up or shut-down frees it.
static int pipeline_failed() {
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

}  // namespace gl_detail

// Returns 1 when the pipeline is ready, or 0 with no context left. The steps depend on their
// order: up to step 4 only SDL and OpenGL 1.1 calls are made, programs need the entry points,
// framebuffers need their textures, and uniform values need linked programs. An earlier context is
// not released here, so a restart has to go through the shut-down first.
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
    // A null window never reaches SDL, and the message below then says so instead of showing an
    // unrelated SDL error.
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
    // Reached when adaptive sync is refused. The stored setting changes too, so it matches what
    // was asked for last. Refusal of any other interval is ignored.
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
  // Each slot is written even when the lookup gives null, so a pointer from an earlier context is
  // not carried over.
  for (const EntryPoint& e : kEntryPoints) {
    *e.slot = s_proc_lookup(e.name);
    if (!*e.slot && e.required) missing = true;
  }
  if (missing) return pipeline_failed();

  // 6-7: the presenter's texture and programs.
  s_present_tex = make_texture(GL_RGBA8, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
  s_present_prog = build_program_ex(gl_shaders::kFullscreenUvVs,
                                    s_forced_failure == GL_FAIL_SHADER_COMPILE ? kBrokenFs : gl_shaders::kPresentFs, 0);
  // Each build waits for the one it depends on. After a failure the later programs stay 0, and the
  // single test below catches the first error as well as the last.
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
  // Locations belong to one linked program, and the same uniform may sit elsewhere in another, so
  // each variant keeps its own set.
  s_pl_filtered = present_locs(s_present_prog);
  for (int i = 0; i < 2; ++i) s_pl_plain[i] = present_locs(s_present_plain_prog[i]);
  // Starts with the plain program without scanlines. Whoever switches the present program has to
  // switch this set with it.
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
  // The mirror's programs form a chain in which each is built only if the previous one succeeded,
  // so testing s_stencil_prog at the end covers them all.
  bool tex_ok = s_geo_prog != 0;
  for (int i = 0; i < 4 && tex_ok; ++i) {
    // Index 2 is shaded without the filter and 3 shaded with it. Only these two get the geometry
    // stage.
    const bool shaded = i >= 2;
    s_tex_progs[i] = build_program_ex(gl_shaders::tex_vs(shaded), gl_shaders::tex_fs((i & 1) != 0, shaded), 1,
                                      shaded ? gl_shaders::kTexGs : nullptr);
    tex_ok = s_tex_progs[i] != 0;
  }
  s_tex_prog = s_tex_progs[0];
  s_blit_prog = tex_ok ? build_program_ex(gl_shaders::kBlitVs, gl_shaders::kBlitFs, 0) : 0;
  s_pack_prog = s_blit_prog ? build_program_ex(gl_shaders::kFullscreenVs, gl_shaders::kPackFs, 0) : 0;
  s_stencil_prog = s_pack_prog ? build_program_ex(gl_shaders::kFullscreenVs, gl_shaders::kStencilFs, 0) : 0;
  if (!s_stencil_prog) return pipeline_failed();

  // 9: the conversion buffer.
  std::free(s_conv);
  // One 32-bit value per pixel: 4 x 1024 x 512 bytes, or 2 MiB. The free above matters when an
  // earlier start-up failed after this point and left its buffer behind.
  s_conv = s_forced_failure == GL_FAIL_CONV_BUFFER
               ? nullptr
               : static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * kVramW * kVramH));
  if (!s_conv) return pipeline_failed();

  // 10: textures, the depth-stencil buffer and the framebuffers.
  s_hr_tex = make_texture(GL_RGBA8, kVramW * S, kVramH * S, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
  s_scratch_tex = make_texture(GL_RGBA8, kVramW * S, kVramH * S, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
  s_up_tex = make_texture(GL_RGBA8, kVramW, kVramH, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST);
  // An integer format keeps the 16-bit values as stored, without scaling them to 0..1. Uploads to
  // it must therefore use GL_RED_INTEGER.
  s_raw_tex = make_texture(GL_R16UI, kVramW, kVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT, GL_NEAREST);
  const uint32_t zero32 = 0;
  const uint16_t zero16 = 0;
  glBindTexture(GL_TEXTURE_2D, s_up_tex);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero32);
  glBindTexture(GL_TEXTURE_2D, s_raw_tex);
  // Alignment 2 suits rows of 16-bit texels. GL's default of 4 is put back right after, so later
  // uploads find it.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero16);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  glFinish();
  p_glGenRenderbuffers(1, &s_hr_rb);
  p_glBindRenderbuffer(GL_RENDERBUFFER, s_hr_rb);
  // Sized like s_hr_tex, because drawing is limited to the area that all attachments of a
  // framebuffer share.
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
  for (int i = 0; i < 4; ++i) {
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
  for (int i = 0; i < 4; ++i) s_tex_wl_v[i] = wide_locs(s_tex_progs[i]);
  s_tex_wl = s_tex_wl_v[0];
  const float shift = gl_renderer_shift_for_scale(S);
  // Primitives put their vertices exactly on pixel centres: GL's tie rule
  // then covers left and top edges and leaves right and bottom ones, as the
  // software edge walk does at integer points. The texture program reads its
  // coordinates 1/64 pixel further on (u_uv_nudge, in internal pixels) so
  // that they step robustly, and keeps the smaller shift as the bilinear
  // offset.
  set_wide_initial(s_geo_prog, s_geo_wl, 0.5f / float(S));
  for (int i = 0; i < 4; ++i) {
    set_wide_initial(s_tex_progs[i], s_tex_wl_v[i], 0.5f / float(S));
    // No glUseProgram is needed here: set_wide_initial has just left this program in use.
    p_glUniform1f(loc(s_tex_progs[i], "u_filter_off"), shift);
    // At scale 4 this is 0.0625 internal pixels, which is 1/64 of an unscaled pixel.
    p_glUniform1f(loc(s_tex_progs[i], "u_uv_nudge"), float(S) / 64.0f);
    p_glUniform1f(loc(s_tex_progs[i], "u_tscale"), float(S));
    // A sampler uniform holds a texture unit number, not a texture name, so the texture has to be
    // bound on unit 0 when drawing.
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
  // Two floats, then four from byte 8: 24 bytes for each vertex.
  attrib(0, 2, 24, 0);
  attrib(1, 4, 24, 8);
  make_vertex_array(&s_tex_vao, &s_tex_vbo);
  // Twenty floats make the 80-byte vertex. The offsets run without gaps and must match what is
  // written into s_tex_vbo, so a field added there changes the stride and these lines together.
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
  // Has no attributes. A core-profile draw needs a vertex array bound even when its shader reads
  // no vertex data.
  p_glGenVertexArrays(1, &s_empty_vao);
  p_glBindVertexArray(0);
  p_glBindBuffer(GL_ARRAY_BUFFER, 0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
  // glClear obeys the scissor box and the stencil write mask, so both are opened first to reach
  // the whole image and all eight stencil bits.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClearStencil(0);
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);

  // 13: the mirror starts empty with the whole CPU copy queued.
  s_pack_dirty.valid = 0;
  mark_all_hr_drawn();
  s_up_nrects = 0;
  // The corners are inclusive, hence the - 1. The list was emptied just before, so this one
  // rectangle stands for the entire copy.
  up_add(0, 0, kVramW - 1, kVramH - 1);
  s_gpu_dirty = 0;
  s_stencil_valid = 1;
  s_last_present_path = -1;
  reset_wide_state();
  mark_all_tiles();
  // Set only after every step has succeeded, so a nonzero value means that the programs, buffers
  // and framebuffers all exist.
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

// GPU drawing is brought back while the context still exists, then the context goes, then the
// state that described it is cleared. It can be called after a failed start-up or twice in a row:
// a null s_ctx skips the GL part, and freeing a null buffer does nothing.
void gl_renderer_shutdown() {
  if (s_ctx) {
    if (s_raster_ok && s_gpu_dirty) {
      // With the CPU copy as authority, or during netplay, the GPU's drawing is dropped and CPU
      // memory stays as it is. Otherwise ensure_cpu runs, provided there is CPU memory to receive
      // it.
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
  s_fb_n = s_tb_n = s_fill_n = 0;  // what was queued for the context just deleted
  // Back to zero, so that the recorded size does not describe a texture that went with the
  // context.
  s_present_tex_w = s_present_tex_h = 0;
  s_depth24_skip_up = 0;
  s_d24_skip_fb.valid = 0;
  s_last_present_path = -1;
  present_forget_context_objects();
}
