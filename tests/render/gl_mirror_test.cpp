// The OpenGL backend without a context: every operation reaches the software
// rasteriser, uploads collect in the queue (collapsing to one bounding box
// when full) and nothing touches OpenGL.
#include <gtest/gtest.h>

#include <vector>

#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "render/gpu_sw_renderer.h"

namespace {

struct Px {
  int x, y;
};

// Renderer state sits behind free functions and outlives a test, so the queues are reset on both
// sides of every test body. Each test then starts with zeroed VRAM and nothing pending.
class GlNoContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no expectation below is judged
    // with a working pipeline.
    ASSERT_EQ(gl_renderer_pipeline_ok(), 0);
    vram_.assign(1024 * 512, 0);
    // The renderer draws into this buffer and the tests read pixels back through vram_, so the
    // vector must not be resized after this call.
    glb_init(vram_.data());
    gl_renderer_reset_queues_for_test();
  }
  void TearDown() override { gl_renderer_reset_queues_for_test(); }

  // Copies the pending rectangles without draining them, so a test may call it twice and see the
  // same entries. The array bounds the copy at 16.
  std::vector<GlUploadRect> queue() {
    GlUploadRect r[16];
    const int n = gl_renderer_upload_queue_for_test(r, 16);
    return std::vector<GlUploadRect>(r, r + n);
  }
  // Row-major, 1024 values to a row: pixel (x, y) is at y * 1024 + x.
  std::vector<uint16_t> vram_;
};

// Compares in queue order, with x2 and y2 as inclusive corners. The expected kind is fixed at 1,
// so the kind in the want list is not looked at.
void expect_rects(const std::vector<GlUploadRect>& got, const std::vector<GlUploadRect>& want) {
  // Must be fatal: the loop indexes both vectors by the size of the first. It leaves only this
  // helper, and the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].x1, want[i].x1);
    EXPECT_EQ(got[i].y1, want[i].y1);
    EXPECT_EQ(got[i].x2, want[i].x2);
    EXPECT_EQ(got[i].y2, want[i].y2);
    EXPECT_EQ(got[i].kind, 1);
  }
}

