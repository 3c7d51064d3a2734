#include <cstring>
#include <string>

#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_native_wide.h"
#include "ws_fixture.h"

namespace {

using kvtest::WsTest;

TEST_F(WsTest, BackdropSites) {
  uint32_t sites[20];
  for (uint32_t i = 0; i < 20; ++i) sites[i] = 0x80060000 + 4 * i;
  testing::internal::CaptureStderr();
  psx_ws_set_backdrop_sites(sites, 20);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("x_sites holds at most 16"), std::string::npos);
  EXPECT_EQ(psx_ws_is_backdrop_site(0x00060000), 1);
  EXPECT_EQ(psx_ws_is_backdrop_site(0xA006003C), 1);
  EXPECT_EQ(psx_ws_is_backdrop_site(0x80060040), 0);  // the 17th
  psx_ws_set_backdrop_sites(sites, 0);
  EXPECT_EQ(psx_ws_is_backdrop_site(0x80060000), 0);
}

TEST_F(WsTest, BackdropXMapping) {
  struct Case {
    const char* name;
    bool native;
    int32_t x, mapped;
  };
  const Case cases[] = {
      {"native wide: left edge to -53", true, 0, -53},
      {"native wide: right edge to 373", true, 320, 373},
      {"native wide: centre stays", true, 160, 160},
      {"native wide: a signed halfword", true, 0xFFF6, -66},  // -10 -> 160 + round(426 * -170 / 320)
      {"X squash: left edge", false, 0, 40},
      {"X squash: right edge", false, 320, 280},
      {"X squash: halves away from zero", false, 2, 41},  // 160 + round(-118.5)
  };
  for (const auto& c : cases) {
    reset();
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, c.native ? 2 : 1);
    EXPECT_EQ(psx_ws_backdrop_x(c.x), c.mapped) << c.name;
  }
  reset();
  EXPECT_EQ(psx_ws_backdrop_x(0xFFF6), -10);  // off: the value itself
  gpu_ws_configure(16, 9, 0, 0, 1);           // widened, but the frame is shown as 4:3
  EXPECT_EQ(psx_ws_backdrop_x(0), 0);
}

TEST_F(WsTest, AutomaticBackdropValue) {
  gpu_ws_set_auto_hooks(0, 1);
  gpu_ws_set_full_2d(1);
  EXPECT_EQ(psx_ws_backdrop_preload(), 0);  // mode 0
  gpu_ws_configure(16, 9, 0, 0, 1);
  EXPECT_EQ(psx_ws_backdrop_preload(), 0);  // X squash is not native wide
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(psx_ws_backdrop_preload(), 1);

  char json[4096];
  psx_ws_backdrop_ring_json(json, sizeof json);
  const std::string before = json;

  // Margin 0: values pass, but each call outside the interpreter is recorded.
  EXPECT_EQ(psx_ws_backdrop_value(300, 1, -40), 300);
  psx_ws_backdrop_ring_json(json, sizeof json);
  const std::string one = json;
  EXPECT_NE(one, before);
  EXPECT_NE(one.find("\"pc\":\"00000000\",\"k\":2,\"wc\":40,\"o\":300,\"fin\":300,"), std::string::npos) << one;

  struct Case {
    int32_t margin, value;
    int right;
    int32_t result;
  };
  const Case cases[] = {{8, 300, 1, 308}, {8, 20, 0, 12}, {-1, 300, 1, 0x7FFF}, {-1, 20, 0, 0}, {0, 20, 0, 20}};
  for (const auto& c : cases) {
    g_ws_bd_margin = c.margin;
    EXPECT_EQ(psx_ws_backdrop_value(c.value, c.right, 0), c.result) << c.margin << " " << c.value;
  }

  // The interpreter writes its own record: the flag is consumed, none added.
  psx_ws_backdrop_ring_json(json, sizeof json);
  const std::string mid = json;
  g_ws_bd_from_interp = 1;
  g_ws_bd_margin = 8;
  EXPECT_EQ(psx_ws_backdrop_value(300, 1, 0), 308);
  EXPECT_EQ(g_ws_bd_from_interp, 0);
  psx_ws_backdrop_ring_json(json, sizeof json);
  EXPECT_EQ(std::string(json), mid);

  // Not applying: unchanged, flag left alone, nothing recorded.
  gpu_ws_set_auto_hooks(0, 0);
  g_ws_bd_from_interp = 1;
  EXPECT_EQ(psx_ws_backdrop_value(300, 1, 0), 300);
  EXPECT_EQ(g_ws_bd_from_interp, 1);
}

