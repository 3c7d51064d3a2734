// The OpenGL backend with a real context: Mesa's software OpenGL on a
// virtual X display. The parent case runs this binary again on one of its own;
// the cases below exist only in that child (KV_GL_CHILD set), so the normal
// test list never holds a case that cannot run.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "platform/process.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "render/render_hooks.h"
#include "tests/support/xvfb_self.h"

namespace {

bool in_gl_child() { return std::getenv("KV_GL_CHILD") != nullptr; }

TEST(GlUnderXvfb, EveryContextCasePasses) {
  if (in_gl_child()) return;  // the child runs the cases themselves
  std::vector<std::string> argv = kvtest::xvfb_run_prefix();
  if (argv.empty()) GTEST_SKIP() << "Xvfb not installed";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  platform::SpawnOptions opts;
  opts.extra_env = {"KV_GL_CHILD=1", "SDL_VIDEODRIVER=x11", "LIBGL_ALWAYS_SOFTWARE=1", "PSX_RUNTIME_PERF_DIAG=1"};
  argv.insert(argv.end(), {"-s", "-screen 0 1024x768x24", self, "--gtest_filter=GlContext.*"});
  const auto r = platform::run_process_capture(argv, opts);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ]"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("[  FAILED  ]"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("[  SKIPPED ]"), std::string::npos) << r.output;
}

// ---- The child's cases -----------------------------------------------------------

uint16_t s_vram[1024 * 512];

class GlContext : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    if (!SDL_WasInit(SDL_INIT_VIDEO)) {
      ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    window_ = SDL_CreateWindow("gl", 0, 0, 320, 240, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    std::memset(s_vram, 0, sizeof s_vram);
    glb_init(s_vram);
    gl_renderer_set_cpu_auth_dual(0);
    gl_renderer_force_failure_for_test(GL_FAIL_NONE);
    gl_renderer_set_proc_lookup_for_test(nullptr);
    gl_renderer_reset_queues_for_test();
  }
  void TearDown() override {
    gl_renderer_shutdown();
    gl_renderer_force_failure_for_test(GL_FAIL_NONE);
    gl_renderer_set_proc_lookup_for_test(nullptr);
    gl_renderer_set_cpu_auth_dual(0);
    glb_set_scale(1);
    if (window_) SDL_DestroyWindow(window_);
  }

  // Creates the context at scale s; returns what it printed.
  std::string create(int s, int* ok) {
    glb_set_scale(s);
    testing::internal::CaptureStdout();
    *ok = gl_renderer_init_context(window_);
    return testing::internal::GetCapturedStdout();
  }
  void create_ok(int s) {
    int ok = 0;
    const std::string out = create(s, &ok);
    ASSERT_EQ(ok, 1) << out;
  }

  std::vector<GlCohRecord> ring_kind(int kind) {
    std::vector<GlCohRecord> v;
    for (uint64_t i = 0; i < gl_renderer_coh_total(); ++i) {
      GlCohRecord r{};
      if (gl_renderer_coh_get(i, &r) && r.kind == kind) v.push_back(r);
    }
    return v;
  }
  uint32_t diff_count(GlDiffBox* box = nullptr, uint32_t* first_value = nullptr) {
    uint32_t count = 0xFFFFFFFF;
    GlDiffBox b{};
    GlDiffSample samples[8];
    uint32_t values[8] = {};
    EXPECT_GE(gl_renderer_vram_diff(&count, &b, samples, values), 1);
    if (box) *box = b;
    if (first_value) *first_value = values[0];
    return count;
  }

  SDL_Window* window_ = nullptr;
};

// Each case is a GlContext test registered only in the child.
bool register_gl_case(const char* name, const char* file, int line, GlContext* (*factory)()) {
  if (!in_gl_child()) return false;
  testing::RegisterTest("GlContext", name, nullptr, nullptr, file, line, factory);
  return true;
}

#define GL_CASE(name)                                                                                 \
  class GlCase_##name : public GlContext {                                                            \
   public:                                                                                            \
    void TestBody() override;                                                                         \
  };                                                                                                  \
  [[maybe_unused]] const bool kGlCase_##name =                                                        \
      register_gl_case(#name, __FILE__, __LINE__, []() -> GlContext* { return new GlCase_##name; }); \
  void GlCase_##name::TestBody()

void fill_random(uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint16_t& p : s_vram) p = static_cast<uint16_t>(rng());  // mask bits included
}

GL_CASE(CreationLinesAndMainImageSize) {
  const struct {
    int scale;
    int dual;
    const char* ready;
  } cases[] = {
      {2, 0,
       "kestrovan: GL GPU pipeline ready (internal scale 2x, mask-bit stencil, texture window, GPU copy/upload)\n"},
      {3, 0,
       "kestrovan: GL GPU pipeline ready (internal scale 3x, mask-bit stencil, texture window, GPU copy/upload)\n"},
      {1, 1, "kestrovan: GL GPU pipeline ready (dual-raster, internal scale 1x, SW@1x authority, no FBO readback)\n"},
      {4, 1, "kestrovan: GL GPU pipeline ready (dual-raster, internal scale 4x, SW@1x authority, no FBO readback)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    gl_renderer_set_cpu_auth_dual(c.dual);
    int ok = 0;
    const std::string out = create(c.scale, &ok);
    ASSERT_EQ(ok, 1) << out;
    EXPECT_EQ(out.rfind("kestrovan: OpenGL context created (", 0), 0u) << out;
    EXPECT_NE(out.find(c.ready), std::string::npos) << out;
    EXPECT_EQ(glb_scale(), c.scale);
    int w = 0, h = 0;
    gl_renderer_main_image_size(&w, &h);
    EXPECT_EQ(w, 1024 * c.scale);
    EXPECT_EQ(h, 512 * c.scale);
    gl_renderer_shutdown();
    EXPECT_EQ(glb_scale(), 1);
  }
}

GL_CASE(FirstFlushUploadsTheWholeCpuCopy) {
  create_ok(2);
  GlUploadRect q[16];
  ASSERT_EQ(gl_renderer_upload_queue_for_test(q, 16), 1);
  EXPECT_EQ(q[0].x1, 0);
  EXPECT_EQ(q[0].y1, 0);
  EXPECT_EQ(q[0].x2, 1023);
  EXPECT_EQ(q[0].y2, 511);
  // The first drawing operation uploads the queued whole, then draws into
  // the mirror only; reading back brings the fill into the CPU copy.
  glb_fill_rect(40, 40, 16, 16, 0x03E0);
  const auto up = ring_kind(1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].x1, 0);
  EXPECT_EQ(up[0].y1, 0);
  EXPECT_EQ(up[0].x2, 1023);
  EXPECT_EQ(up[0].y2, 511);
  EXPECT_EQ(s_vram[40 * 1024 + 40], 0u);
  gl_renderer_sync_cpu();
  EXPECT_EQ(s_vram[40 * 1024 + 40], 0x03E0u);
  EXPECT_EQ(s_vram[55 * 1024 + 55], 0x03E0u);
  EXPECT_EQ(s_vram[56 * 1024 + 56], 0u);
  EXPECT_EQ(diff_count(), 0u);
}

GL_CASE(RandomVramRoundTripsExactlyAtEveryScale) {
  for (int s = 1; s <= 4; ++s) {
    SCOPED_TRACE(s);
    fill_random(1234u + unsigned(s));
    create_ok(s);
    GlDiffBox box{};
    EXPECT_EQ(diff_count(&box), 0u);
    EXPECT_EQ(box.x1, 1024);
    EXPECT_EQ(box.y1, 512);
    EXPECT_EQ(box.x2, -1);
    EXPECT_EQ(box.y2, -1);
    // Readback through the pack program returns the same 16 bits.
    std::vector<uint16_t> want(s_vram, s_vram + 1024 * 512);
    std::memset(s_vram, 0, sizeof s_vram);
    gl_renderer_mark_gpu_dirty_for_test();
    gl_renderer_sync_cpu();
    EXPECT_EQ(std::memcmp(want.data(), s_vram, sizeof s_vram), 0);
    gl_renderer_shutdown();
  }
}

GL_CASE(DiffFindsPixelsTheMirrorWasNotTold) {
  create_ok(2);
  gl_renderer_flush_cpu_uploads();
  // Behind the backend's back: three pixels of the CPU copy change.
  s_vram[10 * 1024 + 100] = 0x8001;
  s_vram[10 * 1024 + 5] = 0x0002;
  s_vram[300 * 1024 + 700] = 0x7FFF;
  GlDiffBox box{};
  uint32_t first = 0;
  EXPECT_EQ(diff_count(&box, &first), 3u);
  EXPECT_EQ(box.x1, 5);
  EXPECT_EQ(box.y1, 10);
  EXPECT_EQ(box.x2, 700);
  EXPECT_EQ(box.y2, 300);
  EXPECT_EQ(first, 0x00020000u) << "row order: (5, 10) first, CPU << 16 | mirror";

  // 2000 differences give samples at the 1st, 978th and 1955th.
  for (int i = 0; i < 2000; ++i) s_vram[100 * 1024 + i % 1024 + (i / 1024) * 1024] ^= 0x0400;
  uint32_t count = 0;
  GlDiffSample samples[8];
  uint32_t values[8];
  GlDiffBox b{};
  EXPECT_EQ(gl_renderer_vram_diff(&count, &b, samples, values), 1 + 3);
  EXPECT_EQ(count, 2003u);
  // The uploads of those pixels were never queued: once they are, it heals.
  glb_vram_transfer_in(0, 0, 1024, 512, std::vector<uint16_t>(s_vram, s_vram + 1024 * 512).data());
  EXPECT_EQ(diff_count(), 0u);
}

