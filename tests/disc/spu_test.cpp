// The SPU: the interpolation table, ADPCM decoding, block flags and ENDX,
// envelopes and volume sweeps, pitch, noise, transfers and interrupt 9, the
// mixer's gating and output, the CD-audio ring and capture, the register
// read-back, diagnostics and the snapshot section.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "disc/audio_trace.h"
#include "disc/spu.h"
#include "disc/spu_reverb.h"
#include "support/device_extremes.h"

namespace {

constexpr uint32_t kBase = 0x1F801C00;
constexpr uint32_t kMainL = 0x180, kMainR = 0x182, kKon = 0x188, kKoff = 0x18C, kNoise = 0x194;
constexpr uint32_t kEndx = 0x19C, kIrqAddr = 0x1A4, kXferAddr = 0x1A6, kXferData = 0x1A8;
constexpr uint32_t kCtrl = 0x1AA, kStat = 0x1AE, kCdVolL = 0x1B0, kCdVolR = 0x1B2;

void w(uint32_t off, uint32_t v) { spu_write(kBase + off, v); }
uint16_t r(uint32_t off) { return uint16_t(spu_read(kBase + off)); }
void wv(int voice, uint32_t reg, uint32_t v) { w(16u * uint32_t(voice) + reg, v); }
uint16_t rv(int voice, uint32_t reg) { return r(16u * uint32_t(voice) + reg); }

const int32_t kF0[5] = {0, 60, 115, 98, 122};
const int32_t kF1[5] = {0, 0, -52, -55, -60};

// An ADPCM block: header byte, flags, 28 four-bit samples.
struct Block {
  uint8_t header;
  uint8_t flags;
  int8_t nibbles[28];  // -8..7
};

std::vector<uint8_t> encode(const Block& b) {
  std::vector<uint8_t> out(16);
  out[0] = b.header;
  out[1] = b.flags;
  for (int i = 0; i < 28; ++i) out[2 + i / 2] |= uint8_t((b.nibbles[i] & 0xF) << ((i & 1) * 4));
  return out;
}

// The decoder written out from the filter tables, independently of the SPU.
void reference_decode(const Block& b, int32_t& old1, int32_t& old2, int16_t out[28]) {
  int shift = b.header & 0xF;
  if (shift > 12) shift = 12;
  const int filter = b.header >> 4;
  const int32_t k0 = filter < 5 ? kF0[filter] : 0, k1 = filter < 5 ? kF1[filter] : 0;
  for (int i = 0; i < 28; ++i) {
    int32_t s = (int32_t(b.nibbles[i]) * 4096) >> shift;
    s += (old1 * k0 + old2 * k1 + 32) >> 6;
    s = s < -32768 ? -32768 : (s > 32767 ? 32767 : s);
    out[i] = int16_t(s);
    old2 = old1;
    old1 = s;
  }
}

// Snapshot field access: the voice records start at 512, 106 bytes each.
struct Snap {
  std::vector<uint8_t> b = std::vector<uint8_t>(spu_snapshot_bytes());
  Snap() { spu_snapshot_write(b.data()); }
  int16_t s16(size_t off) const { return int16_t(b[off] | b[off + 1] << 8); }
  uint32_t u32(size_t off) const { return uint32_t(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | b[off + 3] << 24); }
  static size_t voice(int v) { return 512 + size_t(v) * 106; }
  int16_t decoded(int v, int i) const { return s16(voice(v) + 12 + 2 * size_t(i)); }
  int16_t history(int v, int i) const { return s16(voice(v) + 68 + 2 * size_t(i)); }
};

class Spu : public ::testing::Test {
 protected:
  void SetUp() override {
    interrupts_init();
    spu_init();
    // The audio tracer records without audio_trace_init (its rings are
    // static); the init makes them all resident, tens of MiB, so only the
    // case that reads the tracer calls it.
    i_stat = 0;
  }
  // Writes bytes into sound RAM through the manual transfer port.
  static void poke(uint32_t addr, const std::vector<uint8_t>& bytes) {
    w(kXferAddr, addr / 8);
    for (size_t i = 0; i < bytes.size(); i += 2)
      w(kXferData, uint32_t(bytes[i]) | uint32_t(i + 1 < bytes.size() ? bytes[i + 1] : 0) << 8);
  }
  static void put_block(uint32_t addr, const Block& b) { poke(addr, encode(b)); }
  // A block of 28 equal nibbles.
  static Block flat(uint8_t header, uint8_t flags, int8_t n) {
    Block b{header, flags, {}};
    for (int8_t& x : b.nibbles) x = n;
    return b;
  }
  // Voice v at addr, pitch 0x1000, full fixed volume, an envelope that
  // attacks at the fastest rate and holds at the top.
  static void setup_voice(int v, uint32_t addr, uint16_t pitch = 0x1000) {
    wv(v, 0x0, 0x3FFF);
    wv(v, 0x2, 0x3FFF);
    wv(v, 0x4, pitch);
    wv(v, 0x6, addr / 8);
    wv(v, 0x8, 0x000F);  // attack rate 0 linear, decay 0, sustain level 15
    wv(v, 0xA, 0x1FC0);  // sustain rate 127 (held), release rate 0
  }
  static void enable(uint16_t extra = 0) {
    w(kMainL, 0x3FFF);
    w(kMainR, 0x3FFF);
    w(kCtrl, 0x8000u | extra);
  }
  static std::vector<int16_t> render(int frames) {
    std::vector<int16_t> out(size_t(frames) * 2);
    spu_render(out.data(), frames);
    return out;
  }
  static SpuVoiceState voice(int v) {
    SpuVoiceState s;
    spu_get_voice_state(v, &s);
    return s;
  }
};

TEST(SpuGaussTable, CheckValuesAndShape) {
  EXPECT_EQ(spu_gauss_table[0], -1);
  EXPECT_EQ(spu_gauss_table[255], 4807);
  EXPECT_EQ(spu_gauss_table[511], 22963);
  // The four taps of every fractional position weigh just under unity, and
  // the curve rises monotonically once past its flat start: a mistyped entry
  // breaks one or the other.
  for (int i = 0; i < 256; ++i) {
    const int sum = spu_gauss_table[255 - i] + spu_gauss_table[511 - i] + spu_gauss_table[256 + i] + spu_gauss_table[i];
    EXPECT_GE(sum, 32639) << "i=" << i;
    EXPECT_LE(sum, 32641) << "i=" << i;
  }
  for (int i = 16; i < 511; ++i) EXPECT_LE(spu_gauss_table[i], spu_gauss_table[i + 1]) << "i=" << i;
}

TEST_F(Spu, CraftedBlocksDecodeAsTheFilterTablesSay) {
  // Two consecutive blocks per case, so the second uses the first's
  // predictor history.
  struct Case {
    const char* name;
    Block a, b;
  };
  Block ramp{0x00, 0, {}}, alt{0x00, 0, {}};
  for (int i = 0; i < 28; ++i) {
    ramp.nibbles[i] = int8_t((i % 16) - 8);
    alt.nibbles[i] = int8_t((i & 1) ? 7 : -8);
  }
  auto with = [](Block b, uint8_t header) {
    b.header = header;
    return b;
  };
  const Case cases[] = {
      {"filter 0 shift 0", with(ramp, 0x00), with(alt, 0x00)},
      {"filter 1 shift 4", with(ramp, 0x14), with(alt, 0x14)},
      {"filter 2 shift 8", with(alt, 0x28), with(ramp, 0x26)},
      {"filter 3 shift 2", with(ramp, 0x32), with(alt, 0x33)},
      {"filter 4 shift 10", with(alt, 0x4A), with(ramp, 0x49)},
      {"shift 13 counts as 12", with(ramp, 0x0D), with(alt, 0x1F)},
      {"header above 0x4F: no prediction", with(ramp, 0x53), with(alt, 0x74)},
      {"clamped at full scale", with(alt, 0x40), with(alt, 0x40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spu_init();
    put_block(0x1000, c.a);
    put_block(0x1010, c.b);
    setup_voice(0, 0x1000);
    enable();
    w(kKon, 1);
    int32_t old1 = 0, old2 = 0;
    int16_t ea[28], eb[28];
    reference_decode(c.a, old1, old2, ea);
    reference_decode(c.b, old1, old2, eb);

    render(1);  // fetches the first block
    Snap s1;
    for (int i = 0; i < 28; ++i) EXPECT_EQ(s1.decoded(0, i), ea[i]) << "block 1 sample " << i;
    render(28);  // the 29th frame fetches the second
    Snap s2;
    for (int i = 0; i < 28; ++i) EXPECT_EQ(s2.decoded(0, i), eb[i]) << "block 2 sample " << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s2.history(0, i), ea[25 + i]) << "history " << i;
  }
}

TEST_F(Spu, VoiceOutputIsTheInterpolatedSampleThroughEnvelopeAndVolumes) {
  // A constant block: after the first three frames every tap holds the same
  // value, so the voice plays value x tap sum >> 15.
  put_block(0x1000, flat(0x00, 0x00, 1));  // 4096 per sample
  put_block(0x1010, flat(0x00, 0x00, 1));
  setup_voice(0, 0x1000);
  enable();
  w(kKon, 1);
  const auto out = render(20);
  const SpuVoiceState s = voice(0);
  ASSERT_EQ(s.phase, kSpuSustain) << "attack to the top, one decay step, then a held sustain";
  ASSERT_GT(s.level, 0);
  // Frame 19: interpolated 4096 x 32640 >> 15 = 4080 (i = 0 sums the taps to 32640).
  const int32_t sample = (4096 * 32640) >> 15;
  const int32_t env = (sample * s.level) >> 15;
  const int32_t dry = (env * int16_t(0x3FFF << 1)) >> 15;
  const int32_t expect = (dry * int16_t(0x3FFF << 1)) >> 15;
  EXPECT_EQ(out[2 * 19], expect);
  EXPECT_EQ(out[2 * 19 + 1], expect);
}

TEST_F(Spu, FixedVolumeIsTheRegisterDoubled) {
  struct Case {
    uint16_t reg;
    int16_t level;
  };
  const Case cases[] = {{0x4000, -32768}, {0x3FFF, 0x7FFE}, {0x0001, 2}, {0x7FFF, -2}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reg);
    wv(5, 0x0, c.reg);
    w(kMainR, c.reg);
    EXPECT_EQ(int16_t(r(0x200 + 4 * 5)), c.level) << "current voice volume";
    EXPECT_EQ(int16_t(r(0x1BA)), c.level) << "current main volume";
    EXPECT_EQ(rv(5, 0x0), c.reg) << "fixed mode reads the register";
  }
  // In the mix 0x4000 inverts the phase.
  put_block(0x1000, flat(0x00, 0x00, 1));
  setup_voice(0, 0x1000);
  wv(0, 0x0, 0x4000);
  enable();
  w(kKon, 1);
  const auto out = render(10);
  const int32_t env = (((4096 * 32640) >> 15) * voice(0).level) >> 15;
  EXPECT_EQ(out[2 * 9], ((-env) * 0x7FFE) >> 15) << "left (0x4000) inverted";
  EXPECT_EQ(out[2 * 9 + 1], (((env * 0x7FFE) >> 15) * 0x7FFE) >> 15) << "right (0x3FFF) not";
}

TEST_F(Spu, EndFlagWithoutRepeatPlaysOnceAndSilences) {
  put_block(0x1000, flat(0x00, 0x01, 2));
  put_block(0x1010, flat(0x00, 0x00, 5));  // never heard
  setup_voice(0, 0x1000);
  wv(0, 0xE, 0x2000 / 8);
  enable();
  w(kKon, 1);
  EXPECT_EQ(r(kEndx), 0);
  auto out = render(1);
  EXPECT_EQ(r(kEndx) & 1, 1) << "ENDX set when the end block starts";
  EXPECT_TRUE(voice(0).active);
  out = render(27);
  EXPECT_TRUE(voice(0).active);
  EXPECT_NE(out[2 * 26], 0) << "the block is heard";
  out = render(1);
  EXPECT_FALSE(voice(0).active) << "silenced at its end";
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(voice(0).level, 0);

  SpuEvent ev[8];
  ASSERT_EQ(spu_event_get(ev, 8), 2u);
  EXPECT_EQ(ev[0].type, kSpuEvKeyOn);
  EXPECT_EQ(ev[0].value, 0x1000u);
  EXPECT_EQ(ev[1].type, kSpuEvEndStop);
  EXPECT_EQ(ev[1].voice, 0);
  EXPECT_EQ(ev[1].value, 0x2000u) << "moved to the repeat address";
  // Key on again clears the voice's ENDX bit.
  w(kKon, 1);
  EXPECT_EQ(r(kEndx) & 1, 0);
}

TEST_F(Spu, EndWithRepeatLoopsAndLoopStartSetsTheRepeatAddress) {
  put_block(0x1000, flat(0x00, 0x00, 1));
  put_block(0x1010, flat(0x00, 0x04, 2));  // loop start
  put_block(0x1020, flat(0x00, 0x03, 3));  // end + repeat
  setup_voice(0, 0x1000);
  wv(0, 0xE, 0x4000 / 8);  // overridden by the loop-start block
  enable();
  w(kKon, 1);
  render(1 + 28);  // into the second block
  EXPECT_EQ(rv(0, 0xE), 0x1010 / 8) << "loop start rewrote the repeat register";
  EXPECT_EQ(voice(0).repeat_address, 0x1010u);
  render(28 + 28);  // third block played, back at the second
  const SpuVoiceState s = voice(0);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.address, 0x1020u) << "next block after the repeated one";
  SpuEvent ev[8];
  const uint32_t n = spu_event_get(ev, 8);
  ASSERT_GE(n, 2u);
  EXPECT_EQ(ev[n - 1].type, kSpuEvEndLoop);
  EXPECT_EQ(ev[n - 1].value, 0x1010u);
  // A repeat-register write while playing takes effect at the next end.
  wv(0, 0xE, 0x3000 / 8);
  EXPECT_EQ(voice(0).address, 0x1020u) << "nothing moves at the write";
  render(28 + 28);  // the end block finishes: on to the written address
  EXPECT_EQ(voice(0).address, 0x3010u);
  ASSERT_EQ(spu_event_get(ev, 1), 1u);
  EXPECT_EQ(ev[0].type, kSpuEvEndLoop);
  EXPECT_EQ(ev[0].value, 0x3000u);
}

