// 2D background column streaming: the value hooks at 16:9 and where they
// are the identity, the margin refill of a layer's tile ring from its tile
// map, the once-per-frame refill from the column hooks, the stage-init
// margin clear and the validator.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_native_wide.h"
#include "host/host_loop.h"
#include "ws_fixture.h"

namespace {

// Guest layout of the fixture: one layer record, its 64-column ring, a map
// four blocks wide and two high, and the tile blocks.
constexpr uint32_t kLayers = 0x80040000u, kRing = 0x80041000u, kMapSize = 0x80043000u, kLayerStride = 0x80043004u;
// Block numbers are bytes in kMap, row by row. Each block at kTiles takes 512 bytes: 16 rows of 16
// halfword entries.
constexpr uint32_t kMap = 0x80044000u, kTiles = 0x80050000u;
constexpr int kMapW = 4;
// Neither 0, which a cleared cell holds, nor a value tile() yields for blocks 0-15 (at most
// 0x0FFF), so an unwritten cell can be told from a cleared or refilled one.
constexpr uint16_t kUntouched = 0xEEEE;

// Tile entry of block b, row r, column c: tells every cell apart.
uint16_t tile(int b, int r, int c) { return static_cast<uint16_t>(b << 8 | r << 4 | c); }
// Block at (block row, block column): 1 + row * 4 + column.
int block_at(int row, int col) { return 1 + row * kMapW + col; }

class Bg2d : public kvtest::WsTest {
 protected:
  void SetUp() override {
    kvtest::WsTest::SetUp();
    gpu_write_gp1(0x03000000u);  // display on
    // One layer record, 84 bytes per record and a packet limit of 1000. The limit is what the
    // undercap hooks compare against.
    gpu_ws_bg2d_configure(kLayers, kRing, kMapSize, kLayerStride, 64, 1, 84, 1000);
    gpu_ws_bg2d_set_parent_links(1);
    gpu_ws_dovra_set_freshfix(1);
    g_bg2d_native_cols = 21;
    // The refill marker outlives a test. -1 matches no frame number used here, so the first column
    // hook of a test does refill.
    g_dovra_refill_frame = -1;
    psx_write_byte(kMapSize, kMapW);
    psx_write_half(kLayerStride, 0);
    // The refill finds the map and the tile blocks through these two scratchpad pointers.
    psx_write_word(0x1F800004u, kMap);
    psx_write_word(0x1F800008u, kTiles);
    // Block numbers run from 1 to 8, so block 0 is never named by the map.
    for (int row = 0; row < 2; ++row)
      for (int col = 0; col < kMapW; ++col) psx_write_byte(kMap + uint32_t(row * kMapW + col), block_at(row, col));
    // For example block 6, row 3, column 5 lies at 3072 + 96 + 10 = 3178 and holds 0x635.
    for (int b = 0; b < 16; ++b)
      for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) psx_write_half(kTiles + uint32_t(b * 512 + r * 32 + c * 2), tile(b, r, c));
    fill_ring(kUntouched);
    // Parent 0x80 means that the layer has no parent whose scroll would be added.
    layer(0, 0, 0, kMapW - 1, 0x80);
  }
  void TearDown() override {
    // The configuration is global, so the fixture's guest addresses must not stay in force for
    // tests that run later.
    gpu_ws_bg2d_configure(0x800971F8u, 0x800A21B8u, 0x800CD338u, 0x8008EC10u, 64, 3, 84, 1000);
    g_bg2d_native_cols = 21;
    g_dovra_refill_frame = -1;
    kvtest::WsTest::TearDown();
  }
  // Fills record 0. The scrolls are stored as 16-bit halfwords, so a negative one is kept in two's
  // complement.
  static void layer(int sx, int sy, int first, int last, int parent) {
    psx_write_half(kLayers + 10, uint32_t(sx) & 0xFFFF);
    psx_write_half(kLayers + 14, uint32_t(sy) & 0xFFFF);
    psx_write_byte(kLayers + 77, uint32_t(first));
    psx_write_byte(kLayers + 78, uint32_t(last));
    psx_write_byte(kLayers + 82, uint32_t(parent));
  }
  static void fill_ring(uint16_t v) {
    for (int r = 0; r < 32; ++r)
      for (int c = 0; c < 64; ++c) psx_write_half(cell(c, r), v);
  }
  // Rows are 128 bytes apart and both indices wrap, negative ones too: column -3 becomes 61, and
  // row 33 becomes row 1.
  static uint32_t cell(int col, int row) { return kRing + uint32_t(row & 31) * 128u + uint32_t(col & 63) * 2u; }
  static uint16_t ring(int col, int row) { return static_cast<uint16_t>(psx_read_half(cell(col, row))); }
  // 16:9 native wide with every frame counted as game content.
  static void wide_16_9() {
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
  }
};

