// End to end: the demo's movie phase. The clip on the demo disc is decoded
// on the host by writing its words straight to the MDEC's ports; every frame
// the demo shows (fed by DMA channel 0, drained by channel 1, uploaded by
// channel 2) must be exactly that picture, in order. The flat frame 0 has
// colours worked out by hand, and the decoder counts as recently active
// during the movie and no longer two seconds after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/fnv1a.h"
#include "devices/mdec.h"
#include "gpu/gpu.h"
#include "support/demo_machine.h"
#include "tools/mkclip/clip.h"

namespace {

using namespace kvtest;

constexpr uint32_t kData = 0x1F801820;

mkclip::Clip load_clip() {
  mkclip::Clip c;
  std::string error;
  const std::vector<uint8_t> bytes = read_binary(kDemoDir + "MOVIE.CLP");
  EXPECT_TRUE(mkclip::parse(bytes, &c, &error)) << error;
  return c;
}

// The picture the decoder gives for frame f, its column strips put side by side.
std::vector<uint16_t> host_picture(const mkclip::Clip& c, size_t f) {
  mdec_init();
  for (uint32_t w : c.tables) mdec_write(kData, w);
  for (uint32_t w : c.frames[f]) mdec_write(kData, w);
  std::vector<uint16_t> out;
  while (mdec_dma_read_ready()) {
    const uint32_t w = mdec_read(kData);
    out.push_back(uint16_t(w));
    out.push_back(uint16_t(w >> 16));
  }
  EXPECT_EQ(mdec.end_reason, 1u) << "frame " << f;
  EXPECT_EQ(out.size(), size_t(c.width) * c.height) << "frame " << f;
  out.resize(size_t(c.width) * c.height);
  std::vector<uint16_t> pic(out.size());
  for (uint32_t i = 0; i < out.size(); ++i) {
    const uint32_t strip = i / (16 * c.height), y = (i / 16) % c.height, x = strip * 16 + i % 16;
    pic[y * c.width + x] = out[i];
  }
  return pic;
}

uint64_t hash(const std::vector<uint16_t>& pic) { return psx_fnv1a64(pic.data(), pic.size() * 2); }

std::vector<uint16_t> vram_rect(int x0, int y0, uint32_t w, uint32_t h) {
  std::vector<uint16_t> pic(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pic[y * w + x] = gpu_vram_peek(x0 + int(x), y0 + int(y));
  return pic;
}

TEST(DemoMovieE2e, ShowsEveryFrameAsTheDecoderGivesIt) {
  const mkclip::Clip clip = load_clip();
  ASSERT_GE(clip.frames.size(), 8u);
  ASSERT_GE(clip.width, 160u);
  ASSERT_GE(clip.height, 128u);
  std::vector<uint64_t> want;
  std::vector<std::vector<uint16_t>> pictures;
  uint32_t words_in = uint32_t(clip.tables.size());
  for (size_t f = 0; f < clip.frames.size(); ++f) {
    pictures.push_back(host_picture(clip, f));
    want.push_back(hash(pictures.back()));
    words_in += uint32_t(clip.frames[f].size());
  }

  // Frame 0: flat macroblocks, Y / Cr / Cb DC values by column parity, with
  // the clip's first table entries 2 and its scale column 0x5A82 >> 3 = 2896.
  // Y 200: 200 x 2 x 16 - 8 = 6392; (6392 x 2896 + 0x4000) >> 15 = 565;
  //   (565 x 2896 + 0x4000) >> 15 = 50.  Cr 80 -> 2552 -> 226 -> 20.
  //   Cb -120 -> -3832 -> -339 -> -30.
  //   r = 50 + ((20 x 359 + 128) >> 8) = 78; g = 50 + ((2624 - 3664 + 128) >> 8) = 46;
  //   b = 50 + ((-30 x 454 + 128) >> 8) = -3; unsigned 206, 174, 125;
  //   5 bits 26, 22, 16: 16 << 10 | 22 << 5 | 26 = 0x42DA.
  // Y -300: -9592 -> -848 -> -75.  Cr -40: -1272 -> -112 -> -10.  Cb 100: 3192 -> 282 -> 25.
  //   r = -75 + ((-3590 + 128) >> 8) = -89; g = -75 + ((-2208 + 1824 + 128) >> 8) = -76;
  //   b = -75 + ((11350 + 128) >> 8) = -31; unsigned 39, 52, 97; 5 bits 5, 7, 12: 0x30E5.
  const uint16_t flat[2] = {0x42DA, 0x30E5};
  for (uint32_t y = 0; y < clip.height; ++y)
    for (uint32_t x = 0; x < clip.width; ++x)
      ASSERT_EQ(pictures[0][y * clip.width + x], flat[(x / 16) & 1]) << x << "," << y;
  for (size_t f = 1; f < want.size(); ++f) EXPECT_NE(want[f], want[f - 1]) << "frames differ";

  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  const int x0 = int(320 - clip.width) / 2, y0 = int(240 - clip.height) / 2;
  std::vector<uint64_t> seen;
  uint32_t movie_vblanks = 0, active_vblanks = 0, scene_vblanks = 0;
  int active_after = -1;
  const std::string why = m.run(
      [&](DemoMachine& dm) {
        const demo_status s = dm.status();
        // Start leaves the title for the movie at once (released for one
        // poll first so the press is an edge); the movie plays unpressed.
        if (s.phase == DEMO_PHASE_TITLE) sio_set_pad_state(s.pad_polls >= 1 ? uint16_t(~kPadStart) : kPadNone);
        if (s.phase == DEMO_PHASE_MOVIE) sio_set_pad_state(kPadNone);
        if (s.phase == DEMO_PHASE_MOVIE && s.movie_frames > 0) {
          GpuDisplayInfo info{};
          gpu_get_display_info(&info);
          const uint64_t h = hash(vram_rect(info.display_x + x0, info.display_y + y0, clip.width, clip.height));
          if (seen.empty() || seen.back() != h) seen.push_back(h);
          // While a later frame remains, it was decoded within this frame period.
          if (s.movie_frames + 1 < clip.frames.size()) {
            ++movie_vblanks;
            active_vblanks += mdec_recently_active(1) ? 1 : 0;
          }
        }
        if (s.phase != DEMO_PHASE_SCENE) return false;
        if (++scene_vblanks == 1) {
          // The last movie frame shows until the scene's first frame flips.
          GpuDisplayInfo info{};
          gpu_get_display_info(&info);
          const uint64_t h = hash(vram_rect(info.display_x + x0, info.display_y + y0, clip.width, clip.height));
          if (seen.empty() || seen.back() != h) seen.push_back(h);
        }
        if (scene_vblanks == 2 * kVblanksPerSecond) {
          active_after = mdec_recently_active(1);
          return true;
        }
        return false;
      },
      60 * kVblanksPerSecond);
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();

  EXPECT_EQ(seen, want) << "every frame, in order, as the host decodes it";
  const demo_status s = m.status();
  EXPECT_EQ(s.movie_frames, clip.frames.size());
  EXPECT_EQ(s.movie_dma_in, words_in);
  EXPECT_EQ(s.movie_dma_out, uint32_t(clip.frames.size()) * clip.width * clip.height / 2);
  EXPECT_EQ(s.dma_timeouts, 0u);
  EXPECT_GT(movie_vblanks, 0u);
  EXPECT_EQ(active_vblanks, movie_vblanks) << "recently active at every vblank of the movie";
  EXPECT_EQ(active_after, 0) << "two seconds after the movie";
  EXPECT_NE(DemoMachine::log_text().find("demo: movie of " + std::to_string(clip.frames.size()) + " frames"),
            std::string::npos);
}

// The frame total the host's video skip writes ends the movie early, and
// Start ends it at once.
TEST(DemoMovieE2e, FrameTotalAndStartEndTheMovie) {
  struct Case {
    const char* name;
    bool press_start;
    uint16_t total;  // written once the movie has shown one frame; 0 none
    uint32_t frames;
  } cases[] = {{"a total of 3", false, 3, 3},
               // Seen at the poll after the one that follows the frame the test saw.
               {"Start", true, 0, 2}};
  for (const Case& c : cases) {
    DemoMachine m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    bool wrote = false;
    const std::string why = m.run(
        [&](DemoMachine& dm) {
          const demo_status s = dm.status();
          if (s.phase == DEMO_PHASE_TITLE) sio_set_pad_state(s.pad_polls >= 1 ? uint16_t(~kPadStart) : kPadNone);
          if (s.phase == DEMO_PHASE_MOVIE) {
            sio_set_pad_state(kPadNone);
            if (s.movie_frames >= 1 && !wrote) {
              if (c.total) {
                uint8_t* ram = memory_get_ram_ptr();
                const uint8_t index = ram[DEMO_MOVIE_INDEX_PHYS];
                ram[DEMO_MOVIE_TOTALS_PHYS + 2 * index] = uint8_t(c.total);
                ram[DEMO_MOVIE_TOTALS_PHYS + 2 * index + 1] = uint8_t(c.total >> 8);
              }
              if (c.press_start) sio_set_pad_state(uint16_t(~kPadStart));
              wrote = true;
            }
          }
          return s.phase == DEMO_PHASE_SCENE;
        },
        60 * kVblanksPerSecond);
    ASSERT_EQ(why, "stopped") << c.name;
    EXPECT_EQ(m.status().movie_frames, c.frames) << c.name;
  }
}

}  // namespace
