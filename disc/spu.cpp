// The SPU: registers, sound RAM and transfers, voices, envelopes and the
// mixer. See disc/spu.h.
#include "disc/spu.h"

#include <bit>
#include <cstring>
#include <vector>

#include "core/crc32.h"
#include "core/frame_counter.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "disc/audio_trace.h"
#include "disc/spu_reverb.h"
#include "disc/spu_shadow.h"
#include "platform/resident_memory.h"

namespace {

// Register offsets from 0x1F801C00.
constexpr uint32_t kRegMainVolL = 0x180, kRegMainVolR = 0x182;
constexpr uint32_t kRegKeyOnLo = 0x188, kRegKeyOnHi = 0x18A;
constexpr uint32_t kRegKeyOffLo = 0x18C, kRegKeyOffHi = 0x18E;
constexpr uint32_t kRegPmonLo = 0x190, kRegNoiseLo = 0x194, kRegReverbOnLo = 0x198;
constexpr uint32_t kRegEndxLo = 0x19C, kRegEndxHi = 0x19E;
constexpr uint32_t kRegReverbBase = 0x1A2, kRegIrqAddr = 0x1A4, kRegTransferAddr = 0x1A6;
constexpr uint32_t kRegTransferData = 0x1A8, kRegCtrl = 0x1AA, kRegStatus = 0x1AE;
constexpr uint32_t kRegCdVolL = 0x1B0, kRegCdVolR = 0x1B2;
constexpr uint32_t kRegCurMainL = 0x1B8, kRegCurMainR = 0x1BA;
constexpr uint32_t kCurVolBase = 0x200, kCurVolEnd = 0x260;

constexpr int kSideFrames = kSpuShadowTapFrames;  // per-call side buffers

uint8_t spu_ram[kSpuRamBytes];
// The registers as last written, one entry per halfword: voice 3's pitch, offset 0x34, is entry
// 26. Live values such as ENDX or the envelope level are read from other state.
uint16_t spu_regs[256];
SpuVoice voices[kSpuVoices];
SpuSweep sweep_voice_env[2 * kSpuVoices];
SpuSweep sweep_main_env[2];
uint32_t kon_latch = 0, koff_latch = 0, endx_latch = 0, key_on_count = 0;
uint8_t irq_flag = 0;
uint32_t transfer_addr = 0;
uint16_t noise_lfsr = 0;
int32_t noise_timer = 0;
uint64_t render_frames = 0, nonzero_frames = 0;
int32_t peak = 0, last_peak = 0;

SpuEvent s_events[kSpuEventCapacity];
uint64_t s_event_seq = 0;

int16_t s_dry_tap[kSideFrames * 2];
const int16_t s_silence[kSideFrames * 2] = {};
uint8_t s_digest_scratch[kSpuSnapshotBytes];

// Predictor weights in 64ths for the previous sample and the one before it: filter 1 adds 60/64 of
// the previous.
constexpr int32_t f0[5] = {0, 60, 115, 98, 122};
constexpr int32_t f1[5] = {0, 0, -52, -55, -60};

inline int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }
// Advances an envelope or sweep by one frame and returns true only when a step was taken. The
// counter gathers inc until bit 15 is set, so inc decides how often steps come. The level must
// enter in 0 to 0x7FFF. Rate 48 rising gives inc 0x4000 and step 7, so 7 every second frame.
inline bool env_tick(const SpuEnvParams& p, int16_t* level, int32_t* counter) {
  const uint32_t rate = p.rate & 0x7F;
  const uint32_t shift = rate >> 2;
  int32_t step = p.decrease ? int32_t(rate & 3) - 8 : 7 - int32_t(rate & 3);
  int32_t inc = 0x8000;
  // The fastest rates cannot step more often than once a call, so the step grows instead: rate 0
  // rising linearly gives 7 * 2,048 = 14,336 and reaches 0x7FFF in three calls.
  if (rate < 44) step *= 1 << ((47 - rate) >> 2);
  else if (rate >= 48) inc = 0x8000 >> (shift - 11);
  const int32_t l = *level;
  // An exponential rise runs at a quarter speed above 0x5FFF. The step is quartered where it was
  // multiplied by 4 or more, halved along with inc where it was only doubled (rates 40 to 43), and
  // from rate 44 on inc alone shrinks, so the step loses no bits.
  if (p.exponential && !p.decrease && l > 0x5FFF) {
    if (rate < 40) {
      step >>= 2;
    } else if (rate < 44) {
      step >>= 1;
      inc = 0x4000;
    } else if (rate < 48) {
      inc = 0x2000;
    } else {
      inc >>= 2;
    }
  }
  // The fall is in proportion to the level: rate 0 at 0x4000 steps by (-16,384 * 16,384) >> 15 =
  // -8,192. The shift rounds down, so a level above 0 loses at least 1 and does reach 0.
  if (p.exponential && p.decrease) step = (step * l) >> 15;
  // Slow rates shift inc down to 0 and still step once in 0x8000 frames; only rate 127, and 124 in
  // release, hold the level.
  if (inc == 0) {
    if (rate == 127 || (p.release && rate == 124)) return false;
    inc = 1;
  }
  *counter += inc;
  if (!(*counter & 0x8000)) return false;
  *counter = 0;
  int32_t n = l + step;
  if (p.decrease) n = n < 0 ? 0 : n;
  else n = n > 0x7FFF ? 0x7FFF : n;
  *level = int16_t(n);
  return true;
}

inline uint16_t reg(uint32_t off) { return spu_regs[(off >> 1) & 0xFF]; }
inline uint32_t reg_pair(uint32_t lo_off) { return uint32_t(reg(lo_off)) | uint32_t(reg(lo_off + 2)) << 16; }
inline uint16_t voice_reg(int v, int r) { return spu_regs[v * 8 + r]; }
inline uint32_t voice_adsr(int v) { return uint32_t(voice_reg(v, 4)) | uint32_t(voice_reg(v, 5)) << 16; }

// The level a volume register plays at: the sweep level in sweep mode, else
// the register doubled as a signed 16-bit value.
inline int32_t volume_of(uint16_t r, const SpuSweep& s) {
  return (r & 0x8000) ? int32_t(s.level) : int32_t(int16_t(uint16_t(r << 1)));
}

// A volume register write: a fixed volume also becomes the sweep level; every
// write restarts the sweep counter.
void write_volume(uint16_t value, SpuSweep& s) {
  if (!(value & 0x8000)) s.level = int16_t(uint16_t(value << 1));
  s.counter = 0;
}

