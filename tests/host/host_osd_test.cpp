/*
 * Checks the on-screen overlay layer and two interfaces it is shown with, the volume and rewind
 * functions. Most tests pass plain values in and compare what comes back; the drawing tests use a
 * fixture that renders into a 16 x 16 memory surface and reads single pixels from it. Volume and
 * menu state live outside the tests, so a test that changes them leaves full volume and a closed
 * menu behind.
 */
#include "host/host_osd.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "host/host_volume.h"
#include "host/psx_rewind.h"
#include "state/savestate.h"

namespace {

TEST(HostVolume, ClampsToZeroToHundred) {
  struct Case {
    int start;
    int delta;
    int want;
  } adjust[] = {{98, 5, 100}, {3, -5, 0}, {50, 5, 55}, {100, 5, 100}, {0, -5, 0}, {10, -2147483647, 0},
                {90, 2147483647, 100}};
  // The extreme deltas guard the arithmetic: 90 + 2147483647 does not fit in an int, so the sum
  // must be bounded without overflowing to give 100.
  for (const auto& c : adjust) {
    host_volume_set(c.start);
    host_volume_adjust(c.delta);
    EXPECT_EQ(host_volume_get(), c.want) << c.start << " " << c.delta;
  }
  EXPECT_EQ(host_volume_set(150), 0);
  EXPECT_EQ(host_volume_get(), 100);
  EXPECT_EQ(host_volume_set(-4), 0);
  EXPECT_EQ(host_volume_get(), 0);
  host_volume_set(100);
}

TEST(RewindInterface, ReportsClosedAndNothingToDraw) {
  // Enabling and sizing the rewind must change nothing here: it still reports disabled and refuses
  // to open.
  psx_rewind_set_enabled(1);
  psx_rewind_set_depth(50);
  psx_rewind_set_interval(15);
  EXPECT_EQ(psx_rewind_toggle(), 0);
  EXPECT_EQ(psx_rewind_is_open(), 0);
  EXPECT_EQ(psx_rewind_enabled(), 0);
  EXPECT_EQ(psx_rewind_needs_present(), 0);
  EXPECT_EQ(psx_rewind_accept(), 0);
  EXPECT_EQ(psx_rewind_cancel(), 0);
  // The pointer starts out non-null, aimed at itself, and the sizes at 7, so the checks below
  // prove that the call clears its outputs even when it returns 0.
  const uint32_t* px = reinterpret_cast<const uint32_t*>(&px);
  int w = 7;
  int h = 7;
  EXPECT_EQ(psx_rewind_overlay_image(&px, &w, &h), 0);
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(psx_rewind_slide(), 0.0f);
}

TEST(HostOsd, NeedsPresentWhileTheSaveStateMenuIsOpen) {
  psx_savestate_menu_set_state(1, 3);
  EXPECT_EQ(host_osd_needs_present(), 1);
  psx_savestate_menu_set_state(0, 3);
  EXPECT_EQ(host_osd_needs_present(), 0);
  const uint32_t* px = nullptr;
  int w = 1;
  int h = 1;
  EXPECT_EQ(host_osd_image(&px, &w, &h), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(host_osd_volume_image(&px, &w, &h), 0);
}

TEST(HostOsd, RewindStripGeometry) {
  struct Case {
    int target_h, image_h;
    float slide;
    int want_y, want_h;
  } cases[] = {
      {480, 4, 1.0f, 476, 4},    // 4 x 480 < 3840: drawn at its own height
      {480, 40, 1.0f, 440, 40},  // scaled like the 480-line area
      {960, 40, 1.0f, 880, 80},
      {960, 40, 0.0f, 960, 80},  // not slid in: below the bottom edge
      {960, 40, 0.5f, 920, 80},
  };
  // The height is image_h x target_h / 480 and the top is target_h - slide x height: 40 lines at
  // 960 become 80, and half slid in they start at 960 - 40 = 920.
  for (const auto& c : cases) {
    int y = -1;
    int h = -1;
    host_osd_strip_rect(c.target_h, c.image_h, c.slide, &y, &h);
    EXPECT_EQ(y, c.want_y) << c.target_h << " " << c.image_h << " " << c.slide;
    EXPECT_EQ(h, c.want_h);
  }
}

// Drawing on a software renderer over a plain surface: no display needed.
class OsdDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, 16, 16, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(surface_, nullptr) << SDL_GetError();
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
    ASSERT_NE(renderer_, nullptr) << SDL_GetError();
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
  }
  void TearDown() override {
    // The overlay code keeps textures for this renderer, so it must drop them before SDL destroys
    // the renderer and its textures with it. The surface goes last because the software renderer
    // draws into it.
    host_osd_forget_renderer(renderer_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (surface_) SDL_FreeSurface(surface_);
  }
  uint32_t pixel(int x, int y) {
    uint32_t out = 0;
    SDL_Rect r{x, y, 1, 1};
    SDL_RenderReadPixels(renderer_, &r, SDL_PIXELFORMAT_ARGB8888, &out, 4);
    return out;
  }
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
};

TEST_F(OsdDraw, ImageIsStretchedAndAlphaBlended) {
  const std::vector<uint32_t> red(4, 0xFFFF0000u);
  host_osd_draw_image(renderer_, HOST_OSD_SAVESTATE_MENU, red.data(), 2, 2, 0, 16, 16);
  EXPECT_EQ(pixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(pixel(15, 15), 0xFFFF0000u);

  // A half-transparent white strip over the red, 4 lines from y = 12.
  const std::vector<uint32_t> veil(4, 0x80FFFFFFu);
  host_osd_draw_image(renderer_, HOST_OSD_REWIND_STRIP, veil.data(), 2, 2, 12, 16, 4);
  EXPECT_EQ(pixel(8, 11), 0xFFFF0000u);
  // Alpha 0x80 is about half, so white over a green channel of 0 gives roughly 0x80; the range
  // leaves room for rounding.
  const uint32_t blended = pixel(8, 13);
  EXPECT_EQ(blended >> 16 & 0xFF, 0xFFu);
  EXPECT_GT(blended >> 8 & 0xFF, 0x70u);
  EXPECT_LT(blended >> 8 & 0xFF, 0x90u);

  // A size that changes recreates the cached texture; nothing is left over.
  const std::vector<uint32_t> blue(9, 0xFF0000FFu);
  host_osd_draw_image(renderer_, HOST_OSD_SAVESTATE_MENU, blue.data(), 3, 3, 0, 0, 0);
  EXPECT_EQ(pixel(2, 2), 0xFF0000FFu) << "a size that is not positive takes the image's";
  EXPECT_EQ(pixel(3, 3), 0xFFFF0000u);
}

TEST_F(OsdDraw, NothingIsDrawnWithoutOverlayImages) {
  host_osd_draw_sdl(renderer_);
  host_osd_draw_sdl(nullptr);
  EXPECT_EQ(pixel(0, 0), 0xFF000000u);
  EXPECT_EQ(pixel(15, 15), 0xFF000000u);
}

}  // namespace