// Each row lists the results for the same inputs. At 16:9 the X hooks move by 64 pixels and the
// column hooks by 4 columns of 16 pixels, so 100 becomes 36 or 164, and 21 columns become 4 + 21 +
// 4 = 29.
TEST_F(Bg2d, HooksWidenAt16By9AndAreTheIdentityOtherwise) {
  struct Case {
    const char* name;
    void (*setup)();
    int32_t startx, left, right, undercap_1, undercap_2, startcol, cols, dovra_startcol, dovra_undercap;
  };
  const Case cases[] = {
      {"16:9 at 320 pixels: P = 64, C = 4", [] { wide_16_9(); }, 36, 36, 164, 1, 1, 6, 29, 2, 1},
      {"a 512-pixel display",
       [] {
         wide_16_9();
         // Selects the 512-pixel mode after the widescreen setup, so the hooks must take the
         // display width as it is when they are called.
         gpu_write_gp1(0x08000002u);
       },
       100, 100, 100, 0, 1, 10, 21, 6, 1},
      {"4:3", [] { gpu_ws_configure(4, 3, 0, 0, 2); }, 100, 100, 100, 0, 1, 10, 21, 6, 1},
      {"mode 1", [] { gpu_ws_configure(16, 9, 0, 0, 1); }, 100, 100, 100, 0, 1, 10, 21, 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    gpu_write_gp1(0x03000000u);
    c.setup();
    EXPECT_EQ(psx_ws_bg2d_startx(100), c.startx);
    EXPECT_EQ(psx_ws_dovra_bg_startx(100), c.startx);
    EXPECT_EQ(psx_ws_bg2d_stream_left(100), c.left);
    EXPECT_EQ(psx_ws_dovra_bg_stream_left(100), c.left);
    EXPECT_EQ(psx_ws_bg2d_stream_right(100), c.right);
    EXPECT_EQ(psx_ws_dovra_bg_stream_right(100), c.right);
    // 999 is not below 500, so a 1 here can come from the raised cap alone. The 400 below passes
    // the plain comparison in every case.
    EXPECT_EQ(psx_ws_bg2d_undercap(999, 500), c.undercap_1) << "raised cap, or a < b";
    EXPECT_EQ(psx_ws_bg2d_undercap(400, 500), c.undercap_2);
    EXPECT_EQ(psx_ws_bg2d_startcol(10, 0x3F), c.startcol);
    EXPECT_EQ(psx_ws_bg2d_cols(21), c.cols);
    // The hook has just been given 21 and may have returned 29. The stored count must stay the
    // unwidened one, which the refill and the validator build on.
    EXPECT_EQ(g_bg2d_native_cols, 21);
    EXPECT_EQ(psx_ws_dovra_bg_cols(21), c.cols);
    // 70 & 0x3F is 6; with the margin active, 4 more columns come off and leave 2.
    EXPECT_EQ(psx_ws_dovra_bg_startcol(70), c.dovra_startcol) << "masked to 6 bits even when inactive";
    EXPECT_EQ(psx_ws_dovra_bg_undercap(999), c.dovra_undercap);
    EXPECT_EQ(psx_ws_dovra_bg_undercap(1000), 0);
    EXPECT_EQ(psx_ws_dovra_bg_bufbase(0x12345), 0x12345);
  }
  reset();
  gpu_write_gp1(0x03000000u);
  wide_16_9();
  // The margin is 53 pixels, while the hooks above work with 64, the next multiple of the 16-pixel
  // tile width.
  ASSERT_EQ(ws_nw_offset(), 53);
  // 1500 is over the configured limit of 1000 but under this cap. The cap is a global, hence the
  // reset to 1000 at the end.
  g_bg2d_packet_cap = 2000;
  EXPECT_EQ(psx_ws_dovra_bg_undercap(1500), 1);
  g_bg2d_packet_cap = 1000;
}

// Compares each refilled cell with the map, margins and native columns alike. With scroll X 520,
// the columns run from X 456 (ring column 28, block column 1) to X 904 (ring column 56, block
// column 3).
TEST_F(Bg2d, RefillWritesTheMarginColumnsFromTheMap) {
  wide_16_9();
  layer(512 + 8, 40, 0, kMapW - 1, 0x80);  // block column 2, rows 1..18
  psx_ws_dovra_bg_refill_all();
  EXPECT_EQ(gpu_ws_dovra_refill_cols(), 29) << "4 + 21 + 4 columns";
  const int start_row = (40 - 16) >> 4;  // 1
  for (int j = -4; j < 25; ++j) {
    const int x = 520 + 16 * j;
    const int rc = (x % 1024) / 16, bc = x >> 8;
    for (int k = 0; k < 18; ++k) {
      const int row = start_row + k;
      // Ring row 16 is the first row of the second block row: row >> 4 is 1 and row & 15 is 0.
      ASSERT_EQ(ring(rc, row), tile(block_at(row >> 4, bc), row & 15, rc & 15)) << "column " << j << " row " << k;
    }
    EXPECT_EQ(ring(rc, start_row + 18), kUntouched) << "18 rows only";
  }
  int differing = -1;
  // The validator checks the 21 native columns, 378 cells, and leaves the margins out.
  EXPECT_EQ(gpu_ws_dovra_validate(&differing), 21 * 18);
  EXPECT_EQ(differing, 0);
  // Spoils one cell of the first native column, 520 / 16 = 32, in a row inside the refilled range
  // 1-18.
  psx_write_half(cell((520 / 16) & 63, 3), 0x1234);
  EXPECT_EQ(gpu_ws_dovra_validate(&differing), 21 * 18);
  EXPECT_EQ(differing, 1);
}

// Calls the refill three times within one frame. The direct call has no once-per-frame limit,
// unlike the column hooks.
TEST_F(Bg2d, RowsAndColumnsAtTheMapsEdges) {
  wide_16_9();
  // sy below 16: 17 rows from ring row 0.
  layer(512, 8, 0, kMapW - 1, 0x80);
  psx_ws_dovra_bg_refill_all();
  EXPECT_EQ(ring(32, 0), tile(block_at(0, 2), 0, 0));
  EXPECT_EQ(ring(32, 16), tile(block_at(1, 2), 0, 0)) << "the next block row after row 15";
  EXPECT_EQ(ring(32, 17), kUntouched);

  // Left of map X 0: cleared to tile 0 and not counted.
  fill_ring(kUntouched);
  layer(16, 40, 0, kMapW - 1, 0x80);
  psx_ws_dovra_bg_refill_all();
  EXPECT_EQ(gpu_ws_dovra_refill_cols(), 29 - 3) << "X -48, -32 and -16 cleared; 0 and on refilled";
  for (int j : {-4, -3, -2}) {
    // The columns are -3, -2 and -1, which wrap to ring columns 61, 62 and 63.
    const int rc = (16 / 16 + j) & 63;
    for (int k = 0; k < 18; ++k) EXPECT_EQ(ring(rc, 1 + k), 0) << "column " << j;
  }
  EXPECT_EQ(ring(0, 1), tile(block_at(0, 0), 1, 0)) << "X 0";

  // A parent layer's scroll is added; columns beyond the last block wrap.
  gpu_ws_bg2d_configure(kLayers, kRing, kMapSize, kLayerStride, 64, 2, 84, 1000);
  psx_write_half(kLayers + 84 + 10, 0);
  psx_write_half(kLayers + 84 + 14, 0);
  psx_write_byte(kLayers + 84 + 82, 0x80);
  layer(3 * 256, 40, 0, kMapW - 1, 1);
  psx_write_half(kLayers + 84 + 10, 200);
  fill_ring(kUntouched);
  psx_ws_dovra_bg_refill_all();
  // X is 768 + 200 + 384 = 1352, which gives ring column 328 / 16 = 20. Block column 5 less the
  // map width of 4 is 1, so the expected entry is 0x214.
  const int x = 3 * 256 + 200 + 16 * 24;  // the last margin column, past the map's right edge
  const int rc = (x % 1024) / 16;
  EXPECT_EQ(ring(rc, 1), tile(block_at(0, (x >> 8) - kMapW), 1, rc & 15)) << "wrapped to block column 0";
}

TEST_F(Bg2d, ColumnHooksRefillOncePerFrame) {
  wide_16_9();
  layer(512, 40, 0, kMapW - 1, 0x80);
  // Either column hook may come first in a frame; the first one refills and the others find the
  // work done. Ring column 28, checked below, is the leftmost margin column, 32 - 4.
  psx_ws_dovra_bg_startcol(32);
  EXPECT_EQ(gpu_ws_dovra_refill_cols(), 29);
  fill_ring(kUntouched);
  psx_ws_dovra_bg_cols(21);
  EXPECT_EQ(ring(28, 1), kUntouched) << "once per frame number";
  ++s_frame_count;
  psx_ws_bg2d_cols(21);
  EXPECT_NE(ring(28, 1), kUntouched) << "the next frame refills";

  gpu_ws_dovra_set_freshfix(0);
  EXPECT_EQ(gpu_ws_dovra_freshfix_get(), 0);
  fill_ring(kUntouched);
  // A new frame number, so that the switch and not the once-per-frame limit is what stops the
  // refill.
  ++s_frame_count;
  psx_ws_dovra_bg_startcol(32);
  psx_ws_dovra_bg_refill_all();
  EXPECT_EQ(ring(28, 1), kUntouched) << "switched off";
}

TEST_F(Bg2d, StageInitClearsOncePerFrameWithClearReveal) {
  // The generation counter is compared with its starting value, since earlier tests may have
  // raised it.
  const int32_t gen = g_dovra_void_generation;
  wide_16_9();
  psx_ws_dovra_bg_stage_init();
  EXPECT_EQ(g_dovra_void_generation, gen) << "clear_reveal off";
  gpu_ws_set_clear_reveal(1);
  // Same frame as the refused call above: a call made while clear_reveal is off does not use up
  // the frame. Of these two calls, the second one is the repeat that is ignored.
  psx_ws_dovra_bg_stage_init();
  psx_ws_dovra_bg_stage_init();
  EXPECT_EQ(g_dovra_void_generation, gen + 1);
  ++s_frame_count;
  psx_ws_dovra_bg_stage_init();
  EXPECT_EQ(g_dovra_void_generation, gen + 2);
  gpu_ws_configure(16, 9, 0, 0, 1);
  ++s_frame_count;
  psx_ws_dovra_bg_stage_init();
  EXPECT_EQ(g_dovra_void_generation, gen + 2) << "mode 2 only";
}

}  // namespace