// env_tick handles levels from 0 up, so with bit 12 set the sign is taken off first and put back
// afterwards. A level on the other side of zero starts from 0: 0x2000 with bit 12 set becomes
// -0x2000 and is clamped.
void step_volume_sweep(uint16_t r, SpuSweep& s) {
  if (!(r & 0x8000)) return;
  const bool negative = r & 0x1000;
  int32_t m = negative ? -int32_t(s.level) : int32_t(s.level);
  m = m < 0 ? 0 : (m > 0x7FFF ? 0x7FFF : m);
  int16_t level = int16_t(m);
  env_tick(SpuEnvParams{uint32_t(r & 0x7F), (r & 0x2000) != 0, (r & 0x4000) != 0, false}, &level,
                 &s.counter);
  s.level = negative ? int16_t(-level) : level;
}

void log_event(uint8_t type, uint8_t voice, uint32_t value) {
  SpuEvent& e = s_events[s_event_seq % kSpuEventCapacity];
  e.seq = s_event_seq++;
  e.frame = uint32_t(s_frame_count);
  e.type = type;
  e.voice = voice;
  if (voice < kSpuVoices) {
    e.pitch = voice_reg(voice, 2);
    e.adsr = voice_adsr(voice);
    e.vol_l = voice_reg(voice, 0);
    e.vol_r = voice_reg(voice, 1);
  } else {
    e.pitch = 0;
    e.adsr = 0;
    e.vol_l = e.vol_r = 0;
  }
  e.value = value;
}

// Zeroes the records written so far (the rest are still zero).
void clear_events() {
  const uint64_t n = s_event_seq < kSpuEventCapacity ? s_event_seq : kSpuEventCapacity;
  std::memset(s_events, 0, size_t(n) * sizeof(SpuEvent));
  s_event_seq = 0;
}

// Runs one frame of the current phase on its part of the ADSR value. Attack ends on the call after
// the one that reached 0x7FFF. Only release stops a voice here, by clearing active at level 0;
// key_off or an end block without the loop bit starts it.
void voice_envelope(SpuVoice& v, uint32_t adsr) {
  if (v.phase == kSpuAttack && v.level == 0x7FFF) v.phase = kSpuDecay;
  switch (v.phase) {
    case kSpuAttack:
      env_tick(SpuEnvParams{(adsr >> 8) & 0x7F, false, (adsr & 0x8000) != 0, false}, &v.level,
                     &v.env_counter);
      break;
    case kSpuDecay:
      // The sustain limit is tested only after an actual step. A nibble of 3 ends the decay below
      // 4 * 0x800 = 0x2000; 15 gives 0x8000, above the highest level, so the first step ends it.
      if (env_tick(SpuEnvParams{((adsr >> 4) & 0xF) * 4, true, true, false}, &v.level, &v.env_counter) &&
          int32_t(v.level) < int32_t(((adsr & 0xF) + 1) * 0x800))
        v.phase = kSpuSustain;
      break;
    case kSpuSustain:
      env_tick(SpuEnvParams{(adsr >> 22) & 0x7F, (adsr & (1u << 30)) != 0, (adsr & (1u << 31)) != 0, false},
                     &v.level, &v.env_counter);
      break;
    default:
      env_tick(SpuEnvParams{((adsr >> 16) & 0x1F) * 4, true, (adsr & (1u << 21)) != 0, true}, &v.level,
                     &v.env_counter);
      if (v.level == 0) v.active = 0;
      break;
  }
}

// Moves a voice to its next ADPCM block and decodes it.
void fetch_block(int vi, SpuVoice& v, uint16_t cnt) {
  // These flags belong to the block that has just played, so its end takes effect only now.
  // Without the loop bit the voice enters release at level 0: the block decoded below is not
  // heard, and the next voice_envelope call clears active.
  if (v.block_flags & 0x01) {
    v.address = v.repeat_address;
    if (v.block_flags & 0x02) {
      log_event(kSpuEvEndLoop, uint8_t(vi), v.address);
    } else {
      log_event(kSpuEvEndStop, uint8_t(vi), v.address);
      v.phase = kSpuRelease;
      v.env_counter = 0;
      v.level = 0;
    }
  }
  uint32_t a = v.address & 0x7FFFFu;
  if (a + 16 > kSpuRamBytes) a = 0;
  if (cnt & kSpuCntIrqEnable) spu_irq_check(a, 16);
  const uint8_t* b = spu_ram + a;
  int shift = b[0] & 0x0F;
  if (shift > 12) shift = 12;
  const int filter = b[0] >> 4;
  const int32_t k0 = b[0] > 0x4F ? 0 : f0[filter];
  const int32_t k1 = b[0] > 0x4F ? 0 : f1[filter];
  const uint8_t flags = b[1];

  // The last three samples must be saved before the loop overwrites them: interpolation at
  // positions 0 to 2 reaches back into the previous block.
  v.history[0] = v.decoded[25];
  v.history[1] = v.decoded[26];
  v.history[2] = v.decoded[27];
  int32_t old1 = v.old1, old2 = v.old2;
  // The low nibble comes first. Moving it to the top of a 16-bit value gives it its sign: 0xF with
  // shift 12 becomes 0xF000, or -4,096, and ends as -1. Each clamped sample feeds the next
  // prediction, so the order cannot change.
  for (int i = 0; i < 28; ++i) {
    const int nibble = (b[2 + (i >> 1)] >> ((i & 1) * 4)) & 0x0F;
    const int32_t raw = int32_t(int16_t(uint16_t(nibble << 12))) >> shift;
    const int32_t s = clamp16(raw + ((old1 * k0 + old2 * k1 + 32) >> 6));
    v.decoded[i] = int16_t(s);
    old2 = old1;
    old1 = s;
  }
  v.old1 = int16_t(old1);
  v.old2 = int16_t(old2);

  v.block_flags = flags;
  v.position = 0;
  v.address = (a + 16) & 0x7FFFFu;
  // A loop start replaces a repeat address the program wrote, and register 7 shows it in 8-byte
  // units: block 0x1010 reads back as 0x0202.
  if (flags & 0x04) {
    v.repeat_address = a;
    spu_regs[vi * 8 + 7] = uint16_t(a / 8);
  }
  if (flags & 0x01) endx_latch |= 1u << vi;
}

inline int32_t sample_at(const SpuVoice& v, int k) { return k >= 0 ? v.decoded[k] : v.history[3 + k]; }

