// End to end: the demo runs while the host audio output is open on SDL's
// disk audio driver. Its pump (registered with the execution core, run at
// every vblank for the guest time elapsed) renders the SPU into the
// resampling buffer, the device's callback drains it into the file, and the
// vblank callback paces guest time to the device as the host loop's pacer
// does. The file holds the demo's tone, alone once CD-DA track 2 has
// ended.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/interrupts.h"
#include "host/host_audio_output.h"
#include "support/demo_machine.h"
#include "support/disk_audio.h"
#include "support/scoped_env.h"

namespace {

using namespace kvtest;

TEST(DemoAudioOutputE2e, DiskDriverFileHoldsTheDemosTone) {
  DiskAudio disk;
  // The disk device pulls a 1024-frame buffer every 10 ms instead of every
  // 23 ms (the buffer's own length): a device clock 2.3 times real time,
  // which the demo still outruns, so guest time is paced to it all the same
  // and the run takes less than half the wall time.
  ScopedEnv device_delay{"SDL_DISKAUDIODELAY", "10"};

  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  ASSERT_NE(sdl_audio_open_output(44100), 0u) << SDL_GetError();
  EXPECT_EQ(g_audio_host_rate, 44100);

  // Well past the end of track 2, so that the tone is heard alone for the
  // last three seconds.
  constexpr uint32_t kSceneFrames = 320;
  // A device that pulls drains 190 ms of buffer in well under this; the
  // limit is per wait and a hang guard, so a slow or loaded machine does not
  // count as late.
  constexpr auto kStall = std::chrono::seconds(60);
  bool late = false;
  // Paced from the reset on: guest time goes on while the buffer is below
  // its target.
  m.host_frame = [&] {
    const auto wait_deadline = std::chrono::steady_clock::now() + kStall;
    while (rab_fill_ms(&s_drc) >= 190.0 && !late) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      late = std::chrono::steady_clock::now() > wait_deadline;
    }
  };
  const std::string why = m.run(
      [&](DemoMachine& d) {
        return d.skip_title([](bool on) { sio_set_pad_state(on ? uint16_t(~kPadStart) : kPadNone); },
                            kSceneFrames) ||
               late;
      },
      60 * kVblanksPerSecond);
  // What the device still holds plays out before it closes.
  const auto deadline = std::chrono::steady_clock::now() + kStall;
  while (rab_fill_ms(&s_drc) > 20.0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  RabStats st{};
  rab_get_stats(&s_drc, &st);
  sdl_audio_close_output();
  psx_set_midframe_audio_pump(nullptr);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  ASSERT_FALSE(late) << "the device stopped pulling";
  m.expect_scene_values();
  EXPECT_GT(sdl_audio_pump_count(), uint64_t(kSceneFrames));
  EXPECT_EQ(st.overflows, 0u) << "the pacing kept the buffer from overflowing";

  const std::vector<int16_t> pcm = disk.pcm();
  const size_t frames = pcm.size() / 2;
  ASSERT_GE(frames, size_t(44100)) << "more than a second written";
  int32_t peak = 0;
  size_t nonzero = 0, equal_tone = 0;
  for (size_t i = 1; i < frames; ++i) {
    const int16_t s = pcm[2 * i];
    peak = std::max<int32_t>(peak, std::abs(int32_t(s)));
    nonzero += s != 0;
    equal_tone += s != 0 && s == pcm[2 * i + 1];
  }
  EXPECT_GT(peak, 1000) << "non-silent";
  EXPECT_GT(nonzero, size_t(44100)) << "a second of sound and more";
  EXPECT_GT(equal_tone, size_t(44100)) << "the tone's equal channels";
  // The tone: 112 samples a period at the rate granted, over the last two
  // seconds of sound, after CD-DA track 2 (two seconds from the scene's
  // start) has ended; the median is immune to the effect's chirp. A machine
  // too loaded for the demo to keep up with the device leaves the output
  // dry at times: the two seconds are then the guest's last two seconds of
  // sound, taken from between the silences the output wrote meanwhile.
  constexpr size_t kTail = 44100 * 2;
  const SoundTail tail = sound_tail(pcm, kTail);
  const std::string figures = "sound " + std::to_string(tail.sound) + " frames in " +
                              std::to_string(tail.stretches) + " stretches over " + std::to_string(tail.span) +
                              " frames of output, " + std::to_string(st.underruns) + " frames written dry, " +
                              std::to_string(tail.periods.size()) + " periods";
  ASSERT_EQ(tail.sound, kTail) << figures;
  ASSERT_GT(tail.periods.size(), 100u) << figures;
  EXPECT_NEAR(median_period(tail.periods), 112.0, 1.0) << figures;
  if (tail.stretches > 1) std::printf("the output ran dry: %s\n", figures.c_str());
}

}  // namespace
