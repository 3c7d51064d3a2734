// The presenter: letterbox geometry, frame blend, the diagnostic rings, the
// screenshot handshake and its folder, and whole presents through SDL's
// software renderer on the dummy video driver.
#include "host/host_present.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frontend/startup.h"
#include "gpu/gpu.h"
#include "host/host_loop.h"
#include "host/ws_projection.h"
#include "host/smooth_60.h"
#include "host/vsync_cadence.h"
#include "render/gpu_render.h"
#include "support/temp_dir.h"

namespace {

// Builds a GP1 word: the command in the top byte, the argument in the low 24 bits, with higher
// argument bits cut off.
uint32_t gp1(uint32_t cmd, uint32_t arg) { return cmd << 24 | (arg & 0xFFFFFF); }

}  // namespace

TEST(PresentGeometry, DestinationRectangle) {
  struct Case {
    const char* what;
    bool pillarbox;
    int d, logical_w, lines;
    SDL_Rect want;
  };
  const Case cases[] = {
      {"no pillarbox: whole logical area", false, 1, 853, 224, {0, 0, 853, 480}},
      {"no pillarbox at scale 2", false, 2, 1280, 240, {0, 0, 1280, 960}},
      {"224-line 4:3 frame in a 16:9 area", true, 1, 853, 224, {106, 16, 640, 448}},
      {"224 lines at scale 2", true, 2, 1706, 224, {213, 32, 1280, 896}},
      {"240 lines fill the height", true, 1, 853, 240, {106, 0, 640, 480}},
      {"480 lines fill the height", true, 1, 853, 480, {106, 0, 640, 480}},
      {"one line is two rows", true, 1, 640, 1, {0, 239, 640, 2}},
  };
  // With a pillarbox the picture is 640 x d wide and two rows per line high, at most 480 x d, and
  // is centred with whole-number division. For 224 lines in 853: x = (853 - 640) / 2 = 106 and y =
  // (480 - 448) / 2 = 16. Without it the line count has no effect.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SDL_Rect r{-1, -1, -1, -1};
    present_dest_rect(c.pillarbox, c.d, c.logical_w, c.lines, &r);
    EXPECT_EQ(r.x, c.want.x);
    EXPECT_EQ(r.y, c.want.y);
    EXPECT_EQ(r.w, c.want.w);
    EXPECT_EQ(r.h, c.want.h);
  }
}

TEST(PresentBlend, AveragesSameSizedFramesOnly) {
  present_frame_blend_reset();
  std::vector<uint32_t> a(6, 0xFF000000u), b(6, 0xFFFEFEFEu);
  present_frame_blend(a.data(), 6);
  EXPECT_EQ(a[0], 0xFF000000u) << "the first frame only fills the history";
  present_frame_blend(b.data(), 6);
  EXPECT_EQ(b[0], 0xFF7F7F7Fu);
  // The history holds the unblended frame: blending 0xFEFEFE with itself.
  std::vector<uint32_t> c(6, 0xFFFEFEFEu);
  // Had the blended 0x7F been kept as history, this call would give (0x7F + 0xFE) / 2 = 0xBE
  // instead.
  present_frame_blend(c.data(), 6);
  EXPECT_EQ(c[0], 0xFFFEFEFEu);
  // A size change restarts without blending.
  std::vector<uint32_t> d(8, 0xFF000000u);
  present_frame_blend(d.data(), 8);
  EXPECT_EQ(d[0], 0xFF000000u);
  // Pictures above 327,680 pixels are left alone.
  std::vector<uint32_t> big(327681, 0xFF102030u);
  present_frame_blend(big.data(), 327681);
  present_frame_blend(big.data(), 327681);
  EXPECT_EQ(big[0], 0xFF102030u);
  present_frame_blend_reset();
}

