// End to end: the wide 2D background test (guest/tests/wide/bg2d.c) booted
// by the BIOS built from source and drawn natively wide at 16:9. Its tile
// layer scrolls; at every vblank the test asks the background column hooks
// where a game's streaming code would (which runs the once-per-frame refill
// of the margin columns) and hands the program the widened column count.
// The margins of the wide picture then show the map's tiles, the program's
// own columns agree with the map, and the census lists the frame's quads.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config_loader.h"
#include "core/fnv1a.h"
#include "core/memory.h"
#include "frontend/startup.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_census.h"
#include "gpu/gpu_ws_native_wide.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "render/gpu_render.h"
#include "render/gpu_sw_renderer.h"
#include "support/demo_machine.h"
#include "support/temp_dir.h"
#include "wide_projection.h"

extern "C" {
#include "guest/lib/result.h"
#include "guest/tests/wide/bg2d.h"
}

namespace {

using kvtest::DemoMachine;

const std::string kDir = std::string(KV_BUILD_DIR) + "/guest/tests/";
constexpr int kWideW = 426, kWideH = 240;
constexpr uint32_t kSettleFrames = 24;
// FNV-1a-64 of the 426 x 240 wide picture (0xAARRGGBB words).
constexpr uint64_t kPinnedBg2dHash = 0x5ec7887b8359fd83ull;

class WideBg2d : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    saved_headless_ = g_headless;
    g_headless = 1;
    cfg_ = KestrovanV4::load_game_config(kDir + "test_wide_bg2d.toml");
    ASSERT_TRUE(cfg_.native_wide);
    gpu_ws_set_full_2d(cfg_.full_2d);
    gpu_ws_bg2d_configure(cfg_.bg2d_layer_base, cfg_.bg2d_ring_base, cfg_.bg2d_map_size_addr,
                          cfg_.bg2d_layer_stride_addr, cfg_.bg2d_ring_cols, cfg_.bg2d_layer_count,
                          cfg_.bg2d_layer_struct_stride, cfg_.bg2d_packet_cap);
    g_ws_native_wide = 1;
    kvtest::wide_reset_projection();
    gpu_ws_census_reset_for_test();
    kvtest::DemoOptions o;
    o.dir = kDir;
    o.exe = "test_wide_bg2d.exe";
    o.image = "test_wide_bg2d_disc.cue";
    ASSERT_NO_FATAL_FAILURE(m_.start(o));
  }
  void TearDown() override {
    m_.stop();
    kvtest::wide_reset_projection();
    gpu_ws_set_full_2d(0);
    g_ws_native_wide = 0;
    KestrovanV4::GameConfig plain;
    gpu_ws_bg2d_configure(plain.bg2d_layer_base, plain.bg2d_ring_base, plain.bg2d_map_size_addr,
                          plain.bg2d_layer_stride_addr, plain.bg2d_ring_cols, plain.bg2d_layer_count,
                          plain.bg2d_layer_struct_stride, plain.bg2d_packet_cap);
    g_bg2d_native_cols = 21;
    g_dovra_refill_frame = -1;
    gpu_ws_census_reset_for_test();
    g_headless = saved_headless_;
  }

  KestrovanV4::GameConfig cfg_;
  DemoMachine m_;
  kvtest::TempDir dir_;
  int saved_headless_ = 0;
};