GL_CASE(SeventeenIsolatedPixelsFlushSixteenAndKeepOne) {
  create_ok(1);
  gl_renderer_flush_cpu_uploads();
  gl_renderer_reset_queues_for_test();
  for (int i = 0; i < 17; ++i) glb_vram_write(3 + i, 2 * i, static_cast<uint16_t>(0x8000 | i));
  GlUploadRect q[16];
  ASSERT_EQ(gl_renderer_upload_queue_for_test(q, 16), 1);
  EXPECT_EQ(q[0].x1, 19);
  EXPECT_EQ(q[0].y1, 32);
  EXPECT_EQ(ring_kind(1).size(), 16u);
  EXPECT_EQ(diff_count(), 0u);
}

GL_CASE(OnlyUploadsMarkPresentTiles) {
  create_ok(2);
  gl_renderer_flush_cpu_uploads();
  gl_renderer_clear_present_tiles_for_test();
  std::vector<uint16_t> src(100 * 12, 0x1234);
  glb_vram_transfer_in(1000, 500, 100, 12, src.data());  // kind 9: queued
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 1024, 512), 0);
  uint16_t peek[4];
  ASSERT_EQ(gl_renderer_fbo_peek(0, 0, 2, 2, peek), 1);  // kinds 1, 6 and 10
  const struct {
    int x, y, w, h, dirty;
  } tiles[] = {
      {1000, 500, 24, 12, 1},  // the upload's first part
      {0, 500, 76, 12, 1},     // its wrapped part
      {80, 496, 912, 16, 0},   // between them: tile columns 5..61 of the last tile row
      {76, 496, 4, 16, 1},     // tile column 4 holds the wrapped part's end
      {0, 0, 1024, 496, 0},    // every row above
      {1020, 0, 100, 16, 0},   // clipped to column 63, rows 0..15
      {0, 511, 1, 1, 1},
      {0, 0, 0, 5, 0},
  };
  for (const auto& t : tiles) {
    SCOPED_TRACE(testing::Message() << t.x << "," << t.y << " " << t.w << "x" << t.h);
    EXPECT_EQ(gl_renderer_present_rect_dirty(t.x, t.y, t.w, t.h), t.dirty);
  }
  // Pack, peek and readback never mark tiles.
  gl_renderer_clear_present_tiles_for_test();
  ASSERT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, std::vector<uint16_t>(1024 * 512).data()), 1);
  gl_renderer_mark_gpu_dirty_for_test();
  gl_renderer_sync_cpu();
  EXPECT_EQ(ring_kind(6).size(), 2u);
  EXPECT_EQ(ring_kind(7).size(), 1u);
  EXPECT_EQ(ring_kind(10).size(), 2u);
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 1024, 512), 0);
}

GL_CASE(UnchangedVramPresentIsSkipped) {
  create_ok(1);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);  // forced presents are owed after creation
  uint64_t skips = 0, swaps = 0;
  int forced = 0;
  for (int i = 0; i < 8; ++i) gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  gl_renderer_present_probe_take(&skips, &swaps, nullptr, &forced);
  EXPECT_EQ(forced, 0);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
  EXPECT_EQ(skips, 1u);
  EXPECT_EQ(swaps, 0u);
  // A screenshot waiting for a still picture: the present is drawn and shot.
  {
    static int pending, taken;
    pending = 1, taken = 0;
    const RenderHooks saved = g_render_hooks;
    g_render_hooks.shot_pending = [] { return pending; };
    g_render_hooks.shot_take = [](char* buf, int) {
      buf[0] = 0;
      ++taken;
      pending = 0;
      return 1;
    };
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    g_render_hooks = saved;
    EXPECT_EQ(taken, 1);
    gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
    EXPECT_EQ(swaps, 1u);
    EXPECT_EQ(skips, 1u);
  }
  // A change outside the rectangle still skips; one inside presents again.
  std::vector<uint16_t> src(4, 0x7fff);
  glb_vram_transfer_in(600, 300, 2, 2, src.data());
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  glb_vram_transfer_in(10, 10, 2, 2, src.data());
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
  EXPECT_EQ(skips, 1u);
  EXPECT_EQ(swaps, 1u);
  // A CPU frame in between: the next VRAM present is never skipped.
  const uint32_t px[4] = {};
  gl_renderer_present(px, 2, 2, 0, 0, 0);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
  EXPECT_EQ(skips, 0u);
  EXPECT_EQ(swaps, 2u);
  const uint64_t n = gl_renderer_pres_total();
  GlPresRecord r;
  ASSERT_EQ(gl_renderer_pres_get(n - 1, &r), 1);
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.src[2], 320);
  EXPECT_EQ(r.dst[2], 320);
  EXPECT_EQ(r.dst[3], 240);
  EXPECT_EQ(gl_renderer_present_hold_last(), 1);
  gl_renderer_invalidate_present();
  EXPECT_EQ(gl_renderer_present_hold_last(), 0);
}

GL_CASE(ReadRuleReadsBackOnlyWhenTheMirrorIsAuthoritative) {
  const struct {
    int dual;
    uint16_t read;  // what glb_vram_read returns for the pixel changed behind the mirror
    size_t readbacks;
  } cases[] = {{0, 0x0111, 1}, {1, 0x7FFF, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dual);
    gl_renderer_reset_queues_for_test();
    std::memset(s_vram, 0, sizeof s_vram);
    s_vram[20 * 1024 + 20] = 0x0111;
    gl_renderer_set_cpu_auth_dual(c.dual);
    create_ok(2);
    gl_renderer_flush_cpu_uploads();
    s_vram[20 * 1024 + 20] = 0x7FFF;  // the CPU copy now differs from the mirror
    gl_renderer_mark_gpu_dirty_for_test();
    EXPECT_EQ(glb_vram_read(20, 20), c.read);
    EXPECT_EQ(ring_kind(7).size(), c.readbacks);
    int dirty = -1;
    gl_renderer_diag(&dirty, nullptr, nullptr);
    EXPECT_EQ(dirty, 0);
    gl_renderer_shutdown();
  }
}

GL_CASE(UploadCountersFollowEachFlush) {
  create_ok(2);
  gl_renderer_flush_cpu_uploads();
  gl_renderer_reset_queues_for_test();
  std::vector<uint16_t> src(16, 0x0001);
  glb_vram_transfer_in(100, 100, 4, 4, src.data());
  glb_vram_transfer_in(300, 7, 8, 2, src.data());
  gl_renderer_flush_cpu_uploads();
  gl_renderer_flush_cpu_uploads();  // nothing queued: not a flush
  glb_vram_write(5, 5, 2);
  gl_renderer_flush_cpu_uploads();
  GlUploadDiag d{};
  gl_renderer_runtime_diag(&d);
  EXPECT_EQ(d.flushes, 2u);
  EXPECT_EQ(d.rects, 3u);
  EXPECT_EQ(d.pixels, 16u + 16u + 1u);
  EXPECT_GT(d.blit_ticks, 0u);
}

GL_CASE(ShutdownMakesTheCpuCopyCurrentAndIsHarmlessTwice) {
  s_vram[0] = 0x0042;
  create_ok(3);
  gl_renderer_flush_cpu_uploads();
  s_vram[0] = 0;
  gl_renderer_mark_gpu_dirty_for_test();
  gl_renderer_shutdown();
  EXPECT_EQ(s_vram[0], 0x0042) << "read back from the mirror";
  EXPECT_EQ(gl_renderer_pipeline_ok(), 0);
  EXPECT_EQ(glb_scale(), 1);
  gl_renderer_shutdown();
  // A new context works after the old one is gone.
  create_ok(1);
  EXPECT_EQ(diff_count(), 0u);
}

GL_CASE(RestageAfterASaveStateLoadUploadsEverythingAtOnce) {
  create_ok(2);
  gl_renderer_flush_cpu_uploads();
  glb_vram_write(3, 3, 0x1111);  // queued, then superseded by the load
  fill_random(77);               // the loaded state's VRAM
  gl_renderer_reset_queues_for_test();
  gl_renderer_restage_vram_after_savestate();
  GlUploadRect q[16];
  EXPECT_EQ(gl_renderer_upload_queue_for_test(q, 16), 0);
  const auto up = ring_kind(1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].x2, 1023);
  EXPECT_EQ(up[0].y2, 511);
  EXPECT_EQ(diff_count(), 0u);
}

void* lookup_without(const char* name, const char* const* hidden) {
  for (const char* const* h = hidden; *h; ++h)
    if (std::strcmp(name, *h) == 0) return nullptr;
  return SDL_GL_GetProcAddress(name);
}

const char* const kTimerQueries[] = {"glGenQueries",          "glDeleteQueries",    "glBeginQuery", "glEndQuery",
                                     "glGetQueryObjectui64v", "glGetQueryObjectiv", "glQueryCounter", nullptr};
const char* const kNoBlit[] = {"glBlitFramebuffer", nullptr};

