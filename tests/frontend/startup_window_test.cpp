#include "frontend/startup_window.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowSizeRule, FromUsableBoundsAspectAndExplicitWidth) {
  const struct {
    bool ok;
    int bw, bh, explicit_w, num, den;
    int w, h;
  } cases[] = {
      {true, 1920, 1040, 0, 16, 9, 1848, 1039},  // too tall at full width: fitted to the height
      {true, 1920, 1040, 500, 4, 3, 640, 480},   // explicit width below the minimum
      {true, 1920, 1040, 1000, 4, 3, 1000, 750},
      {true, 1920, 1040, 2500, 4, 3, 1386, 1039},  // not smaller than the display: the display's width
      {true, 1280, 1024, 0, 4, 3, 1280, 960},
      {false, 0, 0, 0, 4, 3, 1280, 960},  // no bounds, no explicit width
      {false, 0, 0, 500, 16, 9, 640, 360},
      {true, -1, 1040, 800, 4, 3, 800, 600},  // bounds not positive count as none
  };
  for (const auto& c : cases) {
    const StartupWindowSize s = startup_window_size(c.ok, c.bw, c.bh, c.explicit_w, c.num, c.den);
    EXPECT_EQ(s.w, c.w) << c.bw << "x" << c.bh << " w " << c.explicit_w << " " << c.num << ":" << c.den;
    EXPECT_EQ(s.h, c.h) << c.bw << "x" << c.bh << " w " << c.explicit_w << " " << c.num << ":" << c.den;
  }
}

TEST(SoftwarePresenter, StagingAndTextureGrowWithSupersampling) {
  EXPECT_EQ(startup_staging_bytes(1), 1474560u);
  EXPECT_EQ(startup_staging_bytes(4), 23592960u);
  const StartupWindowSize t = startup_texture_size(4);
  EXPECT_EQ(t.w, 2560);
  EXPECT_EQ(t.h, 2304);
}

}  // namespace