TEST_F(Spu, PitchStepsThePlayPosition) {
  struct Case {
    uint16_t pitch;
    int frames;
    int32_t position;
    uint32_t counter;
  };
  const Case cases[] = {
      {0x1000, 10, 10, 0},         // one sample per frame (frame 1 fetches at 0)
      {0x0800, 10, 5, 0},          // half speed
      {0x0000, 10, 0, 0},          // held on one sample
      {0x3FFF, 5, 19, 0xFFB},      // almost four per frame: 5 x 0x3FFF = 19 samples + 0xFFB
      {0x7FFF, 5, 19, 0xFFB},      // bits above 13 ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pitch);
    spu_init();
    setup_voice(0, 0x1000, c.pitch);
    enable();
    w(kKon, 1);
    render(c.frames);
    EXPECT_EQ(voice(0).position, c.position);
    EXPECT_EQ(voice(0).pitch_counter, c.counter);
  }
  // Pitch modulation is not applied: a modulated voice steps by its own pitch.
  spu_init();
  setup_voice(0, 0x1000, 0x3000);
  setup_voice(17, 0x1000, 0x0800);
  w(0x190, 0xFFFF);
  w(0x192, 0x00FF);
  enable();
  w(kKon, 1);
  w(kKon + 2, 1u << 1);  // voice 17 through the high key-on register
  render(10);
  EXPECT_EQ(voice(17).active, 1);
  EXPECT_EQ(voice(17).position, 5);
  // Whole samples left over at a block's end are consumed after the fetch.
  spu_init();
  setup_voice(0, 0x1000, 0x3000);  // three samples per frame
  enable();
  w(kKon, 1);
  render(10);  // 30 samples: stopped at 28 with two whole samples left over
  EXPECT_EQ(voice(0).position, 28);
  EXPECT_EQ(voice(0).pitch_counter, 0x2000u);
  render(1);
  EXPECT_EQ(voice(0).address, 0x1020u);
  EXPECT_EQ(voice(0).position, 5) << "fetch, the two left over, then this frame's three";
}

