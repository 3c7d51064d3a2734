// End to end: the SPU's mixed output while the demo runs, rendered after
// every vblank for the guest time elapsed (one 44,100 Hz frame per 768
// cycles), as the host's audio pump asks for it. Silent through the title;
// in the scene the demo's tone (a looping sine of 112 samples at one sample
// per frame: 393.75 Hz) with equal channels, and its effect (louder left
// than right) at the scene's start and again on a Cross press.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "disc/spu.h"
#include "support/demo_machine.h"

namespace {

using namespace kvtest;

// The SPU rendered for guest time, with the carry of a partial frame.
struct SpuTap {
  std::vector<int16_t> pcm;  // interleaved left, right
  uint64_t last_cycle = 0;
  void pump() {
    const uint64_t now = psx_cycle_count;
    const uint64_t frames = (now - last_cycle) / kSpuCyclesPerFrame;
    last_cycle += frames * kSpuCyclesPerFrame;
    const size_t at = pcm.size();
    pcm.resize(at + 2 * frames);
    spu_render(pcm.data() + at, int(frames));
  }
  size_t frames() const { return pcm.size() / 2; }
  int16_t left(size_t i) const { return pcm[2 * i]; }
  int16_t right(size_t i) const { return pcm[2 * i + 1]; }
};

TEST(DemoSoundE2e, ToneAndEffectInTheMixedOutput) {
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  SpuTap tap;
  size_t title_end = 0, scene_start = 0, cross_at = 0;
  bool in_scene = false;
  uint32_t scene_frames0 = 0;
  constexpr uint32_t kCrossAfter = 60, kRunFrames = 100;
  const std::string why = m.run(
      [&](DemoMachine& d) {
        tap.pump();
        const demo_status s = d.status();
        if (!in_scene) {
          if (s.phase != DEMO_PHASE_SCENE) title_end = tap.frames();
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
  ASSERT_GT(scene_start, 0u);
  ASSERT_GT(cross_at, scene_start);

  // Nothing is keyed on before the scene.
  for (size_t i = 0; i < scene_start; ++i) ASSERT_EQ(tap.pcm[2 * i] | tap.pcm[2 * i + 1], 0) << "frame " << i;

  // The effect's unequal volumes mark it: at the scene's start, then
  // gone (a quarter second, played once), then back on Cross.
  auto unequal_in = [&](size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to && i < tap.frames(); ++i) n += tap.left(i) != tap.right(i);
    return n;
  };
  constexpr size_t kQuarter = 44100 / 4;
  EXPECT_GT(unequal_in(scene_start, scene_start + kQuarter), 1000u) << "the effect at the scene's start";
  const size_t tone_from = scene_start + 2 * kQuarter;
  ASSERT_LT(tone_from + 44100 / 4, cross_at);
  EXPECT_EQ(unequal_in(tone_from, cross_at), 0u) << "the effect played once";
  EXPECT_GT(unequal_in(cross_at, cross_at + kQuarter), 1000u) << "the effect again on Cross";

  // The tone alone between the two: its pitch by the median period between
  // rising zero crossings, and its level.
  int32_t peak = 0;
  std::vector<size_t> periods;
  size_t last = 0;
  for (size_t i = tone_from + 1; i < cross_at; ++i) {
    const int16_t s = tap.left(i);
    peak = std::max<int32_t>(peak, std::abs(int32_t(s)));
    if (tap.left(i - 1) < 0 && s >= 0) {
      if (last) periods.push_back(i - last);
      last = i;
    }
  }
  EXPECT_GT(peak, 1000) << "the tone is heard";
  ASSERT_GT(periods.size(), 20u);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  EXPECT_NEAR(double(periods[periods.size() / 2]), 112.0, 1.0);
  const double hz = double(periods.size()) * 44100.0 / double(last - tone_from);
  EXPECT_NEAR(hz, 44100.0 / 112.0, 10.0);
}

}  // namespace