TEST(PresentRings, PresentAndLoadTransitionWindows) {
  // Positions are counted from the running total, which other tests may already have moved. The
  // ring keeps 4096 records, so after 4100 commits base + 4 to base + 4099 can still be read.
  const uint64_t base = present_ring_total();
  for (int i = 0; i < 4100; ++i) present_ring_commit(i & 3, 320 + i % 7, 240, 0);
  EXPECT_EQ(present_ring_total(), base + 4100);
  PresentRecord r{};
  EXPECT_EQ(present_ring_get(base + 3, &r), 0) << "overwritten";
  EXPECT_EQ(present_ring_get(base + 4100, &r), 0) << "not written yet";
  EXPECT_EQ(present_ring_get(base + 4099, nullptr), 0);
  ASSERT_EQ(present_ring_get(base + 4099, &r), 1);
  EXPECT_EQ(r.kind, 4099 & 3);
  EXPECT_EQ(r.width, 320 + 4099 % 7);
  ASSERT_EQ(present_ring_get(base + 4, &r), 1) << "the oldest kept record";
  EXPECT_EQ(r.kind, 0);
  r.kind = 9;
  // The returned pointer refers to the stored record itself: fields set through it after the
  // commit are seen by the next present_ring_get.
  PresentRecord* amend = present_ring_commit(2, 320, 240, 426);
  amend->kind = 3;
  amend->fallback = 1;
  ASSERT_EQ(present_ring_get(present_ring_total() - 1, &r), 1);
  EXPECT_EQ(r.kind, 3);
  EXPECT_EQ(r.fallback, 1);
  EXPECT_EQ(r.output_width, 426);

  const uint64_t lbase = load_transition_total();
  // This ring holds 512 records: of 520 the first 8 are gone, which makes lbase + 8 the oldest.
  for (int i = 0; i < 520; ++i) load_transition_record(i & 1, 1, 0);
  LoadTransitionRecord t{};
  EXPECT_EQ(load_transition_get(lbase + 7, &t), 0);
  ASSERT_EQ(load_transition_get(lbase + 8, &t), 1);
  EXPECT_EQ(t.read_active, 0);
  ASSERT_EQ(load_transition_get(lbase + 519, &t), 1);
  EXPECT_EQ(t.read_active, 1);
  EXPECT_EQ(t.load_frame, 1);
  EXPECT_EQ(t.load_run, 0);
}

// Sets up a state in which screenshot requests are accepted: not headless, and with a folder of
// its own. The request, the folder and the flags are globals, so TearDown resets them.
class PresentShot : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_headless_ = g_headless;
    g_headless = 0;
    present_shot_set_dir(dir_.path() / "shots");
  }
  void TearDown() override {
    char buf[512];
    // Drain a request that a test left untaken; otherwise the next test would take it.
    while (present_shot_take(buf, sizeof(buf))) {
    }
    present_shot_set_dir({});
    g_headless = saved_headless_;
    g_vk_active = 0;
  }
  kvtest::TempDir dir_;
  int saved_headless_ = 0;
};