// Weighs the current sample and the three before it with four Gaussian table entries chosen by
// bits 4 to 11 of the pitch counter. A counter of 0x800 gives i = 128 and entries 127, 383, 384
// and 128, oldest sample first. Below position 3 the older samples come from history.
inline int32_t interpolate(const SpuVoice& v) {
  const int p = v.position > 27 ? 27 : v.position;
  const uint32_t i = (v.pitch_counter >> 4) & 0xFF;
  const int16_t* g = spu_gauss_table;
  int32_t s3, s2, s1;
  if (p >= 3) {
    s3 = v.decoded[p - 3];
    s2 = v.decoded[p - 2];
    s1 = v.decoded[p - 1];
  } else {
    s3 = sample_at(v, p - 3);
    s2 = sample_at(v, p - 2);
    s1 = sample_at(v, p - 1);
  }
  return (g[255 - i] * s3 + g[511 - i] * s2 + g[256 + i] * s1 + g[i] * int32_t(v.decoded[p])) >> 15;
}

// Turns each 0x1000 of the pitch counter into one sample and stops at 28, the block's end, keeping
// the rest. Position 27 with 0x2800 stops at 28 with 0x1800; after the fetch a second call reaches
// position 1 with 0x800 left.
inline void consume_whole_samples(SpuVoice& v) {
  while (v.pitch_counter >= 0x1000 && v.position < 28) {
    v.pitch_counter -= 0x1000;
    ++v.position;
  }
}

// Volumes are halved because volume_of doubles the register. The samples run from one before the
// position to two after it, held at the block's edges: position 0 gives samples 0, 0, 1 and 2. A
// stopped voice gets only its volumes and a cleared valid flag.
void record_shadow_voice(SpuShadowVoiceTap& t, const SpuVoice& v, int32_t vol_l, int32_t vol_r) {
  t.vol_l = int16_t(vol_l / 2);
  t.vol_r = int16_t(vol_r / 2);
  t.valid = v.active ? 1 : 0;
  if (!v.active) return;
  const int p = v.position > 27 ? 27 : v.position;
  for (int k = 0; k < 4; ++k) {
    int q = p - 1 + k;
    q = q < 0 ? 0 : (q > 27 ? 27 : q);
    t.s[k] = v.decoded[q];
  }
  t.phase = float(v.pitch_counter) / 4096.0f;
  t.level = uint16_t(v.level);
}

// The timer loses 4 to 7 a frame and, once negative, gains 0x20000 shifted right by control bits
// 10 to 13. At shift 15 that is only 4, hence the second addition: 0 - 7 + 4 + 4 = 1. The new bit
// is inverted, so the register can leave its starting value of 0.
void noise_step(uint16_t cnt) {
  noise_timer -= int32_t((cnt >> 8) & 3) + 4;
  if (noise_timer < 0) {
    const uint16_t l = noise_lfsr;
    const uint16_t fb = uint16_t(~((l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10)) & 1u);
    noise_lfsr = uint16_t((l << 1) | fb);
    const int32_t add = 0x20000 >> ((cnt >> 10) & 0xF);
    noise_timer += add;
    if (noise_timer < 0) noise_timer += add;
  }
}

// Little-endian field cursor for the snapshot section.
struct Out {
  uint8_t* p;
  void u8(uint8_t v) { *p++ = v; }
  void u16(uint16_t v) {
    u8(uint8_t(v));
    u8(uint8_t(v >> 8));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
  }
  void sweep(const SpuSweep& s) {
    u16(uint16_t(s.level));
    u32(uint32_t(s.counter));
  }
};
// Reads back what Out writes and checks no bounds, so the section's size must be tested first.
struct In {
  const uint8_t* p;
  uint8_t u8() { return *p++; }
  uint16_t u16() {
    // The low part is read in a statement of its own: C++ does not fix the order in which the
    // operands of | are evaluated, and each read moves p.
    const uint16_t lo = u8();
    return uint16_t(lo | uint16_t(u8()) << 8);
  }
  uint32_t u32() {
    const uint32_t lo = u16();
    return lo | uint32_t(u16()) << 16;
  }
  SpuSweep sweep() {
    SpuSweep s;
    s.level = int16_t(u16());
    s.counter = int32_t(u32());
    return s;
  }
};

uint32_t active_mask() {
  uint32_t m = 0;
  for (int v = 0; v < kSpuVoices; ++v)
    if (voices[v].active) m |= 1u << v;
  return m;
}

}  // namespace

bool sweep_env_step(const SpuEnvParams& p, int16_t* level, int32_t* counter) { return env_tick(p, level, counter); }

void spu_init() {
  platform::zero_resident(spu_ram, sizeof spu_ram);
  std::memset(spu_regs, 0, sizeof spu_regs);
  std::memset(voices, 0, sizeof voices);
  std::memset(sweep_voice_env, 0, sizeof sweep_voice_env);
  std::memset(sweep_main_env, 0, sizeof sweep_main_env);
  clear_events();
  kon_latch = koff_latch = endx_latch = key_on_count = 0;
  irq_flag = 0;
  transfer_addr = 0;
  noise_lfsr = 0;
  noise_timer = 0;
  render_frames = nonzero_frames = 0;
  peak = last_peak = 0;
  spu_reverb_reset();
  spu_cd_audio_init();
  spu_shadow_reset();
}

// Compares in the 8-byte units of the address register. The 16-bit cast wraps past the end of
// sound RAM: 8 bytes at 0x7FFFC touch units 0xFFFF and 0x10000, which counts as 0. Callers test
// the enable bit. After a match the flag blocks further interrupts until a control write with that
// bit clear.
void spu_irq_check(uint32_t address, uint32_t length) {
  if (!length) return;
  address &= 0x7FFFFu;
  const uint32_t first = address / 8, last = (address + length - 1) / 8;
  const uint16_t target = reg(kRegIrqAddr);
  for (uint32_t u = first; u <= last; ++u) {
    if (uint16_t(u) != target) continue;
    if (!irq_flag) {
      irq_flag = 1;
      psx_irq_raise(9, 0);
      log_event(kSpuEvIrq, 0xFF, u * 8);
    }
    return;
  }
}