TEST(SpuEnvelope, TickStepsAndRates) {
  struct Case {
    const char* name;
    SpuEnvParams p;
    int16_t level;
    int ticks;
    int16_t expect;
    bool applied;  // on the last tick
  };
  const Case cases[] = {
      {"rate 0 linear increase", {0, false, false, false}, 0, 1, 7 << 11, true},
      {"rate 3 increase step 4<<11", {3, false, false, false}, 100, 1, 100 + (4 << 11), true},
      {"increase limited", {0, false, false, false}, 0x7000, 1, 0x7FFF, true},
      {"rate 0 linear decrease", {0, true, false, false}, 0x7FFF, 1, 0x7FFF - (8 << 11), true},
      {"decrease limited at 0", {0, true, false, false}, 100, 1, 0, true},
      {"rate 44 steps 7 every tick", {44, false, false, false}, 0, 1, 7, true},
      {"rate 48 every second tick", {48, false, false, false}, 0, 1, 0, false},
      {"rate 48 after two", {48, false, false, false}, 0, 2, 7, true},
      {"rate 52 after four", {52, false, false, false}, 0, 4, 7, true},
      {"exp decrease scales by level", {0, true, true, false}, 0x4000, 1, 0x4000 + ((-(8 << 11) * 0x4000) >> 15),
       true},
      {"exp increase above 0x5FFF: rate 0 quarter step", {0, false, true, false}, 0x6000, 1,
       0x6000 + ((7 << 11) >> 2), true},
      {"exp increase below 0x6000 full step", {0, false, true, false}, 0x5FFF, 1, 0x7FFF, true},
      {"exp increase rate 40: half step, two ticks", {40, false, true, false}, 0x6000, 2,
       0x6000 + ((7 << 1) >> 1), true},
      {"exp increase rate 44: four ticks", {44, false, true, false}, 0x6000, 4, 0x6000 + 7, true},
      {"rate 127 never moves", {127, false, false, false}, 0x100, 70000, 0x100, false},
      {"rate 124 in release never moves", {124, true, false, true}, 0x100, 70000, 0x100, false},
      {"rate 124 outside release: once per 32768", {124, true, false, false}, 0x100, 32768, 0x100 - 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int16_t level = c.level;
    int32_t counter = 0;
    bool applied = false;
    for (int i = 0; i < c.ticks; ++i) applied = sweep_env_step(c.p, &level, &counter);
    EXPECT_EQ(level, c.expect);
    EXPECT_EQ(applied, c.applied);
  }
}

TEST_F(Spu, ReleaseRates) {
  // Release field 31 keeps the level and the voice; field 30 steps once
  // every 32,768 frames.
  for (int field : {31, 30}) {
    SCOPED_TRACE(field);
    spu_init();
    setup_voice(0, 0x1000);
    wv(0, 0xA, 0x1FC0 | uint32_t(field));
    put_block(0x1000, flat(0x00, 0x07, 1));  // loops on itself
    enable();
    w(kKon, 1);
    render(8);
    const int16_t held = voice(0).level;
    ASSERT_GT(held, 0);
    w(kKoff, 1);
    EXPECT_EQ(voice(0).phase, kSpuRelease);
    render(32767);
    EXPECT_EQ(voice(0).level, held);
    render(1);
    EXPECT_EQ(voice(0).level, field == 31 ? held : held - 8);
    EXPECT_TRUE(voice(0).active);
  }
  // An end block without repeat still silences a voice in release 31.
  spu_init();
  setup_voice(0, 0x1000);
  wv(0, 0xA, 0x1FC0 | 31);
  put_block(0x1000, flat(0x00, 0x01, 1));
  enable();
  w(kKon, 1);
  render(8);
  w(kKoff, 1);
  render(21);
  EXPECT_FALSE(voice(0).active);
}

TEST_F(Spu, ReleaseToZeroDeactivatesAndKeyOffIgnoresIdleVoices) {
  setup_voice(0, 0x1000);
  wv(0, 0xA, 0x1FC0);  // release rate 0: 8 << 11 per frame
  enable();
  w(kKon, 1);
  render(8);
  w(kKoff, 3);  // voice 1 is idle: no event for it
  render(8);
  EXPECT_FALSE(voice(0).active);
  SpuEvent ev[4];
  const uint32_t n = spu_event_get(ev, 4);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(ev[1].type, kSpuEvKeyOff);
  EXPECT_EQ(ev[1].voice, 0);
}

TEST_F(Spu, VolumeSweepFollowsTheEnvelopeTick) {
  // Linear increase at rate 0 from 0: 7 << 11 a frame up to the top; with
  // the negative-phase bit the level runs the other way.
  setup_voice(0, 0x1000);
  wv(0, 0x0, 0);
  wv(0, 0x0, 0x8000);  // left: sweep, rate 0, increase, linear
  wv(0, 0x2, 0);
  wv(0, 0x2, 0x9000);  // right: the same with negative phase
  enable();
  w(kKon, 1);
  render(2);
  EXPECT_EQ(int16_t(rv(0, 0x0)), 2 * (7 << 11));
  EXPECT_EQ(int16_t(r(0x200)), 2 * (7 << 11)) << "current volume reads the sweep level";
  EXPECT_EQ(int16_t(rv(0, 0x2)), -2 * (7 << 11)) << "negative phase: the magnitude rises";
  render(3);
  EXPECT_EQ(int16_t(rv(0, 0x0)), 0x7FFF);
  // Main volume sweeps step every frame while enabled.
  w(kMainL, 0xA000);  // sweep, decrease (bit 13), rate 0
  spu_render(nullptr, 5);
  render(1);
  EXPECT_EQ(int16_t(r(kMainL)), 0x7FFE - (8 << 11)) << "from the doubled fixed level";
}

TEST_F(Spu, EveryVoiceSweepsEitherSide) {
  for (int v : {0, 5, 23}) {
    for (uint32_t side : {0x0u, 0x2u}) {
      SCOPED_TRACE(testing::Message() << "voice " << v << " side " << side);
      spu_init();
      setup_voice(v, 0x1000);
      wv(v, side, 0);
      wv(v, side, 0x8000);  // sweep, rate 0, increase, linear
      enable();
      w(kKon, 1u << (v & 15));
      w(kKon + 2, v >= 16 ? 1u << (v - 16) : 0u);
      render(2);
      EXPECT_EQ(int16_t(rv(v, side)), 2 * (7 << 11));
      EXPECT_EQ(rv(v, side ^ 2u), 0x3FFF) << "the other side keeps its fixed volume";
    }
  }
}

TEST_F(Spu, AVoiceStoppingInsideACallLeavesTheOthersPlaying) {
  // Voice 2 stops a few frames in; 3 and 9 play on. Rendered in one call
  // and frame by frame from the same start, the output is the same.
  auto start = [] {
    spu_init();
    put_block(0x1000, flat(0x00, 0x07, 3));  // loops on itself
    for (int v : {2, 3, 9}) setup_voice(v, 0x1000, uint16_t(0x0C00 + 0x100 * v));
    enable();
    w(kKon, (1u << 2) | (1u << 3) | (1u << 9));
    render(8);
    w(kKoff, 1u << 2);  // release rate 0: silent within a few frames
  };
  start();
  const std::vector<int16_t> whole = render(64);
  EXPECT_FALSE(voice(2).active);
  EXPECT_TRUE(voice(3).active);
  EXPECT_TRUE(voice(9).active);
  start();
  std::vector<int16_t> single;
  for (int f = 0; f < 64; ++f) {
    const std::vector<int16_t> one = render(1);
    single.insert(single.end(), one.begin(), one.end());
  }
  EXPECT_EQ(whole, single);
  EXPECT_NE(whole[2 * 63], 0) << "the last frame still carries voices 3 and 9";
}

TEST_F(Spu, NoiseVoicePlaysTheGenerator) {
  // An independent model of the generator.
  uint16_t lfsr = 0;
  int32_t timer = 0;
  const uint16_t ctrl = 0x8000 | (2u << 10) | (1u << 8);
  auto step = [&] {
    timer -= 1 + 4;
    if (timer < 0) {
      const uint16_t fb = uint16_t(~((lfsr >> 15) ^ (lfsr >> 12) ^ (lfsr >> 11) ^ (lfsr >> 10)) & 1u);
      lfsr = uint16_t((lfsr << 1) | fb);
      timer += 0x20000 >> 2;
      if (timer < 0) timer += 0x20000 >> 2;
    }
  };
  setup_voice(0, 0x1000);
  w(kNoise, 1);
  w(kMainL, 0x3FFF);
  w(kMainR, 0x3FFF);
  w(kCtrl, ctrl);
  w(kKon, 1);
  std::vector<int16_t> out(2 * 300);
  for (int f = 0; f < 300; ++f) {
    const int16_t before = int16_t(lfsr);
    const int16_t level = voice(0).level;
    spu_render(&out[2 * f], 1);
    const int32_t env = (int32_t(before) * level) >> 15;
    const int32_t dry = (env * 0x7FFE) >> 15;
    int32_t expect = (dry * 0x7FFE) >> 15;
    EXPECT_EQ(out[2 * f], expect) << "frame " << f;
    step();
  }
  SpuGlobalState g;
  spu_get_global_state(&g);
  EXPECT_EQ(g.noise_lfsr, lfsr);
  EXPECT_NE(lfsr, 0);
}

TEST_F(Spu, TransfersMoveWordsAndDropPastTheEnd) {
  // Manual port.
  w(kXferAddr, 0x100 / 8);
  w(kXferData, 0xBEEF);
  w(kXferData, 0x1234);
  uint8_t got[4];
  ASSERT_EQ(spu_ram_peek(0x100, got, 4), 4u);
  EXPECT_EQ(got[0], 0xEF);
  EXPECT_EQ(got[1], 0xBE);
  EXPECT_EQ(got[2], 0x34);
  EXPECT_EQ(got[3], 0x12);
  // DMA out and back.
  w(kXferAddr, 0x2000 / 8);
  spu_dma_write(0x11223344);
  spu_dma_write(0x55667788);
  w(kXferAddr, 0x2000 / 8);
  EXPECT_EQ(spu_dma_read(), 0x11223344u);
  EXPECT_EQ(spu_dma_read(), 0x55667788u);
  EXPECT_EQ(spu_dma_ready(), 1);
  // The transfer address wraps at the end of sound RAM.
  w(kXferAddr, 0xFFFF);  // 0x7FFF8
  spu_dma_write(1);
  spu_dma_write(2);
  spu_dma_write(3);  // wrapped to 0
  EXPECT_EQ(spu_get_ram()[0x7FFF8], 1);
  EXPECT_EQ(spu_get_ram()[0x7FFFC], 2);
  EXPECT_EQ(spu_get_ram()[0], 3);
  SpuGlobalState g;
  spu_get_global_state(&g);
  EXPECT_EQ(g.transfer_addr, 4u);
}

TEST_F(Spu, InterruptNineFiresOnceUntilAcknowledged) {
  w(kIrqAddr, 0x3000 / 8);
  w(kCtrl, 0x0040);  // interrupt enable, SPU off: transfers still check
  w(kXferAddr, 0x2FF0 / 8);
  for (int i = 0; i < 8; ++i) spu_dma_write(0);  // 0x2FF0..0x300F covers the address
  EXPECT_TRUE(i_stat & (1u << 9));
  EXPECT_EQ(r(kStat) & 0x40, 0x40) << "status bit 6 shows the flag";
  i_stat = 0;
  w(kXferAddr, 0x2FF0 / 8);
  for (int i = 0; i < 8; ++i) spu_dma_write(0);
  EXPECT_FALSE(i_stat & (1u << 9)) << "not again before the acknowledge";
  w(kCtrl, 0x0000);  // acknowledge
  EXPECT_EQ(r(kStat) & 0x40, 0);
  w(kCtrl, 0x0040);
  w(kXferAddr, 0x2FF0 / 8);
  for (int i = 0; i < 8; ++i) spu_dma_write(0);
  EXPECT_TRUE(i_stat & (1u << 9)) << "fires again after the acknowledge";

  SpuEvent ev[4];
  const uint32_t n = spu_event_get(ev, 4);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(ev[0].type, kSpuEvIrq);
  EXPECT_EQ(ev[0].voice, 0xFF);
  EXPECT_EQ(ev[0].value, 0x3000u);
}

TEST_F(Spu, InterruptChecksOfTheOtherPaths) {
  struct Case {
    const char* name;
    void (*run)();
    bool fires;
  };
  const Case cases[] = {
      {"DMA with bit 6 clear", [] {
         w(kCtrl, 0);
         w(kXferAddr, 0x3000 / 8);
         spu_dma_write(0);
       }, false},
      {"transfer-address write", [] {
         w(kCtrl, 0x40);
         w(kXferAddr, 0x3000 / 8);
       }, true},
      {"manual data writes up to the address", [] {
         w(kCtrl, 0x40);
         w(kXferAddr, 0x2FF8 / 8);
         for (int i = 0; i < 4; ++i) w(kXferData, 0);
         EXPECT_FALSE(i_stat & (1u << 9));
         w(kXferData, 0);
       }, true},
      {"interrupt-address write onto the transfer address", [] {
         w(kIrqAddr, 0x100 / 8);
         w(kCtrl, 0x40);
         w(kXferAddr, 0x3000 / 8);
         w(kIrqAddr, 0x3000 / 8);
       }, true},
      {"voice block fetch", [] {
         setup_voice(0, 0x3000);
         w(kCtrl, 0x8040);
         w(kXferAddr, 0x100 / 8);
         w(kKon, 1);
         render(1);
       }, true},
      {"DMA read", [] {
         w(kCtrl, 0x40);
         w(kXferAddr, 0x2FF8 / 8);
         for (int i = 0; i < 3; ++i) spu_dma_read();
       }, true},
      {"capture writes", [] {
         w(kIrqAddr, 0x0800 / 8);
         w(kXferAddr, 0x100 / 8);
         w(kCtrl, 0x8040);
         render(1);
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spu_init();
    i_stat = 0;
    w(kIrqAddr, 0x3000 / 8);
    c.run();
    EXPECT_EQ((i_stat >> 9) & 1, c.fires ? 1u : 0u);
  }
}

TEST_F(Spu, DisabledSpuRendersSilenceAndFreezes) {
  put_block(0x1000, flat(0x00, 0x00, 3));
  setup_voice(0, 0x1000);
  w(kMainL, 0x3FFF);
  w(kMainR, 0x3FFF);
  w(kCtrl, 0x0001);  // CD audio on, SPU off
  w(kKon, 1);
  const int16_t cd[8] = {100, 200, 300, 400, 500, 600, 700, 800};
  spu_cd_audio_push(cd, 4);
  std::vector<int16_t> out(2 * 64, 7);
  spu_render(out.data(), 64);
  for (int16_t s : out) EXPECT_EQ(s, 0);
  EXPECT_EQ(spu_cd_audio_stats().fill, 4u) << "the CD ring is left untouched";
  EXPECT_EQ(voice(0).position, 28) << "voices frozen";
  SpuDebugInfo d;
  spu_debug_info(&d);
  EXPECT_EQ(d.render_frames, 64u);
  EXPECT_EQ(d.nonzero_frames, 0u);
  // Null buffer and non-positive counts do nothing.
  spu_render(nullptr, 10);
  spu_render(out.data(), 0);
  spu_render(out.data(), -3);
  spu_debug_info(&d);
  EXPECT_EQ(d.render_frames, 64u);
}

TEST_F(Spu, CdAudioIsMixedAtItsVolumeAndCaptured) {
  enable(0x0001);
  w(kCdVolL, 0x4000);
  w(kCdVolR, 0x2000);
  const int16_t cd[4] = {10000, 10000, -8000, 6000};
  spu_cd_audio_push(cd, 2);
  const auto out = render(3);
  const auto mixed = [](int32_t s, int32_t vol) { return ((s * vol >> 15) * 0x7FFE) >> 15; };
  EXPECT_EQ(out[0], mixed(10000, 0x4000));
  EXPECT_EQ(out[1], mixed(10000, 0x2000));
  EXPECT_EQ(out[2], mixed(-8000, 0x4000));
  EXPECT_EQ(out[3], mixed(6000, 0x2000));
  EXPECT_EQ(out[4], 0);
  const SpuCdAudioStats st = spu_cd_audio_stats();
  EXPECT_EQ(st.fill, 0u);
  EXPECT_EQ(st.underflow, 1u) << "the third frame found the ring empty";
  uint8_t cap[2];
  spu_ram_peek(0x002, cap, 2);
  EXPECT_EQ(int16_t(cap[0] | cap[1] << 8), -8000) << "CD left capture, second frame";
  spu_ram_peek(0x402, cap, 2);
  EXPECT_EQ(int16_t(cap[0] | cap[1] << 8), 6000) << "CD right capture, before the volume";
  SpuGlobalState g;
  spu_get_global_state(&g);
  EXPECT_EQ(g.capture_pos, 6u);
}

TEST_F(Spu, CaptureRunsWithCdAudioDisabledAndShowsItsHalf) {
  w(kCtrl, 0x8000);
  const int16_t cd[2] = {1234, -1234};
  spu_cd_audio_push(cd, 1);
  render(1);
  uint8_t cap[2];
  spu_ram_peek(0x000, cap, 2);
  EXPECT_EQ(int16_t(cap[0] | cap[1] << 8), 1234) << "captured though not heard";
  EXPECT_EQ(spu_cd_audio_stats().underflow, 0u);
  render(255);  // capture position 0x200: second half
  EXPECT_EQ(r(kStat) & 0x800, 0x800);
  render(256);
  EXPECT_EQ(r(kStat) & 0x800, 0);
}

TEST_F(Spu, CdRingKeepsTheNewestFramesOnOverflow) {
  std::vector<int16_t> frames(2 * 400000);
  for (size_t i = 0; i < 400000; ++i) frames[2 * i] = int16_t(i & 0x7FFF);
  spu_cd_audio_push(frames.data(), 400000);
  SpuCdAudioStats st = spu_cd_audio_stats();
  EXPECT_EQ(st.fill, 352800u);
  EXPECT_EQ(st.overflow, 47200u);
  EXPECT_EQ(st.pushed, 352800u);
  // The oldest kept frame is input frame 47,200.
  w(kCtrl, 0x8000);
  const auto out = render(1);
  (void)out;
  uint8_t cap[2];
  spu_ram_peek(0x000, cap, 2);
  EXPECT_EQ(int16_t(cap[0] | cap[1] << 8), int16_t(47200 & 0x7FFF));
  // A second push into a nearly full ring drops the oldest ring frames.
  spu_cd_audio_push(frames.data(), 10);
  st = spu_cd_audio_stats();
  EXPECT_EQ(st.fill, 352800u);
  EXPECT_EQ(st.overflow, 47200u + 9u);
  spu_cd_audio_reset();
  st = spu_cd_audio_stats();
  EXPECT_EQ(st.fill, 0u);
  EXPECT_EQ(st.pushed, 0u);
  EXPECT_EQ(st.overflow, 0u);
}

TEST_F(Spu, RegisterReadBack) {
  audio_trace_init();
  w(kCtrl, 0x80BF);  // bits 0-5 set, bit 7, enable
  EXPECT_EQ(r(kStat), 0x003F | 0x0080) << "bits 0-5 and bit 5 copied to 7";
  w(kCtrl, 0x8010);
  EXPECT_EQ(r(kStat), 0x0010);
  EXPECT_EQ(spu_ctrl_read(), 0x8010u);
  wv(3, 0x4, 0x1234);
  EXPECT_EQ(rv(3, 0x4), 0x1234);
  EXPECT_EQ(r(0x1C0), 0) << "reverb config mirror";
  w(0x1C0, 0xABCD);
  EXPECT_EQ(r(0x1C0), 0xABCD);
  EXPECT_EQ(spu_read(0x1F801E60), 0u) << "beyond the current-volume block";
  EXPECT_EQ(spu_read(0x1F801FFE), 0u);
  // Word accesses use the low half.
  spu_write(0x1F801C04, 0xFFFF2345u);
  EXPECT_EQ(rv(0, 0x4), 0x2345);
  // The current envelope level reads the voice, not the mirror.
  wv(0, 0xC, 0x7777);
  EXPECT_EQ(rv(0, 0xC), 0);
  // Every write is logged to the audio tracer.
  AudioTraceEvent e;
  ASSERT_EQ(audio_trace_events_get(&e, 1), 1u);
  EXPECT_EQ(e.type, kAudioEvSpuRegWrite);
  EXPECT_EQ(e.value, 0x1F801C0Cu);
  EXPECT_EQ(e.extra, 0x7777u);
}

TEST_F(Spu, MixerClampsAndAppliesMainVolume) {
  // Four loud voices overflow the dry sum; the clamp and main volume apply.
  for (int v = 0; v < 4; ++v) {
    put_block(0x1000, flat(0x00, 0x00, 7));
    setup_voice(v, 0x1000);
  }
  put_block(0x1010, flat(0x00, 0x00, 7));
  w(kMainL, 0x2000);  // half
  w(kMainR, 0x3FFF);
  w(kCtrl, 0x8000);
  w(kKon, 0xF);
  const auto out = render(10);
  EXPECT_EQ(out[2 * 9], (32767 * 0x4000) >> 15);
  EXPECT_EQ(out[2 * 9 + 1], (32767 * 0x7FFE) >> 15);
  SpuDebugInfo d;
  spu_debug_info(&d);
  EXPECT_EQ(d.active_mask, 0xFu);
  EXPECT_EQ(d.key_on_count, 4u);
  EXPECT_EQ(d.last_peak, (32767 * 0x7FFE) >> 15);
  EXPECT_EQ(d.main_l, 0x4000);
  EXPECT_GT(d.nonzero_frames, 0u);
}

TEST_F(Spu, EventLogKeepsTheNewestOldestFirst) {
  for (int i = 0; i < 10; ++i) w(kKon, 1u << (i % 24));
  EXPECT_EQ(spu_event_total(), 10u);
  SpuEvent ev[4];
  ASSERT_EQ(spu_event_get(ev, 4), 4u);
  EXPECT_EQ(ev[0].seq, 6u);
  EXPECT_EQ(ev[3].seq, 9u);
  EXPECT_EQ(ev[3].voice, 9);
  EXPECT_EQ(spu_event_get(nullptr, 4), 0u);
  spu_event_reset();
  EXPECT_EQ(spu_event_total(), 0u);
  EXPECT_EQ(spu_event_get(ev, 4), 0u);
}

TEST_F(Spu, RamPeekBounds) {
  uint8_t buf[16];
  EXPECT_EQ(spu_ram_peek(0x7FFFF, buf, 16), 1u);
  EXPECT_EQ(spu_ram_peek(0x80000, buf, 16), 0u);
  EXPECT_EQ(spu_ram_peek(0, nullptr, 16), 0u);
  EXPECT_EQ(spu_get_ram_bytes(), 524288u);
  EXPECT_EQ(spu_get_ram_ptr(), spu_get_ram());
}

TEST_F(Spu, VoiceStateOfAnUnknownVoiceIsZero) {
  setup_voice(2, 0x1000);
  enable();
  w(kKon, 4);
  render(3);
  SpuVoiceState s = voice(2);
  EXPECT_EQ(s.active, 1);
  EXPECT_EQ(s.regs[3], 0x1000 / 8);
  EXPECT_EQ(s.cur_vol_l, 0x7FFE);
  s = voice(24);
  const SpuVoiceState zero{};
  EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
}

TEST_F(Spu, SnapshotIs3132BytesWithAnEmptyCdRingAndRoundTrips) {
  EXPECT_EQ(spu_snapshot_bytes(), 3132u);
  for (uint32_t a = 0x1000; a < 0x1400; a += 16) put_block(a, flat(0x23, 0x00, int8_t((a >> 4) % 15 - 7)));
  for (int v = 0; v < 24; v += 3) setup_voice(v, 0x1000 + 16 * uint32_t(v), uint16_t(0x800 + 0x111 * v));
  wv(4, 0x0, 0xC005);
  enable(0x0040);
  w(kKon, 0x9249);  // voices 0, 3, ... 21
  w(kKon + 2, 0x0024);
  render(100);
  w(kKoff, 0x0249);
  render(37);

  std::vector<uint8_t> a(3132), b(3132);
  spu_snapshot_write(a.data());
  uint32_t d0[3];
  spu_snapshot_part_digests(d0);
  const auto continued = render(200);

  ASSERT_EQ(spu_snapshot_read(a.data(), a.size()), 1);
  spu_snapshot_write(b.data());
  EXPECT_EQ(a, b) << "read then write gives the same bytes";
  uint32_t d1[3];
  spu_snapshot_part_digests(d1);
  EXPECT_EQ(std::memcmp(d0, d1, sizeof d0), 0);
  EXPECT_EQ(render(200), continued) << "the restored SPU plays on identically";

  // Refusals change nothing.
  spu_snapshot_write(b.data());
  std::vector<uint8_t> big(3133), junk(a);
  EXPECT_EQ(spu_snapshot_read(a.data(), 3127), 0);
  EXPECT_EQ(spu_snapshot_read(a.data(), 3119), 0);
  EXPECT_EQ(spu_snapshot_read(a.data(), 3129), 0);
  EXPECT_EQ(spu_snapshot_read(big.data(), 3133), 0);
  EXPECT_EQ(spu_snapshot_read(nullptr, 3132), 0);
  junk[512 + 74] = 29;  // voice 0's position
  EXPECT_EQ(spu_snapshot_read(junk.data(), junk.size()), 0);
  junk = a;
  junk[512 + 106 + 93] = 4;  // voice 1's phase
  EXPECT_EQ(spu_snapshot_read(junk.data(), junk.size()), 0);
  junk = a;
  junk[512 + 88] = 0x80;  // voice 0's level negative
  EXPECT_EQ(spu_snapshot_read(junk.data(), junk.size()), 0);
  std::vector<uint8_t> c(3132);
  spu_snapshot_write(c.data());
  EXPECT_EQ(b, c);
}

// Counters the mix adds to are taken only where the mix itself keeps them:
// a crafted one would overflow in the next frame. A refusal changes
// nothing; the largest values the mix can leave are taken, and play on.
TEST_F(Spu, SnapshotCountersOutOfTheirRangeAreRefused) {
  for (int v = 0; v < 24; v += 5) setup_voice(v, 0x1000 + 16 * uint32_t(v), 0x1000);
  enable(0x0040);
  w(kKon, 0x0421);
  render(50);
  std::vector<uint8_t> a(3132), now(3132);
  spu_snapshot_write(a.data());
  const auto voice_at = [](int v, size_t field) { return 512 + 106 * size_t(v) + field; };
  const struct {
    const char* what;
    size_t offset;
    uint32_t value;
    bool taken;
  } cases[] = {
      {"envelope counter", voice_at(0, 89), 0x7FFFFFFF, false},
      {"envelope counter one tick", voice_at(0, 89), 0x8000, false},
      {"envelope counter negative", voice_at(10, 89), 0xFFFFFFFF, false},
      {"envelope counter at most", voice_at(0, 89), 0x7FFF, true},
      {"left sweep counter", voice_at(5, 96), 0x7FFFFFFF, false},
      {"right sweep counter", voice_at(23, 102), 0x80000000, false},
      {"right sweep counter at most", voice_at(23, 102), 0x7FFF, true},
      {"main left sweep counter", 3110, 0x7FFFFFFF, false},
      {"main right sweep counter", 3116, 0x8000, false},
      {"noise timer", 3079, 0x80000000, false},
      {"noise timer above a reload", 3079, 0x20001, false},
      {"noise timer at most", 3079, 0x20000, true},
      // A frame's send: 24 voices and the CD input, each at most 0x8000.
      {"held reverb input", 3088, 0x7FFFFFFF, false},
      {"held reverb input at most", 3088, 25 * 0x8000, true},
      {"held reverb input above 25 shares", 3088, 25 * 0x8000 + 1, false},
      {"held reverb input at least", 3092, uint32_t(-25 * 0x8000), true},
      {"held reverb input below 25 shares", 3092, uint32_t(-25 * 0x8000 - 1), false},
      // Clamped step result times the output volume: -0x8000 x -0x8000.
      {"reverb output at most", 3096, 0x8000, true},
      {"reverb output above a product", 3096, 0x8001, false},
      {"reverb output at least", 3100, uint32_t(-0x8000), true},
      {"reverb output below a product", 3100, uint32_t(-0x8001), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(spu_snapshot_read(a.data(), a.size()), 1);
    std::vector<uint8_t> crafted(a);
    for (int k = 0; k < 4; ++k) crafted[c.offset + size_t(k)] = uint8_t(c.value >> (8 * k));
    EXPECT_EQ(spu_snapshot_read(crafted.data(), crafted.size()), c.taken ? 1 : 0);
    spu_snapshot_write(now.data());
    EXPECT_EQ(now, c.taken ? crafted : a);
    render(20);
  }
}

// The widest state the mix reaches loads again: a saturated reverb at
// output volume 0x8000 gives +0x8000, and a frame's send of 24 voices and
// the CD input at full volume is beyond 24 voices' worth. The load changes
// nothing, and the SPU plays on as it would have.
TEST_F(Spu, ItsOwnSnapshotAtTheExtremesLoadsAgain) {
  kvtest::spu_drive_to_extremes(4000);
  render(1001);
  const Snap at;
  EXPECT_EQ(at.b[3087], 1u) << "the reverb holds a send";
  for (size_t side : {0u, 4u}) {
    EXPECT_GT(int32_t(at.u32(3088 + side)), 24 * 0x8000) << side;
    EXPECT_EQ(int32_t(at.u32(3096 + side)), 0x8000) << side;
  }
  const std::vector<uint8_t> ram(spu_get_ram(), spu_get_ram() + spu_get_ram_bytes());
  const auto continued = render(500);

  std::memcpy(spu_get_ram(), ram.data(), ram.size());
  ASSERT_EQ(spu_snapshot_read(at.b.data(), at.b.size()), 1);
  EXPECT_EQ(Snap().b, at.b);
  EXPECT_EQ(render(500), continued);
}

// The CD audio the ring holds at the snapshot comes back with it, so the
// mixer takes the same frames after a load; a count that does not match
// the section's size is refused, and the older sections leave the ring.
TEST_F(Spu, SnapshotCarriesTheCdAudioRing) {
  std::vector<int16_t> pcm(2 * 1000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(i * 37 - 9000);
  spu_cd_audio_push(pcm.data(), 1000);
  int16_t l = 0, r = 0;
  for (int i = 0; i < 300; ++i) spu_cd_audio_pop(0, &l, &r);  // taken from frame 300 on
  ASSERT_EQ(spu_cd_audio_buffered(), 700u);
  std::vector<uint8_t> a(spu_snapshot_bytes());
  ASSERT_EQ(a.size(), 3132u + 4u * 700u);
  spu_snapshot_write(a.data());

  spu_cd_audio_reset();
  ASSERT_EQ(spu_snapshot_read(a.data(), a.size()), 1);
  ASSERT_EQ(spu_cd_audio_buffered(), 700u);
  for (size_t i = 300; i < 1000; ++i) {
    spu_cd_audio_pop(0, &l, &r);
    ASSERT_EQ(l, pcm[2 * i]) << i;
    ASSERT_EQ(r, pcm[2 * i + 1]) << i;
  }
  EXPECT_EQ(spu_cd_audio_buffered(), 0u);

  std::vector<uint8_t> bad(a);
  bad[3129] ^= 0x01;  // the count no longer matches the size
  EXPECT_EQ(spu_snapshot_read(bad.data(), bad.size()), 0);
  EXPECT_EQ(spu_snapshot_read(a.data(), a.size() - 4), 0);
  EXPECT_EQ(spu_cd_audio_buffered(), 0u) << "a refused section leaves the ring";

  spu_cd_audio_push(pcm.data(), 10);
  for (uint32_t older : {kSpuSnapshotBytes, kSpuSnapshotOldBytes}) {
    ASSERT_EQ(spu_snapshot_read(a.data(), older), 1) << older;
    EXPECT_EQ(spu_cd_audio_buffered(), 10u) << older;
  }
}

// The sample position (the guest time not yet rendered into frames) goes
// into the section through the host's hooks and comes back through them;
// the older section without it loads and leaves the host's accounting alone.
namespace position_fake {
int64_t value = 0;
int sets = 0;
int64_t get() { return value; }
void set(int64_t v) {
  value = v;
  ++sets;
}
}  // namespace position_fake

TEST_F(Spu, SnapshotCarriesTheSamplePositionThroughTheHooks) {
  static const SpuSamplePositionHooks kHooks = {position_fake::get, position_fake::set};
  spu_set_sample_position_hooks(&kHooks);
  position_fake::value = -1234;  // rendered ahead
  position_fake::sets = 0;
  std::vector<uint8_t> a(spu_snapshot_bytes());
  spu_snapshot_write(a.data());
  position_fake::value = 99;
  ASSERT_EQ(spu_snapshot_read(a.data(), a.size()), 1);
  EXPECT_EQ(position_fake::value, -1234);
  EXPECT_EQ(position_fake::sets, 1);

  ASSERT_EQ(spu_snapshot_read(a.data(), kSpuSnapshotOldBytes), 1) << "the older section";
  EXPECT_EQ(position_fake::sets, 1);

  // Time left unrendered is at most the clock's (the host may render
  // nothing for a whole movie) plus a frame's leftover; time rendered ahead
  // at most about eight seconds.
  const uint64_t clock_before = psx_cycle_count;
  psx_cycle_count = 40ull * 33868800;  // 40 s of guest time
  const int64_t clock = int64_t(psx_cycle_count);
  const struct {
    int64_t position;
    bool taken;
  } positions[] = {
      {clock + 768, true},
      {clock + 769, false},
      {kSpuMaxSamplePosition + 1, true},
      {-kSpuMaxSamplePosition, true},
      {-kSpuMaxSamplePosition - 1, false},
  };
  for (const auto& c : positions) {
    position_fake::value = c.position;
    spu_snapshot_write(a.data());
    position_fake::value = 7;
    EXPECT_EQ(spu_snapshot_read(a.data(), a.size()), c.taken ? 1 : 0) << c.position;
    EXPECT_EQ(position_fake::value, c.taken ? c.position : 7) << c.position;
  }
  psx_cycle_count = clock_before;
  spu_set_sample_position_hooks(nullptr);
  spu_snapshot_write(a.data());
  EXPECT_EQ(a[3120] | a[3121] | a[3127], 0) << "no hooks: position 0";
}

TEST_F(Spu, PartDigestsFollowTheirParts) {
  uint32_t d0[3], d1[3];
  spu_snapshot_part_digests(d0);
  w(0x1C0, 0x1111);  // a register only
  spu_snapshot_part_digests(d1);
  EXPECT_NE(d0[0], d1[0]);
  EXPECT_EQ(d0[1], d1[1]);
  EXPECT_EQ(d0[2], d1[2]);
  w(kXferAddr, 0x80);  // the register and the global transfer address
  spu_snapshot_part_digests(d0);
  EXPECT_NE(d0[2], d1[2]);
  EXPECT_EQ(d0[1], d1[1]);
  // The digest is the standard CRC-32 of the 512-byte register block.
  std::vector<uint8_t> s(spu_snapshot_bytes());
  spu_snapshot_write(s.data());
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < 512; ++i) {
    crc ^= s[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  EXPECT_EQ(d0[0], ~crc);
}

}  // namespace
