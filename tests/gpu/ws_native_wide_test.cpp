// Native-wide control: widths, the draw-target choice the backend is told,
// the widened draw area, the HUD shift by thirds, the netplay local viewport
// and the vertical split-screen trace that feeds it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/psx_cycles.h"
#include "devices/mdec.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_native_wide.h"
#include "gpu_fixture.h"
#include "render/gpu_render.h"
#include "ws_fixture.h"

namespace {

using gputest::calls_of;
using gputest::g_calls;
using gputest::record;

// GP1(06h) range giving a display of `w` pixels in the 320 mode (8 clocks).
uint32_t h_range_for(int w) {
  const uint32_t x1 = 0x260, x2 = x1 + static_cast<uint32_t>(w - 2) * 8;
  return 0x06000000u | x2 << 12 | x1;
}

class NativeWide : public kvtest::WsTest {
 protected:
  void SetUp() override {
    backend_ = gputest::recording_backend();
    backend_.wide_configure = [](int w, int m) { record("wide_configure", w, m); };
    backend_.wide_set_target = [](int x) { record("wide_target", x); };
    backend_.wide_disable_target = [] { record("wide_off"); };
    g_b = &backend_;
    kvtest::WsTest::SetUp();
    ws_fb_n = 0;
    gpu_ws_set_nw_hud_corners(0);
    gpu_ws_set_nw_left_hud_packet_range(0, 0);
    gpu_ws_set_nw_hud_tag_rects(0);
    gpu_ws_set_netplay_local_viewport(0, 0);
    gpu_write_gp1(0x03000000u);  // display on
    area(0, 0, 1023, 511);
    g_calls.clear();
  }
  void TearDown() override {
    ws_fb_n = 0;
    gpu_ws_set_netplay_local_viewport(0, 0);
    kvtest::WsTest::TearDown();
    gr_set_backend(0);
  }

  static void area(int l, int t, int r, int b) {
    gpu_write_gp0(0xE3000000u | static_cast<uint32_t>(t) << 10 | static_cast<uint32_t>(l));
    gpu_write_gp0(0xE4000000u | static_cast<uint32_t>(b) << 10 | static_cast<uint32_t>(r));
  }
  // Mode 2 at W:H with every frame counted as game content.
  static void wide(int num, int den) {
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(num, den, 0, 0, 2);
  }
  static std::vector<long long> last(const char* op) {
    auto c = calls_of(op);
    return c.empty() ? std::vector<long long>{} : c.back().args;
  }
  static std::string last_target_call() {
    for (auto it = g_calls.rbegin(); it != g_calls.rend(); ++it)
      if (it->op == "wide_target") return "target " + std::to_string(it->args[0]);
      else if (it->op == "wide_off") return "off";
    return "none";
  }