void key_on(uint32_t mask) {
  for (int vi = 0; vi < kSpuVoices; ++vi) {
    if (!(mask & (1u << vi))) continue;
    SpuVoice& v = voices[vi];
    // A fresh voice also drops the old block flags, so an end mark of the previous sound cannot
    // send the first fetch to the repeat address.
    v = SpuVoice{};
    v.active = 1;
    // The register counts 8-byte units, but blocks start on 16-byte boundaries: 0x0203 gives
    // 0x1018 and plays from 0x1010.
    v.address = (uint32_t(voice_reg(vi, 3)) * 8) & 0x7FFF0u;
    v.repeat_address = (uint32_t(voice_reg(vi, 7)) * 8) & 0x7FFF0u;
    // Position 28 reads as a used-up block, which makes the mixer fetch the first one.
    v.position = 28;
    endx_latch &= ~(1u << vi);
    ++key_on_count;
    log_event(kSpuEvKeyOn, uint8_t(vi), v.address);
  }
}

// The voice keeps its level and falls from it, staying active until voice_envelope brings it to 0.
// Clearing the counter gives the first release step its full wait. Stopped voices are skipped and
// log nothing.
void key_off(uint32_t mask) {
  for (int vi = 0; vi < kSpuVoices; ++vi) {
    SpuVoice& v = voices[vi];
    if (!(mask & (1u << vi)) || !v.active) continue;
    v.phase = kSpuRelease;
    v.env_counter = 0;
    log_event(kSpuEvKeyOff, uint8_t(vi), v.address);
  }
}

// Only the low 12 bits of the address count: 0x1F801DAA gives 0xDAA - 0xC00 = 0x1AA, the control
// register. The result is the 16-bit register in the low half.
uint32_t spu_read(uint32_t addr) {
  const uint32_t low = addr & 0xFFFu;
  if (low < 0xC00) return 0;
  const uint32_t off = (low - 0xC00) & ~1u;
  if (off >= kCurVolEnd) return 0;
  if (off >= kCurVolBase) {
    const uint32_t v = (off - kCurVolBase) / 4, side = (off >> 1) & 1;
    return uint16_t(volume_of(voice_reg(int(v), int(side)), sweep_voice_env[2 * v + side]));
  }
  if (off < 0x180) {
    const int v = int(off >> 4), r = int((off & 0xF) >> 1);
    // In sweep mode a volume reads as the level reached, else as written and not doubled; register
    // 6 reads as the live envelope level.
    if (r <= 1) {
      const uint16_t rv = voice_reg(v, r);
      return (rv & 0x8000) ? uint16_t(sweep_voice_env[2 * v + r].level) : rv;
    }
    if (r == 6) return uint16_t(voices[v].level);
    return voice_reg(v, r);
  }
  switch (off) {
    case kRegMainVolL:
    case kRegMainVolR: {
      const uint16_t rv = reg(off);
      return (rv & 0x8000) ? uint16_t(sweep_main_env[(off >> 1) & 1].level) : rv;
    }
    case kRegEndxLo: return endx_latch & 0xFFFFu;
    case kRegEndxHi: return (endx_latch >> 16) & 0xFFu;
    case kRegStatus: {
      const uint16_t cnt = reg(kRegCtrl);
      // Bits 0 to 5 repeat the control register, bit 6 is the interrupt flag, bit 7 copies control
      // bit 5, and bit 11 is 1 when the capture position is in the upper half, from 0x200 on.
      return uint32_t(cnt & 0x3F) | uint32_t(irq_flag ? 1 : 0) << 6 | uint32_t((cnt >> 5) & 1) << 7 |
             uint32_t((g_spu_reverb.capture_pos >> 9) & 1) << 11;
    }
    case kRegCurMainL:
    case kRegCurMainR: {
      const uint32_t side = (off >> 1) & 1;
      return uint16_t(volume_of(reg(kRegMainVolL + 2 * side), sweep_main_env[side]));
    }
    default: return reg(off);
  }
}

void spu_write(uint32_t addr, uint32_t value) {
  const uint32_t low = addr & 0xFFFu;
  if (low < 0xC00) return;
  const uint32_t off = (low - 0xC00) & ~1u;
  const uint16_t v = uint16_t(value);
  audio_trace_event(kAudioEvSpuRegWrite, addr, v);
  if (off >= 0x200) return;
  // Stored before it is acted on, because the handlers read the register file: a new interrupt
  // address must be compared as the new target, and cnt must hold a control value just written.
  spu_regs[off >> 1] = v;
  const uint16_t cnt = reg(kRegCtrl);
  if (off < 0x180) {
    const int vi = int(off >> 4), r = int((off & 0xF) >> 1);
    if (r <= 1) write_volume(v, sweep_voice_env[2 * vi + r]);
    else if (r == 7) voices[vi].repeat_address = (uint32_t(v) * 8) & 0x7FFF0u;
    return;
  }
  switch (off) {
    case kRegMainVolL:
    case kRegMainVolR: write_volume(v, sweep_main_env[(off >> 1) & 1]); break;
    case kRegKeyOnLo:
      // Only the half just written goes to key_on, so voices of the other half are not restarted.
      // A 1 in the high half starts voice 16 alone.
      kon_latch = (kon_latch & 0xFFFF0000u) | v;
      key_on(v);
      break;
    case kRegKeyOnHi:
      kon_latch = (kon_latch & 0xFFFFu) | uint32_t(v) << 16;
      key_on(uint32_t(v) << 16);
      break;
    case kRegKeyOffLo:
      koff_latch = (koff_latch & 0xFFFF0000u) | v;
      key_off(v);
      break;
    case kRegKeyOffHi:
      koff_latch = (koff_latch & 0xFFFFu) | uint32_t(v) << 16;
      key_off(uint32_t(v) << 16);
      break;
    case kRegReverbBase: spu_reverb_set_base(v); break;
    case kRegIrqAddr:
      if (cnt & kSpuCntIrqEnable) spu_irq_check(transfer_addr, 2);
      break;
    case kRegTransferAddr:
      transfer_addr = (uint32_t(v) * 8) & 0x7FFF8u;
      if (cnt & kSpuCntIrqEnable) spu_irq_check(transfer_addr, 2);
      break;
    case kRegTransferData:
      if (cnt & kSpuCntIrqEnable) spu_irq_check(transfer_addr, 2);
      // Fails only at the odd address 0x7FFFF, which a snapshot can restore; the address wraps
      // from 0x7FFFE to 0.
      if (transfer_addr + 1 <= 0x7FFFFu) {
        spu_ram[transfer_addr] = uint8_t(v);
        spu_ram[transfer_addr + 1] = uint8_t(v >> 8);
      }
      transfer_addr = (transfer_addr + 2) & 0x7FFFFu;
      break;
    case kRegCtrl:
      // Clearing the enable bit is how the program acknowledges an interrupt; setting it tests the
      // current transfer address straight away.
      if (!(v & kSpuCntIrqEnable)) irq_flag = 0;
      else spu_irq_check(transfer_addr, 2);
      break;
    default: break;
  }
}