TEST_F(PresentShot, RequestsAreConfinedToTheScreenshotFolder) {
  const std::filesystem::path shots = std::filesystem::absolute(dir_.path() / "shots").lexically_normal();
  struct Case {
    std::string path;
    bool ok;
    std::string resolved;  // relative to the folder
  };
  // Paths are judged after resolving dots: sub/../c.png stays inside and is accepted,
  // sub/../../escape.png ends outside. The shots-sibling case shares its leading text with the
  // folder, so comparing plain string prefixes would wrongly let it in.
  const Case cases[] = {
      {"a.png", true, "a.png"},
      {"sub/b.png", true, "sub/b.png"},
      {"sub/../c.png", true, "c.png"},
      {(shots / "d.png").string(), true, "d.png"},
      {"", false, ""},
      {"../escape.png", false, ""},
      {"sub/../../escape.png", false, ""},
      {"/tmp/elsewhere.png", false, ""},
      {(dir_.path() / "shots-sibling" / "x.png").string(), false, ""},
      {"sub/", false, ""},
      {".", false, ""},
      {std::string(600, 'x'), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(present_shot_request(c.path.c_str()), c.ok ? 1 : 0);
    char buf[512] = {};
    // Taking after each request also checks that a refused one leaves nothing pending, and empties
    // the slot for the next case.
    EXPECT_EQ(present_shot_take(buf, sizeof(buf)), c.ok ? 1 : 0);
    if (c.ok) {
      EXPECT_EQ(std::string(buf), (shots / c.resolved).string());
    }
  }
  EXPECT_EQ(present_shot_request(nullptr), 0);
}

TEST_F(PresentShot, HandshakeRefusalsAndSequence) {
  g_headless = 1;
  EXPECT_EQ(present_shot_request("a.png"), 0) << "headless";
  g_headless = 0;
  g_vk_active = 1;
  EXPECT_EQ(present_shot_request("a.png"), 0) << "Vulkan presents";
  g_vk_active = 0;
  ASSERT_EQ(present_shot_request("a.png"), 1);
  // A take without a usable buffer fails but must not use up the request, which the take further
  // down still receives.
  EXPECT_EQ(present_shot_take(nullptr, 10), 0);
  char small[1];
  EXPECT_EQ(present_shot_take(small, 0), 0);
  char buf[512];
  EXPECT_EQ(present_shot_take(buf, sizeof(buf)), 1);
  EXPECT_EQ(present_shot_take(buf, sizeof(buf)), 0) << "taken once";
  const uint32_t seq = present_shot_seq();
  // The sequence number moves on for failures too, so a waiting requester can see that its shot is
  // over and then read the result. A result of 7 reads back as 1.
  present_shot_done(0);
  EXPECT_EQ(present_shot_seq(), seq + 1);
  EXPECT_EQ(present_shot_ok(), 0);
  present_shot_done(7);
  EXPECT_EQ(present_shot_seq(), seq + 2);
  EXPECT_EQ(present_shot_ok(), 1);
}

// Whole presents on the dummy video driver.
class PresentSdl : public ::testing::Test {
 protected:
  void SetUp() override {
    // SDL_Init reads this variable, so it has to be set first.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // Only the window is made here; the renderer, texture and pixel buffer appear with the first
    // host_present_frame, so a test must present once before it touches them.
    sdl_window = SDL_CreateWindow("present test", 0, 0, 640, 480, 0);
    ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
    saved_headless_ = g_headless;
    g_headless = 0;
    // The widescreen projection not engaged yet: plain 4:3 presents.
    saved_engaged_ = g_ws_engaged;
    g_ws_engaged = 0;
    present_shot_set_dir(dir_.path());
    gpu_init();
    // A 320 x 240 15-bit display at VRAM (0, 0): the left half red, the right
    // half blue.
    gpu_write_gp1(gp1(0x08, 0x01));
    gpu_write_gp1(gp1(0x05, 0));
    gpu_write_gp1(gp1(0x06, 0xC00u << 12 | 0x200u));
    gpu_write_gp1(gp1(0x07, 256u << 10 | 16u));
    gpu_write_gp1(gp1(0x03, 0));
    uint16_t* vram = gpu_get_vram();
    // A VRAM row is 1024 pixels of 16 bits, whatever the display width. Red sits in the low five
    // bits (0x001F), blue in bits 10 to 14 (0x7C00).
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) vram[y * 1024 + x] = x < 160 ? 0x001F : 0x7C00;
    gpu_set_screen_kind(0);
  }
  void TearDown() override {
    // The renderer belongs to the window, so the presenter lets go of it first; its pointers must
    // not survive into the next test, which makes a new window.
    present_release_sdl();
    SDL_DestroyWindow(sdl_window);
    sdl_window = nullptr;
    SDL_Quit();
    present_shot_set_dir({});
    g_headless = saved_headless_;
    g_ws_engaged = saved_engaged_;
    s_force_present_after_load = false;
    gpu_write_gp1(gp1(0x03, 0));
  }
  // The renderer's current picture as RGB (output size).
  std::vector<uint8_t> read_back(int* w, int* h) {
    SDL_GetRendererOutputSize(sdl_renderer, w, h);
    std::vector<uint8_t> rgb(static_cast<size_t>(*w) * *h * 3);
    // A null rectangle reads the current viewport, so the viewport is first widened to the whole
    // output to match the buffer's size.
    SDL_RenderSetViewport(sdl_renderer, nullptr);
    SDL_RenderReadPixels(sdl_renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), *w * 3);
    return rgb;
  }
  kvtest::TempDir dir_;
  int saved_headless_ = 0;
  int32_t saved_engaged_ = 1;
};

TEST_F(PresentSdl, FramePresentsAndAScreenshotFromAnotherThreadIsWritten) {
  const uint64_t before = present_ring_total();
  host_present_frame();
  ASSERT_NE(sdl_renderer, nullptr) << "made on demand";
  ASSERT_NE(sdl_texture, nullptr);
  ASSERT_NE(sdl_pixel_buf, nullptr);
  EXPECT_EQ(g_logical_w, 640);
  PresentRecord r{};
  ASSERT_EQ(present_ring_get(before, &r), 1);
  EXPECT_EQ(r.kind, PRESENT_NATIVE43);
  EXPECT_EQ(r.width, 320);
  EXPECT_EQ(r.height, 240);
  // Five-bit colour is moved up by three bits: 31 becomes 0xF8, not 0xFF. Index 319 is the last
  // pixel of the first row.
  EXPECT_EQ(sdl_pixel_buf[0], 0xFFF80000u);
  EXPECT_EQ(sdl_pixel_buf[319], 0xFF0000F8u);

  const uint32_t seq = present_shot_seq();
  int accepted = 0;
  // The other thread only leaves a request; the PNG is written by the next host_present_frame, on
  // the thread that owns the renderer. Joining first makes sure the request is there by then.
  std::thread requester([&] { accepted = present_shot_request("frame.png"); });
  requester.join();
  ASSERT_EQ(accepted, 1);
  host_present_frame();
  EXPECT_EQ(present_shot_seq(), seq + 1);
  EXPECT_EQ(present_shot_ok(), 1);

  int ow = 0, oh = 0;
  SDL_GetRendererOutputSize(sdl_renderer, &ow, &oh);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load((dir_.path() / "frame.png").string().c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, ow);
  EXPECT_EQ(h, oh);
  const unsigned char* left = px + (static_cast<size_t>(h / 2) * w + w / 4) * 3;
  const unsigned char* right = px + (static_cast<size_t>(h / 2) * w + 3 * w / 4) * 3;
  EXPECT_EQ((std::vector<int>{left[0], left[1], left[2]}), (std::vector<int>{0xF8, 0, 0}));
  EXPECT_EQ((std::vector<int>{right[0], right[1], right[2]}), (std::vector<int>{0, 0, 0xF8}));
  stbi_image_free(px);
}

