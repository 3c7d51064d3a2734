/*
 * Checks the block side of the software renderer: fills, copies, single-pixel access, transfers
 * and display readout. Each test seeds the fixture's 1024 x 512 buffer directly, calls one
 * operation, then compares up to three results: the VRAM itself, the scaled copy in g_hr, and the
 * mask of dirty rows. The renderer works on the fixture's own buffer, so expectations are read
 * straight from it. Scale, tracking and mask bits are global renderer state, which is why tests
 * set the scale first, then start tracking, then act.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "render/gpu_sw_renderer.h"

namespace {

class SwBlocks : public ::testing::Test {
 protected:
  // The renderer keeps the pointer passed to init, so vram_ must not be reallocated during a test;
  // the tests refill it in place for that reason.
  void SetUp() override {
    vram_.assign(1024 * 512, 0);
    sw_renderer_set_scale(1);
    sw_renderer_init(vram_.data());
  }
  // Tracking and scale outlive the fixture, so they are put back here for whichever test runs
  // next.
  void TearDown() override {
    gpu_vram_dirty_set_tracking(0);
    sw_renderer_set_scale(1);
  }
  // Masking wraps negative coordinates too: x = -1 gives column 1023.
  uint16_t& at(int x, int y) { return vram_[(y & 511) * 1024 + (x & 1023)]; }
  // Takes copy coordinates, not VRAM ones, and does not wrap. It needs a scale above 1, since g_hr
  // is null otherwise.
  uint16_t& hr(int x, int y) { return g_hr[static_cast<size_t>(y) * g_hr_w + x]; }
  // A distinct value for every VRAM pixel.
  void pattern() {
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 1024; ++x) at(x, y) = static_cast<uint16_t>((x * 7 + y * 131) & 0xFFFF);
  }
  // Row r is bit r % 64 of word r / 64, so row 510 is bit 62 of word 7. Rows come out in ascending
  // order, and expected lists must be sorted the same way.
  static std::vector<int> dirty_rows() {
    const uint64_t* m = gpu_vram_dirty_mask();
    std::vector<int> rows;
    for (int r = 0; r < 512; ++r)
      if (m[r / 64] >> (r % 64) & 1) rows.push_back(r);
    return rows;
  }
  // Clearing after switching on drops rows marked by earlier setup, so only the operation under
  // test is counted.
  static void track() {
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
  }
  std::vector<uint16_t> vram_;
};

// ---- Fill ------------------------------------------------------------------------

TEST_F(SwBlocks, FillWrapsAndIgnoresDrawingState) {
  // cols and rows hold the coordinates after wrapping; their cross product is the exact set of
  // pixels expected to be filled.
  struct Case {
    const char* what;
    int x, y, w, h;
    std::vector<int> cols, rows;
  } cases[] = {
      {"wraps at x 1024", 1020, 5, 8, 2, {1020, 1021, 1022, 1023, 0, 1, 2, 3}, {5, 6}},
      {"wraps at y 512", 0, 510, 1, 4, {0}, {510, 511, 0, 1}},
      {"origin taken modulo", 1025, 513, 2, 1, {1, 2}, {1}},
      {"negative origin", -1, -1, 2, 1, {1023, 0}, {511}},
      {"zero width fills nothing", 10, 10, 0, 5, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(vram_.begin(), vram_.end(), 0);
    // None of the cases touch this area, so a fill that obeyed it would write nothing. Likewise, a
    // fill that obeyed the mask-set bit would store 0x9234 instead of 0x1234.
    sw_set_draw_area(100, 100, 200, 200);
    sw_set_mask_bits(1, 1);
    sw_set_semi_transparency(1, 1);
    at(c.x, c.y) = 0x8000;  // the mask check must not protect it
    sw_fill_rect(c.x, c.y, c.w, c.h, 0x1234);
    size_t filled = 0;
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 1024; ++x)
        if (at(x, y) == 0x1234) ++filled;
    // The total count catches stray writes, and the loop below catches misplaced ones; neither is
    // enough alone.
    EXPECT_EQ(filled, c.cols.size() * c.rows.size());
    for (int y : c.rows)
      for (int x : c.cols) EXPECT_EQ(at(x, y), 0x1234) << x << "," << y;
  }
}

TEST_F(SwBlocks, FillReachesTheCopyAndMarksRows) {
  sw_renderer_set_scale(2);
  track();
  sw_fill_rect(1023, 3, 2, 2, 0x7FFF);
  EXPECT_EQ(dirty_rows(), (std::vector<int>{3, 4}));
  // At scale 2, VRAM columns 1023 and 0 become copy columns 2046, 2047, 0 and 1, and rows 3 and 4
  // become 6 to 9.
  for (int y = 6; y < 10; ++y)
    for (int x : {2046, 2047, 0, 1}) EXPECT_EQ(hr(x, y), 0x7FFF) << x << "," << y;
  // These are the first copy pixels past the right and bottom edges of the filled blocks.
  EXPECT_EQ(hr(2, 6), 0);
  EXPECT_EQ(hr(0, 10), 0);
}

// ---- Copy ------------------------------------------------------------------------

TEST_F(SwBlocks, CopyOverlapRules) {
  pattern();
  const std::vector<uint16_t> line0(vram_.begin(), vram_.begin() + 1024);
  // Downward by one line: each row copies the row just written.
  sw_copy_rect(0, 0, 0, 1, 1024, 3);
  for (int y = 1; y <= 3; ++y)
    for (int x = 0; x < 1024; ++x) ASSERT_EQ(at(x, y), line0[x]) << x << "," << y;

  // Horizontal overlap is exact: a row is read whole before it is written.
  pattern();
  std::vector<uint16_t> row(1024);
  for (int x = 0; x < 1024; ++x) row[x] = at(x, 20);
  // Copying pixel by pixel from the left would smear column 10 across the whole destination.
  sw_copy_rect(10, 20, 11, 20, 100, 1);
  for (int c = 0; c < 100; ++c) ASSERT_EQ(at(11 + c, 20), row[10 + c]) << c;
  EXPECT_EQ(at(10, 20), row[10]);
}

TEST_F(SwBlocks, CopyWrapsAndIgnoresTheDrawingArea) {
  pattern();
  // Saved before the copy because source and destination overlap. The first row reads columns
  // 1022, 1023 and 0 of row 511; the second starts at (1022, 0).
  const uint16_t a = at(1022, 511), b = at(1023, 511), c = at(0, 511), d = at(1022, 0);
  sw_set_draw_area(0, 0, 0, 0);
  sw_copy_rect(1022, 511, 1023, 511, 3, 2);  // source and destination both wrap
  EXPECT_EQ(at(1023, 511), a);
  EXPECT_EQ(at(0, 511), b);
  EXPECT_EQ(at(1, 511), c);
  EXPECT_EQ(at(1023, 0), d);
}

TEST_F(SwBlocks, CopyMaskRules) {
  struct Case {
    const char* what;
    int set, check;
    uint16_t src, dst, expect;
  } cases[] = {
      {"plain copy keeps the source bit 15", 0, 0, 0x8001, 0x0002, 0x8001},
      {"mask set forces bit 15", 1, 0, 0x0001, 0x0002, 0x8001},
      {"mask check keeps a masked destination", 0, 1, 0x0001, 0x8002, 0x8002},
      {"mask check passes an unmasked one", 0, 1, 0x0001, 0x0002, 0x0001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sw_renderer_set_scale(2);
    at(0, 0) = c.src;
    at(5, 0) = c.dst;
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 2; ++j) {
        // The four values 10 to 13 differ within the block, so the test can tell a copied block
        // from one refilled with the single VRAM value.
        hr(j, k) = static_cast<uint16_t>((c.src & 0x8000) | (10 + 2 * k + j));  // a block with inner detail
        hr(10 + j, k) = c.dst;
      }
    sw_set_mask_bits(c.set, c.check);
    sw_copy_rect(0, 0, 5, 0, 1, 1);
    EXPECT_EQ(at(5, 0), c.expect);
    // Only the masked-destination case expects the old value, so equality with dst identifies it.
    const bool kept = c.expect == c.dst;
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 2; ++j) {
        const uint16_t src_block = static_cast<uint16_t>((c.src & 0x8000) | (10 + 2 * k + j));
        EXPECT_EQ(hr(10 + j, k), kept ? c.dst : static_cast<uint16_t>(src_block | (c.set ? 0x8000 : 0))) << j << k;
      }
  }
}

TEST_F(SwBlocks, CopyMarksDestinationRows) {
  track();
  // Source rows 1 and 2 must stay unmarked; row 0 appears only because the destination wraps from
  // 511.
  sw_copy_rect(0, 0, 0, 510, 4, 3);
  EXPECT_EQ(dirty_rows(), (std::vector<int>{0, 510, 511}));
}

// ---- Single pixels ---------------------------------------------------------------

TEST_F(SwBlocks, SinglePixelAccessWraps) {
  sw_renderer_set_scale(3);
  track();
  sw_set_mask_bits(1, 1);
  sw_vram_write(1025, 513, 0x1234);
  EXPECT_EQ(at(1, 1), 0x1234);  // no mask rules
  EXPECT_EQ(sw_vram_read(1025, 513), 0x1234);
  EXPECT_EQ(sw_vram_read(1, 1), 0x1234);
  // -1023 + 1024 and -511 + 512 both give 1, the same pixel again.
  EXPECT_EQ(sw_vram_read(-1023, -511), 0x1234);
  EXPECT_EQ(dirty_rows(), (std::vector<int>{1}));
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(hr(3 + j, 3 + k), 0x1234);
  // At scale 3, pixel (1, 1) covers copy columns 3 to 5, so column 6 belongs to its neighbour.
  EXPECT_EQ(hr(6, 3), 0);
  // Reads come from VRAM, not the copy.
  hr(3, 3) = 0x4321;
  EXPECT_EQ(sw_vram_read(1, 1), 0x1234);
}

// ---- Transfers -------------------------------------------------------------------

TEST_F(SwBlocks, UploadShapes) {
  struct Case {
    const char* what;
    int scale;
    int x, y, w, h;
  } cases[] = {
      {"inside, no copy", 1, 100, 50, 7, 3},          {"wrapping, no copy", 1, 1020, 510, 8, 4},
      {"inside, with copy", 2, 100, 50, 7, 3},        {"wrapping, with copy", 3, 1020, 510, 8, 4},
      {"origin out of range", 1, 2048 + 5, -3, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(vram_.begin(), vram_.end(), 0);
    sw_renderer_set_scale(c.scale);
    track();
    sw_set_mask_bits(1, 1);
    std::vector<uint16_t> src(static_cast<size_t>(c.w) * c.h);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(0x8000 | (i + 1));
    sw_vram_transfer_in(c.x, c.y, c.w, c.h, src.data());
    std::vector<int> rows;
    for (int r = 0; r < c.h; ++r) {
      rows.push_back((c.y + r) & 511);
      for (int col = 0; col < c.w; ++col) {
        const uint16_t v = src[static_cast<size_t>(r) * c.w + col];
        const int vx = (c.x + col) & 1023, vy = (c.y + r) & 511;
        ASSERT_EQ(at(vx, vy), v) << col << "," << r;
        if (g_hr) {
          for (int k = 0; k < c.scale; ++k)
            for (int j = 0; j < c.scale; ++j) ASSERT_EQ(hr(c.scale * vx + j, c.scale * vy + k), v);
        }
      }
    }
    // A wrapping upload at y 510 lists rows 510, 511, 0, 1, while the mask is read in ascending
    // order.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(dirty_rows(), rows);
    std::vector<uint16_t> back(src.size());
    sw_vram_transfer_out(c.x, c.y, c.w, c.h, back.data());
    EXPECT_EQ(back, src);
  }
}

TEST_F(SwBlocks, WholeVramUploadRebuildsTheCopy) {
  sw_renderer_set_scale(2);
  track();
  std::vector<uint16_t> img(1024 * 512);
  // Keeps bits 16 to 31 of the product, so neighbouring pixels get unrelated values: index 1 gives
  // 0x9E37.
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
  sw_vram_transfer_in(0, 0, 1024, 512, img.data());
  EXPECT_EQ(vram_, img);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512);
  for (int y = 0; y < 1024; ++y)
    for (int x = 0; x < 2048; ++x) ASSERT_EQ(hr(x, y), img[(y / 2) * 1024 + x / 2]) << x << "," << y;
}

TEST_F(SwBlocks, TransfersRefuseEmptyOrMissingBuffers) {
  pattern();
  const auto before = vram_;
  uint16_t buf[4] = {1, 2, 3, 4};
  sw_vram_transfer_in(0, 0, 2, 2, nullptr);
  sw_vram_transfer_in(0, 0, 0, 2, buf);
  sw_vram_transfer_in(0, 0, 2, -1, buf);
  EXPECT_EQ(vram_, before);
  sw_vram_transfer_out(0, 0, 2, 2, nullptr);
  sw_vram_transfer_out(0, 0, -2, 2, buf);
  EXPECT_EQ((std::vector<uint16_t>(buf, buf + 4)), (std::vector<uint16_t>{1, 2, 3, 4}));
}

TEST_F(SwBlocks, DownloadReadsVramNotTheCopy) {
  pattern();
  sw_renderer_set_scale(2);  // the copy is black
  std::vector<uint16_t> all(1024 * 512);
  sw_vram_transfer_out(0, 0, 1024, 512, all.data());
  EXPECT_EQ(all, vram_);
  uint16_t two[2];
  sw_vram_transfer_out(1023, 511, 2, 1, two);
  EXPECT_EQ(two[0], at(1023, 511));
  EXPECT_EQ(two[1], at(0, 511));
}

// ---- Display readout ---------------------------------------------------------------

TEST_F(SwBlocks, DisplayReadoutConversion) {
  // Red sits in the low five bits of the pixel but in bits 16 to 23 of the output. Each channel
  // widens by repeating its top bits, so 1 becomes 0x08, 16 becomes 0x84 and 31 becomes 0xFF. Bit
  // 15 has no effect on the result, and alpha is 0xFF in each case.
  const struct {
    uint16_t pixel;
    uint32_t argb;
  } cases[] = {
      {0x7FFF, 0xFFFFFFFF}, {0x8000, 0xFF000000}, {0x001F, 0xFFFF0000}, {0x03E0, 0xFF00FF00},
      {0x7C00, 0xFF0000FF}, {0x0001, 0xFF080000}, {0x0010, 0xFF840000}, {0x801F, 0xFFFF0000},
  };
  for (const auto& c : cases) {
    at(7, 9) = c.pixel;
    uint32_t out = 0;
    EXPECT_EQ(sw_render_display(&out, 4, 7, 9, 1, 1), 1);
    EXPECT_EQ(out, c.argb) << std::hex << c.pixel;
  }
}

TEST_F(SwBlocks, DisplayReadoutGeometry) {
  pattern();
  // Stride larger than the row, and a rectangle that wraps both ways.
  const int w = 3, h = 2, stride_px = 5;
  std::vector<uint32_t> out(stride_px * h, 0xDEADBEEF);
  // The pitch is in bytes, 20 here for five pixels, while the return value counts pixels written
  // without the padding.
  EXPECT_EQ(sw_render_display(out.data(), stride_px * 4, 1022, 511, w, h), w * h);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      uint32_t one;
      // One-pixel reads at coordinates wrapped by hand serve as the reference for the wrapped
      // rectangle.
      sw_render_display(&one, 4, (1022 + c) & 1023, (511 + r) & 511, 1, 1);
      EXPECT_EQ(out[r * stride_px + c], one) << c << "," << r;
    }
    EXPECT_EQ(out[r * stride_px + w], 0xDEADBEEF);  // padding untouched
  }
  EXPECT_EQ(sw_render_display(out.data(), 4, 0, 0, 0, 5), 0);
  EXPECT_EQ(sw_render_display(out.data(), 4, 0, 0, 5, 0), 0);
}

TEST_F(SwBlocks, HighResolutionReadout) {
  // Without a copy it is the native readout.
  pattern();
  uint32_t a[4], b[4];
  EXPECT_EQ(sw_render_display_hires(a, 8, 10, 10, 2, 2), 4);
  sw_render_display(b, 8, 10, 10, 2, 2);
  EXPECT_EQ(std::vector<uint32_t>(a, a + 4), std::vector<uint32_t>(b, b + 4));

  // With a copy at S = 2: S w x S h pixels from the copy, wrapping.
  sw_renderer_set_scale(2);
  hr(2047, 1023) = 0x001F;
  hr(0, 0) = 0x7C00;
  std::vector<uint32_t> out(4 * 4);
  // The readout starts at copy pixel (2046, 1022). Output (1, 1) is therefore (2047, 1023), and
  // output (2, 2) has wrapped to (0, 0).
  EXPECT_EQ(sw_render_display_hires(out.data(), 16, 1023, 511, 2, 2), 16);
  EXPECT_EQ(out[1 * 4 + 1], 0xFFFF0000u);  // copy (2047, 1023)
  EXPECT_EQ(out[2 * 4 + 2], 0xFF0000FFu);  // copy (0, 0)
  // VRAM still holds the nonzero pattern at this pixel, so black proves the value came from the
  // copy.
  EXPECT_EQ(out[0], 0xFF000000u);
  EXPECT_EQ(sw_render_display_hires(out.data(), 16, 0, 0, 0, 2), 0);
}

}  // namespace
