// End to end: the demo's tone sample, built with the demo, moved from guest
// RAM into sound RAM by DMA channel 4 and played by the SPU the way the
// demo's sound code programs it, appears in the mixed output at its pitch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/interrupts.h"
#include "core/memory.h"
#include "devices/dma.h"
#include "disc/audio_trace.h"
#include "disc/spu.h"
#include "gpu/gpu.h"

namespace {

constexpr uint32_t kSpu = 0x1F801C00;
void spu16(uint32_t off, uint32_t v) { psx_write_half(kSpu + off, v); }
uint32_t spu16r(uint32_t off) { return psx_read_half(kSpu + off); }

TEST(SpuDemoTone, PlaysAtItsPitchThroughDmaAndTheMixer) {
  std::ifstream in(KV_BUILD_DIR "/guest/demo/tone.adpcm", std::ios::binary);
  ASSERT_TRUE(in) << "the demo's tone sample is built with the demo";
  std::vector<uint8_t> tone((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(tone.empty());
  ASSERT_EQ(tone.size() % 64, 0u) << "whole DMA blocks of 16 words";

  std::memset(memory_get_ram_ptr(), 0, 0x200000);
  interrupts_init();
  gpu_init();
  dma_init();
  spu_init();
  audio_trace_init();
  constexpr uint32_t kRamAddr = 0x00100000, kSoundAddr = 0x1000;
  std::memcpy(memory_get_ram_ptr() + kRamAddr, tone.data(), tone.size());

  // The demo's set-up: SPU on, the sample in by DMA in blocks of 16 words.
  spu16(0x1AA, 0);
  spu16(0x1AC, 0x0004);
  spu16(0x1AA, 0xC000);
  psx_write_word(0x1F8010F0, psx_read_word(0x1F8010F0) | 0x8u << 16);
  spu16(0x1A6, kSoundAddr / 8);
  spu16(0x1AA, 0xC020);  // DMA write mode
  EXPECT_EQ(spu16r(0x1AE) & 0x30, 0x20u) << "status shows the transfer mode";
  psx_write_word(0x1F8010C0, kRamAddr);
  psx_write_word(0x1F8010C4, uint32_t(tone.size() / 64) << 16 | 16);
  psx_write_word(0x1F8010C8, 0x01000201);
  spu16(0x1AA, 0xC000);
  ASSERT_EQ(std::memcmp(spu_get_ram() + kSoundAddr, tone.data(), tone.size()), 0) << "moved by DMA";

  spu16(0x180, 0x3FFF);
  spu16(0x182, 0x3FFF);
  spu16(0x008, 0x000F);
  spu16(0x00A, 0x1FCA);
  spu16(0x000, 0x1000);
  spu16(0x002, 0x1000);
  spu16(0x004, 0x1000);
  spu16(0x006, kSoundAddr / 8);
  spu16(0x188, 1);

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
  EXPECT_NEAR(hz, 44100.0 / 112.0, 2.0);
  EXPECT_EQ(mix[0], mix[1]) << "equal left and right volumes";
  EXPECT_EQ(audio_trace_tap_total(0), frames) << "tap 0 saw every frame";
}

}  // namespace