uint32_t spu_ctrl_read() { return reg(kRegCtrl); }

// One check covers all 4 bytes. A word that does not fit before the end of sound RAM is skipped,
// and the address still moves on and wraps.
void spu_dma_write(uint32_t word) {
  if (reg(kRegCtrl) & kSpuCntIrqEnable) spu_irq_check(transfer_addr, 4);
  if (transfer_addr + 3 <= 0x7FFFFu) {
    spu_ram[transfer_addr] = uint8_t(word);
    spu_ram[transfer_addr + 1] = uint8_t(word >> 8);
    spu_ram[transfer_addr + 2] = uint8_t(word >> 16);
    spu_ram[transfer_addr + 3] = uint8_t(word >> 24);
  }
  transfer_addr = (transfer_addr + 4) & 0x7FFFFu;
}

uint32_t spu_dma_read() {
  if (reg(kRegCtrl) & kSpuCntIrqEnable) spu_irq_check(transfer_addr, 4);
  uint32_t w = 0;
  if (transfer_addr + 3 <= 0x7FFFFu)
    w = uint32_t(spu_ram[transfer_addr]) | uint32_t(spu_ram[transfer_addr + 1]) << 8 |
        uint32_t(spu_ram[transfer_addr + 2]) << 16 | uint32_t(spu_ram[transfer_addr + 3]) << 24;
  transfer_addr = (transfer_addr + 4) & 0x7FFFFu;
  return w;
}

int spu_dma_ready() { return 1; }

// Each frame steps the main sweeps, mixes the voices, adds CD audio, writes the capture area, runs
// the reverb, steps the noise and applies the main volume last. Control bits, masks and CD volume
// are read once, as register writes come between calls.
void spu_render(int16_t* frames, int count) {
  if (!frames || count <= 0) return;
  const uint16_t cnt = reg(kRegCtrl);
  const bool enabled = cnt & kSpuCntEnable;
  // Voices only stop while the mixer runs (key-ons are register writes), so
  // the active set of the call's start only loses members; without the
  // shadow's taps the stopped ones are passed over.
  uint32_t live = active_mask();
  const bool any_voice = live != 0;
  // The volume sides in sweep mode: the volume registers do not change while
  // the mixer runs, and the other sides' sweep step does nothing.
  uint64_t sweep_sides = 0;
  for (int i = 0; i < 2 * kSpuVoices; ++i)
    if (spu_regs[(i >> 1) * 8 + (i & 1)] & 0x8000) sweep_sides |= uint64_t(1) << i;
  const uint32_t noise_mask = reg_pair(kRegNoiseLo);
  const uint32_t reverb_mask = reg_pair(kRegReverbOnLo);
  const int32_t cd_vol_l = int16_t(reg(kRegCdVolL)), cd_vol_r = int16_t(reg(kRegCdVolR));
  const bool shadow = spu_shadow_enabled() != 0;
  SpuShadowFrameTap* taps = shadow ? spu_shadow_tap_buffer() : nullptr;
  int32_t call_peak = 0;

  for (int f = 0; f < count; ++f) {
    const bool side = f < kSideFrames;
    // With the unit off the frame is silent and everything stands still: voices, envelopes, CD
    // queue, reverb and noise go on later from where they stopped.
    if (!enabled) {
      frames[2 * f] = frames[2 * f + 1] = 0;
      if (side) s_dry_tap[2 * f] = s_dry_tap[2 * f + 1] = 0;
      if (taps && side) {
        std::memset(&taps[f], 0, sizeof taps[f]);
      }
      continue;
    }
    step_volume_sweep(reg(kRegMainVolL), sweep_main_env[0]);
    step_volume_sweep(reg(kRegMainVolR), sweep_main_env[1]);
    const int32_t main_l = volume_of(reg(kRegMainVolL), sweep_main_env[0]);
    const int32_t main_r = volume_of(reg(kRegMainVolR), sweep_main_env[1]);

    int32_t dry_l = 0, dry_r = 0, send_l = 0, send_r = 0;
    int16_t cap_v1 = 0, cap_v3 = 0;
    SpuShadowFrameTap* tap = (taps && side) ? &taps[f] : nullptr;
    if (any_voice) {
      for (uint64_t m = sweep_sides; m; m &= m - 1) {
        const int i = std::countr_zero(m);
        step_volume_sweep(spu_regs[(i >> 1) * 8 + (i & 1)], sweep_voice_env[i]);
      }
      // With the taps every voice is visited (a stopped one is recorded),
      // without them only those still live, in the same order.
      for (uint32_t m = tap ? (1u << kSpuVoices) - 1u : live; m; m &= m - 1) {
        const int vi = std::countr_zero(m);
        SpuVoice& v = voices[vi];
        const int32_t vol_l = volume_of(voice_reg(vi, 0), sweep_voice_env[2 * vi]);
        const int32_t vol_r = volume_of(voice_reg(vi, 1), sweep_voice_env[2 * vi + 1]);
        if (!v.active) {
          if (tap) record_shadow_voice(tap->v[vi], v, vol_l, vol_r);
          live &= ~(1u << vi);
          continue;
        }
        // Fetching waits until a sample is needed, so end flags, ENDX and interrupts fall on that
        // frame. Pitch left over from the old block is then spent in the new one.
        if (v.position >= 28) {
          fetch_block(vi, v, cnt);
          consume_whole_samples(v);
        }
        if (tap) record_shadow_voice(tap->v[vi], v, vol_l, vol_r);
        // Noise replaces only the sample. The voice still fetches blocks and advances its
        // position, so its end flag can still stop it.
        const int32_t sample = (noise_mask >> vi) & 1 ? int32_t(int16_t(noise_lfsr)) : interpolate(v);
        const int32_t out = clamp16((sample * int32_t(v.level)) >> 15);
        // The envelope moves after the sample has used the level, so a change is heard from the
        // next frame on.
        voice_envelope(v, voice_adsr(vi));
        // A pitch of 0x1000 advances one sample per frame, 0x0800 half a sample; the mask keeps an
        // advance below four samples.
        v.pitch_counter += voice_reg(vi, 2) & 0x3FFFu;
        consume_whole_samples(v);
        if (out) {
          const int32_t l = (out * vol_l) >> 15, r = (out * vol_r) >> 15;
          dry_l += l;
          dry_r += r;
          if ((reverb_mask >> vi) & 1) {
            send_l += l;
            send_r += r;
          }
        }
        if (vi == 1) cap_v1 = int16_t(out);
        else if (vi == 3) cap_v3 = int16_t(out);
      }
    } else if (tap) {
      for (int vi = 0; vi < kSpuVoices; ++vi)
        record_shadow_voice(tap->v[vi], voices[vi], volume_of(voice_reg(vi, 0), sweep_voice_env[2 * vi]),
                            volume_of(voice_reg(vi, 1), sweep_voice_env[2 * vi + 1]));
    }
    if (side) {
      // Taken before CD audio and reverb are added, so the dry tap holds the voices alone.
      s_dry_tap[2 * f] = int16_t(clamp16(dry_l));
      s_dry_tap[2 * f + 1] = int16_t(clamp16(dry_r));
    }
    if (tap) {
      tap->main_l = int16_t(main_l / 2);
      tap->main_r = int16_t(main_r / 2);
      tap->enabled = 1;
    }

    int16_t cd_l = 0, cd_r = 0;
    spu_cd_audio_pop(cnt, &cd_l, &cd_r);
    if (cnt & kSpuCntCdEnable) {
      const int32_t l = (int32_t(cd_l) * cd_vol_l) >> 15, r = (int32_t(cd_r) * cd_vol_r) >> 15;
      dry_l += l;
      dry_r += r;
      if (cnt & kSpuCntCdReverb) {
        send_l += l;
        send_r += r;
      }
    }
    capture_write(cd_l, cd_r, cap_v1, cap_v3, cnt);
    int32_t rev_l = 0, rev_r = 0;
    spu_reverb_frame(send_l, send_r, cnt, &rev_l, &rev_r);
    // Stepped once per frame after the voices, so the noise voices of a frame share one value.
    noise_step(cnt);

    int32_t out_l = (clamp16(dry_l + rev_l) * main_l) >> 15;
    int32_t out_r = (clamp16(dry_r + rev_r) * main_r) >> 15;
    // The sum is clamped before the main volume. Only the upper side needs a second clamp: -0x8000
    // * -0x8000 >> 15 is 0x8000, one too many, while no negative product passes -0x7FFF.
    out_l = out_l > 0x7FFF ? 0x7FFF : out_l;
    out_r = out_r > 0x7FFF ? 0x7FFF : out_r;
    frames[2 * f] = int16_t(out_l);
    frames[2 * f + 1] = int16_t(out_r);
    if (out_l | out_r) ++nonzero_frames;
    const int32_t ml = out_l < 0 ? -out_l : out_l, mr = out_r < 0 ? -out_r : out_r;
    if (ml > call_peak) call_peak = ml;
    if (mr > call_peak) call_peak = mr;
  }

  render_frames += uint64_t(count);
  last_peak = call_peak;
  if (call_peak > peak) peak = call_peak;
  const int side_frames = count < kSideFrames ? count : kSideFrames;
  if (shadow) spu_shadow_tap_commit(side_frames);
  spu_shadow_process(frames, count);
  audio_trace_pcm(0, frames, count);
  audio_trace_pcm(3, s_dry_tap, side_frames);
  for (int rest = count - side_frames; rest > 0; rest -= kSideFrames)
    audio_trace_pcm(3, s_silence, rest < kSideFrames ? rest : kSideFrames);
}