GL_CASE(EntryPoints) {
  gl_renderer_set_proc_lookup_for_test([](const char* n) { return lookup_without(n, kTimerQueries); });
  int ok = 0;
  std::string out = create(1, &ok);
  EXPECT_EQ(ok, 1) << "no timer queries: the pipeline is still built\n" << out;
  EXPECT_EQ(diff_count(), 0u);
  gl_renderer_shutdown();

  gl_renderer_set_proc_lookup_for_test([](const char* n) { return lookup_without(n, kNoBlit); });
  out = create(1, &ok);
  EXPECT_EQ(ok, 0);
  EXPECT_NE(out.find("kestrovan: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(gl_renderer_pipeline_ok(), 0);
}

GL_CASE(EveryFailureReturnsZeroWithItsLine) {
  const char* const pipeline = "kestrovan: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n";
  const struct {
    int failure;
    const char* line;
    bool pipeline_line;
  } cases[] = {
      {GL_FAIL_CONTEXT, "kestrovan: GL context creation failed (forced failure)\n", false},
      {GL_FAIL_MAKE_CURRENT, "kestrovan: MakeCurrent failed (forced failure)\n", false},
      {GL_FAIL_SHADER_COMPILE, "kestrovan: GL shader compile failed: ", true},
      {GL_FAIL_PROGRAM_LINK, "kestrovan: GL program link failed: ", true},
      {GL_FAIL_CONV_BUFFER, "kestrovan: OpenGL context created (", true},
      {GL_FAIL_FRAMEBUFFER, "kestrovan: GL FBO incomplete (0x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    gl_renderer_force_failure_for_test(c.failure);
    int ok = 1;
    const std::string out = create(2, &ok);
    EXPECT_EQ(ok, 0) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find(pipeline) != std::string::npos, c.pipeline_line) << out;
    EXPECT_EQ(out.find("GL GPU pipeline ready"), std::string::npos) << out;
    EXPECT_EQ(gl_renderer_pipeline_ok(), 0);
    EXPECT_EQ(glb_scale(), 1);
    EXPECT_EQ(gl_renderer_vram_diff(nullptr, nullptr, nullptr, nullptr), 0);
    gl_renderer_shutdown();  // harmless after a failure
  }
  gl_renderer_force_failure_for_test(GL_FAIL_NONE);
  create_ok(2);
}

}  // namespace

// ---- Drawing in the mirror --------------------------------------------------------

namespace draw {

uint32_t xy(int x, int y) { return uint32_t(y & 0xFFFF) << 16 | uint32_t(x & 0xFFFF); }
uint32_t rgb(int r, int g, int b) { return uint32_t(b) << 16 | uint32_t(g) << 8 | uint32_t(r); }

void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_write_gp0(w);
}

// A full drawing area, no offset, no mask bits, 15-bit page 0 without
// dithering, and a few textures uploaded through the port: a 15-bit tile at
// (256,0), a 4-bit page at (320,0) with its CLUT at (0,480) and an 8-bit one
// at (384,0) with its CLUT at (0,490).
void standard_scene() {
  gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u, 0xE5000000, 0xE6000000, 0xE2000000, 0xE1000000});
  std::mt19937 rng(7);
  auto upload = [&](int x, int y, int w, int h, bool mask_bits) {
    gp0({0xA0000000, xy(x, y), xy(w, h)});
    for (int i = 0; i < w * h / 2; ++i) {
      uint32_t a = rng(), b = rng();
      uint32_t lo = a & 0x7FFF, hi = b & 0x7FFF;
      if (mask_bits && (a & 0x10000)) lo |= 0x8000;
      if (mask_bits && (b & 0x10000)) hi |= 0x8000;
      if ((a & 0xF00000) == 0) lo = 0;  // some transparent texels
      gpu_write_gp0(hi << 16 | lo);
    }
  };
  upload(256, 0, 64, 256, true);
  upload(320, 0, 64, 256, false);
  upload(384, 0, 64, 256, false);
  upload(0, 480, 16, 1, true);
  upload(0, 490, 256, 1, true);
  upload(600, 300, 128, 64, true);  // a background that blends and masks
}

uint32_t tpage(int px, int py, int depth, int semi) {
  return uint32_t(px / 64) | uint32_t(py / 256) << 4 | uint32_t(semi) << 5 | uint32_t(depth) << 7;
}
uint32_t clut(int x, int y) { return uint32_t(y) << 6 | uint32_t(x / 16); }

struct Gp0Case {
  const char* cls;
  const char* name;
  std::vector<uint32_t> words;
  bool equal;  // both renderers must agree pixel for pixel
};

std::vector<Gp0Case> cases() {
  std::vector<Gp0Case> v;
  auto tri = [](uint32_t cmd, uint32_t c) {
    return std::vector<uint32_t>{cmd << 24 | c, xy(610, 305), xy(700, 320), xy(640, 360)};
  };
  v.push_back({"fill", "plain", {0x02000000 | rgb(255, 8, 64), xy(16, 16), xy(64, 32)}, true});
  v.push_back({"fill", "wraps both edges", {0x02000000 | rgb(40, 200, 8), xy(1008, 500), xy(32, 24)}, true});
  v.push_back({"fill", "over mask bits", {0xE6000003, 0x02000000 | rgb(1, 2, 3), xy(600, 300), xy(64, 32)}, true});
  v.push_back({"copy", "plain", {0x80000000, xy(600, 300), xy(100, 100), xy(64, 40)}, true});
  v.push_back({"copy", "overlapping up and left", {0x80000000, xy(610, 310), xy(600, 300), xy(64, 40)}, true});
  v.push_back({"copy", "overlapping in its rows", {0x80000000, xy(600, 300), xy(630, 300), xy(64, 40)}, true});
  // Row after row, a copy down onto itself repeats rows it has just written;
  // the mirror copies from a snapshot of the source.
  v.push_back({"copy", "overlapping downward", {0x80000000, xy(600, 300), xy(610, 310), xy(64, 40)}, false});
  v.push_back({"copy", "set mask", {0xE6000001, 0x80000000, xy(600, 300), xy(100, 100), xy(64, 40)}, true});
  v.push_back({"copy", "mask test", {0xE6000002, 0x80000000, xy(256, 0), xy(600, 300), xy(64, 40)}, true});
  v.push_back({"upload", "odd rect", {0xA0000000, xy(1020, 10), xy(6, 2), 0x12345678, 0x0ABC8001, 0x7FFF0000,
                                      0x11112222, 0x33334444, 0x55556666}, true});
  v.push_back({"flat", "triangle", tri(0x20, rgb(200, 100, 50)), true});
  {
    std::vector<uint32_t> q = {0x28000000 | rgb(10, 250, 130), xy(20, 200), xy(120, 210), xy(15, 260), xy(130, 280)};
    v.push_back({"flat", "quad", q, true});
  }
  v.push_back({"flat", "rect", {0x60000000 | rgb(90, 90, 200), xy(700, 100), xy(33, 17)}, true});
  v.push_back({"flat", "16x16", {0x78000000 | rgb(255, 255, 255), xy(50, 50)}, true});
  v.push_back({"flat", "steep and shallow edges", {0x20000000 | rgb(8, 248, 120), xy(300, 100), xy(301, 190), xy(480, 101)},
               true});
  v.push_back({"flat", "clipped by the draw area",
               {0xE3000000 | (310u << 10) | 630u, 0xE4000000 | (350u << 10) | 680u, 0x20000000 | rgb(200, 100, 50),
                xy(610, 305), xy(700, 320), xy(640, 360)},
               true});
  for (int m = 0; m < 4; ++m) {
    std::vector<uint32_t> w = {0xE1000000 | tpage(0, 0, 0, m)};
    for (uint32_t x : tri(0x22, rgb(120, 60, 250))) w.push_back(x);
    v.push_back({"blend", m == 0 ? "mode 0" : m == 1 ? "mode 1" : m == 2 ? "mode 2" : "mode 3", w, true});
    v.push_back({"blend", "semi rect",
                 {0xE1000000 | tpage(0, 0, 0, m), 0x62000000 | rgb(200, 40, 90), xy(620, 310), xy(40, 30)},
                 true});
  }
  for (int m = 0; m < 4; ++m) {
    // Over a fill, and textured: opaque texels stay, bit-15 texels blend.
    v.push_back({"blend", "over a fill",
                 {0x02000000 | rgb(250, 130, 60), xy(800, 200), xy(64, 64), 0xE1000000 | tpage(0, 0, 0, m),
                  0x62000000 | rgb(120, 200, 250), xy(810, 210), xy(40, 30)},
                 true});
    v.push_back({"blend", "textured sprite",
                 {0xE1000000 | tpage(256, 0, 2, m), 0x66000000 | rgb(128, 128, 128), xy(610, 310), uint32_t(0) << 16 | 0u,
                  xy(48, 40)},
                 true});
    v.push_back({"blend", "textured sprite under the mask test",
                 {0xE6000002, 0xE1000000 | tpage(256, 0, 2, m), 0x66000000 | rgb(100, 200, 150), xy(610, 310),
                  uint32_t(3) << 8 | 5u, xy(48, 40)},
                 true});
  }
  v.push_back({"mask", "sprite bit 15 under the mask test",
               {0xE1000000 | tpage(256, 0, 2, 0), 0x65000000, xy(600, 300), 0u, xy(64, 64), 0xE6000002,
                0x60000000 | rgb(255, 0, 0), xy(590, 290), xy(100, 100)},
               true});
  v.push_back({"mask", "check", [&] { auto w = tri(0x20, rgb(1, 250, 1)); w.insert(w.begin(), 0xE6000002); return w; }(), true});
  v.push_back({"mask", "set", [&] { auto w = tri(0x20, rgb(250, 1, 1)); w.insert(w.begin(), 0xE6000001); return w; }(), true});
  v.push_back({"mask", "check and set", [&] { auto w = tri(0x22, rgb(80, 1, 200)); w.insert(w.begin(), 0xE6000003); return w; }(), true});
  v.push_back({"line", "flat", {0x40000000 | rgb(255, 255, 0), xy(10, 400), xy(300, 450)}, true});
  v.push_back({"line", "steep", {0x40000000 | rgb(0, 255, 255), xy(500, 20), xy(520, 200)}, true});
  v.push_back({"line", "one point", {0x40000000 | rgb(255, 0, 255), xy(333, 444), xy(333, 444)}, true});
  v.push_back({"line", "shaded", {0x50000000 | rgb(255, 0, 0), xy(700, 480), rgb(0, 0, 255), xy(620, 500)}, true});
  v.push_back({"line", "polyline", {0x48000000 | rgb(0, 255, 0), xy(10, 10), xy(200, 40), xy(190, 300), 0x55555555}, true});
  v.push_back({"line", "semi", {0xE1000000 | tpage(0, 0, 0, 1), 0x42000000 | rgb(90, 90, 90), xy(600, 310), xy(700, 340)}, true});
  v.push_back({"gouraud", "triangle",
               {0x30000000 | rgb(255, 0, 0), xy(610, 305), rgb(0, 255, 0), xy(700, 320), rgb(0, 0, 255), xy(640, 360)},
               false});
  auto sprite = [](uint32_t cmd, int depth, int px, int cx, int cy, int u, int vv, int w, int h) {
    std::vector<uint32_t> s = {0xE1000000 | tpage(px, 0, depth, 0), cmd << 24 | rgb(128, 128, 128), xy(100, 300),
                               clut(cx, cy) << 16 | uint32_t(vv) << 8 | uint32_t(u)};
    if ((cmd & 0x18) == 0) s.push_back(xy(w, h));
    return s;
  };
  v.push_back({"sprite", "15-bit raw", sprite(0x65, 2, 256, 0, 0, 3, 5, 40, 30), true});
  v.push_back({"sprite", "15-bit neutral", sprite(0x64, 2, 256, 0, 0, 0, 0, 64, 64), true});
  v.push_back({"sprite", "4-bit", sprite(0x65, 0, 320, 0, 480, 10, 20, 50, 40), true});
  v.push_back({"sprite", "8-bit 16x16", sprite(0x7D, 1, 384, 0, 490, 7, 9, 0, 0), true});
  v.push_back({"sprite", "semi 15-bit", [&] { auto s = sprite(0x67, 2, 256, 0, 0, 0, 0, 48, 48); s[0] |= 1u << 5; return s; }(), true});
  v.push_back({"sprite", "texture window", [&] { auto s = sprite(0x65, 2, 256, 0, 0, 0, 0, 64, 64); s.insert(s.begin(), 0xE2000000 | 0x1Eu | 0x1Eu << 5); return s; }(), true});
  v.push_back({"sprite", "modulated", [&] { auto s = sprite(0x64, 2, 256, 0, 0, 0, 0, 64, 64); s[1] = 0x64000000 | rgb(64, 200, 100); return s; }(), true});
  v.push_back({"sprite", "modulated 4-bit", [&] { auto s = sprite(0x64, 0, 320, 0, 480, 0, 0, 60, 50); s[1] = 0x64000000 | rgb(255, 131, 7); return s; }(), true});
  {
    // An axis-aligned textured quad, mirrored in u: drawn as a scaled rectangle.
    const uint32_t c = clut(0, 0) << 16, t = tpage(256, 0, 2, 0) << 16;
    v.push_back({"sprite", "mirrored quad",
                 {0x2D000000, xy(200, 200), c | 63u, xy(264, 200), t | 0u, xy(200, 248), uint32_t(47) << 8 | 63u,
                  xy(264, 248), uint32_t(47) << 8 | 0u},
                 true});
  }
  auto ttri = [](uint32_t cmd, int depth, int px, int cx, int cy) {
    return std::vector<uint32_t>{cmd << 24 | rgb(128, 128, 128), xy(100, 100), clut(cx, cy) << 16 | 0u,
                                 xy(180, 110), tpage(px, 0, depth, 0) << 16 | 60u, xy(120, 190),
                                 uint32_t(60) << 8 | 10u};
  };
  v.push_back({"textured", "15-bit raw triangle", ttri(0x25, 2, 256, 0, 0), false});
  v.push_back({"textured", "4-bit raw triangle", ttri(0x25, 0, 320, 0, 480), false});
  v.push_back({"textured", "8-bit raw triangle", ttri(0x25, 1, 384, 0, 490), false});
  return v;
}

}  // namespace draw

