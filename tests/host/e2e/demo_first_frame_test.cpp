// End to end: the BIOS built from source boots the demo disc through the
// interpreting stand-in with the host loop as the GPU's vblank callback, and
// the demo runs into its scene (Start pressed on its title, the pad then
// unplugged). Headless, nothing is presented, and a screenshot taken from
// the GPU's display of a fixed scene frame matches a pinned hash; with a
// window (SDL's dummy video driver), the same frames are presented through
// the SDL path and a screenshot request is written as a PNG of the window's
// picture. The machine is tests/support/demo_machine.h's,
// with the host loop's present as its per-vblank work.
#include <SDL.h>
#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <set>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/fnv1a.h"
#include "devices/sio.h"
#include "frontend/config_assembly.h"
#include "frontend/startup.h"
#include "gpu/gpu.h"
#include "host/fake_clock.h"
#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "host/png_writer.h"
#include "frontend/startup_window.h"
#include "platform/exe_path.h"
#include "platform/process.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "support/demo_machine.h"
#include "support/guest_program.h"

extern "C" {
#include "guest/tests/gpu/expected.h"
}
#include "support/temp_dir.h"
#include "x_display.h"

namespace {

using kvtest::DemoMachine;
using kvtest::on_an_x_display;

// The scene frame the screenshot is taken at: the demo's frame count past
// the frames its title showed.
constexpr uint32_t kShotFrame = 20;
// FNV-1a-64 of the RGB pixels of the display at that frame.
constexpr uint64_t kPinnedSceneHash = 0xb84e1d0baf0367dbull;

struct DemoRun {
  bool done = false;
  bool past_title = false;
  uint32_t title_frames = 0;  // the demo's frame count when its title ended
  bool request_shot = false;  // windowed: ask for a screenshot one frame before
  uint32_t shot_seq = 0;
  int shot_w = 0, shot_h = 0;
  std::vector<uint8_t> display_rgb;  // the display at kShotFrame
  bool keep_shown = false;           // keep what the presenter showed with the shot
  std::vector<uint8_t> shown_rgb;    // the OpenGL main image's display then
  int shown_w = 0, shown_h = 0;
};

void capture_display(DemoRun& r) {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  r.shot_w = info.width;
  r.shot_h = info.height;
  r.display_rgb.assign(static_cast<size_t>(info.width) * info.height * 3, 0);
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) {
      uint8_t* p = &r.display_rgb[(static_cast<size_t>(y) * info.width + x) * 3];
      gpu_display_pixel_rgb(&info, x, y, &p[0], &p[1], &p[2]);
    }
}

class DemoFirstFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    saved_headless_ = g_headless;
    s_frame_pacer.deadline = 0;
    ASSERT_NO_FATAL_FAILURE(m_.start());
    m_.host_frame = [this] { vblank(); };
    // What the windowed start-up writes beside the executable (input.ini,
    // keybinds.ini) goes into the test's folder, not beside the test binary.
    platform::set_executable_path_for_test(dir_ / "kestrovan");
  }
  void TearDown() override {
    platform::reset_executable_path();
    m_.stop();
    present_release_sdl();
    if (sdl_window) SDL_DestroyWindow(sdl_window);
    sdl_window = nullptr;
    if (sdl_started_) SDL_Quit();
    present_shot_set_dir({});
    g_headless = saved_headless_;
  }

  // The host loop's callback, then the test's look at the frame.
  void vblank() {
    DemoRun& r = run_;
    const demo_status s = m_.status();
    if (!r.past_title && s.phase != DEMO_PHASE_BOOT && s.phase != DEMO_PHASE_TITLE) {
      r.past_title = true;
      r.title_frames = s.frames;
    }
    const bool scene = s.phase == DEMO_PHASE_SCENE && r.past_title;
    const uint32_t scene_frames = scene ? s.frames - r.title_frames : 0;
    if (r.request_shot && scene && scene_frames + 1 == kShotFrame && !r.shot_seq) {
      r.shot_seq = present_shot_seq() + 1;
      ASSERT_EQ(present_shot_request("scene.png"), 1);
    }
    sdl_vblank_present();
    // Start on the title (released for one poll first, so the press is an
    // edge) brings the movie and the scene on sooner; the pad is plugged in
    // for it (the start-up's devices may leave slot 1 empty) and unplugged
    // once the title ended, so the pinned scene has no button readout. Set
    // after the present, whose input sampling would overwrite it.
    const bool title = s.phase == DEMO_PHASE_TITLE;
    if (sio_get_pad_connected(0) != int(title)) sio_set_pad_connected(0, title);
    if (title)
      sio_set_pad_state(s.pad_polls >= 1 && s.magic == DEMO_STATUS_MAGIC ? kvtest::pad_held(kvtest::kPadStart)
                                                                         : kvtest::kPadNone);
    if (r.keep_shown && r.shot_seq && r.shown_rgb.empty() && g_gl_active) {
      GpuDisplayInfo info{};
      gpu_get_display_info(&info);
      r.shown_w = info.width, r.shown_h = info.height;
      r.shown_rgb.resize(size_t(info.width) * info.height * 3);
      gl_renderer_main_image_rgb_for_test(info.display_x, info.display_y, info.width, info.height,
                                          r.shown_rgb.data());
    }
    if (scene && scene_frames >= kShotFrame && !r.done) {
      capture_display(r);
      r.done = true;
    }
  }

  void run_windowed();

  // Boots from the reset vector and runs until the shot frame was captured;
  // "done", or why the run ended before it.
  std::string boot() {
    const std::string why = m_.run([this](DemoMachine&) { return run_.done; }, 30 * kvtest::kVblanksPerSecond);
    return why == "stopped" ? "done" : why;
  }

  // The frames the demo drew: its title's and scene's, and the movie's.
  uint32_t drawn_frames() const {
    const demo_status s = m_.status();
    return s.frames + s.movie_frames;
  }

  std::string where() const {
    const demo_status s = m_.status();
    return "phase " + std::to_string(s.phase) + " frames " + std::to_string(s.frames);
  }

  kvtest::ScopedFakeClock fake_;
  kvtest::TempDir dir_;
  DemoMachine m_;
  DemoRun run_;
  int saved_headless_ = 0;
  bool sdl_started_ = false;
};

uint64_t rgb_hash(const std::vector<uint8_t>& rgb) { return psx_fnv1a64(rgb.data(), rgb.size()); }

size_t colour_count(const std::vector<uint8_t>& rgb) {
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) colours.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  return colours.size();
}

// The RGB pixels of a screenshot file and its size; empty when unreadable.
std::vector<uint8_t> load_shot(const std::filesystem::path& file, int* w, int* h) {
  int n = 0;
  *w = *h = 0;
  unsigned char* px = stbi_load(file.string().c_str(), w, h, &n, 3);
  if (!px) return {};
  std::vector<uint8_t> rgb(px, px + static_cast<size_t>(*w) * *h * 3);
  stbi_image_free(px);
  return rgb;
}

TEST_F(DemoFirstFrame, HeadlessRunReachesThePinnedScene) {
  g_headless = 1;
  const uint64_t presents = host_present_count();
  ASSERT_EQ(boot(), "done") << where();
  EXPECT_EQ(host_present_count(), presents) << "headless never presents";
  EXPECT_EQ(m_.status().magic, DEMO_STATUS_MAGIC) << "the demo runs";
  ASSERT_EQ(run_.shot_w, 320);
  ASSERT_EQ(run_.shot_h, 240);
  EXPECT_GT(colour_count(run_.display_rgb), 8u) << "a drawn scene, not a blank screen";
  const auto shot = dir_ / "scene.png";
  ASSERT_EQ(png_write_file(shot, run_.display_rgb.data(), run_.shot_w, run_.shot_h), 1);
  EXPECT_EQ(rgb_hash(run_.display_rgb), kPinnedSceneHash)
      << std::hex << "scene hash 0x" << rgb_hash(run_.display_rgb);
}