TEST_F(WideBg2d, MarginColumnsAreRefilledAndShown) {
  uint32_t done_at = 0, census_frame = 0;
  int refilled = -1, compared = -1, differing = -1, scroll_x = 0;
  std::vector<uint32_t> wide;
  const std::string why = m_.run(
      [&](DemoMachine& d) {
        const auto* res = reinterpret_cast<const result_block*>(memory_get_ram_ptr() + RESULT_BLOCK_PHYS);
        if (res->magic != RESULT_MAGIC || res->state != RESULT_DONE) return false;
        const uint32_t v = d.vblanks_after_entry();
        if (!done_at) {
          done_at = v;
          // What the host loop's widescreen refresh does for a 16:9 window.
          kvtest::wide_engage_16_9();
          gpu_ws_configure(16, 9, 0, 0, 2);
        }
        if (v - done_at == kSettleFrames) {
          // The frame drawn after the last vblank, with the margins the
          // refill left for it.
          wide.assign(size_t(kWideW) * kWideH, 0);
          gr_render_wide_display(wide.data(), kWideW * 4, 0, 0, kWideH);
          return true;
        }
        // The streaming decisions of the layer's engine, through the hooks.
        const int cols = psx_ws_dovra_bg_cols(BG_NATIVE_COLS);
        psx_ws_dovra_bg_startcol(0);
        psx_write_half(cfg_.bg2d_layer_base, uint32_t((cols - BG_NATIVE_COLS) / 2));
        if (v - done_at == kSettleFrames - 1) {
          refilled = gpu_ws_dovra_refill_cols();
          compared = gpu_ws_dovra_validate(&differing);
          scroll_x = int16_t(psx_read_half(cfg_.bg2d_layer_base + 10));
          census_frame = uint32_t(s_frame_count);
        }
        return false;
      },
      20 * kvtest::kVblanksPerSecond);
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();

  EXPECT_EQ(ws_nw_offset(), 53);
  EXPECT_EQ(refilled, BG_NATIVE_COLS + 8) << "4 margin columns on each side";
  EXPECT_EQ(compared, BG_NATIVE_COLS * BG_ROWS);
  EXPECT_EQ(differing, 0) << "the program's own columns agree with the map";
  const auto* res = reinterpret_cast<const result_block*>(memory_get_ram_ptr() + RESULT_BLOCK_PHYS);
  EXPECT_EQ(res->words[BG_ST_DRAWN], uint32_t(BG_NATIVE_COLS + 8)) << "the program drew the widened count";

  // The ring's margin columns hold the map's tiles.
  for (int j : {-4, -1, BG_NATIVE_COLS, BG_NATIVE_COLS + 3}) {
    const int x = scroll_x + 16 * j;
    const int rc = (x % (16 * BG_RING_COLS)) / 16;
    for (int k = 0; k < BG_ROWS; ++k) {
      const int map_y = BG_SCROLL_Y - 16 + 16 * k;
      const int b = BG_BLOCK_AT(map_y >> 8, x >> 8);
      const uint32_t cell = cfg_.bg2d_ring_base + uint32_t(k * BG_RING_COLS + rc) * 2u;
      ASSERT_EQ(psx_read_half(cell), BG_TILE(b, (map_y >> 4) & 15, rc & 15)) << "column " << j << " row " << k;
    }
  }

  // The picture: tiles reach into both margins (no empty cell colour).
  ASSERT_EQ(wide.size(), size_t(kWideW) * kWideH);
  for (int x : {2, 40, 390, 423}) EXPECT_NE(wide[size_t(120) * kWideW + x] & 0xFFFFFF, 0u) << "x " << x;
  const uint64_t hash = psx_fnv1a64(wide.data(), wide.size() * 4);
  EXPECT_EQ(hash, kPinnedBg2dHash) << std::hex << "wide picture hash 0x" << hash;

  // The census of one frame: the program's quads, 15 rows per drawn column.
  const auto csv = dir_ / "census.csv";
  const int64_t rows = gpu_ws_census_dump(census_frame, census_frame, csv.c_str());
  EXPECT_EQ(rows, int64_t(BG_NATIVE_COLS + 8) * (BG_ROWS - 3));
  const std::string text = kvtest::read_text(csv);
  size_t quads = 0;
  for (size_t at = text.find(",0x28,"); at != std::string::npos; at = text.find(",0x28,", at + 1)) ++quads;
  EXPECT_EQ(int64_t(quads), rows) << "every row is a flat quad";
}

}  // namespace
