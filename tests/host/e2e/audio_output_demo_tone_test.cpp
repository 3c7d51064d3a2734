// End to end: the demo's tone sample played by the SPU the way the demo's
// sound code programs it, pumped by guest time through the resampling
// buffer into SDL's disk audio driver, is in the file the device wrote.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/psx_cycles.h"
#include "host/host_audio_output.h"
#include "support/demo_tone.h"
#include "support/disk_audio.h"

namespace {

TEST(AudioOutputE2e, DemoToneReachesTheDiskDriver) {
  kvtest::DiskAudio disk;
  ASSERT_NO_FATAL_FAILURE(kvtest::play_demo_tone());
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  psx_cycle_count = 1000;
  ASSERT_NE(sdl_audio_open_output(44100), 0u) << SDL_GetError();
  EXPECT_EQ(g_audio_host_rate, 44100);

  // Guest time runs one vblank (735 frames) at a time whenever the buffer
  // falls below its target, as a paced host keeps it, until the device has
  // played three quarters of a second.
  RabStats st{};
  // A hang guard: a device that pulls at all gets there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (st.frames_out < 33075 && std::chrono::steady_clock::now() < deadline) {
    if (rab_fill_ms(&s_drc) < 190.0) {
      psx_cycle_count += 735 * 768;
      sdl_audio_pump(false);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    rab_get_stats(&s_drc, &st);
  }
  ASSERT_GE(st.frames_out, 33075u) << "the device kept pulling";
  sdl_audio_close_output();
  psx_set_midframe_audio_pump(nullptr);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  EXPECT_EQ(st.overflows, 0u);

  const std::vector<int16_t> pcm = disk.pcm();
  const size_t frames = pcm.size() / 2;
  ASSERT_GE(frames, 33075u) << "the device wrote what it pulled";
  // The tone at the rate granted here, equal channels; the median period
  // between rising zero crossings.
  int32_t peak = 0;
  for (size_t i = 1; i < frames; ++i) {
    const int16_t s = pcm[2 * i];
    peak = std::max<int32_t>(peak, std::abs(int32_t(s)));
    ASSERT_EQ(pcm[2 * i], pcm[2 * i + 1]) << "frame " << i;
  }
  EXPECT_GT(peak, 1000) << "the tone is heard";
  const std::vector<size_t> periods = kvtest::rising_periods(pcm);
  ASSERT_GT(periods.size(), 100u);
  EXPECT_NEAR(kvtest::median_period(periods), kvtest::kDemoTonePeriod, 1.0);
}

}  // namespace