void DemoFirstFrame::run_windowed() {
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
  sdl_started_ = true;
  g_headless = 0;
  sdl_window = SDL_CreateWindow("kestrovan", 0, 0, 640, 480, 0);
  ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
  present_shot_set_dir(dir_.path());
  run_.request_shot = true;
  const uint64_t presents = host_present_count();
  ASSERT_EQ(boot(), "done") << where();
  EXPECT_GE(host_present_count() - presents, uint64_t{m_.vblanks_after_entry()}) << "every vblank presented";
  ASSERT_NE(sdl_renderer, nullptr);
  ASSERT_NE(run_.shot_seq, 0u);
  EXPECT_GE(present_shot_seq(), run_.shot_seq);
  EXPECT_EQ(present_shot_ok(), 1);
  int w = 0, h = 0;
  const std::vector<uint8_t> rgb = load_shot(dir_ / "scene.png", &w, &h);
  ASSERT_FALSE(rgb.empty());
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  EXPECT_GT(colour_count(rgb), 8u) << "the window shows the scene";
  // Presenting changes nothing the guest sees: the display at the shot frame
  // is the headless run's.
  EXPECT_EQ(rgb_hash(run_.display_rgb), kPinnedSceneHash)
      << std::hex << "scene hash 0x" << rgb_hash(run_.display_rgb);
}

TEST_F(DemoFirstFrame, WindowedRunPresentsTheSceneThroughSdl) { run_windowed(); }

// The same on a real X display (a virtual one its own CTest entry starts):
// SDL's OpenGL 2D renderer on Mesa instead of its software one.
TEST_F(DemoFirstFrame, WindowedRunOnAnXDisplay) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display (its CTest entry runs this on a virtual X server)";
  setenv("SDL_VIDEODRIVER", "x11", 1);
  run_windowed();
}

// The demo on the OpenGL backend on Mesa in dual-raster mode at scale 1: the
// software rasteriser draws the CPU copy (so the scene is the software one),
// the mirror draws itself and the host presents from it. After the scene the
// two copies are compared pixel for pixel.
struct DualRasterDiff {
  uint32_t count = 0, mask_bits = 0;  // pixels that differ; of them, in bit 15
  GlDiffBox box{};
  std::string samples;
};

class DemoDualRaster : public DemoFirstFrame {
 protected:
  DualRasterDiff run_dual_raster(bool interp_from_cpu) {
    DualRasterDiff d;
    setenv("SDL_VIDEODRIVER", "x11", 1);
    EXPECT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    sdl_started_ = true;
    g_headless = 0;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    sdl_window = SDL_CreateWindow("kestrovan", 0, 0, 640, 480, SDL_WINDOW_OPENGL);
    EXPECT_NE(sdl_window, nullptr) << SDL_GetError();
    if (!sdl_window) return d;
    gr_set_backend(1);
    gr_init(gpu_get_vram());
    gr_set_scale(1);
    gl_renderer_set_cpu_auth_dual(1);
    gl_renderer_set_interp_from_cpu_for_test(interp_from_cpu ? 1 : 0);
    g_gl_active = gl_renderer_init_context(sdl_window);
    EXPECT_EQ(g_gl_active, 1);
    EXPECT_EQ(gr_scale(), 1);
    const uint64_t presents = host_present_count();
    const std::string why = boot();
    std::vector<uint16_t> mirror(1024 * 512);
    const int peeked = gl_renderer_fbo_peek(0, 0, 1024, 512, mirror.data());
    GlDiffSample samples[8];
    uint32_t values[8];
    const int diff = gl_renderer_vram_diff(&d.count, &d.box, samples, values);
    const uint64_t events = gl_renderer_coh_total();
    const uint16_t* cpu = gpu_get_vram_ptr();
    for (size_t i = 0; i < mirror.size(); ++i) d.mask_bits += ((cpu[i] ^ mirror[i]) & 0x8000) != 0;
    gl_renderer_shutdown();
    gl_renderer_set_interp_from_cpu_for_test(0);
    gl_renderer_set_cpu_auth_dual(0);
    g_gl_active = 0;
    gr_set_backend(0);
    gr_init(gpu_get_vram());
    EXPECT_EQ(why, "done") << where();
    EXPECT_GE(host_present_count() - presents, uint64_t{m_.vblanks_after_entry()}) << "every vblank presented";
    EXPECT_GT(events, uint64_t{drawn_frames()}) << "the mirror followed the frames";
    EXPECT_EQ(peeked, 1);
    EXPECT_GE(diff, 1);
    for (int k = 0; k + 1 < diff; ++k) {
      char b[48];
      std::snprintf(b, sizeof b, " %u,%u %08x", samples[k].x, samples[k].y, values[k]);
      d.samples += b;
    }
    EXPECT_EQ(rgb_hash(run_.display_rgb), kPinnedSceneHash)
        << std::hex << "scene hash 0x" << rgb_hash(run_.display_rgb);
    return d;
  }
};