uint8_t* spu_get_ram() { return spu_ram; }
uint8_t* spu_get_ram_ptr() { return spu_ram; }
const uint16_t* spu_reg_file() { return spu_regs; }
uint32_t spu_get_ram_bytes() { return kSpuRamBytes; }

// The fixed part, a 4-byte count and 4 bytes per buffered CD frame. The size holds only while the
// CD queue does not change, so it must be taken right before spu_snapshot_write.
uint32_t spu_snapshot_bytes() { return kSpuSnapshotBytes + 4 + 4 * spu_cd_audio_buffered(); }

namespace {
const SpuSamplePositionHooks* s_position_hooks = nullptr;
}  // namespace

void spu_set_sample_position_hooks(const SpuSamplePositionHooks* hooks) { s_position_hooks = hooks; }

namespace {
// The field order is the format and must match spu_snapshot_read: registers in bytes 0 to 511,
// then 106 bytes for each of the 24 voices up to 3,055, 64 bytes of shared state up to 3,119 and
// the 8-byte sample position.
void write_fixed(void* buffer) {
  Out o{static_cast<uint8_t*>(buffer)};
  for (uint16_t r : spu_regs) o.u16(r);
  for (int vi = 0; vi < kSpuVoices; ++vi) {
    const SpuVoice& v = voices[vi];
    o.u32(uint32_t(v.active));
    o.u32(v.address);
    o.u32(v.repeat_address);
    for (int16_t s : v.decoded) o.u16(uint16_t(s));
    for (int16_t s : v.history) o.u16(uint16_t(s));
    o.u32(uint32_t(v.position));
    o.u32(v.pitch_counter);
    o.u16(uint16_t(v.old1));
    o.u16(uint16_t(v.old2));
    o.u8(v.block_flags);
    o.u16(uint16_t(v.level));
    o.u32(uint32_t(v.env_counter));
    o.u8(v.phase);
    o.sweep(sweep_voice_env[2 * vi]);
    o.sweep(sweep_voice_env[2 * vi + 1]);
  }
  const SpuReverbState& r = g_spu_reverb;
  o.u32(transfer_addr);
  o.u32(key_on_count);
  o.u32(endx_latch);
  o.u32(kon_latch);
  o.u32(koff_latch);
  o.u8(irq_flag);
  o.u16(noise_lfsr);
  o.u32(uint32_t(noise_timer));
  o.u32(r.rev_cur);
  o.u8(r.rev_phase);
  o.u32(uint32_t(r.rev_in_hold_l));
  o.u32(uint32_t(r.rev_in_hold_r));
  o.u32(uint32_t(r.rev_out_l));
  o.u32(uint32_t(r.rev_out_r));
  o.u32(r.capture_pos);
  o.sweep(sweep_main_env[0]);
  o.sweep(sweep_main_env[1]);
  const uint64_t position = uint64_t(s_position_hooks && s_position_hooks->get ? s_position_hooks->get() : 0);
  o.u32(uint32_t(position));
  o.u32(uint32_t(position >> 32));
}
}  // namespace

void spu_snapshot_write(void* buffer) {
  if (!buffer) return;
  write_fixed(buffer);
  const uint32_t count = spu_cd_audio_buffered();
  Out o{static_cast<uint8_t*>(buffer) + kSpuSnapshotBytes};
  o.u32(count);
  std::vector<int16_t> frames(size_t(count) * 2);
  spu_cd_audio_copy_out(frames.data(), count);
  for (int16_t f : frames) o.u16(uint16_t(f));
}

