// Presenter rules that need no context: fitting, short frames, overlay
// scale and the settings' stored values.
#include <gtest/gtest.h>

#include "render/gpu_gl_renderer.h"

namespace {

struct FitCase {
  int dw, dh, num, den;
  GlFit want;
};

// The limiting side is kept and the other is derived and centred: 640 * 9 / 16 = 360, leaving (480
// - 360) / 2 = 60 above. Division truncates, so a 1x1 drawable at 16:9 gets height 0.
TEST(GlPresentFit, LetterboxAndPillarbox) {
  const FitCase cases[] = {
      {640, 480, 16, 9, {0, 60, 640, 360}},
      {640, 480, 4, 3, {0, 0, 640, 480}},
      {2560, 1080, 4, 3, {560, 0, 1440, 1080}},
      {640, 480, 0, 9, {0, 0, 640, 480}},  // a non-positive value gives 4:3
      {1, 1, 16, 9, {0, 0, 1, 0}},
  };
  for (const FitCase& c : cases) {
    const GlFit f = gl_present_fit(c.dw, c.dh, c.num, c.den);
    EXPECT_EQ(f.x, c.want.x) << c.dw << "x" << c.dh;
    EXPECT_EQ(f.y, c.want.y) << c.dw << "x" << c.dh;
    EXPECT_EQ(f.w, c.want.w) << c.dw << "x" << c.dh;
    EXPECT_EQ(f.h, c.want.h) << c.dw << "x" << c.dh;
  }
}

// The aspect is stored between calls; a last argument of 1 overrides it with 4:3.
TEST(GlPresentFit, DisplayAspectAndForcedFourThree) {
  gl_renderer_set_display_aspect(16, 9);
  GlFit f = gl_present_fit_display(640, 480, 0);
  EXPECT_EQ(f.y, 60);
  EXPECT_EQ(f.h, 360);
  f = gl_present_fit_display(640, 480, 1);
  EXPECT_EQ(f.y, 0);
  EXPECT_EQ(f.h, 480);
  // Falls back to 4:3, which is also what later tests inherit.
  gl_renderer_set_display_aspect(0, 9);
  f = gl_present_fit_display(640, 480, 0);
  EXPECT_EQ(f.h, 480);
}

// Height scales by lines / 240 and the result is centred: 960 * 120 / 240 = 480, with 240 above.
// By that rule 192 lines would give 768, but from there on the full 960 is used.
TEST(GlPresentFit, ShortFramesKeepTheirSizeAgainst240Lines) {
  const GlFit pic{0, 0, 1280, 960};
  GlFit f = gl_present_short_frame(pic, 120);
  EXPECT_EQ(f.h, 480);
  EXPECT_EQ(f.y, 240);
  f = gl_present_short_frame(pic, 192);  // 192 lines and more fill the picture
  EXPECT_EQ(f.h, 960);
  EXPECT_EQ(f.y, 0);
  f = gl_present_short_frame(GlFit{0, 0, 2, 1}, 1);  // less than one line is one
  EXPECT_EQ(f.h, 1);
}

// The scale is dh / 480 truncated and held to 1 to 8, and the margin is 8 times that. 4319 gives
// 8, and 4320 would give 9 but is capped.
TEST(GlPresentOsd, ScaleAndMarginFromDrawableHeight) {
  const struct {
    int dh, k, m;
  } cases[] = {{479, 1, 8}, {480, 1, 8}, {1080, 2, 16}, {4319, 8, 64}, {4320, 8, 64}, {10000, 8, 64}};
  for (const auto& c : cases) {
    int k = 0, m = 0;
    gl_osd_scale(c.dh, &k, &m);
    EXPECT_EQ(k, c.k) << c.dh;
    EXPECT_EQ(m, c.m) << c.dh;
  }
}

TEST(GlPresentSettings, StoredValues) {
  // Starts outside the 0 to 1 range that strengths are clamped to, so a getter that writes nothing
  // is caught.
  float s = -1.0f;
  EXPECT_EQ(gl_renderer_set_scanlines(1, 2.0f), 1);
  EXPECT_EQ(gl_renderer_get_scanlines(&s), 1);
  EXPECT_FLOAT_EQ(s, 1.0f);
  EXPECT_EQ(gl_renderer_set_scanlines(7, -3.0f), 1);
  gl_renderer_get_scanlines(&s);
  EXPECT_FLOAT_EQ(s, 0.0f);
  EXPECT_EQ(gl_renderer_set_scanlines(0, 0.5f), 0);

  gl_renderer_set_fmv_filter(2);
  // An unsupported value leaves the previous choice of 2 in place.
  gl_renderer_set_fmv_filter(4);
  EXPECT_EQ(gl_renderer_get_fmv_filter(), 2);
  gl_renderer_set_fmv_filter(0);

  // Clearing with null succeeds even without a context, unlike setting an image.
  EXPECT_EQ(gl_renderer_set_bezel(nullptr, 0, 0), 1);
  EXPECT_EQ(gl_renderer_has_bezel(), 0);
  const uint8_t px[4] = {1, 2, 3, 4};
  EXPECT_EQ(gl_renderer_set_bezel(px, 1, 1), 0);  // no context
  EXPECT_EQ(gl_renderer_has_bezel(), 0);
}

TEST(GlPresentNoContext, PresentsReturnAtOnce) {
  const uint32_t px[4] = {};
  gl_renderer_present(px, 2, 2, 0, 0, 0);
  gl_renderer_present_blank();
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  EXPECT_EQ(gl_renderer_present_hold_last(), 0);
  EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 0);
  // A present that returns early must not be recorded either, so index 0 has nothing to give.
  EXPECT_EQ(gl_renderer_pres_total(), 0u);
  GlPresRecord r;
  EXPECT_EQ(gl_renderer_pres_get(0, &r), 0);
}

}  // namespace
