// End to end: the SPU's mixed output while the demo runs, rendered after
// every vblank for the guest time elapsed (one 44,100 Hz frame per 768
// cycles), as the host's audio pump asks for it. Silent through the title;
// in the scene the demo's tone (a looping sine of 112 samples at one sample
// per frame: 393.75 Hz) with equal channels, told apart by its frequency
// from the CD audio that plays with it, and its effect (louder left than
// right, through the reverb) at the scene's start and again on a Cross
// press.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "disc/spu.h"
#include "support/demo_machine.h"
#include "support/spu_tap.h"

namespace {

using namespace kvtest;

TEST(DemoSoundE2e, ToneAndEffectInTheMixedOutput) {
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  SpuTap tap;
  size_t title_end = 0, movie_start = 0, scene_start = 0, cross_at = 0;
  bool in_scene = false;
  uint32_t scene_frames0 = 0;
  constexpr uint32_t kCrossAfter = 60, kRunFrames = 100;
  const std::string why = m.run(
      [&](DemoMachine& d) {
        tap.pump();
        const demo_status s = d.status();
        if (!in_scene) {
          if (s.phase != DEMO_PHASE_SCENE) title_end = tap.frames();
          if (s.phase == DEMO_PHASE_MOVIE && !movie_start) movie_start = tap.frames();
          in_scene = d.skip_title([](bool on) { sio_set_pad_state(on ? uint16_t(~kPadStart) : kPadNone); }, 0);
          if (in_scene) {
            scene_start = title_end;
            scene_frames0 = s.frames;
          }
          return false;
        }
        const uint32_t f = s.frames - scene_frames0;
        if (f >= kCrossAfter && f < kCrossAfter + 3) {
          if (!cross_at) cross_at = tap.frames();
          sio_set_pad_state(uint16_t(~kPadCross));
        } else {
          sio_set_pad_state(kPadNone);
        }
        return f >= kRunFrames;
      },
      30 * kVblanksPerSecond);
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  m.expect_scene_values();
  ASSERT_GT(movie_start, 0u);
  ASSERT_GT(scene_start, movie_start);
  ASSERT_GT(cross_at, scene_start);

  // Nothing sounds before the movie (whose XA sound has a test of its own).
  for (size_t i = 0; i < movie_start; ++i) ASSERT_EQ(tap.pcm[2 * i] | tap.pcm[2 * i + 1], 0) << "frame " << i;

  // The effect's unequal volumes mark it: at the scene's start, then
  // gone (a quarter second, played once; its reverb dies away), then back
  // on Cross. The tone and the CD audio are equal on both channels.
  auto unequal_in = [&](size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to && i < tap.frames(); ++i) n += tap.left(i) != tap.right(i);
    return n;
  };
  constexpr size_t kQuarter = 44100 / 4;
  EXPECT_GT(unequal_in(scene_start, scene_start + kQuarter), 1000u) << "the effect at the scene's start";
  const size_t tone_from = scene_start + 2 * kQuarter;
  ASSERT_LT(tone_from + 44100 / 4, cross_at);
  const double effect = side_rms(tap.pcm, scene_start, scene_start + kQuarter);
  EXPECT_LT(side_rms(tap.pcm, cross_at - kQuarter, cross_at), effect / 100) << "the effect played once";
  EXPECT_GT(unequal_in(cross_at, cross_at + kQuarter), 1000u) << "the effect again on Cross";

  // The tone between the two: its pitch by its level against the levels a
  // twentieth of an octave's worth off either side.
  const double tone = tone_level(tap.pcm, tone_from, cross_at, 44100.0 / 112.0);
  EXPECT_GT(tone, 1000.0) << "the tone is heard";
  EXPECT_LT(tone_level(tap.pcm, tone_from, cross_at, 374.0), tone / 20);
  EXPECT_LT(tone_level(tap.pcm, tone_from, cross_at, 413.0), tone / 20);
}

}  // namespace
