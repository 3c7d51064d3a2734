// End to end: the wide test program (guest/tests/wide) booted by the BIOS
// built from source, its [widescreen] settings read from its game.toml. Once
// it has drawn its first frame the test sets the projection as the host
// loop's widescreen refresh does (16:9, mode 0 or 2) and lets it draw a few
// more frames: in mode 2 the software backend's wide surface holds the
// 426 x 240 picture with the parts of the scene beyond the 4:3 edges in its
// margins, and the host presenter shows it as a 16:9 picture; VRAM is the
// plain 4:3 run's either way.
#include <SDL.h>
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_loader.h"
#include "core/fnv1a.h"
#include "core/memory.h"
#include "frontend/startup.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/ws_ui_group.h"
#include "gpu/ws_view_cone.h"
#include "gpu/gpu_ws_native_wide.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "render/gpu_sw_renderer.h"
#include "support/demo_machine.h"
#include "support/temp_dir.h"
#include "wide_projection.h"
#include "x_display.h"

extern "C" {
#include "guest/lib/result.h"
#include "guest/tests/wide/expected.h"
}

namespace {

using kvtest::DemoMachine;

const std::string kDir = std::string(KV_BUILD_DIR) + "/guest/tests/";
constexpr int kWideW = 426;
constexpr int kWideH = 240;
// Sprite anchor address given in X-squash mode (nothing is tagged).
constexpr uint32_t kAnchorAddr = 0x801F0000;
// Frames drawn after the projection is set before the picture is read.
constexpr uint32_t kSettleFrames = 3;
// FNV-1a-64 of the 426 x 240 wide picture (0xAARRGGBB words).
constexpr uint64_t kPinnedWideHash = 0x8ebdbe2dbf3d15b7ull;
// FNV-1a-64 of VRAM in X-squash mode with the HUD squashed.
constexpr uint64_t kPinnedSquashVramHash = 0xc5b1025e57c72683ull;

// 0xFFRRGGBB of a scene colour as the display shows it.
uint32_t argb(uint32_t bgr) {
  const uint32_t p = WIDE_PIX(bgr);
  const uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
  return 0xFF000000u | ((r << 3) | (r >> 2)) << 16 | ((g << 3) | (g >> 2)) << 8 | ((b << 3) | (b >> 2));
}

struct WideRun {
  int mode = -1;        // projection set once the program is done; -1 none
  bool present = false;  // present through the host presenter with a screenshot
  uint32_t done_at = 0;  // vblank the result block was first seen done
  bool captured = false;
  std::vector<uint32_t> results;
  std::vector<uint32_t> status;  // the status words when the picture was read
  std::vector<uint16_t> vram;
  std::vector<uint32_t> wide;  // the wide picture, when there was one
  int wide_pixels = 0;
  int present_kind = -1;
};

class WideProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    saved_headless_ = g_headless;
    g_headless = 1;
    const auto cfg = KestrovanV4::load_game_config(kDir + "test_wide.toml");
    ASSERT_TRUE(cfg.native_wide);
    ASSERT_TRUE(cfg.full_2d);
    ASSERT_TRUE(cfg.auto_ui_squash);
    ASSERT_TRUE(cfg.nw_backdrop);
    gpu_ws_set_full_2d(cfg.full_2d);
    gpu_ws_set_auto_ui_squash(cfg.auto_ui_squash);
    gpu_ws_set_nw_backdrop(cfg.nw_backdrop);
    apply_sites(cfg);
    g_ws_native_wide = cfg.native_wide ? 1 : 0;
    kvtest::wide_reset_projection();
    kvtest::DemoOptions o;
    o.dir = kDir;
    o.exe = "test_wide.exe";
    o.image = "test_wide_disc.cue";
    ASSERT_NO_FATAL_FAILURE(m_.start(o));
  }
  void TearDown() override {
    m_.stop();
    kvtest::wide_reset_projection();
    gpu_ws_set_full_2d(0);
    gpu_ws_set_auto_ui_squash(0);
    gpu_ws_set_nw_backdrop(0);
    apply_sites(KestrovanV4::GameConfig{});
    g_ws_bd_margin = 0;
    g_ws_native_wide = 0;
    present_release_sdl();
    if (sdl_window) SDL_DestroyWindow(sdl_window);
    sdl_window = nullptr;
    if (sdl_started_) SDL_Quit();
    present_shot_set_dir({});
    g_headless = saved_headless_;
  }
  // The culling sites of the program's game.toml, as the start-up pushes them.
  static void apply_sites(const KestrovanV4::GameConfig& c) {
    auto n = [](const auto& v) { return static_cast<int>(v.size()); };
    gpu_ws_set_explicit_cull_sites(c.bias_sites.data(), n(c.bias_sites), c.slti_sites.data(), n(c.slti_sites),
                                   c.range_sites.data(), n(c.range_sites));
    gpu_ws_set_auto_hooks(c.auto_screen_x, c.auto_backdrop);
    std::vector<uint32_t> a, e;
    for (const auto& site : c.cull_angle_sites) {
      a.push_back(site.address);
      e.push_back(site.expected);
    }
    gpu_ws_set_angle_sites(a.data(), e.data(), n(a));
    std::vector<uint32_t> ca, ce, cos, obj, x, z, y, guard;
    for (const auto& site : c.aspect_cone_sites) {
      ca.push_back(site.address);
      ce.push_back(site.expected);
      cos.push_back(uint32_t(site.cosine_threshold));
      obj.push_back(uint32_t(site.object_reg));
      x.push_back(uint32_t(site.x_reg));
      z.push_back(uint32_t(site.z_reg));
      y.push_back(uint32_t(site.y_reg));
      guard.push_back(site.queue_guard ? 1 : 0);
    }
    gpu_ws_set_aspect_cone(ca.data(), ce.data(), cos.data(), obj.data(), x.data(), z.data(), y.data(), guard.data(),
                           n(ca), c.aspect_cone_forward_addr, uint32_t(c.aspect_cone_object_type_offset),
                           c.aspect_cone_hysteresis_pixels, c.aspect_cone_queue_reserve,
                           c.aspect_cone_queue_count_addrs.data(), c.aspect_cone_queue_capacities.data(),
                           c.aspect_cone_queue_type_masks.data());
  }


  // Boots and runs until the picture was captured: "done", or why not.
  std::string boot(WideRun& r) {
    run_ = &r;
    const std::string why = m_.run([this](DemoMachine&) { return step(); }, 20 * kvtest::kVblanksPerSecond);
    return why == "stopped" ? "done" : why;
  }

  bool step() {
    WideRun& r = *run_;
    const auto* res = reinterpret_cast<const result_block*>(memory_get_ram_ptr() + RESULT_BLOCK_PHYS);
    if (res->magic != RESULT_MAGIC || res->state != RESULT_DONE) return false;
    const uint32_t v = m_.vblanks_after_entry();
    if (!r.done_at) {
      r.done_at = v;
      r.results.assign(res->words, res->words + res->count);
      if (r.mode >= 0) {
        // What the host loop's widescreen refresh does for a 16:9 window.
        kvtest::wide_engage_16_9();
        if (r.mode == 1)
          gpu_ws_configure(16, 9, kAnchorAddr, 1, 1);  // with the HUD sprite squash
        else
          gpu_ws_configure(16, 9, 0, 0, r.mode);
        g_ws_bd_margin = 10;  // the backdrop edges move out by 10
      }
      return false;
    }
    if (v - r.done_at < kSettleFrames) return false;
    r.status.assign(res->words, res->words + WIDE_ST_N);
    const uint16_t* vram = gpu_get_vram();
    r.vram.assign(vram, vram + 1024 * 512);
    r.wide.assign(static_cast<size_t>(kWideW) * kWideH, 0);
    r.wide_pixels = gr_render_wide_display(r.wide.data(), kWideW * 4, 0, 0, kWideH);
    if (r.present) {
      host_present_frame();
      PresentRecord rec{};
      if (present_ring_get(present_ring_total() - 1, &rec)) r.present_kind = rec.kind;
    }
    r.captured = true;
    return true;
  }

  // A plain run, then a fresh boot of the program run in `mode`.
  void plain_then(WideRun& plain, WideRun& r, int mode) {
    ASSERT_EQ(boot(plain), "done");
    m_.stop();
    ASSERT_NO_FATAL_FAILURE(m_.start(kvtest::DemoOptions{"test_wide_disc.cue", 1, "", kDir, "test_wide.exe"}));
    r.mode = mode;
    ASSERT_EQ(boot(r), "done");
    expect_results(r);
  }

  uint32_t wide_at(const WideRun& r, int x, int y) const { return r.wide[static_cast<size_t>(y) * kWideW + x]; }

  void expect_results(const WideRun& r) const {
    ASSERT_GE(r.results.size(), size_t(WIDE_ST_N));
    EXPECT_EQ(std::vector<uint32_t>(r.results.begin() + WIDE_ST_N, r.results.end()),
              std::vector<uint32_t>(std::begin(wide_expected), std::end(wide_expected)));
  }

  DemoMachine m_;
  WideRun* run_ = nullptr;
  kvtest::TempDir dir_;
  int saved_headless_ = 0;
  bool sdl_started_ = false;
};

