// Devices driven through their registers to the widest values their own
// arithmetic produces, for the snapshot tests: a state reached this way must
// load again.
#pragma once
#include <cstdint>
#include <vector>

#include "disc/spu.h"

namespace kvtest {

// The SPU at full tilt: 24 voices playing the most negative ADPCM sample
// with full envelopes at volume 0x4000 (-0x8000), all sent to the reverb, the
// CD input at -0x8000 and volume 0x8000 sent there too, and a reverb work
// area (0x7F000-0x7FFFF) saturated at -0x8000 whose combs keep it so, with
// the output volume 0x8000. Voice 0 plays at the highest pitch. After an odd
// number of frames the reverb holds a send of 24 voices plus the CD input
// and outputs +0x8000 on both sides.
inline void spu_drive_to_extremes(int cd_frames) {
  const auto w = [](uint32_t off, uint32_t v) { spu_write(0x1F801C00u + off, v); };
  const auto poke = [&w](uint32_t addr, const std::vector<uint16_t>& halves) {
    w(0x1A6, addr / 8);
    for (uint16_t h : halves) w(0x1A8, h);
  };
  // One block that loops on itself: shift 0, filter 0, flags loop start, end
  // and repeat, 28 nibbles of -8.
  std::vector<uint16_t> block(8, 0x8888);
  block[0] = 0x0700;
  poke(0x1000, block);
  poke(0x7F000, std::vector<uint16_t>(0x800, 0x8000));
  for (uint32_t v = 0; v < kSpuVoices; ++v) {
    w(16 * v + 0x0, 0x4000);
    w(16 * v + 0x2, 0x4000);
    w(16 * v + 0x4, v == 0 ? 0x3FFF : 0x1000);
    w(16 * v + 0x6, 0x1000 / 8);
    w(16 * v + 0x8, 0x000F);  // attack rate 0, decay rate 0, sustain level 15
    w(16 * v + 0xA, 0x0000);  // sustain rate 0 increasing: held at the top
  }
  w(0x1A2, 0x7F000 / 8);  // reverb work area
  for (uint32_t comb = 0x1C6; comb <= 0x1CC; comb += 2) w(comb, 0x7FFF);
  w(0x184, 0x8000);
  w(0x186, 0x8000);
  w(0x198, 0xFFFF);  // every voice into the reverb
  w(0x19A, 0x00FF);
  w(0x1B0, 0x8000);
  w(0x1B2, 0x8000);
  w(0x180, 0x3FFF);
  w(0x182, 0x3FFF);
  w(0x1AA, 0x8000 | 0x0080 | 0x0004 | 0x0001);  // enabled, reverb writes, CD into the reverb, CD on
  const std::vector<int16_t> cd(size_t(cd_frames) * 2, INT16_MIN);
  spu_cd_audio_push(cd.data(), cd_frames);
  w(0x188, 0xFFFF);
  w(0x18A, 0x00FF);
}

}  // namespace kvtest