  GpuRenderBackend backend_{};
};

// ---- Widths -------------------------------------------------------------------------

TEST_F(NativeWide, DisplayWidthFromTheCrtc) {
  const struct {
    uint32_t mode;   // GP1(08h)
    uint32_t range;  // GP1(06h)
    int width;
  } cases[] = {
      {0x08000001u, h_range_for(320), 320},
      {0x08000001u, h_range_for(312), 312},
      {0x08000000u, 0x06000000u | 0xC88u << 12 | 0x260u, 260},  // 2600 clocks / 10 + 2, down to a multiple of 4
      {0x08000001u, 0x06000000u | 0x100u << 12 | 0x200u, 320},  // empty range: the mode's width
      {0x08000040u, 0x06000000u | 0x100u << 12 | 0x200u, 368},
      {0x08000003u, 0x06000000u | 0xFFFu << 12 | 0x000u, 640},  // capped
      {0x08000001u, 0x06000000u | 0x201u << 12 | 0x200u, 4},    // 0 becomes 4
  };
  for (const auto& c : cases) {
    gpu_write_gp1(c.mode);
    gpu_write_gp1(c.range);
    EXPECT_EQ(ws_disp_w(), c.width) << std::hex << c.mode << " " << c.range;
  }
}

TEST_F(NativeWide, OffsetAndExtra) {
  const struct {
    int num, den, width, offset;
  } cases[] = {
      {16, 9, 320, 53}, {16, 9, 256, 43}, {16, 9, 640, 107}, {21, 9, 320, 120}, {4, 3, 320, 0}, {5, 4, 320, 0},
  };
  for (const auto& c : cases) {
    gpu_write_gp1(c.width == 256 ? 0x08000000u : c.width == 640 ? 0x08000003u : 0x08000001u);
    gpu_write_gp1(0x06000000u | 0x100u << 12 | 0x200u);
    wide(c.num, c.den);
    EXPECT_EQ(ws_nw_offset(), c.offset) << c.num << ":" << c.den << " at " << c.width;
    EXPECT_EQ(ws_nw_extra(), 2 * c.offset);
    EXPECT_EQ(ws_nw_present_width(), c.width + 2 * c.offset);
  }
  // Mode 1 and a frame shown as 4:3 have no margins.
  gpu_ws_configure(16, 9, 0, 0, 1);
  EXPECT_EQ(ws_nw_offset(), 0);
  EXPECT_EQ(ws_nw_present_width(), 320);
  gpu_ws_set_full_2d(0);
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(ws_nw_offset(), 0);
  EXPECT_EQ(ws_native_wide_active(), 0);
}

TEST_F(NativeWide, ShownAs43) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    int native_43;
  };
  const Case cases[] = {
      {"full_2d", [] {}, 0},
      {"gate list without the current word, even with full_2d",
       [] {
         const uint32_t v[] = {3, 7};
         gpu_ws_set_gameplay_state_gate(0x800C0000, v, 2);
         psx_write_word(0x800C0000, 5);
       },
       1},
      {"gate list with the current word",
       [] {
         const uint32_t v[] = {3, 7};
         gpu_ws_set_gameplay_state_gate(0x800C0000, v, 2);
         psx_write_word(0x800C0000, 3);
       },
       0},
      {"24-bit display", [] { gpu_write_gp1(0x08000011u); }, 1},
  };
  for (const auto& c : cases) {
    reset();
    gpu_write_gp1(0x03000000u);
    c.setup();
    wide(16, 9);
    EXPECT_EQ(gpu_ws_present_native_43(), c.native_43) << c.name;
    EXPECT_EQ(ws_native_wide_active(), 1 - c.native_43) << c.name;
    EXPECT_EQ(ws_nw_offset(), c.native_43 ? 0 : 53) << c.name;
  }
}

TEST_F(NativeWide, VideoTestIsCachedForTheFrame) {
  wide(16, 9);
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
  gpu_write_gp1(0x08000011u);  // 24-bit from mid-frame on
  EXPECT_EQ(gpu_ws_present_native_43(), 0) << "the frame keeps its answer";
  ++s_frame_count;
  EXPECT_EQ(gpu_ws_present_native_43(), 1);
  gpu_write_gp1(0x08000001u);
  EXPECT_EQ(gpu_ws_present_native_43(), 1);
  ++s_frame_count;
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
}

TEST_F(NativeWide, RecentColourMovieDecodeForcesFourThree) {
  // A 15/24-bit decode within 30 x 10 ms + 5 ms (10,329,984 cycles) counts as
  // a movie on screen; one cycle older no longer does.
  const struct {
    int64_t decoded_at;
    uint64_t now;
    int native_43;
  } cases[] = {
      {-1000, 50'000'000, 0},                    // no colour decode yet
      {40'000'000, 40'000'000, 1},               // this very cycle
      {40'000'000, 40'000'000 + 10'329'984, 1},  // at the edge of the window
      {40'000'000, 40'000'000 + 10'329'985, 0},  // just past it
  };
  wide(16, 9);
  for (const auto& c : cases) {
    ++s_frame_count;  // the answer is cached per frame
    mdec_last_color_decode_cycle = c.decoded_at;
    psx_cycle_count = c.now;
    EXPECT_EQ(gpu_ws_present_native_43(), c.native_43) << c.decoded_at << " " << c.now;
  }
  mdec_last_color_decode_cycle = -1000;
  psx_cycle_count = 0;
}

// ---- Draw target --------------------------------------------------------------------