TEST_F(WideProgram, DrawnSixteenByNine) {
  WideRun plain;
  ASSERT_EQ(boot(plain), "done");
  expect_results(plain);
  EXPECT_EQ(plain.wide_pixels, 0) << "no wide surface without the projection";

  m_.stop();
  ASSERT_NO_FATAL_FAILURE(m_.start(kvtest::DemoOptions{"test_wide_disc.cue", 1, "", kDir, "test_wide.exe"}));
  // A 16:9 window presenting through SDL's software renderer.
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
  sdl_started_ = true;
  g_headless = 0;
  sdl_window = SDL_CreateWindow("kestrovan", 0, 0, 853, 480, 0);
  ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
  present_shot_set_dir(dir_.path());
  ASSERT_EQ(present_shot_request("wide.png"), 1);

  WideRun wide;
  wide.mode = 2;
  wide.present = true;
  ASSERT_EQ(boot(wide), "done");
  expect_results(wide);
  EXPECT_EQ(ws_nw_offset(), 53);
  EXPECT_EQ(ws_nw_extra(), 106);
  ASSERT_EQ(wide.wide_pixels, kWideW * kWideH);
  EXPECT_EQ(wide.vram, plain.vram) << "the wide surface is drawn beside VRAM, never into it";

  // The scene as placed on the wide picture: 4:3 column x at x + 53.
  const struct {
    int x, y;
    uint32_t color;
    const char* what;
  } probes[] = {
      {0, 220, WIDE_C_GROUND, "ground at the picture's left edge (x -53)"},
      {425, 220, WIDE_C_GROUND, "ground at the right edge (x 372)"},
      {12, 100, WIDE_C_BDTEX, "the backdrop fills the left margin beside the column"},
      {0, 40, WIDE_C_BDTEX, "the backdrop's top row at the picture's left edge"},
      {425, 139, WIDE_C_BDTEX, "its bottom row at the right edge"},
      {0, 39, WIDE_C_BG, "above the backdrop"},
      {5, 170, WIDE_C_BG, "the 60-row band is not stretched (left)"},
      {420, 170, WIDE_C_BG, "nor right"},
      {53, 170, WIDE_C_LEFT, "the band under the left column"},
      {213, 170, WIDE_C_BAND, "the band where 4:3 has it"},
      {53 + 152, 44, WIDE_C_HUDTEX, "the sprite unsquashed"},
      {53 + 167, 44, WIDE_C_HUDTEX, "16 wide"},
      {13, 100, WIDE_C_LEFT, "left column from x -40"},
      {52, 100, WIDE_C_LEFT, "left column at x -1"},
      {412, 100, WIDE_C_RIGHT, "right column to x 359"},
      {413, 100, WIDE_C_BDTEX, "the backdrop fills the right margin beside the column"},
      {69, 16, WIDE_C_HUD, "left HUD mark where 4:3 has it"},
      {356, 23, WIDE_C_HUD, "right HUD mark where 4:3 has it"},
      {357, 23, WIDE_C_BG, "past the right HUD mark"},
      {0, 0, WIDE_C_BG, "the framebuffer fill reaches the margins"},
      {425, 199, WIDE_C_BG, "above the ground at the right edge"},
  };
  for (const auto& p : probes) EXPECT_EQ(wide_at(wide, p.x, p.y), argb(p.color)) << p.what;
  // The row of objects: those at x -50, -30, -10 and 330 .. 370 reach the
  // margins (x + 53 on the picture).
  EXPECT_EQ(wide_at(wide, -50 + 53, WIDE_OBJ_Y + 2), argb(WIDE_C_OBJ)) << "object at x -50";
  EXPECT_EQ(wide_at(wide, -10 + 53 + 5, WIDE_OBJ_Y + 5), argb(WIDE_C_OBJ)) << "object at x -10";
  EXPECT_EQ(wide_at(wide, 370 + 53, WIDE_OBJ_Y), argb(WIDE_C_OBJ)) << "object at x 370";
  EXPECT_EQ(wide_at(wide, 330 + 53, WIDE_OBJ_Y), argb(WIDE_C_OBJ)) << "object at x 330";
  EXPECT_EQ(wide_at(wide, -40 + 53, WIDE_OBJ_Y), argb(WIDE_C_BG)) << "between objects";
  // The status block: the culling code widened to x -53 .. 372, the angle
  // 512 widened to 604, the object at x 120 beside the view kept, the
  // backdrop's left edge moved out by 10.
  const std::vector<uint32_t> want_wide = {426, 54, 426, 604, 7, 30, 56, 22};
  EXPECT_EQ(std::vector<uint32_t>(wide.status.begin(), wide.status.begin() + WIDE_ST_FRAMES), want_wide);
  const std::vector<uint32_t> want_plain = {320, 160, 320, 512, 6, 40, 56, 16};
  EXPECT_EQ(std::vector<uint32_t>(plain.status.begin(), plain.status.begin() + WIDE_ST_FRAMES), want_plain);
  const uint64_t hash = psx_fnv1a64(wide.wide.data(), wide.wide.size() * 4);
  EXPECT_EQ(hash, kPinnedWideHash) << std::hex << "wide picture hash 0x" << hash;

  // The presenter's wide path: a 16:9 picture of the wide surface.
  EXPECT_EQ(wide.present_kind, PRESENT_WIDE);
  EXPECT_EQ(present_shot_ok(), 1);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load((dir_ / "wide.png").string().c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 853);
  EXPECT_EQ(h, 480);
  auto png_at = [&](int x, int y) {
    const unsigned char* q = px + (static_cast<size_t>(y) * w + x) * 3;
    return 0xFF000000u | uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
  };
  // Window pixels of flat areas (the picture is stretched 2:1 both ways).
  EXPECT_EQ(png_at(2, 470), argb(WIDE_C_GROUND)) << "ground in the left margin";
  EXPECT_EQ(png_at(850, 470), argb(WIDE_C_GROUND)) << "ground in the right margin";
  EXPECT_EQ(png_at(60, 200), argb(WIDE_C_LEFT)) << "left column in the margin";
  EXPECT_EQ(png_at(10, 200), argb(WIDE_C_BDTEX)) << "the backdrop in the left margin";
  EXPECT_EQ(png_at(10, 340), argb(WIDE_C_BG)) << "the band is not";
  stbi_image_free(px);
}

