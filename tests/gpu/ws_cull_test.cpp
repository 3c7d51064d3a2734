/*
 * Checks how the widescreen engine derives its horizontal margin and how the cull predicates and
 * scaled bounds respond to it. A test starts from the fixture's state with no margin, selects an
 * aspect or an override, and then queries the engine. These settings are global and outlive the
 * call that made them, so setup must come before the queries. Compares are mostly probed on both
 * sides of an edge, such as 372 and 373 for a limit of 320 + 53.
 */
#include <functional>

#include "ws_fixture.h"

namespace {

using kvtest::WsTest;

// At 16:9 a 320-pixel view grows by 4/3 to about 426, and half the extra 106 gives 53 per side.
// Cull guard pixels add to that (53 + 8 = 61), and activation guard pixels add on top (61 + 5 =
// 66). Activation is unsigned and stays 0 when the margin is -9.
TEST_F(WsTest, MarginFollowsModeAspectAndOverride) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    int margin;
    uint32_t activation;
  };
  const Case cases[] = {
      {"off", [] {}, 0, 0},
      {"4:3 in mode 1", [] { squash(4, 3); }, 0, 0},
      {"16:9 X squash", [] { squash(16, 9); }, 53, 53},
      {"21:9 X squash", [] { squash(21, 9); }, 120, 120},
      {"16:9 X squash with guard pixels",
       [] {
         squash(16, 9);
         gpu_ws_set_cull_guard_pixels(8);
         gpu_ws_set_activation_guard_pixels(5);
       },
       61, 66},
      {"narrower than 4:3 gives a negative margin", [] { squash(5, 4); }, -9, 0},
      {"mode 1 while the frame is shown as 4:3", [] { gpu_ws_configure(16, 9, 0, 0, 1); }, 0, 0},
      {"16:9 native wide, 320 pixels, even in a frame shown as 4:3", [] { native_wide(16, 9); }, 53, 53},
      {"21:9 native wide", [] { native_wide(21, 9); }, 120, 120},
      {"native wide with game content",
       [] {
         gpu_ws_set_full_2d(1);
         native_wide(16, 9);
       },
       53, 53},
      {"native wide at 4:3", [] { native_wide(4, 3); }, 0, 0},
      {"override 0",
       [] {
         squash(16, 9);
         gpu_ws_set_margin_override(0);
       },
       0, 0},
      {"override 10 takes no guard pixels",
       [] {
         squash(16, 9);
         gpu_ws_set_cull_guard_pixels(8);
         gpu_ws_set_activation_guard_pixels(3);
         gpu_ws_set_margin_override(10);
       },
       10, 13},
      {"override applies with widening off", [] { gpu_ws_set_margin_override(7); }, 7, 7},
  };
  for (const auto& c : cases) {
    // Guard pixels and overrides set by one row would otherwise leak into the next.
    reset();
    c.setup();
    EXPECT_EQ(psx_ws_x_margin(), c.margin) << c.name;
    EXPECT_EQ(psx_ws_activation_margin(), c.activation) << c.name;
  }
}

TEST_F(WsTest, PredicatesAreThePlainInstructionWithoutAMargin) {
  // Includes the edges that move at margin 53, so an unwanted widening shows up here. 65535
  // separates the two range checks from a full-width compare: its low half is -1 when read as
  // signed.
  for (int32_t v : {-32768, -54, -53, -1, 0, 1, 319, 320, 372, 373, 65535}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(psx_ws_cull_slti(v, 320), v < 320);
    EXPECT_EQ(psx_ws_cull_slti_lower(v, 0xFFF0), v < -16);
    EXPECT_EQ(psx_ws_cull_bltz(v), v < 0);
    EXPECT_EQ(psx_ws_cull_sltiu(v, 320), static_cast<uint32_t>(static_cast<int16_t>(v)) < 320u);
    EXPECT_EQ(psx_ws_cull_vxrange(v, 320), static_cast<uint32_t>(v & 0xFFFF) < 320u);
    EXPECT_EQ(psx_ws_xclip_bound(v), static_cast<uint32_t>(v));
    EXPECT_EQ(psx_ws_player_x_bound(v), static_cast<uint32_t>(v));
    EXPECT_EQ(psx_ws_depth_bound(v), v);
    EXPECT_EQ(psx_ws_plane_nx(v), static_cast<uint32_t>(v));
    EXPECT_EQ(psx_ws_cull_keep_result(5, 1), 5u);
  }
}

