// End to end: the demo's tone sample, built with the demo, moved from guest
// RAM into sound RAM by DMA channel 4 and played by the SPU the way the
// demo's sound code programs it, appears in the mixed output at its pitch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "disc/audio_trace.h"
#include "disc/spu.h"
#include "support/demo_tone.h"

namespace {

TEST(SpuDemoTone, PlaysAtItsPitchThroughDmaAndTheMixer) {
  ASSERT_NO_FATAL_FAILURE(kvtest::play_demo_tone());

  // Two seconds, in the pump's usual chunks of one video frame.
  std::vector<int16_t> mix;
  std::vector<int16_t> chunk(2 * 735);
  for (int i = 0; i < 120; ++i) {
    spu_render(chunk.data(), 735);
    mix.insert(mix.end(), chunk.begin(), chunk.end());
  }
  const size_t frames = mix.size() / 2;
  int32_t peak = 0;
  size_t crossings = 0;
  for (size_t i = 4410; i < frames; ++i) {  // skip the attack
    const int32_t s = mix[2 * i];
    peak = std::max(peak, std::abs(s));
    if ((mix[2 * (i - 1)] < 0) != (s < 0)) ++crossings;
  }
  EXPECT_GT(peak, 1000) << "the tone is heard";
  // The sample is a sine of 112 samples a period played at one sample per
  // frame: 44,100 / 112 = 393.75 Hz, two zero crossings per period.
  const double seconds = double(frames - 4410) / 44100.0;
  const double hz = double(crossings) / 2.0 / seconds;
  EXPECT_NEAR(hz, 44100.0 / kvtest::kDemoTonePeriod, 2.0);
  EXPECT_EQ(mix[0], mix[1]) << "equal left and right volumes";
  EXPECT_EQ(audio_trace_tap_total(0), frames) << "tap 0 saw every frame";
}

}  // namespace
