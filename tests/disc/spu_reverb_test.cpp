// The SPU reverb unit: its buffer addressing inside the work area, the IIR
// reflection and all-pass arithmetic on hand-worked values, the write gate
// (SPUCNT bit 7), the interrupt checks on its accesses, the work-area
// position, and the half-rate schedule inside the mixer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/interrupts.h"
#include "disc/audio_trace.h"
#include "disc/spu.h"
#include "disc/spu_reverb.h"

namespace {

constexpr uint32_t kBase = 0x1F801C00;
// Reverb register offsets from 0x1F801C00.
constexpr uint32_t kDApf1 = 0x1C0, kDApf2 = 0x1C2, kVIir = 0x1C4, kVComb1 = 0x1C6, kVWall = 0x1CE;
constexpr uint32_t kVApf1 = 0x1D0, kVApf2 = 0x1D2, kMLSame = 0x1D4, kMRSame = 0x1D6, kMLComb1 = 0x1D8, kDLSame = 0x1E0;
constexpr uint32_t kMLApf1 = 0x1F4, kMLApf2 = 0x1F8, kVLIn = 0x1FC, kVRIn = 0x1FE;
constexpr uint32_t kVLOut = 0x184, kVROut = 0x186, kMBase = 0x1A2, kIrqAddr = 0x1A4, kCtrl = 0x1AA;

void w(uint32_t off, uint32_t v) { spu_write(kBase + off, v); }

int16_t peek16(uint32_t a) {
  const uint8_t* ram = spu_get_ram();
  return int16_t(uint16_t(ram[a] | ram[a + 1] << 8));
}
void poke16(uint32_t a, int16_t v) {
  uint8_t* ram = spu_get_ram();
  ram[a] = uint8_t(uint16_t(v));
  ram[a + 1] = uint8_t(uint16_t(v) >> 8);
}

class SpuReverb : public ::testing::Test {
 protected:
  void SetUp() override {
    interrupts_init();
    spu_init();
  }
  // Every reverb register at a non-zero value.
  static void busy_config() {
    for (uint32_t off = 0x1C0; off < 0x200; off += 2) w(off, 0x1000u + off * 37u);
    w(kVLOut, 0x7FFF);
    w(kVROut, 0x7FFF);
  }
  static void step(int32_t l, int32_t r, uint16_t cnt, int32_t* ol, int32_t* orr) {
    reverb_step(l, r, cnt, ol, orr);
  }
};

TEST_F(SpuReverb, WorkAreaAtTheVeryEndKeepsEveryAccessInTheLastEightBytes) {
  busy_config();
  w(kMBase, 0xFFFF);
  std::vector<uint8_t> before(spu_get_ram(), spu_get_ram() + kSpuRamBytes);
  // Outside the work area every halfword is loud; inside it silent. With a
  // silent input an access outside would show in the output.
  for (uint32_t a = 0; a < 0x7FFF8; a += 2) poke16(a, 0x4000);
  before.assign(spu_get_ram(), spu_get_ram() + kSpuRamBytes);
  int32_t l = 0, r = 0;
  for (int i = 0; i < 64; ++i) {
    step(0, 0, kSpuCntReverbMaster, &l, &r);
    ASSERT_EQ(l, 0) << "step " << i;
    ASSERT_EQ(r, 0) << "step " << i;
    SpuGlobalState g;
    spu_get_global_state(&g);
    ASSERT_GE(g.reverb_cur, 0x7FFF8u);
    ASSERT_LE(g.reverb_cur, 0x7FFFEu);
  }
  // A loud input writes, but only inside the last 8 bytes.
  for (int i = 0; i < 64; ++i) step(20000, -20000, kSpuCntReverbMaster, &l, &r);
  const uint8_t* ram = spu_get_ram();
  EXPECT_EQ(std::memcmp(ram, before.data(), 0x7FFF8), 0) << "nothing written below the work area";
  EXPECT_NE(std::memcmp(ram + 0x7FFF8, before.data() + 0x7FFF8, 8), 0) << "the work area was written";
}

TEST_F(SpuReverb, WritesNeedBitSevenButOutputDoesNot) {
  busy_config();
  w(kMBase, 0x4000);
  for (uint32_t a = 0x20000; a < 0x80000; a += 2) poke16(a, int16_t((a * 7) & 0x3FFF));
  const std::vector<uint8_t> before(spu_get_ram(), spu_get_ram() + kSpuRamBytes);
  int32_t l = 0, r = 0;
  bool heard = false;
  for (int i = 0; i < 32; ++i) {
    step(12000, -9000, 0, &l, &r);
    heard = heard || l != 0 || r != 0;
  }
  EXPECT_TRUE(heard) << "the buffer's contents still come out";
  EXPECT_EQ(std::memcmp(spu_get_ram(), before.data(), kSpuRamBytes), 0) << "nothing written";
  SpuGlobalState g;
  spu_get_global_state(&g);
  EXPECT_EQ(g.reverb_cur, 0x20000u + 64u) << "the position still moves";
}

// One comb and one IIR path worked by hand; the all-pass stages pass the
// comb sum through (factors 0, offsets 0) and store it at their addresses.
TEST_F(SpuReverb, HandWorkedStepAndBufferAddressing) {
  struct Case {
    const char* name;
    uint16_t mbase;
    uint32_t cur;  // the position, as left by earlier steps
    uint16_t comb, same, dsame, apf1, apf2;  // address registers (8-byte units)
    uint32_t comb_at, same_at, same_prev_at, dsame_at, apf1_at, apf2_at;
    uint32_t next = 0;  // the position after the step; 0: cur + 2
  };
  const Case cases[] = {
      {"inside", 0x8000, 0x40000, 0x10, 0x20, 0x30, 0x40, 0x50, 0x40080, 0x40100, 0x400FE, 0x40180, 0x40200, 0x40280},
      // 0x7FFF0 + offsets wraps to the start of the work area.
      {"wraps", 0x8000, 0x7FFF0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x40070, 0x400F0, 0x400EE, 0x40170, 0x401F0,
       0x40270},
      // mLSAME lands on the work area's start: its -2 reads the last halfword.
      {"minus two wraps back", 0xE000, 0x70010, 0x10, 0x1FFE, 0x30, 0x40, 0x50, 0x70090, 0x70000, 0x7FFFE, 0x70190,
       0x70210, 0x70290},
      // mLCOMB1 more than twice the work area's size past the position.
      {"more than twice past the end", 0xF000, 0x78000, 0x2100, 0x20, 0x30, 0x40, 0x50, 0x78800, 0x78100, 0x780FE,
       0x78180, 0x78200, 0x78280},
      // A position left below the base (a work area moved up under it):
      // every offset more than the size before the base, and the next
      // position the base.
      {"position below the base", 0xF000, 0x60000, 0x10, 0x20, 0x30, 0x40, 0x50, 0x78080, 0x78100, 0x780FE, 0x78180,
       0x78200, 0x78280, 0x78000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spu_init();
    w(kMBase, c.mbase);
    g_spu_reverb.rev_cur = c.cur;
    w(kVComb1, 0x4000);
    w(kMLComb1, c.comb);
    w(kMLSame, c.same);
    w(kDLSame, c.dsame);
    w(kMLApf1, c.apf1);
    w(kMLApf2, c.apf2);
    w(kDApf1, 0);
    w(kDApf2, 0);
    w(kVApf1, 0);
    w(kVApf2, 0);
    w(kVIir, 0x4000);
    w(kVWall, 0x4000);
    w(kVLIn, 0x7FFF);
    w(kVRIn, 0);
    w(kVLOut, 0x7FFF);
    w(kVROut, 0x7FFF);
    poke16(c.comb_at, 10000);
    poke16(c.same_prev_at, 200);
    poke16(c.dsame_at, 2000);
    int32_t l = 0, r = 0;
    reverb_step(1000, 0, kSpuCntReverbMaster, &l, &r);
    // Lin = 1000 x 0x7FFF >> 15 = 999; wall = 2000 x 0x4000 >> 15 = 1000;
    // same = 200 + ((1000 + 999 - 200) x 0x4000 >> 15) = 200 + 899.
    EXPECT_EQ(peek16(c.same_at), 1099);
    // Left = 10000 x 0x4000 >> 15 = 5000, stored by both all-pass stages.
    EXPECT_EQ(peek16(c.apf1_at), 5000);
    EXPECT_EQ(peek16(c.apf2_at), 5000);
    EXPECT_EQ(l, (5000 * 0x7FFF) >> 15);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(g_spu_reverb.rev_cur, c.next ? c.next : c.cur + 2);
  }
}

TEST_F(SpuReverb, PositionWrapsToTheBaseAndMBaseWriteResetsIt) {
  w(kMBase, 0xF000);
  EXPECT_EQ(g_spu_reverb.rev_cur, 0x78000u);
  g_spu_reverb.rev_cur = 0x7FFFE;
  int32_t l, r;
  reverb_step(0, 0, 0, &l, &r);
  EXPECT_EQ(g_spu_reverb.rev_cur, 0x78000u) << "past the end the work area starts again";
  reverb_step(0, 0, 0, &l, &r);
  EXPECT_EQ(g_spu_reverb.rev_cur, 0x78002u);
  w(kMBase, 0xF000);
  EXPECT_EQ(g_spu_reverb.rev_cur, 0x78000u) << "rewriting mBASE restarts the position";
}

TEST_F(SpuReverb, AccessesAreCheckedForTheInterrupt) {
  struct Case {
    const char* name;
    uint16_t cnt;
    bool fires;
  };
  const Case cases[] = {
      {"read with writes off", kSpuCntIrqEnable, true},
      {"write", uint16_t(kSpuCntIrqEnable | kSpuCntReverbMaster), true},
      {"interrupt disabled", kSpuCntReverbMaster, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spu_init();
    i_stat = 0;
    w(kMBase, 0x8000);
    w(kMLComb1, 0x10);                 // read at 0x40080
    w(kIrqAddr, 0x40080 / 8);
    w(kCtrl, c.cnt);
    int32_t l, r;
    reverb_step(0, 0, c.cnt, &l, &r);
    EXPECT_EQ((i_stat >> 9) & 1, c.fires ? 1u : 0u);
  }
}

// In the mixer: a voice on reverb send leaves a tail in the output after the
// dry signal is gone, and the output changes only every second frame.
TEST_F(SpuReverb, MixerRunsTheReverbAtHalfRateOnTheSend) {
  w(kMBase, 0xC000);
  w(kVIir, 0x6000);
  w(kVWall, 0x5000);
  w(kVComb1, 0x6000);
  w(kMLSame, 0x0400);
  w(kMRSame, 0x0400);
  w(kDLSame, 0x0200);
  w(kMLComb1, 0x03F0);
  w(kVLIn, 0x7FFF);
  w(kVRIn, 0x7FFF);
  w(kVLOut, 0x7FFF);
  w(kVROut, 0x7FFF);
  w(0x180, 0x3FFF);
  w(0x182, 0x3FFF);
  w(kCtrl, 0x8080);
  // The send comes straight from held inputs: frame 0 holds, frame 1 runs.
  int32_t l, r;
  spu_reverb_frame(1000, 1000, 0x8080, &l, &r);
  EXPECT_EQ(g_spu_reverb.rev_phase, 1);
  EXPECT_EQ(g_spu_reverb.rev_in_hold_l, 1000);
  const uint32_t cur = g_spu_reverb.rev_cur;
  spu_reverb_frame(3000, 3000, 0x8080, &l, &r);
  EXPECT_EQ(g_spu_reverb.rev_phase, 0);
  EXPECT_EQ(g_spu_reverb.rev_cur, cur + 2) << "one step per two frames";
  // Same-side IIR saw (1000 + 3000) / 2 = 2000 x 0x7FFF >> 15 = 1999:
  // 0 + (1999 x 0x6000 >> 15) = 1499 at mLSAME.
  EXPECT_EQ(peek16(0x60000 + 0x0400 * 8), 1499);
}

}  // namespace
