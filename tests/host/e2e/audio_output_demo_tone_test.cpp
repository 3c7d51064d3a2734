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

#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "devices/dma.h"
#include "disc/audio_trace.h"
#include "disc/spu.h"
#include "gpu/gpu.h"
#include "host/host_audio_output.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using kvtest::ScopedEnv;

constexpr uint32_t kSpu = 0x1F801C00;
void spu16(uint32_t off, uint32_t v) { psx_write_half(kSpu + off, v); }

// Loads the demo's tone into sound RAM by DMA and keys voice 0 on at one
// sample per output frame.
void play_demo_tone() {
  std::ifstream in(KV_BUILD_DIR "/guest/demo/tone.adpcm", std::ios::binary);
  ASSERT_TRUE(in) << "the demo's tone sample is built with the demo";
  std::vector<uint8_t> tone((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(tone.size() % 64, 0u);
  std::memset(memory_get_ram_ptr(), 0, 0x200000);
  interrupts_init();
  gpu_init();
  dma_init();
  spu_init();
  audio_trace_init();
  constexpr uint32_t kRamAddr = 0x00100000, kSoundAddr = 0x1000;
  std::memcpy(memory_get_ram_ptr() + kRamAddr, tone.data(), tone.size());
  spu16(0x1AA, 0);
  spu16(0x1AC, 0x0004);
  spu16(0x1AA, 0xC000);
  psx_write_word(0x1F8010F0, psx_read_word(0x1F8010F0) | 0x8u << 16);
  spu16(0x1A6, kSoundAddr / 8);
  spu16(0x1AA, 0xC020);
  psx_write_word(0x1F8010C0, kRamAddr);
  psx_write_word(0x1F8010C4, uint32_t(tone.size() / 64) << 16 | 16);
  psx_write_word(0x1F8010C8, 0x01000201);
  spu16(0x1AA, 0xC000);
  spu16(0x180, 0x3FFF);
  spu16(0x182, 0x3FFF);
  spu16(0x008, 0x000F);
  spu16(0x00A, 0x1FCA);
  spu16(0x000, 0x1000);
  spu16(0x002, 0x1000);
  spu16(0x004, 0x1000);
  spu16(0x006, kSoundAddr / 8);
  spu16(0x188, 1);
}

TEST(AudioOutputE2e, DemoToneReachesTheDiskDriver) {
  kvtest::TempDir dir;
  const std::string out = (dir.path() / "out.raw").string();
  ScopedEnv driver("SDL_AUDIODRIVER", "disk");
  ScopedEnv file("SDL_DISKAUDIOFILE", out.c_str());
  ScopedEnv legacy("KESTROVAN_AUDIO_LEGACY", nullptr);
  audio_legacy_mode_reread();
  sdl_audio_pump_reset();
  sdl_audio_set_render_source(nullptr);
  play_demo_tone();
  if (HasFatalFailure()) return;
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  psx_cycle_count = 1000;
  ASSERT_NE(sdl_audio_open_output(44100), 0u) << SDL_GetError();
  EXPECT_EQ(g_audio_host_rate, 44100);

  // Guest time runs one vblank (735 frames) at a time whenever the buffer
  // falls below its target, as a paced host keeps it, until the device has
  // played three quarters of a second.
  RabStats st{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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

  std::ifstream in(out, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t frames = bytes.size() / 4;
  ASSERT_GE(frames, 33075u) << "the device wrote what it pulled";
  std::vector<int16_t> pcm(frames * 2);
  std::memcpy(pcm.data(), bytes.data(), frames * 4);
  // The tone: a sine of 112 samples a period (393.75 Hz at 44,100 Hz, the
  // rate granted here), equal channels. The median period between rising
  // zero crossings is immune to a hold should the host have stalled.
  int32_t peak = 0;
  std::vector<size_t> periods;
  size_t last = 0;
  for (size_t i = 1; i < frames; ++i) {
    const int16_t s = pcm[2 * i];
    peak = std::max<int32_t>(peak, std::abs(int32_t(s)));
    if (pcm[2 * (i - 1)] < 0 && s >= 0) {
      if (last) periods.push_back(i - last);
      last = i;
    }
    ASSERT_EQ(pcm[2 * i], pcm[2 * i + 1]) << "frame " << i;
  }
  EXPECT_GT(peak, 1000) << "the tone is heard";
  ASSERT_GT(periods.size(), 100u);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  EXPECT_NEAR(double(periods[periods.size() / 2]), 112.0, 1.0);
}

}  // namespace