// Everything but Gouraud and textured triangles is drawn alike by the two
// rasterisers: with those taken from the software copy, the mirror equals
// the CPU copy after the demo's scene.
TEST_F(DemoDualRaster, OpenGlMirrorStaysCoherentThroughTheDemo) {
  if (!on_an_x_display("DemoDualRaster", "OpenGlMirrorStaysCoherentThroughTheDemo")) return;
  const DualRasterDiff d = run_dual_raster(true);
  EXPECT_EQ(d.count, 0u) << "first differences:" << d.samples;
}

// With the mirror drawing everything, the differences are the interpolation
// of the Gouraud sky and the textured scene: colours only, never the mask bit.
TEST_F(DemoDualRaster, OpenGlDualRasterCrossCheckThroughTheDemo) {
  if (!on_an_x_display("DemoDualRaster", "OpenGlDualRasterCrossCheckThroughTheDemo")) return;
  const DualRasterDiff d = run_dual_raster(false);
  std::printf("cross-check demo: %u differ, box (%d,%d)-(%d,%d);%s\n", d.count, d.box.x1, d.box.y1, d.box.x2,
              d.box.y2, d.samples.c_str());
  EXPECT_EQ(d.mask_bits, 0u);
}

// A hidden window for a core 3.3 context on the X display; null on failure.
SDL_Window* open_gl_window() {
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return nullptr;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  return SDL_CreateWindow("kestrovan", 0, 0, 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
}

// The GPU test program (fills, rectangles, blend modes, mask bits,
// transfers, sprites, modulation, triangles, lines) on the OpenGL backend at
// scale 1. In dual-raster mode the mirror ends equal to the CPU copy, with
// and without the interpolated triangles taken from software; with the
// mirror as the authority, every pixel the program reads back is the one the
// console's rules give.
TEST(GpuProgramOpenGl, MirrorEqualsTheCpuCopy) {
  if (!on_an_x_display("GpuProgramOpenGl", "MirrorEqualsTheCpuCopy")) return;
  SDL_Window* window = open_gl_window();
  ASSERT_NE(window, nullptr) << SDL_GetError();
  for (const bool interp_from_cpu : {true, false}) {
    SCOPED_TRACE(interp_from_cpu ? "interpolated triangles from software" : "everything drawn by the mirror");
    int gl = 0;
    const std::string why = kvtest::run_guest_program("test_gpu", 30 * kvtest::kVblanksPerSecond, {}, [&] {
      gr_set_backend(1);
      gr_init(gpu_get_vram());
      gr_set_scale(1);
      gl_renderer_set_cpu_auth_dual(1);
      gl_renderer_set_interp_from_cpu_for_test(interp_from_cpu ? 1 : 0);
      gl = gl_renderer_init_context(window);
    });
    EXPECT_EQ(gl, 1);
    uint32_t count = 1;
    GlDiffBox box{};
    GlDiffSample samples[8];
    uint32_t values[8];
    const int diff = gl_renderer_vram_diff(&count, &box, samples, values);
    gl_renderer_shutdown();
    gl_renderer_set_interp_from_cpu_for_test(0);
    gl_renderer_set_cpu_auth_dual(0);
    gr_set_backend(0);
    gr_init(gpu_get_vram());
    ASSERT_EQ(why, "stopped");
    ASSERT_GE(diff, 1);
    std::printf("cross-check test_gpu (%s): %u differ, box (%d,%d)-(%d,%d);", interp_from_cpu ? "seam" : "all", count,
                box.x1, box.y1, box.x2, box.y2);
    for (int k = 0; k + 1 < diff; ++k) std::printf(" %u,%u %08x", samples[k].x, samples[k].y, values[k]);
    std::printf("\n");
    EXPECT_EQ(count, 0u);
  }
  SDL_DestroyWindow(window);
  SDL_Quit();
}

TEST(GpuProgramOpenGl, ReadBackFromTheMirrorFollowsTheColourRules) {
  if (!on_an_x_display("GpuProgramOpenGl", "ReadBackFromTheMirrorFollowsTheColourRules")) return;
  SDL_Window* window = open_gl_window();
  ASSERT_NE(window, nullptr) << SDL_GetError();
  int gl = 0;
  const std::string why = kvtest::run_guest_program("test_gpu", 30 * kvtest::kVblanksPerSecond, {}, [&] {
    gr_set_backend(1);
    gr_init(gpu_get_vram());
    gr_set_scale(1);
    gl_renderer_set_cpu_auth_dual(0);
    gl = gl_renderer_init_context(window);
  });
  const std::vector<uint32_t> words = kvtest::guest_result_words();
  gl_renderer_shutdown();
  gr_set_backend(0);
  gr_init(gpu_get_vram());
  SDL_DestroyWindow(window);
  SDL_Quit();
  EXPECT_EQ(gl, 1);
  ASSERT_EQ(why, "stopped");
  std::vector<uint32_t> want(256);
  std::vector<const char*> what(256);
  const uint32_t n = gpu_expected(want.data(), what.data(), uint32_t(want.size()));
  ASSERT_EQ(words.size(), size_t(n));
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(words[i], want[i]) << std::hex << i << ": " << what[i];
}

// A pipeline that cannot be built leaves the start-up on software: the
// window gets SDL's 2D presenter and the demo runs and is shown as without
// OpenGL.
TEST_F(DemoFirstFrame, FailedOpenGlPipelineFallsBackToSoftware) {
  if (!on_an_x_display("DemoFirstFrame", "FailedOpenGlPipelineFallsBackToSoftware")) return;
  setenv("SDL_VIDEODRIVER", "x11", 1);
  g_headless = 0;
  gr_set_backend(1);
  gl_renderer_force_failure_for_test(GL_FAIL_SHADER_COMPILE);
  testing::internal::CaptureStdout();
  const int dz[2] = {-1, -1};
  const int rc = startup_init_sdl(nullptr, "kestrovan", -1, dz);
  const std::string out = testing::internal::GetCapturedStdout();
  gl_renderer_force_failure_for_test(GL_FAIL_NONE);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("kestrovan: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(g_gl_active, 0);
  EXPECT_EQ(gr_backend(), 0);
  ASSERT_NE(sdl_renderer, nullptr);
  present_shot_set_dir(dir_.path());
  run_.request_shot = true;
  ASSERT_EQ(boot(), "done") << where();
  EXPECT_EQ(present_shot_ok(), 1);
  int w = 0, h = 0;
  const std::vector<uint8_t> rgb = load_shot(dir_ / "scene.png", &w, &h);
  ASSERT_FALSE(rgb.empty());
  EXPECT_GT(colour_count(rgb), 8u) << "the window shows the scene";
  EXPECT_EQ(rgb_hash(run_.display_rgb), kPinnedSceneHash);
  startup_release_sdl();
}

// The demo through the start-up on the OpenGL presenter at scale 1 with
// filtering off, then again on the software presenter. The OpenGL
// screenshot is exactly the main image it presented (2 x 2 per texel); the
// two screenshots of the same scene frame are compared pixel by pixel and
// the count printed: they differ where the two rasterisers draw differently
// (the main image is the authority here, so the guest's VRAM is OpenGL's).
TEST_F(DemoFirstFrame, OpenGlScreenshotAgainstTheSoftwarePresenter) {
  if (!on_an_x_display("DemoFirstFrame", "OpenGlScreenshotAgainstTheSoftwarePresenter")) return;
  setenv("SDL_VIDEODRIVER", "x11", 1);
  g_headless = 0;
  const int saved_win_w = g_video_win_w, saved_aa = g_video_aa;
  g_video_win_w = 640;
  g_video_aa = 0;
  std::vector<uint8_t> shots[2];
  std::vector<uint8_t> run_shown;  // the OpenGL main image at the shot
  for (int backend : {1, 0}) {
    SCOPED_TRACE(backend ? "opengl" : "software");
    if (backend == 0) {
      m_.stop();
      ASSERT_NO_FATAL_FAILURE(m_.start());
      run_ = DemoRun{};
    }
    gr_set_backend(backend);
    gr_set_scale(1);
    gl_renderer_set_cpu_auth_dual(0);
    testing::internal::CaptureStdout();
    const int dz[2] = {-1, -1};
    const int rc = startup_init_sdl(nullptr, "kestrovan", -1, dz);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << out;
    ASSERT_EQ(g_gl_active, backend) << out;
    if (backend) {
      EXPECT_NE(out.find("kestrovan: OpenGL context created ("), std::string::npos) << out;
      EXPECT_NE(out.find("kestrovan: GL GPU pipeline ready (internal scale 1x"), std::string::npos) << out;
      EXPECT_NE(out.find("kestrovan: GL temporal frame blending disabled (host "), std::string::npos) << out;
    }
    present_shot_set_dir(dir_.path());
    run_.request_shot = true;
    run_.keep_shown = true;
    const std::string why = boot();
    const uint64_t skips_swaps = gl_renderer_pres_total();
    startup_release_sdl();
    gr_set_backend(0);
    ASSERT_EQ(why, "done") << where();
    EXPECT_EQ(present_shot_ok(), 1);
    int w = 0, h = 0;
    shots[backend] = load_shot(dir_ / "scene.png", &w, &h);
    ASSERT_FALSE(shots[backend].empty());
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    const uint8_t* px = shots[backend].data();
    if (backend) {
      run_shown = run_.shown_rgb;
      EXPECT_GE(skips_swaps, uint64_t{drawn_frames()}) << "the OpenGL presenter drew the frames";
      // The presenter shows the main image exactly (nearest, scale 1).
      EXPECT_EQ(run_.shown_w, 320);
      EXPECT_EQ(run_.shown_h, 240);
      if (run_.shown_w == 320 && run_.shown_h == 240 && w == 640 && h == 480) {
        size_t off = 0;
        int bx1 = w, by1 = h, bx2 = -1, by2 = -1;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            // The picture's edges lie on the image's outer texel edges, as
            // on the software presenter: pixel i samples texel
            // floor(n (i + 0.5) / picture size), 2 x 2 pixels per texel.
            const int tx = int(320.0 * (x + 0.5) / 640.0), ty = int(240.0 * (y + 0.5) / 480.0);
            if (!std::memcmp(&px[(size_t(y) * w + x) * 3], &run_.shown_rgb[(size_t(ty) * 320 + tx) * 3], 3))
              continue;
            ++off;
            bx1 = std::min(bx1, x), by1 = std::min(by1, y), bx2 = std::max(bx2, x), by2 = std::max(by2, y);
          }
        EXPECT_EQ(off, 0u) << "screenshot pixels that are not the main image's, box (" << bx1 << "," << by1
                           << ")-(" << bx2 << "," << by2 << ")";
      }
    }
    EXPECT_GT(colour_count(shots[backend]), 8u) << "the window shows the scene";
    if (!backend) {
      EXPECT_EQ(rgb_hash(run_.display_rgb), kPinnedSceneHash);
    }
  }
  g_video_win_w = saved_win_w;
  g_video_aa = saved_aa;
  ASSERT_EQ(shots[0].size(), shots[1].size());
  size_t differ = 0;
  int x1 = 640, y1 = 480, x2 = -1, y2 = -1;
  for (size_t i = 0; i < shots[0].size() / 3; ++i) {
    if (std::memcmp(&shots[0][i * 3], &shots[1][i * 3], 3) == 0) continue;
    ++differ;
    const int x = int(i % 640), y = int(i / 640);
    x1 = std::min(x1, x), y1 = std::min(y1, y), x2 = std::max(x2, x), y2 = std::max(y2, y);
  }
  // Of them, the ones where the two rasterisers' pictures differ (the
  // software screenshot against the OpenGL main image doubled).
  size_t raster = 0;
  if (run_shown.size() == size_t(320) * 240 * 3)
    for (size_t i = 0; i < shots[0].size() / 3; ++i) {
      const size_t x = i % 640, y = i / 640;
      raster += std::memcmp(&shots[0][i * 3], &run_shown[((y / 2) * 320 + x / 2) * 3], 3) != 0;
    }
  std::printf("rasteriser differences: %zu pixels\n", raster);
  std::printf("opengl vs software screenshot at scene frame %u: %zu of %zu pixels differ, box (%d,%d)-(%d,%d)\n",
              kShotFrame, differ, shots[0].size() / 3, x1, y1, x2, y2);
}

}  // namespace
