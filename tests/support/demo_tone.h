// The demo's tone sample (built with the demo) moved from guest RAM into
// sound RAM by DMA channel 4, and voice 0 keyed on at one sample per output
// frame, the way the demo's sound code programs the SPU. The sample is a
// sine of 112 samples a period: 393.75 Hz at 44,100 Hz.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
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

namespace kvtest {

constexpr double kDemoTonePeriod = 112.0;  // samples a period

// Resets guest RAM, interrupts, GPU, DMA, SPU and the audio trace, then plays
// the tone. Call through ASSERT_NO_FATAL_FAILURE.
inline void play_demo_tone() {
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
  constexpr uint32_t kSpu = 0x1F801C00;
  auto spu16 = [](uint32_t off, uint32_t v) { psx_write_half(kSpu + off, v); };
  constexpr uint32_t kRamAddr = 0x00100000, kSoundAddr = 0x1000;
  std::memcpy(memory_get_ram_ptr() + kRamAddr, tone.data(), tone.size());

  // SPU on, the sample in by DMA in blocks of 16 words.
  spu16(0x1AA, 0);
  spu16(0x1AC, 0x0004);
  spu16(0x1AA, 0xC000);
  psx_write_word(0x1F8010F0, psx_read_word(0x1F8010F0) | 0x8u << 16);
  spu16(0x1A6, kSoundAddr / 8);
  spu16(0x1AA, 0xC020);  // DMA write mode
  EXPECT_EQ(psx_read_half(kSpu + 0x1AE) & 0x30, 0x20u) << "status shows the transfer mode";
  psx_write_word(0x1F8010C0, kRamAddr);
  psx_write_word(0x1F8010C4, uint32_t(tone.size() / 64) << 16 | 16);
  psx_write_word(0x1F8010C8, 0x01000201);
  spu16(0x1AA, 0xC000);
  ASSERT_EQ(std::memcmp(spu_get_ram() + kSoundAddr, tone.data(), tone.size()), 0) << "moved by DMA";

  // Main volume, voice 0 at full volume from the sample's start.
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

}  // namespace kvtest
