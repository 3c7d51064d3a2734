// 60 FPS smoothing and the 24-bit movie staging.
#include "host/smooth_60.h"

#include <gtest/gtest.h>

#include <vector>

#include "gpu/gpu.h"

namespace {

class Smooth60 : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_smooth_60fps;
    g_smooth_60fps = 1;
    smooth_60_reset();
  }
  void TearDown() override {
    smooth_60_reset();
    g_smooth_60fps = saved_;
  }
  int32_t saved_ = 0;
};

std::vector<uint32_t> solid(uint32_t argb, size_t n) { return std::vector<uint32_t>(n, argb); }

uint32_t half(uint32_t a, uint32_t b) { return (((a >> 1) & 0x7F7F7F) + ((b >> 1) & 0x7F7F7F)) | 0xFF000000u; }

}  // namespace

TEST_F(Smooth60, ThirtyFpsGameIsShownWithBlendedFramesBetween) {
  const uint32_t A = 0xFF204060, B = 0xFF406080, C = 0xFF6080A0;
  const uint32_t in[] = {A, A, B, B, C, C};
  const uint32_t want[] = {A, A, half(A, B), B, half(B, C), C};
  testing::internal::CaptureStdout();
  for (int i = 0; i < 6; ++i) {
    std::vector<uint32_t> f = solid(in[i], 64 * 48);
    smooth_60_present(f.data(), 64, 48, true);
    EXPECT_EQ(f[0], want[i]) << "frame " << i;
    EXPECT_EQ(f.back(), want[i]) << "frame " << i;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "kestrovan: 60 FPS smoothing active (guest timing preserved)\n") << "printed once";
}

TEST_F(Smooth60, HardCutIsShownUnblended) {
  std::vector<uint32_t> a = solid(0xFF000000, 100), b = solid(0xFFFFFFFF, 100);
  std::vector<uint32_t> f = a;
  smooth_60_present(f.data(), 10, 10, true);
  f = a;
  smooth_60_present(f.data(), 10, 10, true);  // repeat
  f = b;                                      // d = 765 on every sample
  smooth_60_present(f.data(), 10, 10, true);
  EXPECT_EQ(f[0], 0xFFFFFFFFu);
  // Just under the thresholds: d = 3 x 106 = 318 is not above 320, so it blends.
  std::vector<uint32_t> c = solid(0xFF959595, 100), e = solid(0xFFFFFFFF, 100);
  smooth_60_present(c.data(), 10, 10, true);
  f = solid(0xFF959595, 100);
  smooth_60_present(f.data(), 10, 10, true);
  f = e;
  smooth_60_present(f.data(), 10, 10, true);
  EXPECT_EQ(f[0], half(0xFF959595, 0xFFFFFFFF));
}

TEST_F(Smooth60, ResetsOnSizeChangeAndWhenNotAllowed) {
  const uint32_t A = 0xFF102030, B = 0xFF304050;
  struct Step {
    uint32_t px;
    int w, h;
    bool allow;
    uint32_t shown;
  };
  const Step steps[] = {
      {A, 8, 8, true, A},          {A, 8, 8, true, A},  // repeat pending
      {B, 8, 4, true, B},          // size change: history restarts, no blend
      {B, 8, 4, true, B},          {A, 8, 4, false, A},  // not allowed: reset
      {A, 8, 4, true, A},          {B, 8, 4, true, B},   // no repeat since the reset
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    std::vector<uint32_t> f = solid(s.px, static_cast<size_t>(s.w) * s.h);
    smooth_60_present(f.data(), s.w, s.h, s.allow);
    EXPECT_EQ(f[0], s.shown) << "step " << i;
  }
  EXPECT_TRUE(g_smooth_60_state.valid);
  smooth_60_present(nullptr, 0, 0, true);
  EXPECT_FALSE(g_smooth_60_state.valid);
  // Smoothing off passes frames through.
  g_smooth_60fps = 0;
  std::vector<uint32_t> f = solid(A, 4);
  smooth_60_present(f.data(), 2, 2, true);
  smooth_60_present(f.data(), 2, 2, true);
  f = solid(B, 4);
  smooth_60_present(f.data(), 2, 2, true);
  EXPECT_EQ(f[0], B);
}