// Dual-raster at scale 1: the software rasteriser draws the CPU copy, the
// mirror draws itself, and the two are compared after each GP0 stream.
GL_CASE(DualRasterCrossCheckPerClass) {
  gr_set_backend(1);
  gl_renderer_set_cpu_auth_dual(1);
  gpu_init();
  create_ok(1);
  std::map<std::string, uint64_t> per_class;
  for (const draw::Gp0Case& c : draw::cases()) {
    SCOPED_TRACE(std::string(c.cls) + ": " + c.name);
    gpu_reset_state(1);
    gl_renderer_restage_vram_after_savestate();
    draw::standard_scene();
    for (uint32_t w : c.words) gpu_write_gp0(w);
    GlDiffBox box{};
    GlDiffSample samples[8];
    uint32_t values[8] = {};
    uint32_t count = 0;
    ASSERT_GE(gl_renderer_vram_diff(&count, &box, samples, values), 1);
    per_class[c.cls] += count;
    if (c.equal) {
      EXPECT_EQ(count, 0u) << "first at " << samples[0].x << "," << samples[0].y << " cpu/mirror " << std::hex
                           << values[0];
    }
    if (count) {
      std::printf("cross-check %s / %s: %u differ, box (%d,%d)-(%d,%d); samples (x,y cpu/mirror):", c.cls, c.name,
                  count, box.x1, box.y1, box.x2, box.y2);
      for (uint32_t i = 0; i < 8 && i * 977 < count; ++i)
        std::printf(" %u,%u %08x", samples[i].x, samples[i].y, values[i]);
      std::printf("\n");
    }
  }
  for (const auto& [cls, n] : per_class) std::printf("cross-check class %s: %llu\n", cls.c_str(), (unsigned long long)n);
  gl_renderer_shutdown();
  gl_renderer_set_cpu_auth_dual(0);
  gr_set_backend(0);
}

// Shaded textured polygons, as a lit model draws its faces (GP0 0x3C quads
// whose top corners take a colour c and the lower two 0.75 c): both
// renderers modulate the texel by the colour's 5-bit channels interpolated
// across the face, so in dual-raster at scale 1 they cover the same pixels
// and agree within one step of 5-bit colour in every channel. Each texture
// holds one texel value, so texture coordinates cannot tell the two apart:
// what is compared is the colour arithmetic.
GL_CASE(ShadedTexturedPolygonsMatchSoftwareWithinOneStep) {
  using draw::xy;
  using draw::rgb;
  gr_set_backend(1);
  gl_renderer_set_cpu_auth_dual(1);
  gpu_init();
  create_ok(1);
  const uint16_t* cpu = gpu_get_vram();
  auto scaled = [](uint32_t c, int num, int den) {
    return rgb(int(c & 255) * num / den, int((c >> 8) & 255) * num / den, int((c >> 16) & 255) * num / den);
  };
  // A face of the model: corners top-left, top-right, bottom-left,
  // bottom-right; the top pair c, the bottom pair 0.75 c.
  auto face = [&](uint32_t cmd, uint32_t c, std::initializer_list<uint32_t> corners) {
    const uint32_t lower = scaled(c, 3, 4);
    const uint32_t uv[4] = {draw::clut(0, 0) << 16 | 0u, draw::tpage(448, 0, 2, 0) << 16 | 63u,
                            uint32_t(63) << 8 | 0u, uint32_t(63) << 8 | 63u};
    std::vector<uint32_t> w;
    int i = 0;
    for (uint32_t p : corners) {
      w.push_back(i == 0 ? cmd << 24 | c : (i < 2 ? c : lower));
      w.push_back(p);
      w.push_back(uv[i]);
      ++i;
    }
    return w;
  };
  struct Case {
    const char* name;
    uint16_t texel;  // the texture's one value
    std::vector<uint32_t> words;
  };
  const std::initializer_list<uint32_t> lit = {xy(40, 30), xy(200, 40), xy(50, 180), xy(190, 200)};
  const Case cases[] = {
      {"a lit face, bright texture", 0x7FFF, face(0x3C, rgb(200, 150, 160), lit)},
      {"a lit face, mid texture", 0x5A4C, face(0x3C, rgb(230, 172, 184), lit)},
      {"a dark face", 0x6B5A, face(0x3C, rgb(20, 40, 60), {xy(300, 20), xy(420, 60), xy(280, 200), xy(430, 170)})},
      {"a face seen edge on", 0x3DEF,
       face(0x3C, rgb(120, 250, 90), {xy(500, 100), xy(700, 110), xy(505, 130), xy(690, 135)})},
      {"a tall narrow face", 0x7FFF,
       face(0x3C, rgb(255, 255, 255), {xy(600, 200), xy(630, 200), xy(590, 480), xy(640, 470)})},
      {"a semi-transparent face", 0x7FFF,
       [&] {
         auto w = face(0x3E, rgb(160, 90, 200), {xy(40, 300), xy(200, 290), xy(60, 460), xy(210, 470)});
         w.insert(w.begin(), 0xE1000000 | draw::tpage(448, 0, 2, 1));
         return w;
       }()},
      {"a triangle over the whole range", 0x7FFF,
       {0x34000000 | rgb(255, 0, 30), xy(300, 250), draw::clut(0, 0) << 16 | 0u, rgb(0, 255, 128), xy(500, 240),
        draw::tpage(448, 0, 2, 0) << 16 | 63u, rgb(60, 30, 255), xy(380, 470), uint32_t(63) << 8 | 0u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gpu_reset_state(1);
    gl_renderer_restage_vram_after_savestate();
    draw::gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u, 0xE5000000, 0xE6000000, 0xE2000000, 0xE1000000,
               0x02000000 | rgb(16, 24, 40), xy(0, 0), xy(448, 256), 0x02000000 | rgb(16, 24, 40), xy(0, 256),
               xy(448, 256), 0x02000000 | rgb(16, 24, 40), xy(512, 0), xy(512, 256), 0x02000000 | rgb(16, 24, 40),
               xy(512, 256), xy(512, 256)});
    draw::gp0({0xA0000000, xy(448, 0), xy(64, 64)});
    for (int i = 0; i < 64 * 64 / 2; ++i) gpu_write_gp0(uint32_t(c.texel) << 16 | c.texel);
    for (uint32_t w : c.words) gpu_write_gp0(w);
    std::vector<uint16_t> gl(1024 * 512);
    ASSERT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, gl.data()), 1);
    const uint16_t bg = 2 | 3 << 5 | 5 << 10;  // the fill's 5-bit colour
    int drawn = 0, coverage = 0, worst = 0, off_by_one = 0, differ = 0, wx = 0, wy = 0;
    for (int i = 0; i < 1024 * 512; ++i) {
      if (i % 1024 >= 448 && i % 1024 < 512) continue;  // the texture
      const uint16_t a = cpu[i], b = gl[size_t(i)];
      if ((a != bg) != (b != bg)) ++coverage;
      if (a == bg) continue;
      ++drawn;
      int d = 0;
      for (int sh = 0; sh < 15; sh += 5) d = std::max(d, std::abs(int((a >> sh) & 31) - int((b >> sh) & 31)));
      if (d == 1) ++off_by_one;
      if (d > 0) ++differ;
      if (d > worst) worst = d, wx = i % 1024, wy = i / 1024;
    }
    std::printf("shaded textured %s: %d pixels, %d differ (%d by one step), worst %d at %d,%d (%04x / %04x)\n", c.name,
                drawn, differ, off_by_one, worst, wx, wy, cpu[wy * 1024 + wx], gl[size_t(wy * 1024 + wx)]);
    EXPECT_GT(drawn, 1000);
    EXPECT_EQ(coverage, 0);
    EXPECT_LE(worst, 1) << "at " << wx << "," << wy;
  }
  gl_renderer_shutdown();
  gl_renderer_set_cpu_auth_dual(0);
  gr_set_backend(0);
}