TEST_F(WsTest, PredicatesAt16By9) {
  squash(16, 9);  // m = 53
  struct Case {
    const char* name;
    // 64 bits hold both signed and unsigned results. Rows expecting a negative value from an
    // unsigned function cast to int32_t first, or -133 would arrive as 4294967163.
    int64_t got, want;
  };
  // The bounds do not share one scale. The player bound grows by whole pixels, 426/320, so 320 in
  // the upper half becomes exactly 426 (0x01AA0000), where 4/3 would leave a fraction. Depth uses
  // 4/3 rounded to nearest: 1000 gives 1333 and 2 gives 3. The plane component shrinks by 3/4.
  const Case cases[] = {
      {"slti 372 < 320 + 53", psx_ws_cull_slti(372, 320), 1},
      {"slti 373", psx_ws_cull_slti(373, 320), 0},
      {"slti_lower -69 < -16 - 53", psx_ws_cull_slti_lower(-70, 0xFFF0), 1},
      {"slti_lower -69", psx_ws_cull_slti_lower(-69, 0xFFF0), 0},
      {"slti_lower uses only 16 bits", psx_ws_cull_slti_lower(-70, 0x1FFF0), 1},
      {"bltz -53", psx_ws_cull_bltz(-53), 0},
      {"bltz -54", psx_ws_cull_bltz(-54), 1},
      {"sltiu -53", psx_ws_cull_sltiu(-53, 320), 1},
      {"sltiu -54", psx_ws_cull_sltiu(-54, 320), 0},
      {"sltiu 372", psx_ws_cull_sltiu(372, 320), 1},
      {"sltiu 373", psx_ws_cull_sltiu(373, 320), 0},
      {"sltiu takes the low 16 bits signed", psx_ws_cull_sltiu(0x10000 - 53, 320), 1},
      {"vxrange -53", psx_ws_cull_vxrange(-53, 320), 1},
      {"vxrange 372", psx_ws_cull_vxrange(372, 320), 1},
      {"vxrange 373", psx_ws_cull_vxrange(373, 320), 0},
      {"xclip lifted", psx_ws_xclip_bound(100), 0x7FFFFFFF},
      {"player bound 100", static_cast<int32_t>(psx_ws_player_x_bound(100)), 133},
      {"player bound -100", static_cast<int32_t>(psx_ws_player_x_bound(-100)), -133},
      {"player bound of a LUI value", static_cast<int32_t>(psx_ws_player_x_bound(0x01400000)), 0x01AA0000},
      {"depth 1000", psx_ws_depth_bound(1000), 1333},
      {"depth 2", psx_ws_depth_bound(2), 3},
      {"depth -2", psx_ws_depth_bound(-2), -3},
      {"plane 4096", static_cast<int32_t>(psx_ws_plane_nx(4096)), 3072},
      {"plane -4096", static_cast<int32_t>(psx_ws_plane_nx(-4096)), -3072},
      {"keep result", psx_ws_cull_keep_result(0, 1), 1},
      {"keep result 0", psx_ws_cull_keep_result(1, 0), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A negative margin moves the compares inward, so 310 passes against 320 - 9 = 311, while the
// bounds and the keep result stay plain.
TEST_F(WsTest, NarrowingMarginNarrowsComparesButKeepsBounds) {
  squash(5, 4);  // m = -9
  EXPECT_EQ(psx_ws_cull_slti(310, 320), 1);
  EXPECT_EQ(psx_ws_cull_slti(311, 320), 0);
  EXPECT_EQ(psx_ws_cull_bltz(8), 1);
  EXPECT_EQ(psx_ws_cull_bltz(9), 0);
  EXPECT_EQ(psx_ws_xclip_bound(100), 100u);
  EXPECT_EQ(psx_ws_depth_bound(1000), 1000);
  EXPECT_EQ(psx_ws_cull_keep_result(0, 1), 0u);
}

// 0x7FFFFFF0 + 320 exceeds INT32_MAX; a wrapped sum would be negative and reject everything on
// screen.
TEST_F(WsTest, HugeOverrideLiftsBoundsWithoutWrapping) {
  gpu_ws_set_margin_override(0x7FFFFFF0);
  EXPECT_EQ(psx_ws_cull_slti(0x7FFFFFFF, 320), 1);
  EXPECT_EQ(psx_ws_cull_bltz(-0x7FFFFFF0), 0);
  EXPECT_EQ(psx_ws_cull_slti_lower(-0x7FFFFFFF, 0), 1);
  EXPECT_EQ(psx_ws_cull_slti_lower(-0x7FFFFFF0, 0), 0);
}

TEST_F(WsTest, KeepSites) {
  const uint32_t addr[] = {0x80040000}, word[] = {0x28410140}, result[] = {1};
  gpu_ws_set_cull_keep_sites(addr, word, result, 1);
  uint32_t out = 99;
  // The site is listed at 0x80040000 but matches through its 0xA0040000 mirror too.
  EXPECT_EQ(psx_ws_cull_keep_site(0xA0040000, 0x28410140, 0, &out), 1);
  EXPECT_EQ(out, 0u);  // no margin: the plain result
  squash(16, 9);
  EXPECT_EQ(psx_ws_cull_keep_site(0x80040000, 0x28410140, 0, &out), 1);
  EXPECT_EQ(out, 1u);  // widened: the configured result
  // A sentinel, to show that a miss leaves the output untouched.
  out = 99;
  EXPECT_EQ(psx_ws_cull_keep_site(0x80040000, 0x28410141, 0, &out), 0);  // another word is no site
  EXPECT_EQ(out, 99u);
  // The output pointer is optional; a match is still reported.
  EXPECT_EQ(psx_ws_cull_keep_site(0x80040000, 0x28410140, 0, nullptr), 1);
}

}  // namespace