// The wide picture drawn by the OpenGL backend at scale 1 (mode 2, the
// main image the authority) against the software backend's, fast mode on
// and off: the program draws flat primitives and raw-texel sprites and
// quads only, which the two rasterisers draw alike, so no pixel may differ.
// With fast mode the visible band comes from the main image at readout and
// only the primitives reaching the margins are redrawn. The host presents
// the wide target 16:9 through OpenGL and takes a screenshot.
TEST_F(WideProgram, OpenGlWidePictureEqualsTheSoftwareOne) {
  if (!kvtest::on_an_x_display("WideProgram", "OpenGlWidePictureEqualsTheSoftwareOne")) return;
  WideRun sw;
  sw.mode = 2;
  ASSERT_EQ(boot(sw), "done");
  ASSERT_EQ(sw.wide_pixels, kWideW * kWideH);
  EXPECT_EQ(psx_fnv1a64(sw.wide.data(), sw.wide.size() * 4), kPinnedWideHash);

  setenv("SDL_VIDEODRIVER", "x11", 1);
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
  sdl_started_ = true;
  g_headless = 0;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  sdl_window = SDL_CreateWindow("kestrovan", 0, 0, 853, 480, SDL_WINDOW_OPENGL);
  ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
  present_shot_set_dir(dir_.path());
  const int saved_aa = g_video_aa;
  g_video_aa = 0;
  for (int fast : {1, 0}) {
    SCOPED_TRACE(fast ? "fast mode" : "fast mode off");
    m_.stop();
    ASSERT_NO_FATAL_FAILURE(m_.start(kvtest::DemoOptions{"test_wide_disc.cue", 1, "", kDir, "test_wide.exe"}));
    gr_set_backend(1);
    gr_init(gpu_get_vram());
    gr_set_scale(1);
    gl_renderer_set_cpu_auth_dual(0);
    gl_renderer_set_wide_fast(fast);
    g_gl_active = gl_renderer_init_context(sdl_window);
    gl_renderer_set_display_aspect(16, 9);
    if (fast) {
      EXPECT_EQ(present_shot_request("gl_wide.png"), 1);
    }
    uint64_t redraws0 = 0, copies0 = 0, redraws1 = 0, copies1 = 0;
    gl_renderer_wide_counts_for_test(&redraws0, &copies0);
    WideRun gl;
    gl.mode = 2;
    gl.present = true;
    const std::string why = g_gl_active ? boot(gl) : "no OpenGL context";
    gl_renderer_wide_counts_for_test(&redraws1, &copies1);
    const int shot_ok = present_shot_ok();
    gl_renderer_shutdown();
    g_gl_active = 0;
    gl_renderer_set_wide_fast(1);
    gr_set_backend(0);
    gr_init(gpu_get_vram());
    ASSERT_EQ(why, "done");
    expect_results(gl);
    EXPECT_EQ(gl.status, sw.status);
    ASSERT_EQ(gl.wide_pixels, kWideW * kWideH);
    EXPECT_EQ(gl.present_kind, PRESENT_WIDE) << "presented from the wide target";
    EXPECT_GT(redraws1 - redraws0, 0u) << "the margins are redrawn";
    if (fast)
      EXPECT_GT(copies1 - copies0, 0u) << "the band is copied";
    else
      EXPECT_EQ(copies1 - copies0, 0u) << "no band copy without fast mode";
    // The software readout widens each 5-bit channel as (c << 3) | (c >> 2),
    // the OpenGL main image and targets hold c << 3: the pictures are
    // compared in the 15-bit colours both draw, and the words counted too.
    size_t differ = 0, words = 0;
    int x1 = kWideW, y1 = kWideH, x2 = -1, y2 = -1;
    std::string first;
    for (int y = 0; y < kWideH; ++y)
      for (int x = 0; x < kWideW; ++x) {
        const uint32_t a = wide_at(sw, x, y), b = wide_at(gl, x, y);
        words += a != b;
        if ((a & 0xF8F8F8u) == (b & 0xF8F8F8u)) continue;
        if (differ++ < 4) {
          char t[48];
          std::snprintf(t, sizeof t, " %d,%d %08x/%08x", x, y, a, b);
          first += t;
        }
        x1 = std::min(x1, x), y1 = std::min(y1, y), x2 = std::max(x2, x), y2 = std::max(y2, y);
      }
    std::printf("opengl vs software wide picture (fast %d): %zu of %d pixels differ in colour, box (%d,%d)-(%d,%d)%s;"
                " %zu words differ in the low bits\n",
                fast, differ, kWideW * kWideH, x1, y1, x2, y2, first.c_str(), words);
    EXPECT_EQ(differ, 0u) << "first:" << first;
    if (!fast) continue;
    // The 16:9 screenshot of the OpenGL present: the wide picture stretched
    // 2:1 both ways into the 853 x 480 window (channels c << 3).
    EXPECT_EQ(shot_ok, 1);
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load((dir_ / "gl_wide.png").string().c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 853);
    EXPECT_EQ(h, 480);
    auto png_at = [&](int x, int y) {
      const unsigned char* q = px + (static_cast<size_t>(y) * w + x) * 3;
      return 0xFF000000u | uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
    };
    const auto gl_argb = [](uint32_t bgr) { return argb(bgr) & 0xFFF8F8F8u; };
    EXPECT_EQ(png_at(2, 470), gl_argb(WIDE_C_GROUND)) << "ground in the left margin";
    EXPECT_EQ(png_at(850, 470), gl_argb(WIDE_C_GROUND)) << "ground in the right margin";
    EXPECT_EQ(png_at(60, 200), gl_argb(WIDE_C_LEFT)) << "left column in the margin";
    EXPECT_EQ(png_at(10, 200), gl_argb(WIDE_C_BDTEX)) << "the backdrop in the left margin";
    EXPECT_EQ(png_at(10, 340), gl_argb(WIDE_C_BG)) << "the band is not";
    EXPECT_EQ(png_at(426, 340), gl_argb(WIDE_C_BAND)) << "the band in the middle";
    stbi_image_free(px);
  }
  g_video_aa = saved_aa;
}