// Two entries merge when their union is itself a rectangle. (5,5) and (6,5) give columns 5 to 6 of
// row 5, while a box around the diagonal pair would also take in two pixels that were never
// written.
TEST_F(GlNoContext, PixelWritesMergeOnlyAlongSharedRowsOrColumns) {
  const struct {
    const char* what;
    std::vector<Px> writes;
    std::vector<GlUploadRect> want;
  } cases[] = {
      {"touching on a row", {{5, 5}, {6, 5}}, {{5, 5, 6, 5, 1}}},
      {"touching on a column", {{5, 5}, {5, 6}}, {{5, 5, 5, 6, 1}}},
      {"a row apart", {{5, 5}, {5, 7}}, {{5, 5, 5, 5, 1}, {5, 7, 5, 7, 1}}},
      {"a column apart", {{5, 5}, {7, 5}}, {{5, 5, 5, 5, 1}, {7, 5, 7, 5, 1}}},
      {"diagonal", {{5, 5}, {6, 6}}, {{5, 5, 5, 5, 1}, {6, 6, 6, 6, 1}}},
      {"the same pixel twice", {{9, 9}, {9, 9}}, {{9, 9, 9, 9, 1}}},
      {"a run leftward", {{10, 3}, {9, 3}, {8, 3}}, {{8, 3, 10, 3, 1}}},
      {"wrapped coordinates", {{1024 + 3, 512 + 4}}, {{3, 4, 3, 4, 1}}},
      // A new rectangle that covers a queued one replaces it.
      {"run then a pixel inside it", {{1, 1}, {2, 1}, {3, 1}, {2, 1}}, {{1, 1, 3, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a rectangle left from the previous case could merge with or precede the new
    // ones.
    gl_renderer_reset_queues_for_test();
    for (const Px& p : c.writes) glb_vram_write(p.x, p.y, 0x1234);
    expect_rects(queue(), c.want);
  }
}

// Pixel i lies at (3 + i, 2 * i), so the first is (3,0) and the last (19,32), which are the
// corners of the expected box.
TEST_F(GlNoContext, SeventeenIsolatedPixelsCollapseToOneBoundingBox) {
  // One pixel in every second row, none touching another.
  for (int i = 0; i < 17; ++i) glb_vram_write(3 + i, 2 * i, 0x7FFF);
  expect_rects(queue(), {{3, 0, 19, 32, 1}});
  // Nothing was lost on the way: the CPU copy has every pixel.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(vram_[size_t(2 * i) * 1024 + 3 + i], 0x7FFF);
}

// Each piece ends at start + size - 1. From column 1000 a width of 100 fills 24 columns up to
// 1023, and the other 76 wrap to columns 0 to 75. Crossing both edges gives four pieces, the upper
// rows first.
TEST_F(GlNoContext, TransfersSplitAtTheVramEdges) {
  const struct {
    const char* what;
    int x, y, w, h;
    std::vector<GlUploadRect> want;
  } cases[] = {
      {"inside", 10, 20, 30, 40, {{10, 20, 39, 59, 1}}},
      {"across column 1024", 1000, 5, 100, 2, {{1000, 5, 1023, 6, 1}, {0, 5, 75, 6, 1}}},
      {"across row 512", 8, 500, 4, 20, {{8, 500, 11, 511, 1}, {8, 0, 11, 7, 1}}},
      {"across both", 1020, 510, 8, 4,
       {{1020, 510, 1023, 511, 1}, {0, 510, 3, 511, 1}, {1020, 0, 1023, 1, 1}, {0, 0, 3, 1, 1}}},
      {"origin beyond the edges", 1024 + 16, 512 + 2, 4, 4, {{16, 2, 19, 5, 1}}},
      {"wider than VRAM", 0, 0, 5000, 1, {{0, 0, 1023, 0, 1}}},
      {"zero width", 5, 5, 0, 3, {}},
      {"negative height", 5, 5, 3, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gl_renderer_reset_queues_for_test();
    // A negative product cast to size_t would ask for an enormous buffer. Empty sizes still get
    // one element, so the pointer passed is valid.
    const int n = c.w > 0 && c.h > 0 ? c.w * c.h : 0;
    std::vector<uint16_t> src(size_t(n > 0 ? n : 1), 0x0421);
    glb_vram_transfer_in(c.x, c.y, c.w, c.h, src.data());
    expect_rects(queue(), c.want);
  }
}

TEST_F(GlNoContext, QueuedTransferIsRecordedWithoutMarkingTiles) {
  std::vector<uint16_t> src(64, 0x7C00);
  glb_vram_transfer_in(32, 48, 8, 8, src.data());
  // Counts from the reset in SetUp; a record left by an earlier test would break the 1.
  ASSERT_EQ(gl_renderer_coh_total(), 1u);
  GlCohRecord r{};
  ASSERT_EQ(gl_renderer_coh_get(0, &r), 1);
  EXPECT_EQ(r.kind, 9);
  EXPECT_EQ(r.x1, 32);
  EXPECT_EQ(r.y1, 48);
  EXPECT_EQ(r.x2, 39);
  EXPECT_EQ(r.y2, 55);
  EXPECT_EQ(gl_renderer_coh_get(1, &r), 0) << "past the newest record";
  // The rectangle spans all of VRAM, so a tile marked anywhere would show.
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 1024, 512), 0);
}

TEST_F(GlNoContext, OperationsReachTheSoftwareRasteriser) {
  glb_set_scale(3);
  EXPECT_EQ(glb_scale(), 1) << "no context: the active scale stays 1";
  EXPECT_EQ(sw_renderer_scale(), 1) << "the mirror supersamples, not the software side";
  glb_fill_rect(16, 16, 8, 8, 0x001F);
  EXPECT_EQ(vram_[16 * 1024 + 16], 0x001F);
  EXPECT_EQ(glb_vram_read(16, 16), 0x001F);
  glb_vram_write(1, 1, 0x8001);
  uint16_t out[2] = {0, 0};
  // Reads two pixels from column 0, which puts the one written at (1,1) in out[1].
  glb_vram_transfer_out(0, 1, 2, 1, out);
  EXPECT_EQ(out[1], 0x8001);
  // Drawing without a mirror queues nothing beyond the written pixel.
  EXPECT_EQ(queue().size(), 1u);
  // Any non-zero filter is expected back as 1.
  glb_set_texture_filter(5);
  EXPECT_EQ(glb_texture_filter(), 1);
  glb_set_texture_filter(0);
  EXPECT_EQ(glb_texture_filter(), 0);
  // The requested scale of 3 could otherwise outlive this test, even though the active one stayed
  // 1.
  glb_set_scale(1);
}

TEST_F(GlNoContext, WholeRendererOperationsAreHarmlessWithoutAContext) {
  glb_vram_write(7, 7, 1);
  gl_renderer_restage_vram_after_savestate();
  expect_rects(queue(), {{7, 7, 7, 7, 1}});
  gl_renderer_sync_cpu();
  gl_renderer_flush_cpu_uploads();
  expect_rects(queue(), {{7, 7, 7, 7, 1}});
  gl_renderer_shutdown();
  // The second call is deliberate: shutting down twice in a row has to work.
  gl_renderer_shutdown();
  EXPECT_EQ(glb_scale(), 1);
  // A sentinel, so that a write on the failing path is noticed.
  uint32_t count = 99;
  GlDiffBox box{};
  GlDiffSample samples[8];
  uint32_t values[8];
  EXPECT_EQ(gl_renderer_vram_diff(&count, &box, samples, values), 0);
  EXPECT_EQ(count, 99u) << "nothing written on failure";
  uint16_t peek[4];
  EXPECT_EQ(gl_renderer_fbo_peek(0, 0, 2, 2, peek), 0);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 16, 16), 0);
}