GL_CASE(FlatBatchFillsTo8190AndFlushesOnTheNext) {
  create_ok(1);
  GlBatchState b{};
  for (int i = 0; i < 2730; ++i) glb_draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x1F);
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.flat_queued, 8190);
  const uint64_t flushes = b.flat_flushes;
  glb_draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x1F);
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.flat_flushes, flushes + 1);
  EXPECT_EQ(b.flat_queued, 3);
  // A change of mode flushes; a flat rectangle of width 0 is neither drawn
  // nor counted.
  const uint64_t prims = b.scene_prims;
  glb_draw_flat_rect(10, 10, 0, 5, 0x1F);
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.scene_prims, prims);
  EXPECT_EQ(b.flat_queued, 3);
  glb_set_semi_transparency(1, 1);
  glb_draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x1F);
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.flat_flushes, flushes + 2);
  glb_set_semi_transparency(0, 0);
}

GL_CASE(TexturedAfterFlatFlushesAndWindowsSplitBatches) {
  create_ok(1);
  GlBatchState b{};
  glb_draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x1F);
  gl_renderer_batch_state(&b);
  const uint64_t ff = b.flat_flushes;
  glb_draw_textured_triangle(0, 0, 0, 0, 64, 0, 64, 0, 0, 64, 0, 64, 0, 480, 2u << 7 | 4u);
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.flat_flushes, ff + 1);
  EXPECT_EQ(b.tex_queued, 3);
  const uint64_t r5 = b.reason[5];
  glb_set_texture_window(0x1E | 0x1E << 5);
  glb_draw_textured_triangle(0, 0, 0, 0, 64, 0, 64, 0, 0, 64, 0, 64, 0, 480, 2u << 7 | 4u);
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.reason[5], r5 + 1);
  EXPECT_EQ(b.tex_queued, 3);
  glb_set_texture_window(0);
}

GL_CASE(TextureLimitsAndOffsets) {
  create_ok(1);
  struct Case {
    const char* name;
    int us[3];
    int lim[4];
    int want_u[3];
  } cases[] = {
      {"u grows along x", {0, 64, 0}, {0, 0, 63, 63}, {0, 64, 0}},
      {"u shrinks along x", {64, 0, 64}, {1, 0, 64, 63}, {65, 1, 65}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glb_draw_textured_triangle(0, 0, c.us[0], 0, 64, 0, c.us[1], 0, 0, 64, c.us[2], 64, 0, 480, 2u << 7);
    GlBatchState b{};
    gl_renderer_batch_state(&b);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.last_limits[i], c.lim[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b.last_u[i], c.want_u[i]) << i;
  }
  GlBatchState b{};
  glb_draw_textured_rect(0, 0, 100, 16, 200, 0, 0, 480, 2u << 7);
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.last_limits[0], 0);
  EXPECT_EQ(b.last_limits[2], 255);
  glb_draw_textured_rect_scaled(0, 0, 20, 16, 30, 0, 10, 16, 0, 480, 2u << 7);
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.last_limits[0], 11);
  EXPECT_EQ(b.last_limits[2], 30);
  EXPECT_EQ(b.last_u[0], 11);  // second triangle: (x + w, y) first
  EXPECT_EQ(b.last_u[1], 31);
  glb_draw_textured_rect(0, 0, 16, 16, 0, 0, 0, 480, 3u << 7);
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.last_depth, 2) << "depth bits 3 sample as 15-bit";
}

GL_CASE(DrawnClutForcesAPackFirst) {
  create_ok(1);
  glb_draw_flat_rect(0, 480, 16, 1, 0x7FFF);
  GlRectSummary pack{};
  gl_renderer_diag(nullptr, nullptr, &pack);
  ASSERT_EQ(pack.valid_or_count, 1);
  // A 4-bit page far away whose CLUT was just drawn.
  glb_draw_textured_rect(0, 0, 16, 16, 0, 0, 0, 480, 5u);
  gl_renderer_diag(nullptr, nullptr, &pack);
  EXPECT_EQ(pack.x1, 0) << "the pack rectangle now holds only the new rectangle";
  EXPECT_EQ(ring_kind(6).size(), 1u);
}

GL_CASE(FillWrapsAndCopyIsCutAtTheEdge) {
  create_ok(1);
  glb_fill_rect(1000, 500, 100, 20, 0x7C1F);
  GlBatchState b{};
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.fill_queued, 4 * 6) << "four rectangles";
  const auto fills = ring_kind(2);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].x2, 1099);
  EXPECT_EQ(fills[0].y2, 519);
  gl_renderer_sync_cpu();
  EXPECT_EQ(s_vram[511 * 1024 + 1023], 0x7C1Fu);
  EXPECT_EQ(s_vram[0 * 1024 + 0], 0x7C1Fu);
  EXPECT_EQ(s_vram[7 * 1024 + 75], 0x7C1Fu);
  EXPECT_EQ(s_vram[8 * 1024 + 76], 0u);
  glb_fill_rect(0, 100, 100, 1, 0x03E0);
  glb_copy_rect(0, 100, 1000, 200, 100, 1);
  const auto copies = ring_kind(4);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].x1, 1000);
  EXPECT_EQ(copies[0].x2, 1023) << "24 columns";
  gl_renderer_sync_cpu();
  EXPECT_EQ(s_vram[200 * 1024 + 1023], 0x03E0u);
  EXPECT_EQ(s_vram[200 * 1024 + 0], 0u);
}

