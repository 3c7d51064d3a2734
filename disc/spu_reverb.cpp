// SPU reverb schedule, capture buffers and the CD-audio ring.
#include "disc/spu_reverb.h"

#include <cstring>

#include "core/psx_cycles.h"
#include "disc/audio_trace.h"
#include "disc/spu.h"
#include "platform/resident_memory.h"

// Runs the reverb, writes the capture buffers and queues CD audio for the mixer. Reverb works at
// half the output rate: of two successive frames, the first only holds its input, and the second
// averages both, runs one step over the work area in sound RAM and smooths the output. Position,
// phase and held samples live in this one state object, while coefficients and offsets are read
// afresh from the register file in each step. The CD ring is independent of it: pushes add frames
// at one end, pops take them from the other, and the copy-out and restore pair carries its
// contents across a snapshot.
SpuReverbState g_spu_reverb = {};

namespace {

int16_t cd_ring[kSpuCdRingFrames * 2];
uint32_t cd_read_pos = 0;
uint32_t cd_write_pos = 0;
// Read and write positions are equal both when the ring is empty and when it is full, so this
// count is what tells the two apart.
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

// Sound RAM is left alone, so echoes already in the work area stay there.
void spu_reverb_reset() { g_spu_reverb = SpuReverbState{}; }

// The register counts 8-byte units: 0xE000 gives byte address 0x70000. This only rewinds the
// current address; reverb_step takes the base itself from the register file, so the two have to be
// kept in agreement.
void spu_reverb_set_base(uint16_t mbase) { g_spu_reverb.rev_cur = uint32_t(mbase) * 8u; }

namespace {

// Reverb configuration registers from 0x1F801DC0, as halfword indices into
// the register file.
enum RevReg : uint32_t {
  // The order is the register layout, so an entry can't be moved or inserted: 0xE0 is byte offset
  // 0x1C0, and kVLIn comes out at 0xFE, offset 0x1FC.
  kDApf1 = 0xE0, kDApf2, kVIir, kVComb1, kVComb2, kVComb3, kVComb4, kVWall, kVApf1, kVApf2,
  kMLSame, kMRSame, kMLComb1, kMRComb1, kMLComb2, kMRComb2, kDLSame, kDRSame, kMLDiff, kMRDiff,
  kMLComb3, kMRComb3, kMLComb4, kMRComb4, kDLDiff, kDRDiff, kMLApf1, kMRApf1, kMLApf2, kMRApf2,
  kVLIn, kVRIn,
};
constexpr uint32_t kVLOut = 0x184 >> 1, kVROut = 0x186 >> 1, kMBase = 0x1A2 >> 1;

// One reverb step's view of the work area: the base, its size and the
// current address, fixed for the step.
struct RevCtx {
  const uint16_t* regs;
  uint8_t* ram;
  uint32_t base, size, cur;
  bool irq;
};

// Volumes are signed, so 0x8000 reads as -32768. Buffer offsets and all-pass displacements bypass
// this and use the register unsigned.
inline int32_t sreg(const RevCtx& c, uint32_t r) { return int16_t(c.regs[r]); }
// Multiplies by a fraction in which 0x8000 stands for 1.0: 1000 by 0x4000 gives 500. The shift
// rounds down, so a tiny negative product becomes -1, not 0.
inline int32_t mul15(int64_t a, int64_t b) { return int32_t((a * b) >> 15); }

// Address of the register's buffer slot plus a byte offset, kept inside the
// work area.
// Offsets almost always lie within one work-area size of it, so the wrap is
// a compare and an add or subtract; the division is kept for the rest.
inline uint32_t rev_addr(const RevCtx& c, uint32_t r, int32_t d) {
  // With base 0x7F000 the size is 0x1000. From current address 0x7FFFE, a register value of 1
  // gives offset 0x1006, which wraps to 6 and so to address 0x7F006. The base is at most 0x7FFF8,
  // so the size is at least 8 and the division never meets zero.
  const int64_t size = c.size;
  int64_t off = int64_t(c.cur) - c.base + int64_t(c.regs[r]) * 8 + d;
  if (off >= size) {
    off = off < 2 * size ? off - size : off % size;
  } else if (off < 0) {
    off = off >= -size ? off + size : off % size;
    if (off < 0) off += size;
  }
  // The mask keeps the address even and inside sound RAM, so the byte at a + 1 is in range too.
  return (c.base + uint32_t(off)) & 0x7FFFEu;
}

inline int32_t rev_read(const RevCtx& c, uint32_t r, int32_t d) {
  const uint32_t a = rev_addr(c, r, d);
  if (c.irq) spu_irq_check(a, 2);
  return int16_t(uint16_t(c.ram[a] | c.ram[a + 1] << 8));
}

inline void rev_write(const RevCtx& c, uint32_t r, int32_t d, int32_t v) {
  const uint32_t a = rev_addr(c, r, d);
  if (c.irq) spu_irq_check(a, 2);
  const uint16_t u = uint16_t(int16_t(clamp16(v)));
  c.ram[a] = uint8_t(u);
  c.ram[a + 1] = uint8_t(u >> 8);
}

}  // namespace

void reverb_step(int32_t in_l, int32_t in_r, uint16_t spucnt, int32_t* out_l, int32_t* out_r) {
  RevCtx c;
  c.regs = spu_reg_file();
  c.ram = spu_get_ram();
  c.base = uint32_t(c.regs[kMBase]) * 8u;
  c.size = 0x80000u - c.base;
  c.cur = g_spu_reverb.rev_cur;
  c.irq = (spucnt & kSpuCntIrqEnable) != 0;
  const bool wr = (spucnt & kSpuCntReverbMaster) != 0;
  // Negative, because each all-pass stage looks back from its buffer slot by this many bytes.
  const int32_t d1 = -int32_t(c.regs[kDApf1]) * 8, d2 = -int32_t(c.regs[kDApf2]) * 8;
  const int32_t v_iir = sreg(c, kVIir), v_wall = sreg(c, kVWall);
  const int32_t v_apf1 = sreg(c, kVApf1), v_apf2 = sreg(c, kVApf2);

  // Same-side and different-side reflections through the IIR filter.
  const int32_t lin = mul15(in_l, sreg(c, kVLIn)), rin = mul15(in_r, sreg(c, kVRIn));
  {
    // All eight reads come before the four writes, so no reflection sees a value stored by another
    // in the same step, even if the registers make their slots overlap.
    const int32_t ls = rev_read(c, kMLSame, -2), ld = rev_read(c, kDLSame, 0);
    const int32_t rs = rev_read(c, kMRSame, -2), rd = rev_read(c, kDRSame, 0);
    // The different-side paths cross over: the left one takes its delayed sample from the right
    // side's slot, and the right one from the left's.
    const int32_t lf = rev_read(c, kMLDiff, -2), lx = rev_read(c, kDRDiff, 0);
    const int32_t rf = rev_read(c, kMRDiff, -2), rx = rev_read(c, kDLDiff, 0);
    // With the master bit clear the work area is not modified, but reads, interrupt checks, output
    // and the address advance carry on, so what it already holds is still heard.
    if (wr) {
      // Moves the previous sample towards the new input by the fraction v_iir. With ls 1000, an
      // input sum of 3000 and v_iir 0x4000, it stores 2000.
      rev_write(c, kMLSame, 0, ls + mul15(v_iir, mul15(ld, v_wall) + lin - ls));
      rev_write(c, kMRSame, 0, rs + mul15(v_iir, mul15(rd, v_wall) + rin - rs));
      rev_write(c, kMLDiff, 0, lf + mul15(v_iir, lin + mul15(lx, v_wall) - lf));
      rev_write(c, kMRDiff, 0, rf + mul15(v_iir, rin + mul15(rx, v_wall) - rf));
    }
  }

  // Comb sums.
  const int32_t vc1 = sreg(c, kVComb1), vc2 = sreg(c, kVComb2), vc3 = sreg(c, kVComb3), vc4 = sreg(c, kVComb4);
  int32_t left = mul15(vc1, rev_read(c, kMLComb1, 0));
  left += mul15(vc2, rev_read(c, kMLComb2, 0));
  left += mul15(vc3, rev_read(c, kMLComb3, 0));
  left += mul15(vc4, rev_read(c, kMLComb4, 0));
  int32_t right = mul15(vc1, rev_read(c, kMRComb1, 0));
  right += mul15(vc2, rev_read(c, kMRComb2, 0));
  right += mul15(vc3, rev_read(c, kMRComb3, 0));
  right += mul15(vc4, rev_read(c, kMRComb4, 0));
  left -= mul15(v_apf1, rev_read(c, kMLApf1, d1));

  // First all-pass stage.
  if (wr) rev_write(c, kMLApf1, 0, left);
  // The delayed sample is read again after the write because a displacement of 0 makes it the
  // sample just stored. The clamp matches the one in rev_write, so the feed-forward uses the
  // stored value. With input 1000, delayed sample 200 and volume 0x4000, 900 is stored and 650
  // goes on.
  left = rev_read(c, kMLApf1, d1) + mul15(v_apf1, clamp16(left));
  right -= mul15(v_apf1, rev_read(c, kMRApf1, d1));
  if (wr) rev_write(c, kMRApf1, 0, right);
  right = rev_read(c, kMRApf1, d1) + mul15(v_apf1, clamp16(right));

  // Second all-pass stage.
  left -= mul15(v_apf2, rev_read(c, kMLApf2, d2));
  if (wr) rev_write(c, kMLApf2, 0, left);
  left = rev_read(c, kMLApf2, d2) + mul15(v_apf2, clamp16(left));
  right -= mul15(v_apf2, rev_read(c, kMRApf2, d2));
  if (wr) rev_write(c, kMRApf2, 0, right);
  right = rev_read(c, kMRApf2, d2) + mul15(v_apf2, clamp16(right));

  *out_l = mul15(clamp16(left), sreg(c, kVLOut));
  *out_r = mul15(clamp16(right), sreg(c, kVROut));

  // Stepping past 0x7FFFE wraps to 0, which the next line lifts to the base, so the current
  // address stays in the work area.
  const uint32_t next = (c.cur + 2) & 0x7FFFEu;
  g_spu_reverb.rev_cur = next < c.base ? c.base : next;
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
  // Halves the rate by averaging the pair: sends of 100 and 300 enter the step as 200.
  const int32_t in_l = clamp16((send_l + r.rev_in_hold_l) >> 1);
  const int32_t in_r = clamp16((send_r + r.rev_in_hold_r) >> 1);
  int32_t new_l = 0, new_r = 0;
  reverb_step(in_l, in_r, spucnt, &new_l, &new_r);
  *out_l = (r.rev_out_l + new_l) >> 1;
  *out_r = (r.rev_out_r + new_r) >> 1;
  // Saved only after the outputs above have been averaged with the previous result; the next
  // holding frame then plays this value unchanged.
  r.rev_out_l = new_l;
  r.rev_out_r = new_r;
  r.rev_phase = 0;
}

void capture_write(int16_t cd_l, int16_t cd_r, int16_t voice1, int16_t voice3, uint16_t spucnt) {
  // Four 1 KiB buffers share one even position, which goes from 0x3FE back to 0.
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
  // A push larger than the ring keeps only its newest frames; the block below then drops whatever
  // was buffered to make room for them.
  if (n > kSpuCdRingFrames) {
    const uint32_t drop = n - kSpuCdRingFrames;
    cd_overflow_frames += drop;
    frames += 2 * size_t(drop);
    n = kSpuCdRingFrames;
  }
  if (cd_frame_count + n > kSpuCdRingFrames) {
    // The oldest buffered frames give way: with room for 10 and 25 arriving, the read position
    // skips 15.
    const uint32_t excess = cd_frame_count + n - kSpuCdRingFrames;
    cd_overflow_frames += excess;
    cd_read_pos = (cd_read_pos + excess) % kSpuCdRingFrames;
    cd_frame_count -= excess;
  }
  // A separate cursor, since the trace call below still needs the start of the stored frames. The
  // copy takes a second run when it crosses the end of the ring.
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

namespace {
// Zeroing the push count also stops underflow counting until the next push.
void cd_audio_counters_reset() {
  cd_read_pos = cd_write_pos = cd_frame_count = 0;
  cd_push_frames = cd_overflow_frames = cd_underflow_frames = 0;
}
}  // namespace

void spu_cd_audio_init() {
  platform::zero_resident(cd_ring, sizeof cd_ring);
  cd_audio_counters_reset();
}

void spu_cd_audio_reset() {
  std::memset(cd_ring, 0, sizeof cd_ring);
  cd_audio_counters_reset();
}

uint32_t spu_cd_audio_buffered() { return cd_frame_count; }

// Copies oldest first without consuming anything. The count is cut to what is buffered and not
// reported back, so callers size the buffer from spu_cd_audio_buffered.
void spu_cd_audio_copy_out(int16_t* out, uint32_t count) {
  if (!out) return;
  if (count > cd_frame_count) count = cd_frame_count;
  uint32_t at = cd_read_pos;
  while (count) {
    uint32_t run = kSpuCdRingFrames - at;
    if (run > count) run = count;
    std::memcpy(out, &cd_ring[2 * at], size_t(run) * 4);
    out += 2 * size_t(run);
    at = (at + run) % kSpuCdRingFrames;
    count -= run;
  }
}

void spu_cd_audio_restore(const int16_t* frames, uint32_t count) {
  if (count > kSpuCdRingFrames || (count && !frames)) return;
  if (count) std::memcpy(cd_ring, frames, size_t(count) * 4);
  cd_read_pos = 0;
  // A completely full ring wraps this to 0, equal to the read position. The push, overflow and
  // underflow totals keep their values.
  cd_write_pos = count % kSpuCdRingFrames;
  cd_frame_count = count;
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
  // An empty ring counts as an underflow only while CD audio is enabled and something has been
  // pushed since the last reset, so plain silence is not counted.
  if ((spucnt & kSpuCntCdEnable) && cd_push_frames) ++cd_underflow_frames;
}

SpuCdAudioStats spu_cd_audio_stats() {
  return SpuCdAudioStats{cd_frame_count, cd_push_frames, cd_overflow_frames, cd_underflow_frames};
}