TEST_F(NativeWide, ConfigureTellsTheBackendTheGeometryAndTarget) {
  wide(16, 9);
  EXPECT_EQ(last("wide_configure"), (std::vector<long long>{426, 53}));
  EXPECT_EQ(last_target_call(), "target 0");
  // At 4:3 there are no margins, but draws still go to the surface.
  g_calls.clear();
  wide(4, 3);
  EXPECT_EQ(last("wide_configure"), (std::vector<long long>{320, 0}));
  EXPECT_EQ(last_target_call(), "target 0");
  // Mode 0 and a frame shown as 4:3 disable the target.
  for (int mode : {0, 1}) {
    g_calls.clear();
    gpu_ws_configure(16, 9, 0, 0, mode);
    EXPECT_EQ(last_target_call(), "off") << mode;
    EXPECT_TRUE(calls_of("wide_configure").empty());
  }
  gpu_ws_set_full_2d(0);
  g_calls.clear();
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(last_target_call(), "off");
}

TEST_F(NativeWide, DrawAreaChangesRetarget) {
  gpu_write_gp1(0x05000000u | 240u << 10);  // display at (0, 240)
  gpu_write_gp1(0x05000000u | 320u);        // then at (320, 0)
  wide(16, 9);
  const struct {
    int l, t, r, b;
    const char* target;
  } cases[] = {
      {320, 0, 639, 239, "target 320"},  // the displayed rectangle
      {0, 240, 319, 479, "target 0"},    // a remembered base off the display
      {0, 0, 100, 100, "target 0"},      // left edge at a base, above the display rows too
      {700, 0, 900, 239, "off"},         // right of the display, no base
      {640, 300, 800, 400, "off"},
  };
  for (const auto& c : cases) {
    g_calls.clear();
    area(c.l, c.t, c.r, c.b);
    EXPECT_EQ(last_target_call(), c.target) << c.l << ".." << c.r;
  }
}

TEST_F(NativeWide, FifthDisplayStartEvictsTheOldestBase) {
  for (uint32_t x : {0u, 100u, 200u, 300u, 400u}) gpu_write_gp1(0x05000000u | x | 256u << 10);
  ASSERT_EQ(ws_fb_n, 4);
  EXPECT_EQ(ws_fb_base[0], 100);
  EXPECT_EQ(ws_fb_base[3], 400);
  wide(16, 9);
  area(0, 0, 50, 50);
  EXPECT_EQ(last_target_call(), "off") << "base 0 was dropped";
  area(100, 0, 150, 50);
  EXPECT_EQ(last_target_call(), "target 100");
}

TEST_F(NativeWide, FillAtAFramebufferBaseFillsTheWideRows) {
  gpu_write_gp1(0x05000000u | 320u);
  wide(16, 9);
  g_calls.clear();
  gpu_write_gp0(0x0200F800u);  // green
  gpu_write_gp0(0x00100140u);  // (320, 16)
  gpu_write_gp0(0x00200140u);  // 320 x 32
  gpu_write_gp0(0x0200F800u);
  gpu_write_gp0(0x00100000u);  // (0, 16): not a base
  gpu_write_gp0(0x00200140u);
  const auto clears = calls_of("wide_clear");
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0].args, (std::vector<long long>{320, 16, 32, 0x3E0}));
}

// ---- Widened draw area --------------------------------------------------------------

TEST_F(NativeWide, WidenedDrawArea) {
  wide(16, 9);
  const struct {
    int l, t, r, b;
    int left, right;
  } cases[] = {
      {0, 0, 319, 239, -53, 372},
      {0, 0, 159, 239, -53, 372},    // the right edge reaches the full width plus the margin
      {0, 0, 500, 239, -53, 500},    // never narrowed
      {700, 0, 900, 239, 700, 900},  // no wide target: plain
  };
  for (const auto& c : cases) {
    area(c.l, c.t, c.r, c.b);
    int left = 0, right = 0;
    draw_area_host_x_bounds(0, 0, &left, &right);
    EXPECT_EQ(left, c.left) << c.l << ".." << c.r;
    EXPECT_EQ(right, c.right) << c.l << ".." << c.r;
  }
  area(0, 0, 319, 239);
  const struct {
    int x[3], y[3];
    int out;
  } tris[] = {
      {{-50, -40, -45}, {10, 10, 20}, 0},
      {{-60, -54, -57}, {10, 10, 20}, 1},
      {{365, 372, 370}, {10, 10, 20}, 0},
      {{373, 380, 375}, {10, 10, 20}, 1},
      {{10, 20, 15}, {240, 250, 245}, 1},
  };
  for (const auto& t : tris) EXPECT_EQ(draw_area_out_bbox(t.x, t.y, 3), t.out) << t.x[0] << "," << t.y[0];
  gpu_ws_configure(16, 9, 0, 0, 0);
  int left = 0, right = 0;
  draw_area_host_x_bounds(0, 0, &left, &right);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(right, 319);
}