// Fills wait in a queue of their own and are drawn before whatever comes
// next: over the exact rectangle at every scale, with mask bit and stencil
// 0 whatever the mask settings; a fill over the whole of the one before
// takes its place.
GL_CASE(FillsQueueAndDrawInOrderOverTheirExactArea) {
  const uint16_t colour = 0x1234;
  for (int s = 1; s <= 4; ++s) {
    SCOPED_TRACE(s);
    std::memset(s_vram, 0, sizeof s_vram);
    create_ok(s);
    glb_set_draw_area(0, 0, 1023, 511);
    glb_set_mask_bits(1, 0);
    glb_draw_flat_rect(8, 8, 32, 16, 0x7FFF);  // white, mask bit set
    glb_set_mask_bits(1, 1);
    GlBatchState b{};
    gl_renderer_batch_state(&b);
    const uint64_t flushes = b.fill_flushes;
    glb_fill_rect(10, 9, 5, 3, colour);
    glb_fill_rect(20, 9, 4, 4, 0x0421);
    glb_fill_rect(20, 9, 4, 4, 0x5555);  // takes the place of the one before
    glb_fill_rect(21, 10, 1, 1, 0x7C00);
    gl_renderer_batch_state(&b);
    EXPECT_EQ(b.fill_queued, 3 * 6);
    EXPECT_EQ(b.fill_flushes, flushes);
    // Under the mask test this lands only where the fill cleared the mask bit.
    glb_draw_flat_rect(8, 9, 4, 3, 0x001F);
    gl_renderer_batch_state(&b);
    EXPECT_EQ(b.fill_queued, 0);
    EXPECT_EQ(b.fill_flushes, flushes + 1);
    glb_set_mask_bits(0, 0);
    // The image at the internal scale around the first fill.
    const int S = s, W = 32 * S;
    std::vector<uint8_t> rgb(size_t(W) * 16 * S * 3);
    ASSERT_EQ(gl_renderer_main_image_rgb_for_test(8, 8, 32, 16, rgb.data()), 1);
    const auto at = [&](int ix, int iy) {
      const uint8_t* p = &rgb[(size_t(iy - 8 * S) * W + size_t(ix - 8 * S)) * 3];
      return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    const uint32_t white = 0xF8F8F8, red = 0xF80000, fill = 20u << 19 | 17u << 11 | 4u << 3;
    const struct {
      int ix, iy;
      uint32_t rgb;
    } pixels[] = {
        {S * 10 - 1, S * 10, white}, {S * 10, S * 10, red},         {S * 12 - 1, S * 10, red},
        {S * 12, S * 10, fill},      {S * 15 - 1, S * 10, fill},    {S * 15, S * 10, white},
        {S * 13, S * 9 - 1, white},  {S * 13, S * 9, fill},         {S * 13, S * 12 - 1, fill},
        {S * 13, S * 12, white},     {S * 12, S * 12 - 1, fill},    {S * 11, S * 12, white},
    };
    for (const auto& p : pixels) EXPECT_EQ(at(p.ix, p.iy), p.rgb) << p.ix << "," << p.iy;
    gl_renderer_sync_cpu();
    EXPECT_EQ(s_vram[9 * 1024 + 12], colour) << "mask bit 0 under set-mask";
    EXPECT_EQ(s_vram[9 * 1024 + 10], 0x801Fu);
    EXPECT_EQ(s_vram[12 * 1024 + 12], 0xFFFFu);
    EXPECT_EQ(s_vram[9 * 1024 + 20], 0x5555u);
    EXPECT_EQ(s_vram[12 * 1024 + 23], 0x5555u);
    EXPECT_EQ(s_vram[10 * 1024 + 21], 0x7C00u);
    EXPECT_EQ(s_vram[13 * 1024 + 23], 0xFFFFu);
    EXPECT_EQ(diff_count(), 0u);
    gl_renderer_shutdown();
  }
}

// A texture filled just before a draw samples the fill; a full queue is
// drawn when the next fill arrives.
GL_CASE(QueuedFillsReachTexturesAndAFullQueueIsDrawn) {
  create_ok(2);
  glb_set_draw_area(0, 0, 1023, 511);
  glb_fill_rect(640, 0, 16, 16, 0x03E0);
  glb_draw_textured_rect(100, 100, 16, 16, 0, 0, 0, 0, uint16_t(10 | 2u << 7));
  GlBatchState b{};
  gl_renderer_batch_state(&b);
  const uint64_t flushes = b.fill_flushes;
  const int most = 8190 / 6;
  for (int i = 0; i <= most; ++i) glb_fill_rect(i % 1000, 300 + i / 1000, 1, 1, uint16_t(1 + i % 31));
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.fill_flushes, flushes + 1);
  EXPECT_EQ(b.fill_queued, 6);
  gl_renderer_sync_cpu();
  EXPECT_EQ(s_vram[100 * 1024 + 100], 0x03E0u);
  EXPECT_EQ(s_vram[115 * 1024 + 115], 0x03E0u);
  EXPECT_EQ(s_vram[300 * 1024 + 0], 1u);
  EXPECT_EQ(s_vram[301 * 1024 + (most - 1000)], uint16_t(1 + most % 31));
  EXPECT_EQ(diff_count(), 0u);
}

// A context that only presents (another backend draws, no CPU copy given):
// submitting a frame and flushing uploads leave the creation's upload queued
// for when a CPU copy arrives, instead of reading through a null copy.
GL_CASE(WithoutACpuCopyUploadsWaitForOne) {
  glb_init(nullptr);
  create_ok(1);
  gl_renderer_submit_frame();
  gl_renderer_flush_cpu_uploads();
  GlUploadRect q[16];
  ASSERT_EQ(gl_renderer_upload_queue_for_test(q, 16), 1);
  EXPECT_EQ(q[0].x2, 1023);
  EXPECT_EQ(q[0].y2, 511);
  glb_init(s_vram);
  gl_renderer_flush_cpu_uploads();
  EXPECT_EQ(gl_renderer_upload_queue_for_test(q, 16), 0);
  gl_renderer_shutdown();
}

// A VRAM copy takes its source from the CPU copy where no tile of it was
// drawn since its upload, and from the main image otherwise; either way the
// destination holds the source exactly, at the internal scale, mask bits
// included. A drawn tile stays drawn until an upload covers it whole.
GL_CASE(CopySourceComesFromTheCpuCopyUntilItsTileIsDrawn) {
  struct Step {
    const char* what;
    int draw;  // 1 a flat rectangle in the source's first tile, 3 an upload of half that tile, 2 of all of it
    int dx;       // the copy's destination x (y 8)
    bool from_cpu;
  };
  const Step steps[] = {
      {"uploaded source", 0, 296, true},
      {"drawn source", 1, 400, false},
      {"partly re-uploaded source", 3, 500, false},
      {"source uploaded again whole", 2, 600, true},
  };
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    create_ok(scale);
    gl_renderer_flush_cpu_uploads();
    std::vector<uint16_t> pattern(32 * 16);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint16_t((i * 2654435761u >> 7) & 0xFFFF);
    glb_vram_transfer_in(832, 0, 32, 16, pattern.data());
    std::vector<uint16_t> expect = pattern;
    for (const Step& st : steps) {
      SCOPED_TRACE(st.what);
      if (st.draw == 1) {
        glb_draw_flat_rect(836, 0, 8, 4, 0x001F);
        for (int y = 0; y < 4; ++y)
          for (int x = 4; x < 12; ++x) expect[size_t(y) * 32 + x] = 0x001F;
      } else if (st.draw == 3) {
        glb_vram_transfer_in(832, 0, 8, 16, pattern.data());  // columns 8-11 keep the drawn pixels
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 8; ++x) expect[size_t(y) * 32 + x] = pattern[size_t(y) * 8 + x];
      } else if (st.draw == 2) {
        std::vector<uint16_t> whole(16 * 16);
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x) whole[size_t(y) * 16 + x] = expect[size_t(y) * 32 + x];
        glb_vram_transfer_in(832, 0, 16, 16, whole.data());
      }
      uint64_t cpu0 = 0, img0 = 0, cpu1 = 0, img1 = 0;
      gl_renderer_copy_sources_for_test(&cpu0, &img0);
      glb_copy_rect(832, 0, st.dx, 8, 32, 16);
      gl_renderer_copy_sources_for_test(&cpu1, &img1);
      EXPECT_EQ(cpu1 - cpu0, st.from_cpu ? 1u : 0u);
      EXPECT_EQ(img1 - img0, st.from_cpu ? 0u : 1u);
      std::vector<uint16_t> got(32 * 16);
      ASSERT_EQ(gl_renderer_fbo_peek(st.dx, 8, 32, 16, got.data()), 1);
      EXPECT_EQ(got, expect);
      // Every texel of each pixel's block, not only the first one packed.
      std::vector<uint8_t> rgb(size_t(3) * 32 * 16 * scale * scale);
      ASSERT_EQ(gl_renderer_main_image_rgb_for_test(st.dx, 8, 32, 16, rgb.data()), 1);
      int mismatches = 0;
      for (int y = 0; y < 16 * scale; ++y)
        for (int x = 0; x < 32 * scale; ++x) {
          const uint16_t p = expect[size_t(y / scale) * 32 + x / scale];
          const uint8_t* t = &rgb[(size_t(y) * 32 * scale + x) * 3];
          if (t[0] != ((p & 31) << 3) || t[1] != (((p >> 5) & 31) << 3) || t[2] != (((p >> 10) & 31) << 3))
            ++mismatches;
        }
      EXPECT_EQ(mismatches, 0);
    }
    gl_renderer_shutdown();
  }
}

GL_CASE(MaskStencilKeepsMarkedPixelsAndSetMarks) {
  create_ok(1);
  std::vector<uint16_t> px(16 * 16, 0x801F);  // marked red
  for (int i = 0; i < 16 * 8; ++i) px[i] = 0x001F;  // top half unmarked
  glb_vram_transfer_in(0, 0, 16, 16, px.data());
  glb_set_mask_bits(1, 1);
  glb_draw_flat_rect(0, 0, 16, 16, 0x03E0);
  glb_set_mask_bits(0, 0);
  gl_renderer_sync_cpu();
  EXPECT_EQ(s_vram[0], 0x83E0u) << "unmarked pixel drawn and marked";
  EXPECT_EQ(s_vram[15 * 1024], 0x801Fu) << "marked pixel kept";
  // The new mark is in the stencil: a second check keeps it too.
  glb_set_mask_bits(0, 1);
  glb_draw_flat_rect(0, 0, 16, 16, 0x7C00);
  glb_set_mask_bits(0, 0);
  gl_renderer_sync_cpu();
  EXPECT_EQ(s_vram[0], 0x83E0u);
  // Mode 2 subtracts the foreground, stopping at 0.
  glb_fill_rect(32, 0, 4, 4, 0x0010 | 0x0200 | 0x4000);
  glb_set_semi_transparency(1, 2);
  glb_draw_flat_rect(32, 0, 4, 4, 0x0008 | 0x0300);
  glb_set_semi_transparency(0, 0);
  gl_renderer_sync_cpu();
  EXPECT_EQ(s_vram[32], 0x0008 | 0x0000 | 0x4000);
}

