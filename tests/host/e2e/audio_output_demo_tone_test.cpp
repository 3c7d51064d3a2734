// End to end: the demo's tone sample played by the SPU the way the demo's
// sound code programs it, pumped by guest time through the resampling
// buffer into SDL's disk audio driver, is in the file the device wrote.
#include <SDL.h>
#include <gtest/gtest.h>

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

  // 200 ms of guest time ahead to prime the buffer, then one vblank of
  // guest time (735 frames) per 1/60 s of wall time for a second.
  for (int i = 0; i < 12; ++i) {
    psx_cycle_count += 735 * 768;
    sdl_audio_pump(false);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int v = 1; v <= 60; ++v) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * v));
    psx_cycle_count += 735 * 768;
    sdl_audio_pump(false);
  }
  double fill = 0, target = 0, adj = 0;
  uint64_t underruns = 0, overflows = 0;
  int leg = 0, rate = 0;
  ASSERT_EQ(psx_audio_out_stats(&fill, &target, &underruns, &overflows, &adj, &leg, &rate), 1);
  sdl_audio_close_output();
  psx_set_midframe_audio_pump(nullptr);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  EXPECT_EQ(overflows, 0u);

  std::ifstream in(out, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t frames = bytes.size() / 4;
  ASSERT_GT(frames, 44100u / 2) << "the device played for most of the second";
  std::vector<int16_t> pcm(frames * 2);
  std::memcpy(pcm.data(), bytes.data(), frames * 4);
  // The tone: a sine of 112 samples a period, 393.75 Hz, equal channels.
  int32_t peak = 0;
  size_t crossings = 0, first = 0, last = 0;
  for (size_t i = 1; i < frames; ++i) {
    const int16_t s = pcm[2 * i];
    peak = std::max<int32_t>(peak, std::abs(int32_t(s)));
    if (pcm[2 * (i - 1)] < 0 && s >= 0) {
      if (!crossings) first = i;
      last = i;
      ++crossings;
    }
    ASSERT_EQ(pcm[2 * i], pcm[2 * i + 1]) << "frame " << i;
  }
  EXPECT_GT(peak, 1000) << "the tone is heard";
  ASSERT_GT(crossings, 100u);
  EXPECT_NEAR(double(crossings - 1) * 44100.0 / double(last - first), 44100.0 / 112.0, 3.0);
}

}  // namespace