// Mode 1: the picture stays 4:3 in VRAM, the HUD of the linked list is
// squashed 3:4 about the anchors of its groups.
TEST_F(WideProgram, XSquashSqueezesTheHud) {
  WideRun plain, sq;
  ASSERT_NO_FATAL_FAILURE(plain_then(plain, sq, 1));
  EXPECT_EQ(sq.wide_pixels, 0) << "no wide surface in X-squash mode";
  auto at = [&](const WideRun& r, int x, int y) { return r.vram[static_cast<size_t>(y) * 1024 + x]; };
  const uint16_t hud = WIDE_PIX(WIDE_C_HUDTEX), bd = WIDE_PIX(WIDE_C_BDTEX);
  // The glyphs join into one group in the left third, anchored at x 0: each
  // 8-pixel glyph becomes 6 wide at round(x * 3 / 4): 15, 23, 30, 38.
  struct Span {
    int x0, x1, y;  // HUD texels over x0 .. x1 - 1, backdrop at x1
    const char* what;
  };
  const Span spans[] = {
      {15, 21, WIDE_GLYPH_Y, "first glyph"},
      {23, 29, WIDE_GLYPH_Y, "second glyph (other CLUT group)"},
      {38, 44, WIDE_GLYPH_Y + 7, "last glyph"},
      {18, 30, WIDE_ICON_Y, "left icon about the left edge"},
      {290, 302, WIDE_ICON_Y + 15, "right icon about the right edge"},
      {154, 166, WIDE_SPRT_Y, "the 16-pixel sprite, 12 wide about the centre"},
  };
  for (const auto& sp : spans) {
    EXPECT_EQ(at(sq, sp.x0 - 1, sp.y), bd) << sp.what;
    for (int x = sp.x0; x < sp.x1; ++x) EXPECT_EQ(at(sq, x, sp.y), hud) << sp.what << " x " << x;
    EXPECT_EQ(at(sq, sp.x1, sp.y), bd) << sp.what;
  }
  // The rest of the picture is the plain run's.
  EXPECT_EQ(at(sq, 160, 120), bd);
  EXPECT_EQ(at(sq, 16, 16), WIDE_PIX(WIDE_C_HUD)) << "direct GP0 writes are not candidates";
  EXPECT_EQ(at(sq, 47, 16), WIDE_PIX(WIDE_C_HUD));
  EXPECT_EQ(at(sq, 0, 100), WIDE_PIX(WIDE_C_LEFT));
  for (int y = 200; y < 240; ++y)
    for (int x = 0; x < 320; ++x) ASSERT_EQ(at(sq, x, y), at(plain, x, y)) << x << "," << y;
  const uint64_t hash = psx_fnv1a64(sq.vram.data(), sq.vram.size() * 2);
  EXPECT_EQ(hash, kPinnedSquashVramHash) << std::hex << "VRAM hash 0x" << hash;
  EXPECT_EQ(ws_ui_prepass_rank, 1);
  EXPECT_EQ(ws_ui_prepass_count, WIDE_GLYPH_N + 3);
  EXPECT_GE(ws_auto_ui_transform_count, uint32_t(WIDE_GLYPH_N + 3));

  // A looping ordering table planted in guest RAM: the prepass stops at
  // its bound and leaves no candidates.
  uint8_t* ram = memory_get_ram_ptr();
  const uint32_t loop[] = {0x001F0100, 0x03000000u | 0x1F0000, 0x7C808080, 0x00100010, 0};
  std::memcpy(ram + 0x1F0000, &loop[0], 4);
  std::memcpy(ram + 0x1F0100, &loop[1], 16);
  gpu_ws_prepass_linked_list(0x1F0000);
  EXPECT_EQ(ws_ui_prepass_count, 0);
}

TEST_F(WideProgram, ModeZeroLeavesThePlainPicture) {
  WideRun plain, off;
  ASSERT_NO_FATAL_FAILURE(plain_then(plain, off, 0));
  EXPECT_EQ(off.vram, plain.vram);
  EXPECT_EQ(off.status[WIDE_ST_DRAWN], 320u) << "culled at the 4:3 edges";
  EXPECT_EQ(off.status[WIDE_ST_ANGLE], 512u);
  EXPECT_EQ(off.status[WIDE_ST_ROW], 16u);
  EXPECT_EQ(off.wide_pixels, 0);
  EXPECT_EQ(ws_nw_offset(), 0);
}

}  // namespace
