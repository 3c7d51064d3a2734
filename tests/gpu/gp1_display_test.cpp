// GP1, GPUSTAT, GPUREAD, the display description and the display readout.
#include <cstdlib>

#include "gpu/color_lut.h"
#include "gpu_fixture.h"

using namespace gputest;

namespace {

// Adds nothing to GpuTest, so a test here starts from SetUp's power-on GPU and may rely on
// registers it hasn't written.
class Gp1 : public GpuTest {};

// Puts the command in the top byte and cuts the argument to 24 bits, so an oversized argument
// can't spill into the command.
uint32_t gp1_cmd(uint32_t cmd, uint32_t arg) { return cmd << 24 | (arg & 0xFFFFFF); }

TEST_F(Gp1, DisplayRegistersTakeTheirBits) {
  // An all-ones argument shows the field widths: ten bits of x, then nine bits of y, with the bits
  // above them dropped.
  gpu_write_gp1(gp1_cmd(0x05, 0xFFFFFF));
  EXPECT_EQ(display_area_x, 0x3FFu);
  EXPECT_EQ(display_area_y, 0x1FFu);
  // The low 12 bits are the left edge and the next 12 the right edge, so ABC123h splits into 123h
  // and ABCh.
  gpu_write_gp1(gp1_cmd(0x06, 0xABC123));
  EXPECT_EQ(h_display_x1, 0x123u);
  EXPECT_EQ(h_display_x2, 0xABCu);
  gpu_write_gp1(gp1_cmd(0x07, 250u << 10 | 10u));
  EXPECT_EQ(v_display_y1, 10u);
  EXPECT_EQ(v_display_y2, 250u);
  // FFh fills hres1's two bits and the six one-bit fields, so a field read from the wrong width
  // shows up as a wrong number.
  gpu_write_gp1(gp1_cmd(0x08, 0xFF));
  EXPECT_EQ(hres1, 3u);
  EXPECT_EQ(vres, 1u);
  EXPECT_EQ(video_mode, 1u);
  EXPECT_EQ(display_depth, 1u);
  EXPECT_EQ(vertical_interlace, 1u);
  EXPECT_EQ(hres2, 1u);
  EXPECT_EQ(reverse_flag, 1u);
  gpu_write_gp1(gp1_cmd(0x03, 0));
  EXPECT_EQ(display_disabled, 0u);
  gpu_write_gp1(gp1_cmd(0x04, 2));
  EXPECT_EQ(dma_direction, 2u);
  // Commands are the word's bits 24-29: 40h-7Fh mirror them.
  gpu_write_gp1(0x44000001u);
  // The direction was 2 a moment ago, so the 1 has to come from 44h being handled as 04h.
  EXPECT_EQ(dma_direction, 1u);
}

TEST_F(Gp1, TurningInterlaceOffClearsTheField) {
  gpu_write_gp1(gp1_cmd(0x08, 0x20));
  gpu_vblank_tick();
  gpu_vblank_tick();
  // The field has to be 1 here, or the 0 below would prove nothing. With no vblank between the two
  // checks, the mode write itself must clear it.
  EXPECT_EQ(interlace_field, 1u);
  gpu_write_gp1(gp1_cmd(0x08, 0x00));
  EXPECT_EQ(interlace_field, 0u);
}

TEST_F(Gp1, InfoCommandsLatchIntoGpuread) {
  // These four registers get different values, so an index that latches the wrong one can't pass.
  // The y offset is -8, packed as the eleven bits 7F8h.
  gpu_write_gp0(0xE2012345u);
  gpu_write_gp0(0xE3000000u | 17u << 10 | 33u);
  gpu_write_gp0(0xE4000000u | 239u << 10 | 319u);
  gpu_write_gp0(0xE5000000u | (static_cast<uint32_t>(-8) & 0x7FF) << 11 | 5u);
  struct Case {
    uint32_t index;
    uint32_t latch;
  };
  // Index 5 gives back the packed offset bits, 7F8h for -8, and not a sign-extended number.
  // Nothing written above sets what 7 and 8 answer.
  const Case cases[] = {
      {2, 0x12345},         {3, 17u << 10 | 33u}, {4, 239u << 10 | 319u},
      {5, (0x7F8u << 11) | 5u}, {7, 2},           {8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    gpu_write_gp1(gp1_cmd(0x10, c.index));
    EXPECT_EQ(gpu_read_gpuread(), c.latch);
  }
  // Indices 0, 1, 6 and 9-15 keep the latch; 1Fh is an info command too.
  for (uint32_t keep : {0u, 1u, 6u, 9u, 15u}) {
    // Index 7 first puts a known 2 in the latch. It is neither zero nor one of the register values
    // set above, so a latch that was cleared or refilled is noticed.
    gpu_write_gp1(gp1_cmd(0x10, 7));
    gpu_write_gp1(gp1_cmd(0x10, keep));
    EXPECT_EQ(gpu_read_gpuread(), 2u) << keep;
  }
  gpu_write_gp1(gp1_cmd(0x1F, 3));
  EXPECT_EQ(gpu_read_gpuread(), 17u << 10 | 33u);
}

using Gp1DeathTest = Gp1;

TEST_F(Gp1DeathTest, UnknownCommandsStop) {
  // In this style the child runs the test binary afresh instead of continuing from a fork, so it
  // goes through SetUp again before the statement that should exit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both the exit code and the text on stderr must match. The text is a regular expression, hence
  // the escaped parentheses.
  EXPECT_EXIT(gpu_write_gp1(0x09000000u), ::testing::ExitedWithCode(1),
              "GPU GP1 unknown command 0x09 \\(word 0x09000000\\)");
  EXPECT_EXIT(gpu_write_gp1(0x0F000001u), ::testing::ExitedWithCode(1), "unknown command 0x0F");
  // The non-zero low bits show that the message prints the whole word and not just the command.
  EXPECT_EXIT(gpu_write_gp1(0x2A00BEEFu), ::testing::ExitedWithCode(1),
              "GPU GP1 unknown command 0x2A \\(word 0x2A00BEEF\\)");
}

TEST_F(Gp1, RemembersFourDistinctDisplayStartsOldestFirstOut) {
  // Repeats of 0 and 320 are neither added again nor moved to the end: the list grows 0, then 0
  // 320, then 0 320 640, then 0 320 640 100.
  for (uint32_t x : {0u, 320u, 0u, 640u, 320u, 100u}) gpu_write_gp1(gp1_cmd(0x05, x));
  ASSERT_EQ(ws_fb_n, 4);
  EXPECT_EQ((std::vector<int32_t>(ws_fb_base, ws_fb_base + 4)), (std::vector<int32_t>{0, 320, 640, 100}));
  // A fifth distinct start pushes out 0, the oldest, and the other three move down one place.
  gpu_write_gp1(gp1_cmd(0x05, 200));
  EXPECT_EQ((std::vector<int32_t>(ws_fb_base, ws_fb_base + 4)), (std::vector<int32_t>{320, 640, 100, 200}));
}

TEST_F(Gp1, DisplayOffClearsWideMarginsOnlyInNativeWideWithRevealClearing) {
  // Two remembered starts, 0 and 320, so a clear that happens must come twice, once for each.
  gpu_write_gp1(gp1_cmd(0x05, 0));
  gpu_write_gp1(gp1_cmd(0x05, 320));
  struct Case {
    const char* what;
    int32_t mode, reveal;
    bool display_on;
    size_t clears;
  };
  const Case cases[] = {
      {"native wide, reveal clearing, display on", 2, 1, true, 2},
      {"display already off", 2, 1, false, 0},
      {"X-squash mode", 1, 1, true, 0},
      {"reveal clearing off", 2, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ws_mode = c.mode;
    ws_clear_reveal = c.reveal;
    // Brings the display to the state the case begins from. The log is emptied after this write,
    // so what is counted comes from the second 03h write.
    gpu_write_gp1(gp1_cmd(0x03, c.display_on ? 0 : 1));
    g_calls.clear();
    gpu_write_gp1(gp1_cmd(0x03, 1));
    const auto clears = calls_of("clear_margins");
    // This has to be an ASSERT: going on with too few calls would index past the end of the vector
    // below.
    ASSERT_EQ(clears.size(), c.clears);
    if (c.clears) {
      // The arguments are x, y, height, colour and sides, so all 512 VRAM rows beside the start
      // are cleared to 0.
      EXPECT_EQ(clears[0].args, (std::vector<long long>{0, 0, 512, 0, 3}));
      EXPECT_EQ(clears[1].args, (std::vector<long long>{320, 0, 512, 0, 3}));
    }
    EXPECT_EQ(display_disabled, 1u);
  }
}

TEST_F(Gp1, A24BitHeightChangeHoldsThePresent) {
  gpu_write_gp1(gp1_cmd(0x08, 0x10));                  // 24-bit
  gpu_write_gp1(gp1_cmd(0x07, 256u << 10 | 16u));      // first height: nothing to compare
  EXPECT_EQ(s_d24_present_hold, 0);
  EXPECT_EQ(s_d24_prev_disp_h, 240);
  // Planted by hand, so that the next two height writes show whether they keep the upload span or
  // drop it.
  s_d24_upload_x1 = 640;
  gpu_write_gp1(gp1_cmd(0x07, 256u << 10 | 16u));  // same height
  EXPECT_EQ(s_d24_present_hold, 0);
  EXPECT_EQ(s_d24_upload_x1, 640);
  // 240 - 16 is 224 where 240 was stored. The change starts a hold of 3, forgets the span and
  // stores the new height.
  gpu_write_gp1(gp1_cmd(0x07, 240u << 10 | 16u));  // changed
  EXPECT_EQ(s_d24_present_hold, 3);
  EXPECT_EQ(s_d24_upload_x1, 0);
  EXPECT_EQ(s_d24_prev_disp_h, 224);
  // The tick answers 1 while some hold is left and uses up one of it, so a hold of 3 gives three
  // 1s and then 0.
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
  gpu_write_gp1(gp1_cmd(0x07, 16u << 10 | 16u));  // empty range: hold, height kept
  EXPECT_EQ(s_d24_present_hold, 3);
  EXPECT_EQ(s_d24_prev_disp_h, 224);
  // The hold is 3 at this point, so the 0 shows that loading a state drops a pending hold.
  gpu_depth24_on_savestate_loaded();
  EXPECT_EQ(s_d24_present_hold, 0);
  // A depth change clears the upload span.
  s_d24_upload_x1 = 500;
  gpu_write_gp1(gp1_cmd(0x08, 0x00));
  EXPECT_EQ(s_d24_upload_x1, 0);
}

// ---- GPUSTAT --------------------------------------------------------------------

TEST_F(Gp1, GpustatBits) {
  EXPECT_EQ(gpu_read_gpustat(), 0x14800000u);  // power-on: display off, bits 26 and 28
  // Bits 0-10 of this word appear at the same places in GPUSTAT, but bit 11, texture disable,
  // comes out at bit 15.
  gpu_write_gp0(0xE1000FFFu);
  gpu_write_gp0(0xE6000003u);
  // The seven low mode bits land in GPUSTAT bits 16-22, though not in the same order: hres2 is the
  // mode's bit 6 and status bit 16.
  gpu_write_gp1(gp1_cmd(0x08, 0x7F));
  gpu_write_gp1(gp1_cmd(0x03, 0));
  uint32_t s = gpu_read_gpustat();
  EXPECT_EQ(s & 0x7FF, 0x7FFu);        // texture page, semi-transparency, colours, dither, draw to display
  EXPECT_EQ(s >> 11 & 3, 3u);          // mask bits
  EXPECT_EQ(s >> 15 & 1, 1u);          // texture disable
  EXPECT_EQ(s >> 16 & 0x7F, 0x7Fu);    // hres2, hres1, vres, mode, depth, interlace
  EXPECT_EQ(s >> 23 & 1, 0u);
  EXPECT_EQ(s >> 27 & 1, 0u);
  gpu_write_gp1(gp1_cmd(0x06, 0));     // keep the reads simple
  // The pixel is not read out, so the readback is still pending in the loop below. On the
  // PlayStation bit 25 follows bit 27 in direction 3, which is why the last entry expects 1.
  gp0({0xC0000000u, 0, 0x00010001u});  // a VRAM-to-CPU transfer is ready
  EXPECT_EQ(gpu_read_gpustat() >> 27 & 1, 1u);
  struct Dma {
    uint32_t dir, bit25;
  };
  for (const Dma d : {Dma{0, 0}, Dma{1, 1}, Dma{2, 1}, Dma{3, 1}}) {
    gpu_write_gp1(gp1_cmd(0x04, d.dir));
    s = gpu_read_gpustat();
    EXPECT_EQ(s >> 25 & 1, d.bit25) << d.dir;
    EXPECT_EQ(s >> 29 & 3, d.dir);
    // Bits 26 and 28 have to stay set whichever direction is chosen.
    EXPECT_EQ(s & 0x14000000u, 0x14000000u);
  }
  gpu_vblank_tick();
  EXPECT_EQ(gpu_read_gpustat() >> 31, 1u);
}

// The poll switch is read once per process, so it is checked in a child.
TEST(GpustatPollHackDeathTest, EveryThousandthReadFakesAVblank) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    int on;
  };
  // Just the exact text 1 turns the switch on; another word such as yes counts as off, like an
  // unset variable.
  for (const Case c : {Case{"1", 1}, Case{"0", 0}, Case{"yes", 0}, Case{nullptr, 0}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The child builds its own backend, as there is no fixture here, and sets the variable before
    // gpu_init. With the switch on, 999 reads leave bit 31 at 1 and i_stat at 0; the 1000th turns
    // bit 31 to 0, raises i_stat bit 0 and makes the count 1; another 1000 make it 2. The exit
    // code carries the verdict, since a failed expectation inside the child would not reach the
    // parent.
    EXPECT_EXIT(
        {
          if (c.value)
            setenv("PSX_POLLHACK_VBLANK", c.value, 1);
          else
            unsetenv("PSX_POLLHACK_VBLANK");
          GpuRenderBackend b = recording_backend();
          g_b = &b;
          gpu_init();
          gpu_vblank_tick();  // the count starts at the vblank
          i_stat = 0;
          uint32_t s = 0;
          for (int i = 0; i < 999; ++i) s = gpu_read_gpustat();
          const bool quiet = i_stat == 0 && (s >> 31) == 1;
          s = gpu_read_gpustat();  // the 1000th
          const bool faked = (i_stat & 1) && (s >> 31) == 0 && g_pollhack_vblank_count == 1;
          i_stat = 0;
          for (int i = 0; i < 1000; ++i) gpu_read_gpustat();  // and every 1000th after it
          const bool again = (i_stat & 1) && g_pollhack_vblank_count == 2;
          const bool off = i_stat == 0 && g_pollhack_vblank_count == 0;
          std::exit(quiet && (c.on ? faked && again : off) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// ---- GPUREAD ---------------------------------------------------------------------

TEST_F(Gp1, GpureadStreamsTheRectangleAndZeroFillsAnOddEnd) {
  set_px(1023, 7, 0x1111);
  set_px(0, 7, 0x2222);
  set_px(1023, 8, 0x3333);
  set_px(0, 8, 0x4444);
  set_px(1023, 9, 0x5555);
  // Three pixels need two words, the earlier pixel in the low half: rows 7 and 8 give 33331111h,
  // and row 9 stands alone under a zero upper half.
  gp0({0xC0000000u, 7u << 16 | 1023u, 3u << 16 | 1u});  // 1 x 3 at the right edge
  EXPECT_EQ(vram_read_active, 1u);
  EXPECT_EQ(gpu_read_gpuread(), 0x33331111u);
  EXPECT_EQ(gpu_read_gpuread(), 0x00005555u);
  EXPECT_EQ(vram_read_active, 0u);
  EXPECT_EQ(gpu_read_gpuread(), 0x00005555u);  // the latch repeats the last word

  // The second pixel of a row comes from column 0 of the same row, so row 7 gives 1111h then
  // 2222h, and row 8 follows.
  gp0({0xC0000000u, 7u << 16 | 1023u, 2u << 16 | 2u});  // 2 x 2 wrapping to column 0
  EXPECT_EQ(gpu_read_gpuread(), 0x22221111u);
  EXPECT_EQ(gpu_read_gpuread(), 0x44443333u);
  EXPECT_EQ(vram_read_active, 0u);
}

TEST_F(Gp1, CommandBufferResetKeepsAReadback) {
  gp0({0xC0000000u, 0, 0x00010004u});
  // 01h drops a partly received command, but a readback already started is not part of that and
  // must stay active.
  gpu_write_gp1(gp1_cmd(0x01, 0));
  EXPECT_EQ(vram_read_active, 1u);
}

// ---- Display description ------------------------------------------------------------

struct DisplayCase {
  const char* what;
  uint32_t mode;    // GP1(08h) bits
  uint32_t x1, x2;  // horizontal range
  uint32_t y1, y2;  // vertical range
  // The table fills this by position, so its numbers must keep to the member order of
  // GpuDisplayInfo.
  GpuDisplayInfo expect;
};

TEST_F(Gp1, DisplayInfoDerivation) {
  // display_x, display_y, width, height, frame_height, top_pad, top_crop, offset_y, depth24, disabled
  const DisplayCase cases[] = {
      {"NTSC standard window", 0x01, 0x200, 0xC00, 16, 256, {8, 4, 320, 240, 240, 0, 0, 0, 0, 0}},
      {"NTSC window cut at the top", 0x01, 0x200, 0xC00, 10, 250, {8, 4, 320, 234, 234, 0, 0, -3, 0, 0}},
      {"empty h-range: nominal width", 0x01, 0xC00, 0x200, 16, 256, {8, 4, 320, 240, 240, 0, 0, 0, 0, 0}},
      {"368 mode", 0x40, 0x260, 0xC62, 16, 256, {8, 4, 368, 240, 240, 0, 0, 0, 0, 0}},
      {"256 mode", 0x00, 0x200, 0xC00, 16, 256, {8, 4, 256, 240, 240, 0, 0, 0, 0, 0}},
      {"640 mode, width capped", 0x03, 0x000, 0xFFF, 16, 256, {8, 4, 640, 240, 240, 0, 0, 0, 0, 0}},
      {"tiny h-range", 0x01, 0x200, 0x201, 16, 256, {8, 4, 4, 240, 240, 0, 0, 0, 0, 0}},
      {"empty v-range in PAL", 0x09, 0x200, 0xC00, 300, 20, {8, 4, 320, 240, 240, 0, 0, 0, 0, 0}},
      {"empty v-range, 480 lines", 0x05, 0x200, 0xC00, 300, 20, {8, 4, 320, 480, 480, 0, 0, 0, 0, 0}},
      {"PAL standard window", 0x09, 0x200, 0xC00, 20, 308, {8, 4, 320, 288, 288, 0, 0, 1, 0, 0}},
      {"PAL 480 lines, capped at 512", 0x0D, 0x200, 0xC00, 30, 290, {8, 4, 320, 512, 512, 0, 0, -6, 0, 0}},
      {"NTSC 480 lines", 0x05, 0x200, 0xC00, 16, 256, {8, 4, 320, 480, 480, 0, 0, 0, 0, 0}},
      {"window below the visible range", 0x01, 0x200, 0xC00, 260, 300, {8, 4, 320, 0, 0, 0, 0, 0, 0, 0}},
      {"invisible 24-bit keeps its frame", 0x11, 0x200, 0xC00, 260, 300, {8, 4, 320, 0, 240, 0, 0, 0, 1, 0}},
      {"24-bit, window starting low", 0x11, 0x200, 0xC00, 40, 256, {8, 4, 320, 216, 240, 24, 0, 12, 1, 0}},
      {"24-bit, window starting high", 0x11, 0x200, 0xC00, 6, 246, {8, 4, 320, 230, 240, 0, 10, -5, 1, 0}},
      {"24-bit 480 lines", 0x15, 0x200, 0xC00, 26, 256, {8, 4, 320, 460, 480, 20, 0, 10, 1, 0}},
  };
  // Start (8, 4) is set once, since the rows all expect it; the mode and ranges are rewritten for
  // each row.
  gpu_write_gp1(gp1_cmd(0x05, 4u << 10 | 8u));
  gpu_write_gp1(gp1_cmd(0x03, 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gpu_write_gp1(gp1_cmd(0x08, c.mode));
    gpu_write_gp1(gp1_cmd(0x06, c.x2 << 12 | c.x1));
    gpu_write_gp1(gp1_cmd(0x07, c.y2 << 10 | c.y1));
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    const GpuDisplayInfo& e = c.expect;
    EXPECT_EQ(d.display_x, e.display_x);
    EXPECT_EQ(d.display_y, e.display_y);
    // The range is divided by the mode's ticks per pixel: C00h - 200h is 2560, which gives 320 at
    // 8 ticks and 256 at 10. For the 368 mode 2562 / 7 is 366, reported as 368, a multiple of
    // four. FFFh / 4 would be 1023, so it is capped at 640, and a range of one tick still gives 4.
    EXPECT_EQ(d.width, e.width);
    // Lines above the visible top, 16 in NTSC, don't count: 10 to 250 gives 250 - 16 = 234. The
    // 480-line modes double the result, with a cap of 512: 30 to 290 in PAL would be 520. An empty
    // range falls back to 240 or 480.
    EXPECT_EQ(d.height, e.height);
    // In 15-bit mode the frame is as high as the picture. In 24-bit mode it stays at 240 or 480,
    // even when no line is visible.
    EXPECT_EQ(d.frame_height, e.frame_height);
    EXPECT_EQ(d.top_pad, e.top_pad);
    EXPECT_EQ(d.top_crop, e.top_crop);
    // Distance of the clipped window's middle from the middle of the visible range, 136 in NTSC:
    // 40 to 256 has its middle at 148, hence 12. For 480 lines it is doubled, so 26 to 256 gives 2
    // x 5 = 10.
    EXPECT_EQ(d.screen_offset_y, e.screen_offset_y);
    EXPECT_EQ(d.depth24, e.depth24);
    EXPECT_EQ(d.disabled, e.disabled);
    EXPECT_EQ(gpu_display_is_depth24(), static_cast<int>(e.depth24));
  }
  gpu_write_gp1(gp1_cmd(0x03, 1));
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  EXPECT_EQ(d.disabled, 1);
}

// ---- Display pixels -------------------------------------------------------------------

TEST_F(Gp1, FifteenBitPixelsExpandPlainlyOnARawScreen) {
  gpu_set_screen_kind(0);
  gpu_write_gp1(gp1_cmd(0x05, 10u << 10 | 1020u));
  set_px(1020, 10, 0x7FFF);
  set_px(1, 11, 1 | 2 << 5 | 3 << 10);  // (5, 1) wraps to column 1
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  // Five bits become eight by a shift of three, so full white is F8h and not FFh.
  EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFF8F8F8u);
  EXPECT_EQ(gpu_display_pixel_argb(&d, 5, 1), 0xFF081018u);
}

TEST_F(Gp1, OtherScreenKindsGoThroughTheColourModel) {
  const uint16_t p = 12 | 20 << 5 | 7 << 10;
  set_px(0, 0, p);
  // The expected colour is computed with the same library instead of written down, so these
  // parameters must match what screen kind 1 uses.
  ColorLutParams params{1, -1.0, 0};
  ColorLut* lut = color_lut_create(&params);
  ASSERT_NE(lut, nullptr);
  uint8_t er, eg, eb;
  color_lut_map555(lut, p, &er, &eg, &eb);
  color_lut_destroy(lut);
  // If the model left this colour as the plain shift does, the check of kind 1 below would pass
  // without the model being used.
  ASSERT_NE((std::vector<int>{er, eg, eb}), (std::vector<int>{12 << 3, 20 << 3, 7 << 3}));

  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  uint8_t r, g, b;
  gpu_set_screen_kind(1);
  gpu_display_pixel_rgb(&d, 0, 0, &r, &g, &b);
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{er, eg, eb}));
  gpu_set_screen_kind(7);  // out of range: raw
  gpu_display_pixel_rgb(&d, 0, 0, &r, &g, &b);
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{12 << 3, 20 << 3, 7 << 3}));
}

TEST_F(Gp1, TwentyFourBitPixelsReadRowBytes) {
  gpu_write_gp1(gp1_cmd(0x08, 0x10));
  gpu_write_gp1(gp1_cmd(0x05, 2u << 10 | 1u));
  // Row 2 bytes from column 1: 11 22 | 33 44 | 55 66
  set_px(1, 2, 0x2211);
  set_px(2, 2, 0x4433);
  set_px(3, 2, 0x6655);
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  // Pixel n starts at byte 2 + 3n of the row, as column 1 is byte 2. Pixel 1 therefore begins in
  // the high byte of column 2 and takes 44h, 55h and 66h, red first.
  EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFF112233u);
  EXPECT_EQ(gpu_display_pixel_argb(&d, 1, 0), 0xFF445566u);
  // Pixel 681 would need bytes 2045..2047: still inside; 682 is past the row.
  set_px(1022, 2, 0xCCBB);
  set_px(1023, 2, 0xEEDD);
  EXPECT_EQ(gpu_display_pixel_argb(&d, 681, 0), 0xFFCCDDEEu);
  EXPECT_EQ(gpu_display_pixel_argb(&d, 682, 0), 0xFF000000u);

  // 700 is more than the 682 pixels that fit, so the row's tail must be filled with opaque black
  // and not left unwritten.
  uint32_t row[700];
  gpu_depth24_present_row(&d, 0, row, 700);
  EXPECT_EQ(row[0], 0xFF112233u);
  EXPECT_EQ(row[681], 0xFFCCDDEEu);
  EXPECT_EQ(row[682], 0xFF000000u);
  EXPECT_EQ(row[699], 0xFF000000u);
  // Column 1023 leaves two bytes in the row and a pixel needs three. Zeroing row[0] first makes
  // sure the black found there was written by this call.
  d.display_x = 1023;  // nothing fits
  row[0] = 0;
  gpu_depth24_present_row(&d, 0, row, 1);
  EXPECT_EQ(row[0], 0xFF000000u);
}

TEST_F(Gp1, TwentyFourBitRgbLimitFollowsTheUploadSpan) {
  EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 320);  // 15-bit: everything
  gpu_write_gp1(gp1_cmd(0x08, 0x10));
  // The limit is the number of whole pixels between x and this column, at most n: (480 - 300) x 2
  // / 3 = 120, and from 478 four bytes hold 1. From 479 on no whole pixel is left, and x wraps at
  // 1024, so 1324 counts as 300.
  s_d24_upload_x1 = 480;
  struct Case {
    int x, n, limit;
  };
  for (const Case c : {Case{0, 320, 320}, Case{0, 0, 0}, Case{300, 320, 120}, Case{479, 320, 0},
                       Case{480, 320, 0}, Case{1024 + 300, 320, 120}, Case{478, 10, 1}}) {
    EXPECT_EQ(gpu_depth24_rgb_limit(c.x, c.n), c.limit) << c.x << " " << c.n;
  }
}

}  // namespace
