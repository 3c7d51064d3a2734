// The OpenGL backend with a real context: Mesa's software OpenGL on a
// virtual X display. The parent case runs this binary again under xvfb-run;
// the cases below exist only in that child (KV_GL_CHILD set), so the normal
// test list never holds a case that cannot run.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/process.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"

namespace {

bool in_gl_child() { return std::getenv("KV_GL_CHILD") != nullptr; }

TEST(GlUnderXvfb, EveryContextCasePasses) {
  if (in_gl_child()) return;  // the child runs the cases themselves
  const std::string xvfb = platform::find_on_path("xvfb-run");
  if (xvfb.empty()) GTEST_SKIP() << "xvfb-run not installed";
  // A display number of its own, so parallel runs do not race for one.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  platform::SpawnOptions opts;
  opts.extra_env = {"KV_GL_CHILD=1", "SDL_VIDEODRIVER=x11", "LIBGL_ALWAYS_SOFTWARE=1", "PSX_RUNTIME_PERF_DIAG=1"};
  const auto r = platform::run_process_capture(
      {xvfb, "-a", "-n", std::to_string(100 + getpid() % 4000), "-s", "-screen 0 1024x768x24", self,
       "--gtest_filter=GlContext.*"},
      opts);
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
  // A drawing operation lands inside the queued whole; the flush uploads it.
  glb_fill_rect(40, 40, 16, 16, 0x03E0);
  gl_renderer_flush_cpu_uploads();
  const auto up = ring_kind(1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].x1, 0);
  EXPECT_EQ(up[0].y1, 0);
  EXPECT_EQ(up[0].x2, 1023);
  EXPECT_EQ(up[0].y2, 511);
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