TEST(Smooth60Hash, StrideAndBasis) {
  EXPECT_EQ(smooth_60_stride(1), 1u);
  EXPECT_EQ(smooth_60_stride(4095), 1u);
  EXPECT_EQ(smooth_60_stride(4096), 1u);
  EXPECT_EQ(smooth_60_stride(640 * 480), 75u);
  const uint32_t px = 0x12345678;
  uint64_t h = 1469598103934665603ull;
  h = (h ^ px) * 1099511628211ull;
  h = (h ^ 1) * 1099511628211ull;
  EXPECT_EQ(smooth_60_hash(&px, 1, 1), h);
  // Only sampled pixels count: a change off the stride keeps the hash.
  std::vector<uint32_t> f(640 * 480, 7);
  const uint64_t h0 = smooth_60_hash(f.data(), f.size(), 75);
  f[1] = 8;
  EXPECT_EQ(smooth_60_hash(f.data(), f.size(), 75), h0);
  f[75] = 8;
  EXPECT_NE(smooth_60_hash(f.data(), f.size(), 75), h0);
}

TEST(Depth24Cutover, MovieAfterAPauseStartsWithTwoBlackFrames) {
  struct Step {
    int d24, recent, window;
    int blank_after;
  };
  // 15-bit menu, then a movie after a decoding pause.
  depth24_cutover_step(0, 0, 0);
  const Step pause_then_movie[] = {{1, 0, 0, 0}, {1, 1, 1, 2}, {1, 1, 1, 2}};
  for (const Step& s : pause_then_movie) depth24_cutover_step(s.d24, s.recent, s.window);
  EXPECT_EQ(s_d24_cutover_blank, 2);
  // A movie continuing from a save-state load: no gap, no blank.
  depth24_cutover_reset(1);
  for (int i = 0; i < 5; ++i) depth24_cutover_step(1, 1, 1);
  EXPECT_EQ(s_d24_cutover_blank, 0);
  // Leaving 24-bit clears everything and counts as a gap.
  depth24_cutover_step(0, 0, 0);
  EXPECT_EQ(s_d24_saw_gap, 1);
  EXPECT_EQ(s_d24_prev_mdec, 0);
  depth24_cutover_step(1, 1, 1);  // the decoder was busy within 30 frames, and a gap was seen
  EXPECT_EQ(s_d24_cutover_blank, 2);
  EXPECT_EQ(s_d24_saw_gap, 0);
  depth24_cutover_reset(0);
}

TEST(Depth24Stage, RowsPaddingEdgeAndCutoverBlank) {
  gpu_init();
  gpu_write_gp1(0x08000011u);  // 320 wide, 24-bit
  uint16_t* vram = gpu_get_vram();
  // Row 0 of the display from column 0: bytes 11 22 33 | 44 55 66 | ...
  for (int x = 0; x < 1024; ++x) vram[x] = 0x2211;
  vram[1024 * 1] = 0x4433;  // row 1 starts differently
  GpuDisplayInfo info{};
  info.width = 320;
  info.height = 2;
  info.frame_height = 4;
  info.top_pad = 1;
  info.top_crop = 0;
  info.depth24 = 1;
  std::vector<uint32_t> px(320 * 4, 0x12345678u);
  depth24_cutover_reset(0);
  depth24_stage_scanout(&info, px.data(), 320);
  EXPECT_EQ(px[0], 0xFF000000u) << "top padding row is black";
  uint32_t row0[320];
  gpu_depth24_present_row(&info, 0, row0, 320);
  EXPECT_EQ(px[320 + 0], row0[0]);
  EXPECT_EQ(px[320 + 311], row0[311]);
  for (int x = 312; x < 320; ++x) EXPECT_EQ(px[320 + x], 0xFF000000u) << "right edge " << x;
  EXPECT_EQ(px[3 * 320 + 5], 0xFF000000u) << "rows past the picture are black";

  // Two cut-over frames are staged black, then the picture shows.
  s_d24_cutover_blank = 2;
  for (int i = 0; i < 2; ++i) {
    depth24_stage_scanout(&info, px.data(), 320);
    EXPECT_EQ(px[320 + 0], 0xFF000000u) << "cut-over frame " << i;
  }
  depth24_stage_scanout(&info, px.data(), 320);
  EXPECT_EQ(px[320 + 0], row0[0]);

  // Below 8 pixels no edge is blanked (and the cut-over count is untouched).
  s_d24_cutover_blank = 1;
  std::vector<uint32_t> narrow(4 * 4, 0);
  depth24_stage_scanout(&info, narrow.data(), 4);
  EXPECT_EQ(narrow[4 + 3], row0[3]);
  EXPECT_EQ(s_d24_cutover_blank, 1);
  s_d24_cutover_blank = 0;
  // Nothing for a null buffer or an empty frame.
  info.frame_height = 0;
  narrow.assign(16, 0x1u);
  depth24_stage_scanout(&info, narrow.data(), 4);
  EXPECT_EQ(narrow[0], 0x1u);
  gpu_write_gp1(0x08000000u);
}