namespace {

// An envelope or sweep counter after any tick is below 0x8000: it was below
// 0x8000, a tick adds at most 0x8000, and a sum with bit 15 set restarts it
// at 0.
bool tick_counter_ok(int32_t c) { return c >= 0 && c < 0x8000; }
// The noise timer after a step: a step that leaves it negative adds a reload
// (at most 0x20000) once or twice, so it stays at least 0 and below 0x20000.
constexpr int32_t kNoiseTimerMax = 0x20000;
// (a x b) >> 15 of two 16-bit values lies in -0x7FFF..0x8000 (+0x8000 is
// -0x8000 x -0x8000); the bounds below take a magnitude of 0x8000 either way.
// A voice's or the CD input's share of the mix and the reverb output are
// such products.
constexpr int32_t kProductMax = 0x8000;
// A held reverb input is one frame's reverb send: the shares of the 24 voices
// and of the CD input, each at most kProductMax in magnitude.
constexpr int32_t kReverbHoldMax = (kSpuVoices + 1) * kProductMax;
bool reverb_hold_ok(int32_t h) { return h >= -kReverbHoldMax && h <= kReverbHoldMax; }
// A reverb output is the step's result clamped to 16 bits times the output
// volume register, >> 15.
bool reverb_out_ok(int32_t o) { return o >= -kProductMax && o <= kProductMax; }

}  // namespace

// Accepts three sizes: the old fixed part without a sample position, the fixed part, and the fixed
// part with the CD ring. Fields are read into locals and tested before the first global changes,
// so a refusal returns 0 with the running state intact.
int spu_snapshot_read(const void* buffer, size_t size) {
  if (!buffer || size < kSpuSnapshotOldBytes) return 0;
  // With the CD-audio ring, its count must account for the rest exactly.
  const bool has_ring = size >= kSpuSnapshotBytes + 4;
  uint32_t ring_frames = 0;
  if (has_ring) {
    In c{static_cast<const uint8_t*>(buffer) + kSpuSnapshotBytes};
    ring_frames = c.u32();
    // The count is bounded before a buffer is sized from it; three ring frames, for example,
    // demand exactly 4 + 12 bytes after the fixed part.
    if (ring_frames > kSpuCdRingFrames || size != kSpuSnapshotBytes + 4 + 4 * size_t(ring_frames)) return 0;
  } else if (size != kSpuSnapshotBytes && size != kSpuSnapshotOldBytes) {
    return 0;
  }
  In in{static_cast<const uint8_t*>(buffer)};
  uint16_t regs[256];
  for (uint16_t& r : regs) r = in.u16();
  SpuVoice vs[kSpuVoices];
  SpuSweep sw[2 * kSpuVoices];
  for (int vi = 0; vi < kSpuVoices; ++vi) {
    SpuVoice& v = vs[vi];
    v.active = int32_t(in.u32()) ? 1 : 0;
    v.address = in.u32() & 0x7FFFFu;
    v.repeat_address = in.u32() & 0x7FFFFu;
    for (int16_t& s : v.decoded) s = int16_t(in.u16());
    for (int16_t& s : v.history) s = int16_t(in.u16());
    v.position = int32_t(in.u32());
    v.pitch_counter = in.u32();
    v.old1 = int16_t(in.u16());
    v.old2 = int16_t(in.u16());
    v.block_flags = in.u8();
    v.level = int16_t(in.u16());
    v.env_counter = int32_t(in.u32());
    v.phase = in.u8();
    sw[2 * vi] = in.sweep();
    sw[2 * vi + 1] = in.sweep();
    // Fields that index the voice's buffers or select its phase must be in
    // range, and the tick counters below a tick (the mix adds to them), or
    // the section is refused whole. The position runs 0-28 (a key on sets
    // 28, a fetch 0, the advance stops at 28); the pitch counter is below
    // 0x1000 before a frame adds at most 0x3FFF, so at most 0x3FFE stays once
    // the position reaches 28 (0x10000 keeps the advance loop short); the
    // envelope keeps the level in 0-0x7FFF.
    if (v.position < 0 || v.position > 28 || v.phase > kSpuRelease || v.level < 0 ||
        v.pitch_counter > 0x10000u || !tick_counter_ok(v.env_counter) || !tick_counter_ok(sw[2 * vi].counter) ||
        !tick_counter_ok(sw[2 * vi + 1].counter))
      return 0;
  }
  SpuReverbState rv;
  const uint32_t t_addr = in.u32() & 0x7FFFFu;
  const uint32_t kon_count = in.u32();
  const uint32_t endx = in.u32() & 0xFFFFFFu;
  const uint32_t kon = in.u32();
  const uint32_t koff = in.u32();
  const uint8_t irq = in.u8() ? 1 : 0;
  const uint16_t lfsr = in.u16();
  const int32_t ntimer = int32_t(in.u32());
  rv.rev_cur = in.u32() & 0x7FFFEu;
  rv.rev_phase = in.u8() & 1u;
  rv.rev_in_hold_l = int32_t(in.u32());
  rv.rev_in_hold_r = int32_t(in.u32());
  rv.rev_out_l = int32_t(in.u32());
  rv.rev_out_r = int32_t(in.u32());
  rv.capture_pos = in.u32() & 0x3FEu;
  const SpuSweep ml = in.sweep(), mr = in.sweep();
  // The mix adds to these: each must lie where the mix itself keeps it.
  if (!tick_counter_ok(ml.counter) || !tick_counter_ok(mr.counter) || ntimer < 0 || ntimer > kNoiseTimerMax ||
      !reverb_hold_ok(rv.rev_in_hold_l) || !reverb_hold_ok(rv.rev_in_hold_r) || !reverb_out_ok(rv.rev_out_l) ||
      !reverb_out_ok(rv.rev_out_r))
    return 0;
  int64_t position = 0;
  const bool has_position = size >= kSpuSnapshotBytes;
  if (has_position) {
    const uint64_t lo = in.u32();
    position = int64_t(lo | uint64_t(in.u32()) << 32);
    // Unrendered time runs on for as long as the host renders nothing (an
    // FMV skip holds its audio for the length of the movie), so it is bounded
    // by the clock alone: the guest time since a render, plus a leftover
    // below one frame. The save-state container restores the clock first.
    const int64_t unrendered_max = int64_t(psx_get_cycle_count() + kSpuCyclesPerFrame);
    if (position > unrendered_max || position < -kSpuMaxSamplePosition) return 0;
  }

  std::memcpy(spu_regs, regs, sizeof spu_regs);
  std::memcpy(voices, vs, sizeof voices);
  std::memcpy(sweep_voice_env, sw, sizeof sweep_voice_env);
  transfer_addr = t_addr;
  key_on_count = kon_count;
  endx_latch = endx;
  kon_latch = kon;
  koff_latch = koff;
  irq_flag = irq;
  noise_lfsr = lfsr;
  noise_timer = ntimer;
  g_spu_reverb = rv;
  sweep_main_env[0] = ml;
  sweep_main_env[1] = mr;
  if (has_position && s_position_hooks && s_position_hooks->set) s_position_hooks->set(position);
  if (has_ring) {
    In r{static_cast<const uint8_t*>(buffer) + kSpuSnapshotBytes + 4};
    std::vector<int16_t> frames(size_t(ring_frames) * 2);
    for (int16_t& f : frames) f = int16_t(r.u16());
    spu_cd_audio_restore(frames.data(), ring_frames);
  }
  return 1;
}