GL_CASE(TwentyFourBitDisplayKeepsFramesInTheCpuCopy) {
  gr_set_backend(1);
  gpu_init();
  create_ok(1);
  gpu_write_gp1(0x05000000);                          // display start (0, 0)
  gpu_write_gp1(0x07000000 | (16u + 240u) << 10 | 16u);  // 240 lines
  gpu_write_gp1(0x08000000 | 0x10 | 0x01);            // 320 wide, 24-bit
  GpuDisplayInfo di{};
  gpu_get_display_info(&di);
  ASSERT_EQ(di.depth24, 1);
  ASSERT_EQ(di.width, 320);
  ASSERT_EQ(di.height, 240);
  // Entering with a dirty mirror reads it back first, then the first
  // frame's pixels land in the CPU copy and survive.
  glb_fill_rect(0, 0, 480, 240, 0x1234);
  std::vector<uint16_t> frame(480 * 240, 0x5555);
  gl_renderer_reset_queues_for_test();
  glb_vram_transfer_in(0, 0, 480, 240, frame.data());
  GlDepth24State st{};
  gl_renderer_depth24_state(&st);
  EXPECT_EQ(st.active, 1);
  EXPECT_EQ(st.readbacks, 1);
  const uint16_t* vram = gpu_get_vram();
  EXPECT_EQ(vram[0], 0x5555u) << "the first frame survives";
  EXPECT_EQ(vram[239 * 1024 + 479], 0x5555u);
  GlUploadRect q[16];
  EXPECT_EQ(gl_renderer_upload_queue_for_test(q, 16), 0) << "a frame into the band is not queued";
  EXPECT_EQ(st.band_valid, 1);
  std::vector<uint16_t> strip(24 * 240, 0x1111);
  glb_vram_transfer_in(0, 0, 24, 240, strip.data());
  EXPECT_EQ(gl_renderer_upload_queue_for_test(q, 16), 1) << "a strip is queued";
  // Leaving forces eight presents.
  gpu_write_gp1(0x08000000 | 0x01);
  glb_vram_write(1000, 500, 1);
  gl_renderer_depth24_state(&st);
  EXPECT_EQ(st.active, 0);
  EXPECT_EQ(st.band_valid, 0);
  EXPECT_EQ(st.forced_presents, 8);
  gl_renderer_shutdown();
  gr_set_backend(0);
}

// Frame blending with a context: captures, blended presents (kind 4) that own
// the cadence and force presents the skip would drop, a native held copy,
// and the state dropped by suspension.
GL_CASE(BlendedPresentsCaptureAndOwnTheCadence) {
  create_ok(1);
  testing::internal::CaptureStdout();
  gl_renderer_set_interpolation(1, 120.0, 0.0, 60.0, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
  // Each present comes more than four source intervals after the last one
  // ended, so it starts the cadence afresh and owes both of its 120 Hz
  // swaps however late the machine runs it (back to back, a present that
  // comes late drops the swaps it missed).
  for (int i = 0; i < 10; ++i) {
    if (i) usleep(100000);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  }
  GlInterpState st{};
  gl_renderer_interp_state_for_test(&st);
  EXPECT_EQ(st.captures, 10u) << "blending forces every present";
  EXPECT_EQ(st.valid, 2);
  EXPECT_EQ(st.w, 320);
  EXPECT_EQ(st.h, 240);
  EXPECT_EQ(st.source_path, 0);
  EXPECT_GE(st.swaps, 10u);
  GlPresRecord r{};
  ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
  EXPECT_EQ(r.kind, 4);
  EXPECT_EQ(r.src[2], 320);
  EXPECT_EQ(gl_renderer_present_hold_last(), 1) << "a native held copy";
  // The same configuration again keeps the frames; suspension drops them.
  testing::internal::CaptureStdout();
  gl_renderer_set_interpolation(1, 120.0, 0.0, 60.0, 0);
  testing::internal::GetCapturedStdout();
  gl_renderer_interp_state_for_test(&st);
  EXPECT_EQ(st.valid, 2);
  gl_renderer_set_interpolation_suspended(1);
  gl_renderer_interp_state_for_test(&st);
  EXPECT_EQ(st.valid, 0);
  EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0);
  gl_renderer_set_interpolation_suspended(0);
  testing::internal::CaptureStdout();
  gl_renderer_set_interpolation(0, 60.0, 0.0, 60.0, 0);
  testing::internal::GetCapturedStdout();
}

// Change-adaptive blending: a small change cross-fades, a large one snaps to
// the current frame at alpha 0.5; linear always cross-fades.
GL_CASE(ChangeAdaptiveBlendSnapsLargeChanges) {
  const struct {
    int mode;
    uint16_t red;  // 5-bit red of the second frame over a black first one
    float alpha;
    int lo, hi;  // expected 8-bit red at the picture's centre
  } cases[] = {
      {1, 2, 0.25f, 3, 5},     // 2/31 = 0.065: cross-fades
      {1, 7, 0.4f, 0, 0},      // 7/31 = 0.226: the previous frame below 0.5
      {1, 7, 0.6f, 56, 59},    // and the current one from 0.5 on
      {0, 7, 0.4f, 21, 25},    // linear mode cross-fades it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " red " << c.red << " alpha " << c.alpha);
    create_ok(1);
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(1, 1000.0, 1000.0, 1000.0, c.mode);
    testing::internal::GetCapturedStdout();
    glb_fill_rect(0, 0, 64, 64, 0x0000);
    gl_renderer_present_vram(0, 0, 64, 64, 0, 0);
    glb_fill_rect(0, 0, 64, 64, c.red);
    gl_renderer_present_vram(0, 0, 64, 64, 0, 0);
    uint8_t rgb[3] = {};
    ASSERT_EQ(gl_renderer_interp_blend_pixel_for_test(c.alpha, rgb), 1);
    EXPECT_GE(rgb[0], c.lo);
    EXPECT_LE(rgb[0], c.hi);
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(0, 60.0, 0.0, 60.0, 0);
    testing::internal::GetCapturedStdout();
    gl_renderer_shutdown();
  }
}

// ---- Wide targets -------------------------------------------------------------------

// The wide slots are reached through the backend table, as the GPU core does.
struct GlBackendScope {
  GlBackendScope() {
    testing::internal::CaptureStdout();
    gr_set_backend(1);
    testing::internal::GetCapturedStdout();
  }
  ~GlBackendScope() { gr_set_backend(0); }
};

// Reads the whole target of a base (S x W x S x 512), empty when there is none.
// The room for the largest target is left uninitialised: zeroing its 32 MiB
// on every call made most of the wide cases' time, and only the n pixels the
// dump writes are kept.
std::vector<uint32_t> wide_dump(int base, int* w, int* h) {
  constexpr size_t kRoom = size_t(4) * 1024 * 4 * 512;
  const std::unique_ptr<uint32_t[]> room(new uint32_t[kRoom]);
  const int n = gr_wide_dump_full(room.get(), int(kRoom), w, h, base);
  return std::vector<uint32_t>(room.get(), room.get() + (n > 0 ? n : 0));
}

GL_CASE(WideTargetsSlotsConfigureAndReadout) {
  const GlBackendScope backend;
  create_ok(1);
  gr_wide_configure(0, 0);
  gr_wide_set_target(0);
  std::vector<uint32_t> row(2048);
  EXPECT_EQ(gr_render_wide_display(row.data(), 2048 * 4, 0, 0, 1), 0);  // W = 0: no target
  gr_wide_configure(426, 53);
  for (int base : {0, 320, 640, 960}) gr_wide_set_target(base);
  gr_wide_set_target(100);  // the fifth base finds no slot
  glb_draw_flat_rect(0, 0, 8, 8, 0x001F);
  int w = 0, h = 0;
  EXPECT_TRUE(wide_dump(100, &w, &h).empty());
  for (int base : {0, 320, 640, 960}) EXPECT_EQ(wide_dump(base, &w, &h).size(), size_t(426 * 512)) << base;
  // A readout for a base without a target creates none.
  EXPECT_EQ(gr_render_wide_display(row.data(), 2048 * 4, 200, 0, 1), 0);
  EXPECT_TRUE(wide_dump(200, &w, &h).empty());
  // Dump capacities: less than a row, 0 and negative give 0; two rows give two.
  for (int cap : {425, 0, -5}) EXPECT_EQ(gr_wide_dump_full(row.data(), cap, &w, &h, 0), 0) << cap;
  std::vector<uint32_t> two(426 * 2);
  EXPECT_EQ(gr_wide_dump_full(two.data(), 426 * 2 + 5, &w, &h, 0), 426 * 2);
  EXPECT_EQ(h, 2);
  // The same W keeps the targets and content; another W frees them.
  gr_wide_clear(0, 0, 512, 0x7FFF);
  gr_wide_configure(426, 53);
  auto px = wide_dump(0, &w, &h);
  ASSERT_FALSE(px.empty());
  EXPECT_EQ(px[0], 0xFFF8F8F8u);  // white as the main image holds it (c << 3), in the margin
  gr_wide_configure(400, 40);
  EXPECT_TRUE(wide_dump(0, &w, &h).empty());
  gr_wide_configure(0, 0);
}