// ---- HUD shift ------------------------------------------------------------------------

TEST_F(NativeWide, HudShiftByThirds) {
  // A 312-pixel display: V/3 and 2V/3 fall on whole centres (c6 = 624, 1248).
  gpu_write_gp1(h_range_for(312));
  gpu_ws_set_nw_hud_corners(1);
  wide(16, 9);
  const int o = ws_nw_offset();
  ASSERT_EQ(o, 52);
  const struct {
    int x, w, shift;
  } cases[] = {
      {0, 10, -o},  {99, 8, -o}, {100, 8, 0},  // centred exactly at V/3
      {150, 20, 0}, {200, 16, 0},              // centred exactly at 2V/3
      {201, 16, o}, {300, 12, o},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_nw_hud_shift(c.x, c.w), c.shift) << c.x << "+" << c.w;

  int xs[3] = {10, 30, 20};
  const int ys[3] = {0, 0, 10};
  ws_nw_hud_shift_vertices(xs, ys, 3);
  EXPECT_EQ((std::vector<int>{xs[0], xs[1], xs[2]}), (std::vector<int>{10 - o, 30 - o, 20 - o}));
}

TEST_F(NativeWide, WhatCountsAsHud) {
  wide(16, 9);
  struct Case {
    const char* name;
    std::function<void()> setup;
    int shift;
  };
  const Case cases[] = {
      {"neither corners nor a packet range", [] {}, 0},
      {"corners", [] { gpu_ws_set_nw_hud_corners(1); }, -53},
      {"packet inside the range",
       [] {
         gpu_ws_set_nw_left_hud_packet_range(0x80010000u, 0x80010100u);
         gp0_cmd_source_addr = 0x800100FCu;
       },
       -53},
      {"packet at the range's end",
       [] {
         gpu_ws_set_nw_left_hud_packet_range(0x80010000u, 0x80010100u);
         gp0_cmd_source_addr = 0x80010100u;
       },
       0},
      {"packet address unknown",
       [] {
         gpu_ws_set_nw_left_hud_packet_range(0x80010000u, 0x80010100u);
         gp0_cmd_source_addr = 0xFFFFFFFFu;
       },
       0},
      {"corners at 4:3",
       [] {
         gpu_ws_set_nw_hud_corners(1);
         wide(4, 3);
       },
       0},
  };
  for (const auto& c : cases) {
    gpu_ws_set_nw_hud_corners(0);
    gpu_ws_set_nw_left_hud_packet_range(0, 0);
    gp0_cmd_source_addr = 0xFFFFFFFFu;
    wide(16, 9);
    c.setup();
    EXPECT_EQ(ws_nw_hud_shift(10, 20), c.shift) << c.name;
  }
  gp0_cmd_source_addr = 0xFFFFFFFFu;
}

TEST_F(NativeWide, CommandsReachTheBackendWidenedAndShifted) {
  gpu_ws_set_nw_hud_corners(1);
  wide(16, 9);
  area(0, 0, 319, 239);
  g_calls.clear();
  // A rectangle in the left third moves out by the margin, one in the middle
  // third stays.
  gpu_write_gp0(0x601F1F1Fu);
  gpu_write_gp0(0x000A000Au);  // (10, 10)
  gpu_write_gp0(0x000A0014u);  // 20 x 10
  gpu_write_gp0(0x601F1F1Fu);
  gpu_write_gp0(0x000A00A0u);  // (160, 10)
  gpu_write_gp0(0x000A0014u);
  auto rects = calls_of("rect");
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0].args[0], 10 - 53);
  EXPECT_EQ(rects[1].args[0], 160);

  // Triangles in the middle third, culled against the widened area only.
  gpu_ws_set_nw_hud_corners(0);
  g_calls.clear();
  const struct {
    int x0, x1;
    bool drawn;
  } tris[] = {{-50, -40, true}, {-60, -54, false}, {365, 372, true}, {373, 380, false}};
  for (const auto& t : tris) {
    gpu_write_gp0(0x20001F00u);
    gpu_write_gp0(0x00100000u | static_cast<uint16_t>(t.x0));
    gpu_write_gp0(0x00100000u | static_cast<uint16_t>(t.x1));
    gpu_write_gp0(0x00200000u | static_cast<uint16_t>(t.x0));
  }
  auto drawn = calls_of("tri");
  std::vector<long long> xs;
  for (const auto& c : drawn) xs.push_back(c.args[0]);
  EXPECT_EQ(xs, (std::vector<long long>{-50, 365}));
  // Mode 0 culls at the plain draw area.
  gpu_ws_configure(16, 9, 0, 0, 0);
  g_calls.clear();
  gpu_write_gp0(0x20001F00u);
  gpu_write_gp0(0x0010FFCEu);  // x -50
  gpu_write_gp0(0x0010FFD8u);  // x -40
  gpu_write_gp0(0x0020FFCEu);
  EXPECT_TRUE(calls_of("tri").empty());
}

