// The widescreen projection refresh: the mode it derives from the display
// aspect and that the GTE and the engine are told only on a change.
#include "host/ws_projection.h"

#include <gtest/gtest.h>

#include <vector>

#include "gpu/gpu_ws.h"
#include "host/host_present.h"

namespace {

struct Applied {
  int gte_num, gte_den, num, den, mode;
  bool operator==(const Applied&) const = default;
};
std::vector<Applied> g_applied;
// Stands in as the observer and logs each application, so tests can count them as well as check
// their values.
void record(int gte_num, int gte_den, int num, int den, int mode) {
  g_applied.push_back({gte_num, gte_den, num, den, mode});
}

class WsProjection : public ::testing::Test {
 protected:
  void SetUp() override {
    g_applied.clear();
    ws_projection_set_observer_for_test(record);
    g_ws_engaged = 1;
    // -1 is none of the modes 0 to 2, so the first refresh counts as a change and is applied.
    g_ws_projection_mode = -1;
    g_ws_native_wide = 0;
  }
  // The observer goes first so the restoring refresh is not recorded. Resetting the mode to -1
  // before that refresh makes it apply 4:3 again even if the mode was already 0, which undoes a
  // wide projection left by a test.
  void TearDown() override {
    ws_projection_set_observer_for_test(nullptr);
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    g_ws_native_wide = 0;
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
    g_ws_projection_mode = -1;
    g_ws_engaged = 1;
  }
  static void aspect(int num, int den) {
    g_video_aspect_num = num;
    g_video_aspect_den = den;
  }
};

TEST_F(WsProjection, ModeFollowsTheAspectAndNativeWide) {
  struct Case {
    int num, den, native_wide, mode, gte_num, gte_den;
  } cases[] = {
      {4, 3, 0, 0, 4, 3}, {8, 6, 1, 0, 4, 3}, {16, 9, 0, 1, 16, 9}, {21, 9, 0, 1, 21, 9}, {16, 9, 1, 2, 4, 3},
  };
  // 8:6 equals 4:3, so it gives mode 0 even with native wide on, yet the display aspect is passed
  // on unreduced. 16:9 gives mode 1 with a 16:9 GTE, or mode 2 with native wide, where the GTE
  // stays at 4:3.
  for (const Case& c : cases) {
    g_applied.clear();
    g_ws_projection_mode = -1;
    aspect(c.num, c.den);
    g_ws_native_wide = c.native_wide;
    refresh_widescreen_projection();
    ASSERT_EQ(g_applied.size(), 1u) << c.num << ":" << c.den;
    EXPECT_EQ(g_applied[0], (Applied{c.gte_num, c.gte_den, c.num, c.den, c.mode})) << c.num << ":" << c.den;
    EXPECT_EQ(g_ws_projection_mode, c.mode);
  }
}

TEST_F(WsProjection, BackFromWideToFourThreeReconfiguresOnce) {
  aspect(16, 9);
  refresh_widescreen_projection();
  refresh_widescreen_projection();
  ASSERT_EQ(g_applied.size(), 1u) << "an unchanged projection is not re-applied";
  EXPECT_EQ(ws_mode, 1);
  aspect(4, 3);
  // Five refreshes may add only one entry, the change back from mode 1 to 0.
  for (int i = 0; i < 5; ++i) refresh_widescreen_projection();
  ASSERT_EQ(g_applied.size(), 2u);
  EXPECT_EQ(g_applied[1], (Applied{4, 3, 4, 3, 0}));
  EXPECT_EQ(ws_mode, 0);
}

TEST_F(WsProjection, NothingWhileNotEngaged) {
  g_ws_engaged = 0;
  aspect(16, 9);
  refresh_widescreen_projection();
  EXPECT_TRUE(g_applied.empty());
  EXPECT_EQ(g_ws_projection_mode, -1);
}

}  // namespace