TEST_F(PresentSdl, ScreenshotThatCannotBeWrittenReportsFailure) {
  host_present_frame();
  // The folder's place is taken by a file: the PNG cannot be written.
  const auto blocked = dir_.path() / "blocked";
  kvtest::write_text(blocked, "x");
  present_shot_set_dir(blocked);
  // The request is still accepted, because whether the file can be written is not checked yet; the
  // failure shows up when the frame is presented.
  ASSERT_EQ(present_shot_request("a.png"), 1);
  const uint32_t seq = present_shot_seq();
  host_present_frame();
  EXPECT_EQ(present_shot_seq(), seq + 1);
  EXPECT_EQ(present_shot_ok(), 0);
  EXPECT_EQ(kvtest::read_text(blocked), "x");
}

TEST_F(PresentSdl, DisabledDisplayShowsOneBlackFrameUntilALoad) {
  host_present_frame();
  gpu_write_gp1(gp1(0x03, 1));
  const uint64_t before = present_ring_total();
  host_present_frame();
  EXPECT_TRUE(s_disabled_frame_presented);
  int w = 0, h = 0;
  std::vector<uint8_t> rgb = read_back(&w, &h);
  EXPECT_EQ(rgb[(static_cast<size_t>(h / 2) * w + w / 4) * 3], 0) << "the black frame";

  // Paint the back buffer: further dark vblanks must leave it alone.
  SDL_SetRenderDrawColor(sdl_renderer, 0, 200, 0, 255);
  SDL_RenderClear(sdl_renderer);
  host_present_frame();
  host_present_frame();
  rgb = read_back(&w, &h);
  EXPECT_EQ(rgb[1], 200) << "no second black present";
  PresentRecord r{};
  // All three dark vblanks are logged as blank, including the two that presented nothing.
  for (uint64_t i = before; i < before + 3; ++i) {
    ASSERT_EQ(present_ring_get(i, &r), 1);
    EXPECT_EQ(r.kind, PRESENT_BLANK);
    EXPECT_EQ(r.output_width, 0);
  }
  // After a save-state load it is shown once more.
  s_force_present_after_load = true;
  // The load flag lasts for one present: this call draws black over the green and clears it.
  host_present_frame();
  EXPECT_FALSE(s_force_present_after_load);
  rgb = read_back(&w, &h);
  EXPECT_EQ(rgb[1], 0);
  // The display back on: pictures again, and the blank is forgotten.
  gpu_write_gp1(gp1(0x03, 0));
  host_present_frame();
  EXPECT_FALSE(s_disabled_frame_presented);
}

TEST_F(PresentSdl, EngagedNativeWideFrameIsPillarboxedInAWideArea) {
  const int32_t saved_num = g_video_aspect_num, saved_den = g_video_aspect_den;
  g_video_aspect_num = 16;
  g_video_aspect_den = 9;
  g_ws_engaged = 1;
  g_ws_native_wide = 1;
  gpu_write_gp1(gp1(0x07, 240u << 10 | 16u));  // 224 lines
  host_present_frame();
  EXPECT_EQ(g_logical_w, 853);
  PresentRecord r{};
  ASSERT_EQ(present_ring_get(present_ring_total() - 1, &r), 1);
  EXPECT_EQ(r.height, 224);
  EXPECT_TRUE(r.kind == PRESENT_NATIVE43 || r.kind == PRESENT_CANONICAL);
  // The bars left and right of the 640-wide picture stay black; the picture
  // is red on its left.
  int w = 0, h = 0;
  std::vector<uint8_t> rgb = read_back(&w, &h);
  // The bar is 106 logical pixels wide, so 50 lies inside it and 126 inside the picture; both are
  // scaled to the real output width.
  const int scale_x_bar = w * 50 / 853;            // inside the left bar
  const int picture_left = w * (106 + 20) / 853;   // inside the picture
  const size_t mid = static_cast<size_t>(h / 2) * w;
  EXPECT_EQ(rgb[(mid + scale_x_bar) * 3], 0);
  EXPECT_EQ(rgb[(mid + picture_left) * 3], 0xF8);
  // Rows above the 448-row picture (16 logical rows) are black.
  EXPECT_EQ(rgb[(static_cast<size_t>(h * 5 / 480) * w + picture_left) * 3], 0);
  // TearDown restores only g_ws_engaged of these, so the test puts back the others itself.
  g_ws_engaged = 0;
  g_ws_native_wide = 0;
  g_video_aspect_num = saved_num;
  g_video_aspect_den = saved_den;
}