// ---- Vertical split screen -------------------------------------------------------------

class SplitScreen : public NativeWide {
 protected:
  // A draw area as the only observation of the frame so far (the corner
  // written first is noted with the other corner's old value).
  static void noted_area(int l, int r) {
    gpu_write_gp0(0xE3000000u | static_cast<uint32_t>(l));
    split_trace_this = SplitTraceRecord{};
    gpu_write_gp0(0xE4000000u | 239u << 10 | static_cast<uint32_t>(r));
  }
  // One frame with the given draw areas, then its vblank.
  static void frame(std::initializer_list<std::pair<int, int>> areas) {
    for (auto [l, r] : areas) area(l, 0, r, 239);
    gpu_vblank_tick();
  }
  static std::vector<int> state() {
    int flag = -1, left = -1, right = -1;
    gpu_vertical_split_debug(&flag, &left, &right);
    return {flag, left, right};
  }
};

TEST_F(SplitScreen, HalvesOfA320Display) {
  const struct {
    int l, r;
    int left_seen, right_seen;
  } cases[] = {
      {0, 159, 1, 0}, {160, 319, 0, 1}, {0, 170, 0, 0}, {0, 149, 1, 0}, {0, 148, 0, 0},
      {10, 159, 1, 0}, {11, 159, 0, 0}, {150, 319, 0, 1}, {149, 319, 0, 0}, {160, 309, 0, 1},
      {160, 308, 0, 0}, {0, 319, 0, 0},
  };
  for (const auto& c : cases) {
    noted_area(c.l, c.r);
    EXPECT_EQ(split_trace_this.left_seen, c.left_seen) << c.l << ".." << c.r;
    EXPECT_EQ(split_trace_this.right_seen, c.right_seen) << c.l << ".." << c.r;
  }
  EXPECT_EQ(split_trace_this.display_w, 320);
  EXPECT_EQ(split_trace_this.display_h, 240);
}

TEST_F(SplitScreen, ToleranceFollowsTheWidth) {
  const struct {
    uint32_t mode;
    int mid, t;
  } cases[] = {{0x08000000u, 128, 8}, {0x08000003u, 320, 20}, {0x08000001u, 160, 10}};
  for (const auto& c : cases) {
    gpu_write_gp1(c.mode);
    gpu_write_gp1(0x06000000u | 0x100u << 12 | 0x200u);  // the mode's own width
    noted_area(0, c.mid - 1 + c.t);
    EXPECT_EQ(split_trace_this.left_seen, 1) << c.mode;
    noted_area(0, c.mid + c.t);
    EXPECT_EQ(split_trace_this.left_seen, 0) << c.mode;
  }
}

TEST_F(SplitScreen, DisplaysThatAreIgnored) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    int x, w;  // the display's X and width the halves are drawn for
    int seen;  // halves noted
  };
  const Case cases[] = {
      {"a 320 x 240 display", [] {}, 0, 320, 2},
      {"a 320 x 240 display ending at the right of VRAM", [] { gpu_write_gp1(0x05000000u | 704u); }, 704, 320, 2},
      {"24-bit", [] { gpu_write_gp1(0x08000011u); }, 0, 320, 0},
      {"disabled", [] { gpu_write_gp1(0x03000001u); }, 0, 320, 0},
      {"narrower than 256", [] { gpu_write_gp1(h_range_for(252)); }, 0, 252, 0},
      {"shorter than 128 lines", [] { gpu_write_gp1(0x07000000u | 0x8Fu << 10 | 0x10u); }, 0, 320, 0},
      {"past the right of VRAM", [] { gpu_write_gp1(0x05000000u | 720u); }, 720, 320, 0},
  };
  for (const auto& c : cases) {
    reset();
    gpu_write_gp1(0x03000000u);
    c.setup();
    noted_area(c.x, c.x + c.w / 2 - 1);
    const int left = split_trace_this.left_seen;
    noted_area(c.x + c.w / 2, c.x + c.w - 1 > 1023 ? 1023 : c.x + c.w - 1);
    EXPECT_EQ(left + split_trace_this.right_seen, c.seen) << c.name;
  }
}