GL_CASE(WideClearAtScaleTwoCoversRows1000To1023) {
  const GlBackendScope backend;
  create_ok(2);
  gr_wide_configure(426, 53);
  gr_wide_clear(0, 500, 20, 0x001F);
  int w = 0, h = 0;
  const auto px = wide_dump(0, &w, &h);
  ASSERT_EQ(w, 852);
  ASSERT_EQ(h, 1024);
  for (int y : {998, 999, 1000, 1023}) {
    SCOPED_TRACE(y);
    EXPECT_EQ(px[size_t(y) * 852 + 50], y >= 1000 ? 0xFFF80000u : 0xFF000000u);
  }
  gr_wide_clear_margins(0, 0, 10, 0x03E0, 3);
  const auto m = wide_dump(0, &w, &h);
  // Channels as the main image holds them (c << 3).
  EXPECT_EQ(m[105], 0xFF00F800u);
  EXPECT_EQ(m[106], 0xFF000000u);
  EXPECT_EQ(m[746], 0xFF00F800u);
  gr_wide_configure(0, 0);
}

GL_CASE(WideIncompleteTargetLeavesMainImageOnly) {
  const GlBackendScope backend;
  create_ok(1);
  gr_wide_configure(426, 53);
  gl_renderer_force_failure_for_test(GL_FAIL_WIDE_FBO);
  testing::internal::CaptureStdout();
  gr_wide_set_target(0);
  testing::internal::GetCapturedStdout();
  gl_renderer_force_failure_for_test(GL_FAIL_NONE);
  glb_draw_flat_rect(0, 0, 8, 8, 0x001F);
  int w = 0, h = 0;
  EXPECT_TRUE(wide_dump(0, &w, &h).empty());
  gr_wide_configure(0, 0);
}

GL_CASE(WideFastModeBandCopyAndFullWidthRectangles) {
  const GlBackendScope backend;
  const int base = 0, M = 53;
  for (int fast : {1, 0}) {
    SCOPED_TRACE(fast);
    create_ok(1);
    gl_renderer_set_wide_fast(fast);
    gr_wide_configure(426, M);
    gr_wide_set_target(base);
    // A 15-bit raw sprite inside the band, gate 0.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) glb_vram_write(512 + x, y, 0x7C00 | 0x8000);
    uint64_t redraws0 = 0, copies0 = 0, redraws1 = 0, copies1 = 0;
    gl_renderer_wide_counts_for_test(&redraws0, &copies0);
    glb_draw_textured_rect(10, 10, 16, 16, 0, 0, 0, 0, uint16_t(8 | (2 << 7)));
    GlBatchState b{};
    gl_renderer_batch_state(&b);
    int w = 0, h = 0;
    auto px = wide_dump(base, &w, &h);
    ASSERT_FALSE(px.empty());
    EXPECT_EQ(px[size_t(15) * 426 + M + 15], 0xFF0000F8u);
    // Fast mode leaves the batch to the band copy; without it the batch is
    // redrawn and nothing is copied.
    gl_renderer_wide_counts_for_test(&redraws1, &copies1);
    EXPECT_EQ(redraws1 - redraws0, fast ? 0u : 1u) << "textured batch redraws";
    EXPECT_EQ(copies1 - copies0, fast ? 1u : 0u) << "band copies at the readout";
    // A flat rectangle from base - 10 across the band spans the whole target.
    glb_draw_flat_rect(base - 10, 100, 400, 4, 0x03E0);
    px = wide_dump(base, &w, &h);
    EXPECT_EQ(px[size_t(101) * 426 + 0], 0xFF00F800u);
    EXPECT_EQ(px[size_t(101) * 426 + 425], 0xFF00F800u);
    gr_wide_configure(0, 0);
    gl_renderer_set_wide_fast(1);
    gl_renderer_shutdown();
  }
}

// A present draws what is still queued: a flat rectangle drawn just before
// the present (as by a guest drawing into the displayed buffer) is flushed
// by the VRAM present and by the wide present alike.
GL_CASE(PresentsFlushTheQueuedPrimitives) {
  const GlBackendScope backend;
  create_ok(1);
  for (int wide : {0, 1}) {
    SCOPED_TRACE(wide ? "wide present" : "VRAM present");
    if (wide) {
      gr_wide_configure(426, 53);
      gr_wide_set_target(0);
    }
    glb_draw_flat_rect(10, 10, 8, 8, 0x001F);
    GlBatchState b{};
    gl_renderer_batch_state(&b);
    ASSERT_GT(b.flat_queued, 0);
    if (wide)
      EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    else
      gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    gl_renderer_batch_state(&b);
    EXPECT_EQ(b.flat_queued, 0);
  }
  gr_wide_configure(0, 0);
  gl_renderer_shutdown();
}

// The frame's submission before the pacer waits: the queued primitives and
// uploads are drawn (and reach the image) without a present; with a wide
// target selected the primitives stay queued for the present, which may run
// with another target.
GL_CASE(FrameSubmitDrawsTheQueueBeforeThePresent) {
  const GlBackendScope backend;
  create_ok(1);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);  // the creation's whole-VRAM upload
  const std::vector<uint16_t> px(4, 0x7C00);
  glb_draw_flat_rect(10, 10, 8, 8, 0x001F);
  glb_vram_transfer_in(40, 40, 2, 2, px.data());
  GlBatchState b{};
  gl_renderer_batch_state(&b);
  ASSERT_GT(b.flat_queued, 0);
  GlRectSummary up{}, pack{};
  int dirty = 0;
  gl_renderer_diag(&dirty, &up, &pack);
  ASSERT_GT(up.valid_or_count, 0);
  const uint64_t submits = gl_renderer_frame_submits();
  uint64_t swaps = 0;
  gl_renderer_present_probe_take(nullptr, &swaps, nullptr, nullptr);
  gl_renderer_submit_frame();
  EXPECT_EQ(gl_renderer_frame_submits(), submits + 1);
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.flat_queued, 0);
  gl_renderer_diag(&dirty, &up, &pack);
  EXPECT_EQ(up.valid_or_count, 0);
  gl_renderer_present_probe_take(nullptr, &swaps, nullptr, nullptr);
  EXPECT_EQ(swaps, 0u) << "a submission never presents";
  uint16_t peek[1] = {};
  ASSERT_EQ(gl_renderer_fbo_peek(12, 12, 1, 1, peek), 1);
  EXPECT_EQ(peek[0] & 0x7FFF, 0x001F);
  ASSERT_EQ(gl_renderer_fbo_peek(41, 41, 1, 1, peek), 1);
  EXPECT_EQ(peek[0] & 0x7FFF, 0x7C00);

  gr_wide_configure(426, 53);
  gr_wide_set_target(0);
  glb_draw_flat_rect(20, 20, 8, 8, 0x03E0);
  gl_renderer_submit_frame();
  gl_renderer_batch_state(&b);
  EXPECT_GT(b.flat_queued, 0);
  EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
  gl_renderer_batch_state(&b);
  EXPECT_EQ(b.flat_queued, 0);
  gr_wide_configure(0, 0);
  gl_renderer_shutdown();
  const uint64_t after = gl_renderer_frame_submits();
  gl_renderer_submit_frame();  // no context: nothing reaches a driver
  EXPECT_EQ(gl_renderer_frame_submits(), after);
}

// Textured drawing with and without the bilinear filter (two compiled forms of
// the program): a 15-bit texture of red, blue and a transparent texel
// stretched 16 times shows only its own colours unfiltered; filtered, the
// opaque pair blends into colours of neither, while the transparent texel
// lends no weight (no colour darker than its opaque neighbour appears).
GL_CASE(TextureFilterDrawsWithItsOwnProgram) {
  create_ok(1);
  const uint16_t red = 0x001F, blue = 0x7C00;
  const uint16_t texels[3] = {red, blue, 0};
  glb_vram_transfer_in(256, 0, 3, 1, texels);
  glb_set_draw_area(0, 0, 1023, 511);
  for (int filter : {0, 1}) {
    SCOPED_TRACE(filter ? "bilinear" : "nearest");
    glb_fill_rect(0, 100, 64, 8, 0);
    glb_set_texture_filter(filter);
    glb_draw_textured_rect_scaled(0, 100, 48, 8, 0, 0, 3, 1, 0, 480, 2u << 7 | 4u);
    std::vector<uint16_t> row(48);
    ASSERT_EQ(gl_renderer_fbo_peek(0, 104, 48, 1, row.data()), 1);
    int blends = 0;
    for (int x = 0; x < 48; ++x) {
      SCOPED_TRACE(x);
      const uint16_t p = row[size_t(x)] & 0x7FFF;
      const bool pure = p == red || p == blue || p == 0;
      if (!filter) {
        EXPECT_TRUE(pure) << std::hex << p;
      }
      if (!pure) {
        ++blends;
        // Between red and blue only: green stays 0 and the pixel is as bright
        // as a mix of the two, never a fade to the transparent texel's black.
        EXPECT_EQ((p >> 5) & 31, 0) << std::hex << p;
        EXPECT_GE((p & 31) + ((p >> 10) & 31), 30) << std::hex << p;
      }
      if (x >= 32) {
        EXPECT_EQ(p, 0) << "the transparent texel draws nothing";
      }
    }
    if (filter) {
      EXPECT_GT(blends, 0) << "the filter blends red into blue";
    }
  }
  glb_set_texture_filter(0);
}
