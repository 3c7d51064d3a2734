// SPU reverb schedule, capture buffers and the CD-audio ring.
#include "disc/spu_reverb.h"

#include <cstring>

#include "core/psx_cycles.h"
#include "disc/audio_trace.h"
#include "disc/spu.h"

SpuReverbState g_spu_reverb = {};

namespace {

int16_t cd_ring[kSpuCdRingFrames * 2];
uint32_t cd_read_pos = 0;
uint32_t cd_write_pos = 0;
uint32_t cd_frame_count = 0;
uint64_t cd_push_frames = 0;
uint64_t cd_overflow_frames = 0;
uint64_t cd_underflow_frames = 0;

inline int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

void put16(uint32_t addr, int16_t v, uint16_t spucnt) {
  if (spucnt & kSpuCntIrqEnable) spu_irq_check(addr, 2);
  uint8_t* ram = spu_get_ram();
  ram[addr] = uint8_t(uint16_t(v));
  ram[addr + 1] = uint8_t(uint16_t(v) >> 8);
}

}  // namespace

void spu_reverb_reset() { g_spu_reverb = SpuReverbState{}; }

void spu_reverb_set_base(uint16_t mbase) { g_spu_reverb.rev_cur = uint32_t(mbase) * 8u; }

void reverb_step(int32_t, int32_t, uint16_t, int32_t* out_l, int32_t* out_r) {
  *out_l = 0;
  *out_r = 0;
}

void spu_reverb_frame(int32_t send_l, int32_t send_r, uint16_t spucnt, int32_t* out_l, int32_t* out_r) {
  SpuReverbState& r = g_spu_reverb;
  if (r.rev_phase == 0) {
    r.rev_in_hold_l = send_l;
    r.rev_in_hold_r = send_r;
    *out_l = r.rev_out_l;
    *out_r = r.rev_out_r;
    r.rev_phase = 1;
    return;
  }
  const int32_t in_l = clamp16((send_l + r.rev_in_hold_l) >> 1);
  const int32_t in_r = clamp16((send_r + r.rev_in_hold_r) >> 1);
  int32_t new_l = 0, new_r = 0;
  reverb_step(in_l, in_r, spucnt, &new_l, &new_r);
  *out_l = (r.rev_out_l + new_l) >> 1;
  *out_r = (r.rev_out_r + new_r) >> 1;
  r.rev_out_l = new_l;
  r.rev_out_r = new_r;
  r.rev_phase = 0;
}

void capture_write(int16_t cd_l, int16_t cd_r, int16_t voice1, int16_t voice3, uint16_t spucnt) {
  const uint32_t pos = g_spu_reverb.capture_pos & 0x3FEu;
  put16(0x000 + pos, cd_l, spucnt);
  put16(0x400 + pos, cd_r, spucnt);
  put16(0x800 + pos, voice1, spucnt);
  put16(0xC00 + pos, voice3, spucnt);
  g_spu_reverb.capture_pos = (pos + 2) & 0x3FFu;
}

void spu_cd_audio_push(const int16_t* frames, int count) {
  if (!frames || count <= 0) return;
  uint32_t n = uint32_t(count);
  if (n > kSpuCdRingFrames) {
    const uint32_t drop = n - kSpuCdRingFrames;
    cd_overflow_frames += drop;
    frames += 2 * size_t(drop);
    n = kSpuCdRingFrames;
  }
  if (cd_frame_count + n > kSpuCdRingFrames) {
    const uint32_t excess = cd_frame_count + n - kSpuCdRingFrames;
    cd_overflow_frames += excess;
    cd_read_pos = (cd_read_pos + excess) % kSpuCdRingFrames;
    cd_frame_count -= excess;
  }
  const int16_t* src = frames;
  uint32_t left = n;
  while (left) {
    uint32_t run = kSpuCdRingFrames - cd_write_pos;
    if (run > left) run = left;
    std::memcpy(&cd_ring[2 * cd_write_pos], src, size_t(run) * 4);
    cd_write_pos = (cd_write_pos + run) % kSpuCdRingFrames;
    src += 2 * size_t(run);
    left -= run;
  }
  cd_frame_count += n;
  cd_push_frames += n;
  audio_trace_pcm(1, frames, int(n));
  audio_trace_event(kAudioEvCdPush, uint32_t(psx_get_cycle_count()), cd_frame_count);
}

void spu_cd_audio_reset() {
  std::memset(cd_ring, 0, sizeof cd_ring);
  cd_read_pos = cd_write_pos = cd_frame_count = 0;
  cd_push_frames = cd_overflow_frames = cd_underflow_frames = 0;
}

void spu_cd_audio_pop(uint16_t spucnt, int16_t* left, int16_t* right) {
  if (cd_frame_count) {
    *left = cd_ring[2 * cd_read_pos];
    *right = cd_ring[2 * cd_read_pos + 1];
    cd_read_pos = (cd_read_pos + 1) % kSpuCdRingFrames;
    --cd_frame_count;
    return;
  }
  *left = *right = 0;
  if ((spucnt & kSpuCntCdEnable) && cd_push_frames) ++cd_underflow_frames;
}

SpuCdAudioStats spu_cd_audio_stats() {
  return SpuCdAudioStats{cd_frame_count, cd_push_frames, cd_overflow_frames, cd_underflow_frames};
}