TEST_F(PresentSdl, ThirdSlowPresentSwitchesVsyncOff) {
  host_present_frame();  // makes the renderer
  ASSERT_NE(sdl_renderer, nullptr);
  g_present_slow_count = 0;
  g_present_vsync_disabled = 0;
  // With a million ticks per second one tick is a microsecond, so 250001 is the smallest time
  // above the 250 ms limit.
  const uint64_t freq = 1000000;
  present_note_swap_time(250000, freq);  // exactly 250 ms is not slow
  present_note_swap_time(10000, freq);
  EXPECT_EQ(g_present_slow_count, 0);
  present_note_swap_time(250001, freq);
  present_note_swap_time(400000, freq);
  EXPECT_EQ(g_present_slow_count, 2);
  EXPECT_EQ(g_present_vsync_disabled, 0);
  present_note_swap_time(300000, freq);
  EXPECT_EQ(g_present_slow_count, 3);
  EXPECT_EQ(g_present_vsync_disabled, 1);
  present_note_swap_time(300000, freq);
  EXPECT_EQ(g_present_slow_count, 3) << "no counting once vsync is off";
  g_present_slow_count = 0;
  g_present_vsync_disabled = 0;
}

TEST_F(PresentSdl, SupersampledFrameIsRenderedAtTheRenderersScale) {
  g_video_scale = 2;
  gr_set_scale(2);
  // Draw through the renderer so that its supersampled copy has the picture.
  gpu_write_gp0(0x020000FFu);  // fill red
  // A fill takes three words: the colour as 0xBBGGRR under the command byte, the corner as y << 16
  // | x, then the size as height << 16 | width. This one starts at (0, 0).
  gpu_write_gp0(0);
  gpu_write_gp0(240u << 16 | 160u);
  gpu_write_gp0(0x02FF0000u);  // fill blue
  gpu_write_gp0(160u);
  gpu_write_gp0(240u << 16 | 160u);
  host_present_frame();
  ASSERT_NE(sdl_pixel_buf, nullptr);
  ASSERT_EQ(gr_scale(), 2);
  {
    // 640 x 480: each row is 640 pixels, red then blue.
    // Full intensity is 0xF8 or 0xFF depending on the expansion.
    auto red = [](uint32_t p) { return (p >> 16 & 0xFF) >= 0xF8 && (p & 0xFFFF) == 0; };
    auto blue = [](uint32_t p) { return (p & 0xFF) >= 0xF8 && (p & 0xFFFF00) == 0; };
    EXPECT_TRUE(red(sdl_pixel_buf[0]));
    // At scale 2 the colour edge moves from column 160 to 320, so 319 and 320 are the pixels on
    // either side of it.
    EXPECT_TRUE(red(sdl_pixel_buf[319]));
    EXPECT_TRUE(blue(sdl_pixel_buf[320]));
    EXPECT_TRUE(blue(sdl_pixel_buf[479 * 640 + 639]));
  }
  int w = 0, h = 0;
  std::vector<uint8_t> rgb = read_back(&w, &h);
  const size_t mid = static_cast<size_t>(h / 2) * w;
  EXPECT_GE(rgb[(mid + w / 4) * 3], 0xF8) << "left half red in the window";
  EXPECT_EQ(rgb[(mid + w / 4) * 3 + 2], 0);
  EXPECT_GE(rgb[(mid + 3 * w / 4) * 3 + 2], 0xF8) << "right half blue";
  EXPECT_EQ(rgb[(mid + 3 * w / 4) * 3], 0);
  // The scale is global; left at 2, later tests would get a 640-wide buffer instead of 320.
  gr_set_scale(1);
  g_video_scale = 1;
}