TEST_F(WsTest, BackdropRingReport) {
  gpu_ws_set_auto_hooks(0, 1);
  gpu_ws_set_full_2d(1);
  native_wide(16, 9);
  for (int i = 0; i < 600; ++i) psx_ws_backdrop_ring_note(0x80070000, 1, 2, -5 - i, 70000, 3, 4, 5, 0xA, 0xB);
  static char big[1 << 17];
  const int len = psx_ws_backdrop_ring_json(big, sizeof big);
  const std::string text(big, len);
  EXPECT_EQ(static_cast<int>(std::strlen(big)), len);
  const std::string head = "\"n\":512,\"ents\":[{\"f\":1000,\"pc\":\"80070000\",\"k\":1,\"wc\":2,";
  EXPECT_NE(text.find(head), std::string::npos) << text.substr(0, 200);
  // Oldest first: the first kept record is the 89th written. o and fin
  // print as signed halfwords.
  EXPECT_NE(text.find("\"wc\":2,\"o\":-93,\"fin\":4464,"), std::string::npos) << text.substr(0, 200);
  EXPECT_EQ(text.find("\"o\":-92,"), std::string::npos);
  EXPECT_EQ(text.back(), ']');
  EXPECT_NE(text.find("\"fin\":4464,\"ext\":3,\"cam\":4,\"cnt\":5,\"base\":\"0000000A\",\"dl\":\"0000000B\"}"),
            std::string::npos);

  // A small buffer stops adding records 200 bytes before its end and is
  // never overrun.
  char small[600];
  std::memset(small, '#', sizeof small);
  const int n = psx_ws_backdrop_ring_json(small, 500);
  EXPECT_LT(n, 500);
  EXPECT_EQ(small[n], '\0');
  EXPECT_EQ(small[500], '#');
  EXPECT_EQ(std::string(small, n).back(), ']');
  char tiny[8];
  EXPECT_LE(psx_ws_backdrop_ring_json(tiny, sizeof tiny), 7);
  EXPECT_EQ(psx_ws_backdrop_ring_json(nullptr, 10), 0);
}

TEST_F(WsTest, StartupStores) {
  gpu_ws_set_nw_backdrop(3);
  gpu_ws_set_nw_flat_backdrop(1);
  gpu_ws_set_nw_phase_backdrop(0);
  gpu_ws_set_nw_textured_edges(2, 150);
  EXPECT_EQ(ws_nw_backdrop, 1);
  EXPECT_EQ(gpu_ws_nw_flat_backdrop_enabled(), 1);
  EXPECT_EQ(ws_nw_phase_backdrop, 0);
  EXPECT_EQ(ws_nw_textured_edges, 1);
  EXPECT_EQ(g_ws_tex_edge_pct, 150);

  gpu_ws_set_nw_hud_corners(9);
  gpu_ws_set_nw_left_hud_packet_range(0x80100000, 0xA0110000);
  EXPECT_EQ(ws_nw_hud_corners, 1);
  EXPECT_EQ(ws_nw_left_hud_packet_lo, 0x00100000u);
  EXPECT_EQ(ws_nw_left_hud_packet_hi, 0x00110000u);
  EXPECT_EQ(gpu_ws_set_nw_hud_tag_rects(4), 1);

  EXPECT_EQ(g_bg2d_ring_cols, 64);
  gpu_ws_bg2d_configure(0x80070000, 0x80071000, 0x80072000, 0x80073000, 128, 5, 96, 4000);
  EXPECT_EQ(static_cast<uint32_t>(g_bg2d_layer_base), 0x80070000u);
  EXPECT_EQ(static_cast<uint32_t>(g_bg2d_ring_base), 0x80071000u);
  EXPECT_EQ(static_cast<uint32_t>(g_bg2d_map_size_addr), 0x80072000u);
  EXPECT_EQ(static_cast<uint32_t>(g_bg2d_layer_stride_addr), 0x80073000u);
  EXPECT_EQ(g_bg2d_ring_cols, 128);
  EXPECT_EQ(g_bg2d_layer_count, 5);
  EXPECT_EQ(g_bg2d_layer_struct_stride, 96);
  EXPECT_EQ(g_bg2d_packet_cap, 4000);
}

}  // namespace