TEST_F(GlNoContext, DualRasterSwitchAndWideSwitches) {
  gl_renderer_set_cpu_auth_dual(7);
  EXPECT_EQ(gl_renderer_cpu_auth_dual(), 1);
  gl_renderer_set_cpu_auth_dual(0);
  EXPECT_EQ(gl_renderer_cpu_auth_dual(), 0);

  // Depends on no earlier test leaving the switch off; this one ends with it on again.
  EXPECT_EQ(gl_renderer_get_wide_fast(), 1) << "initially on";
  gl_renderer_set_wide_fast(0);
  EXPECT_EQ(gl_renderer_get_wide_fast(), 0);
  gl_renderer_set_wide_fast(3);
  EXPECT_EQ(gl_renderer_get_wide_fast(), 1);

  // Values above 3 are stored as 0, not masked: 0xFFFFFFFF cut to its low two bits would give 3.
  const struct {
    unsigned in, stored;
  } ablate[] = {{0, 0}, {1, 1}, {3, 3}, {4, 0}, {0xFFFFFFFFu, 0}};
  for (const auto& c : ablate) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(gl_renderer_set_ws_ablate(c.in), 0);
    EXPECT_EQ(gl_renderer_get_ws_ablate(), c.stored);
  }
}

// The shift is 0.5 / scale - 1/64, so scale 2 gives 0.25 - 0.015625 = 0.234375.
TEST(GlShift, HalfAnInternalPixelLessOneSixtyFourth) {
  const struct {
    int scale;
    float shift;
  } cases[] = {{1, 0.484375f}, {2, 0.234375f}, {3, 0.15104167f}, {4, 0.109375f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    EXPECT_NEAR(gl_renderer_shift_for_scale(c.scale), c.shift, 1e-7f);
  }
}

}  // namespace