TEST_F(SplitScreen, AgesAndTheFlag) {
  EXPECT_EQ(state(), (std::vector<int>{0, 255, 255}));
  frame({{0, 159}, {160, 319}});
  EXPECT_EQ(state(), (std::vector<int>{1, 0, 0}));
  for (int i = 1; i <= 8; ++i) frame({});
  EXPECT_EQ(state(), (std::vector<int>{1, 8, 8}));
  frame({});
  EXPECT_EQ(state(), (std::vector<int>{0, 9, 9}));
  // A frame without qualifying areas does not reset the ages.
  for (int i = 0; i < 300; ++i) frame({{0, 170}});
  EXPECT_EQ(state(), (std::vector<int>{0, 255, 255}));

  frame({{0, 159}, {160, 319}});
  frame({});
  EXPECT_EQ(state(), (std::vector<int>{1, 1, 1}));
  // A display size change starts the ages over.
  gpu_write_gp1(0x08000000u);
  gpu_write_gp1(0x06000000u | 0x100u << 12 | 0x200u);
  frame({{0, 50}});
  EXPECT_EQ(state(), (std::vector<int>{0, 255, 255}));
  EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 0);
  gpu_vertical_split_debug(nullptr, nullptr, nullptr);
}

// ---- Netplay local viewport ---------------------------------------------------------------

TEST_F(SplitScreen, LocalViewportLayout) {
  gpu_write_gp1(0x05000000u | 64u);  // display at X 64
  wide(16, 9);
  gpu_ws_set_netplay_local_viewport(1, 0);
  EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0) << "no split seen";
  EXPECT_EQ(ws_nw_offset(), 53);
  frame({{64, 223}, {224, 383}});

  const struct {
    int slot;
    int x;
  } slots[] = {{0, 64}, {1, 224}};
  for (const auto& s : slots) {
    g_calls.clear();
    gpu_ws_set_netplay_local_viewport(1, s.slot);
    int x = -1, half = -1, wide_w = -1, margin = -1;
    ASSERT_EQ(ws_local_viewport_layout(&x, &half, &wide_w, &margin), 1);
    // The half at 16:9 of 240 lines wants 427 pixels: 133 on each side.
    EXPECT_EQ((std::vector<int>{x, half, wide_w, margin}), (std::vector<int>{s.x, 160, 426, 133}));
    EXPECT_EQ(ws_disp_w(), 160);
    EXPECT_EQ(ws_disp_x(), s.x);
    EXPECT_EQ(ws_nw_offset(), 133);
    EXPECT_EQ(ws_nw_present_width(), 426);
    EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 426);
    EXPECT_EQ(gpu_ws_netplay_local_viewport_base_x(), s.x);
    EXPECT_EQ(last("wide_configure"), (std::vector<long long>{426, 133}));
  }
  // Slot 1: the right half's draw area targets its own surface, the left
  // one's (not at a base) no surface at all.
  area(224, 0, 383, 239);
  EXPECT_EQ(last_target_call(), "target 224");
  area(0, 0, 40, 239);
  EXPECT_EQ(last_target_call(), "off");

  // The layout needs a split seen within 8 frames.
  for (int i = 0; i < 9; ++i) frame({});
  EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ws_disp_w(), 320);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 0);
}

TEST_F(SplitScreen, LocalViewportAtANarrowAspect) {
  // 4:3 is not wider than 4:3: never applies. At 5:3 the 240-line half wants
  // 400 pixels, an extra of 240 and 120 on each side.
  gpu_ws_set_netplay_local_viewport(1, 0);
  frame({{0, 159}, {160, 319}});
  wide(4, 3);
  EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0);
  wide(5, 3);
  int margin = 0;
  EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, &margin), 1);
  EXPECT_EQ(margin, 120);
}

}  // namespace