// Digests the registers, the voices and the shared state separately, so a difference can be traced
// to one of the three. The sample position, from byte 3,120 on, is left out.
void spu_snapshot_part_digests(uint32_t out[3]) {
  if (!out) return;
  write_fixed(s_digest_scratch);
  out[0] = crc32_compute(s_digest_scratch, 512);
  out[1] = crc32_compute(s_digest_scratch + 512, 24 * 106);
  out[2] = crc32_compute(s_digest_scratch + 3056, 64);
}

void spu_debug_info(SpuDebugInfo* out) {
  if (!out) return;
  *out = SpuDebugInfo{};
  out->ctrl = reg(kRegCtrl);
  out->active_mask = active_mask();
  out->key_on_count = key_on_count;
  auto magnitude15 = [](int32_t v) { return int16_t(v < 0 ? (v < -0x7FFF ? 0x7FFF : -v) : v); };
  out->main_l = magnitude15(volume_of(reg(kRegMainVolL), sweep_main_env[0]));
  out->main_r = magnitude15(volume_of(reg(kRegMainVolR), sweep_main_env[1]));
  out->cd_vol_l = int16_t(reg(kRegCdVolL));
  out->cd_vol_r = int16_t(reg(kRegCdVolR));
  out->render_frames = render_frames;
  out->nonzero_frames = nonzero_frames;
  out->peak = peak;
  out->last_peak = last_peak;
  const SpuCdAudioStats cd = spu_cd_audio_stats();
  out->cd_fill = cd.fill;
  out->cd_pushed = cd.pushed;
  out->cd_overflow = cd.overflow;
  out->cd_underflow = cd.underflow;
}

void spu_get_voice_state(int voice, SpuVoiceState* out) {
  if (!out) return;
  *out = SpuVoiceState{};
  if (voice < 0 || voice >= kSpuVoices) return;
  const SpuVoice& v = voices[voice];
  out->active = v.active;
  for (int r = 0; r < 8; ++r) out->regs[r] = voice_reg(voice, r);
  out->address = v.address;
  out->repeat_address = v.repeat_address;
  out->block_flags = v.block_flags;
  out->position = v.position;
  out->pitch_counter = v.pitch_counter;
  out->level = v.level;
  out->phase = v.phase;
  out->cur_vol_l = int16_t(volume_of(voice_reg(voice, 0), sweep_voice_env[2 * voice]));
  out->cur_vol_r = int16_t(volume_of(voice_reg(voice, 1), sweep_voice_env[2 * voice + 1]));
}

void spu_get_global_state(SpuGlobalState* out) {
  if (!out) return;
  *out = SpuGlobalState{};
  out->ctrl = reg(kRegCtrl);
  out->main_vol_l = reg(kRegMainVolL);
  out->main_vol_r = reg(kRegMainVolR);
  out->kon = kon_latch;
  out->koff = koff_latch;
  out->pmon = reg_pair(kRegPmonLo);
  out->non = reg_pair(kRegNoiseLo);
  out->eon = reg_pair(kRegReverbOnLo);
  out->endx = endx_latch;
  out->active_mask = active_mask();
  out->irq_flag = irq_flag;
  out->reverb_enable = (reg(kRegCtrl) & kSpuCntReverbMaster) ? 1 : 0;
  out->irq_addr = uint32_t(reg(kRegIrqAddr)) * 8;
  out->transfer_addr = transfer_addr;
  out->reverb_base = uint32_t(reg(kRegReverbBase)) * 8;
  out->reverb_cur = g_spu_reverb.rev_cur;
  out->capture_pos = g_spu_reverb.capture_pos;
  out->noise_lfsr = noise_lfsr;
  for (int vi = 0; vi < kSpuVoices; ++vi) {
    if (voice_reg(vi, 0) & 0x8000) out->sweep_mask_l |= 1u << vi;
    if (voice_reg(vi, 1) & 0x8000) out->sweep_mask_r |= 1u << vi;
  }
  out->sweep_main = uint8_t(((reg(kRegMainVolL) >> 15) & 1) | ((reg(kRegMainVolR) >> 15) & 1) << 1);
}

uint32_t spu_ram_peek(uint32_t offset, void* dst, uint32_t len) {
  if (!dst || offset > 0x7FFFFu) return 0;
  // Copies up to the end of sound RAM and never wraps; comparing with the room left avoids the
  // overflow that offset + len could have. With 16 bytes left, a request for 64 returns 16.
  const uint32_t n = len < kSpuRamBytes - offset ? len : kSpuRamBytes - offset;
  std::memcpy(dst, spu_ram + offset, n);
  return n;
}

uint64_t spu_event_total() { return s_event_seq; }

// Copies the latest records, oldest first, at most n and no more than the ring still holds: with
// 10 events logged and n = 4, sequence numbers 6 to 9.
uint32_t spu_event_get(SpuEvent* out, uint32_t n) {
  if (!out) return 0;
  uint64_t k = n;
  if (k > kSpuEventCapacity) k = kSpuEventCapacity;
  if (k > s_event_seq) k = s_event_seq;
  const uint64_t first = s_event_seq - k;
  for (uint64_t i = 0; i < k; ++i) out[i] = s_events[(first + i) % kSpuEventCapacity];
  return uint32_t(k);
}

// Sequence numbers restart at 0, so a total remembered from before no longer compares.
void spu_event_reset() { clear_events(); }
