// The GTE reference model that computes the expected results of the GTE
// test program and the demo: register rules, the division and the
// commands' saturation and FLAG bits on the inputs where they matter.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include "guest/lib/result.h"
#include "guest/tests/gte/expected.h"
}

namespace {

// Checks a software model of the GTE against register rules and command results with known
// answers. A test starts from a zeroed gte_ref or from projection(), sets the fields that matter,
// runs a command word built by cmd() through gte_ref_execute and reads back registers and FLAG.
// FLAG describes the last command alone, while the other registers carry over when a state is
// reused. The last two tests go over the guest program's own tables, which ties the model to the
// length and start of the result sequence.
constexpr uint32_t kBit31 = 1u << 31;

// With all registers at 0, an input that a test does not set adds nothing to the result, so a test
// names only what it depends on.
gte_ref fresh() {
  gte_ref g;
  std::memset(&g, 0, sizeof g);
  return g;
}

// sf = 1 shifts the MAC1 to MAC3 sums right by 12, and lm = 1 raises the lower IR limit to 0. mx,
// v and cv choose the matrix, vector and translation, and only the MVMVA test passes them.
uint32_t cmd(uint32_t fn, int sf, int lm = 0, int mx = 0, int v = 0, int cv = 0) {
  return GTE_CMD(fn, sf, lm, mx, v, cv);
}

// Identity rotation, no translation, screen offset 0.
gte_ref projection(uint16_t h) {
  gte_ref g = fresh();
  // 0x1000 is 1.0 with 12 fraction bits, and 0, 4 and 8 are the diagonal. With sf = 1 a vertex z
  // in range therefore arrives in SZ3 unchanged.
  g.rt[0] = g.rt[4] = g.rt[8] = 0x1000;
  g.h = h;
  return g;
}

TEST(GteReference, RegisterReadAndWriteRules) {
  gte_ref g = fresh();
  gte_ref_write_data(&g, 1, 0xFFFFFFFF);
  EXPECT_EQ(gte_ref_read_data(&g, 1), 0x0000FFFFu);
  EXPECT_EQ(g.v[0][2], -1);

  // Registers 12 to 14 are written in place, but a write to 15 pushes: 0xA drops out, 0xB and 0xC
  // move down and 0xD enters at 14. Reading 15 gives the newest entry, the same as 14.
  gte_ref_write_data(&g, 12, 0xA);
  gte_ref_write_data(&g, 13, 0xB);
  gte_ref_write_data(&g, 14, 0xC);
  gte_ref_write_data(&g, 15, 0xD);
  EXPECT_EQ(gte_ref_read_data(&g, 12), 0xBu);
  EXPECT_EQ(gte_ref_read_data(&g, 13), 0xCu);
  EXPECT_EQ(gte_ref_read_data(&g, 14), 0xDu);
  EXPECT_EQ(gte_ref_read_data(&g, 15), 0xDu);
  gte_ref_write_data(&g, 14, 0xE);
  EXPECT_EQ(gte_ref_read_data(&g, 15), 0xEu);

  // Each 5-bit field expands to IR times 0x80, so 31 becomes 0xF80. Reading 28 or 29 packs the IRs
  // again.
  gte_ref_write_data(&g, 28, 0x7FFF);
  for (unsigned r : {9u, 10u, 11u}) EXPECT_EQ(gte_ref_read_data(&g, r), 0x0F80u);
  EXPECT_EQ(gte_ref_read_data(&g, 28), 0x7FFFu);
  EXPECT_EQ(gte_ref_read_data(&g, 29), 0x7FFFu);
  // 0x1000 / 0x80 is 32, one above the 5-bit limit, so it packs as 31.
  gte_ref_write_data(&g, 9, 0x1000);
  gte_ref_write_data(&g, 10, 0xFFFFFFFF);
  gte_ref_write_data(&g, 11, 0);
  EXPECT_EQ(gte_ref_read_data(&g, 29), 31u) << "IR values of 0 or below give 0";

  // LZCR counts how many leading bits equal the sign bit: 0xFFFFFFFE has 31 ones before its 0, and
  // 0x40000000 has a single 0 before its 1.
  const struct {
    uint32_t lzcs, lzcr;
  } lz[] = {{0, 32}, {0xFFFFFFFF, 32}, {1, 31}, {0x40000000, 1}, {0xFFFFFFFE, 31}, {0x80000000, 1}};
  for (const auto& c : lz) {
    gte_ref_write_data(&g, 30, c.lzcs);
    EXPECT_EQ(gte_ref_read_data(&g, 31), c.lzcr) << std::hex << c.lzcs;
  }
  // The 1 expected here belongs to 0x80000000, the last LZCS value of the loop, so changing the
  // end of that table changes this line.
  gte_ref_write_data(&g, 31, 5);
  EXPECT_EQ(gte_ref_read_data(&g, 31), 1u) << "writes to LZCR change nothing";
  gte_ref_write_data(&g, 23, 0x1234);
  EXPECT_EQ(gte_ref_read_data(&g, 23), 0u);
  EXPECT_EQ(gte_ref_read_data(&g, 40), 0u);

  gte_ref_write_ctrl(&g, 31, 0xFFFFFFFF);
  EXPECT_EQ(gte_ref_read_ctrl(&g, 31), 0x7FFFF000u);
  gte_ref_write_ctrl(&g, 26, 0x8000);
  EXPECT_EQ(gte_ref_read_ctrl(&g, 26), 0x00008000u);
  gte_ref_write_ctrl(&g, 27, 0x8000);
  EXPECT_EQ(gte_ref_read_ctrl(&g, 27), 0xFFFF8000u);
  gte_ref_write_ctrl(&g, 4, 0xFFFF);
  EXPECT_EQ(gte_ref_read_ctrl(&g, 4), 0x0000FFFFu);
}

TEST(GteReference, PerspectiveDivision) {
  // The quotient has 16 fraction bits: 256 / 512 is 0.5, or 0x8000. The last case is the edge of
  // the range, since H must be below twice SZ3 and 0xFFFF is one less than 0x10000.
  const struct {
    uint16_t h, sz3;
    uint32_t q;
  } cases[] = {{256, 512, 0x8000}, {1000, 3000, 0x5555}, {0xFFFF, 0x8000, 0x1FFFE}};
  for (const auto& c : cases) EXPECT_EQ(gte_ref_divide(c.h, c.sz3), c.q) << c.h << "/" << c.sz3;
}

TEST(GteReference, RtpsDepthEdges) {
  // At the camera: SZ3 0 without bit 18, q overflows (bit 17).
  gte_ref g = projection(300);
  g.ofx = 5 << 16;
  ASSERT_TRUE(gte_ref_execute(&g, cmd(0x01, 1)));
  EXPECT_EQ(g.sz[3], 0);
  EXPECT_EQ(g.flag & (1u << 18), 0u);
  EXPECT_NE(g.flag & (1u << 17), 0u);
  EXPECT_NE(g.flag & kBit31, 0u);
  EXPECT_EQ(gte_ref_sx(g.sxy[2]), 5);

  // Behind it: SZ3 0 with bits 18 and 17.
  g = projection(300);
  g.v[0][2] = -100;
  gte_ref_execute(&g, cmd(0x01, 1));
  EXPECT_EQ(g.sz[3], 0);
  EXPECT_NE(g.flag & (1u << 18), 0u);
  EXPECT_NE(g.flag & (1u << 17), 0u);

  // H = 300 and SZ3 = 1 overflows the division.
  g = projection(300);
  // The limit is H < 2 * SZ3, and 300 is far above 2. SZ3 itself is in range here, unlike in the
  // two cases above.
  g.v[0][2] = 1;
  gte_ref_execute(&g, cmd(0x01, 1));
  EXPECT_EQ(g.sz[3], 1);
  EXPECT_NE(g.flag & (1u << 17), 0u);

  // H = 0 with SZ3 > 0: q = 0, so the screen position is the offset.
  g = projection(0);
  g.v[0][0] = 300;
  g.v[0][1] = -200;
  g.v[0][2] = 500;
  g.ofx = 160 << 16;
  g.ofy = 120 << 16;
  gte_ref_execute(&g, cmd(0x01, 1));
  EXPECT_EQ(gte_ref_sx(g.sxy[2]), 160);
  EXPECT_EQ(gte_ref_sy(g.sxy[2]), 120);
  EXPECT_EQ(g.flag & (1u << 17), 0u);
}

TEST(GteReference, RtpsScreenLimitsAndIr3Flag) {
  gte_ref g = projection(300);
  // Even with the quotient held just below 2, x comes to about 60000, far beyond the screen limit
  // of 1023.
  g.v[0][0] = 30000;
  g.v[0][2] = 100;
  g.ofx = 160 << 16;
  gte_ref_execute(&g, cmd(0x01, 1));
  EXPECT_EQ(gte_ref_sx(g.sxy[2]), 0x3FF);
  EXPECT_NE(g.flag & (1u << 14), 0u);

  // sf = 0, lm = 1: a negative MAC3 gives IR3 = 0, but bit 22 only reflects
  // S3 >> 12 leaving the 16-bit range.
  g = projection(300);
  // S3 is -2 * 0x1000 = -8192, and S3 >> 12 is -2, well inside 16 bits.
  g.v[0][2] = -2;
  gte_ref_execute(&g, cmd(0x01, 0, 1));
  EXPECT_EQ(g.ir[3], 0);
  EXPECT_EQ(g.flag & (1u << 22), 0u);
  g = projection(300);
  // Here S3 >> 12 is -0x9000 = -36864, below -32768, so the flag is set although IR3 is 0 as
  // before.
  g.tr[2] = -0x9000;
  gte_ref_execute(&g, cmd(0x01, 0, 1));
  EXPECT_EQ(g.ir[3], 0);
  EXPECT_NE(g.flag & (1u << 22), 0u);
}

TEST(GteReference, RtptFifoAndDepthCueFromTheLastVertex) {
  gte_ref g = projection(200);
  g.dqa = -1000;
  g.dqb = 0x01000000;
  // Three different depths show which vertex feeds the depth cue. For 1600, q is 0x2000 and the
  // sum is 8585216, so IR0 is 2096. For 400 the sum would be negative.
  const int16_t z[3] = {400, 800, 1600};
  for (int i = 0; i < 3; i++) g.v[i][2] = z[i];
  gte_ref_execute(&g, cmd(0x30, 1));
  EXPECT_EQ(g.sz[1], 400);
  EXPECT_EQ(g.sz[2], 800);
  EXPECT_EQ(g.sz[3], 1600);
  uint32_t q = gte_ref_divide(200, 1600);
  int64_t d = int64_t(q) * -1000 + 0x01000000;
  EXPECT_EQ(g.mac[0], int32_t(d));
  EXPECT_EQ(g.ir[0], int16_t(d >> 12));
}

TEST(GteReference, ColourCommands) {
  // NCDS with IR0 = 0x1000 gives the far colour scaled by the vertex colour.
  gte_ref g = fresh();
  g.ir[0] = 0x1000;
  g.fc[0] = 0x800;
  g.rgbc = 0x00000080;
  gte_ref_execute(&g, cmd(0x13, 1, 1));
  EXPECT_EQ(g.mac[1], (0x80 * 0x800) >> 8);
  EXPECT_EQ(g.rgb[2] & 0xFF, uint32_t((0x80 * 0x800) >> 8 >> 4));

  // NCS, NCCS and CC ignore sf; NCDS and CDP do not.
  auto lit = [](uint32_t fn, int sf) {
    gte_ref s = fresh();
    s.l[0] = 0x1000;
    s.v[0][0] = 0x0800;
    s.lr[0] = 0x1000;
    s.bk[0] = 0x100;
    s.ir[0] = 0x0800;
    s.ir[1] = 0x0400;
    s.fc[0] = 0x0C00;
    s.rgbc = 0x00808080;
    gte_ref_execute(&s, GTE_CMD(fn, sf, 1, 0, 0, 0));
    return std::vector<int32_t>{s.mac[1], s.mac[2], s.mac[3], int32_t(s.rgb[2])};
  };
  for (uint32_t fn : {0x1Eu, 0x1Bu, 0x1Cu}) EXPECT_EQ(lit(fn, 0), lit(fn, 1)) << std::hex << fn;
  for (uint32_t fn : {0x13u, 0x14u}) EXPECT_NE(lit(fn, 0), lit(fn, 1)) << std::hex << fn;

  // DCPL, lm = 1: a negative product becomes 0 and sets the IR1 flag.
  g = fresh();
  g.rgbc = 0x00000080;
  g.ir[1] = -0x400;
  gte_ref_execute(&g, cmd(0x29, 1, 1));
  EXPECT_EQ(g.mac[1], 0);
  EXPECT_EQ(g.ir[1], 0);
  EXPECT_EQ(g.rgb[2] & 0xFF, 0u);
  EXPECT_NE(g.flag & (1u << 24), 0u);
  EXPECT_NE(g.flag & kBit31, 0u);

  // The colour push saturates at 255 and flags it.
  g = fresh();
  // MAC1 becomes 0x2000 + 0x7FFF = 0x9FFF, and a sixteenth of that is 0x9FF, well above 255.
  g.mac[1] = 0x2000;
  g.ir[0] = 0x1000;
  g.ir[1] = 0x7FFF;
  gte_ref_execute(&g, cmd(0x3D, 1));
  EXPECT_EQ(g.rgb[2] & 0xFF, 255u);
  EXPECT_NE(g.flag & (1u << 21), 0u);
}

TEST(GteReference, MvmvaTranslationAndMacFlags) {
  gte_ref g = fresh();
  g.tr[0] = 3;
  g.v[0][0] = 100;
  gte_ref_execute(&g, cmd(0x12, 1, 0, 3, 0, 0));
  EXPECT_EQ(g.mac[1], 3) << "zero matrix: the translation times 4096, shifted";
  gte_ref_execute(&g, cmd(0x12, 0, 0, 3, 0, 0));
  EXPECT_EQ(g.mac[1], 3 * 4096);

  // sf = 0: a sum of 2^35 sets bit 30, 2^35 - 1 does not.
  g = fresh();
  g.bk[0] = 1 << 23;  // 2^23 * 4096 = 2^35
  gte_ref_execute(&g, cmd(0x12, 0, 0, 3, 0, 1));
  EXPECT_NE(g.flag & (1u << 30), 0u);
  // The matrix still adds nothing, so the sum is (2^23 - 1) * 4096 = 2^35 - 4096. The state is
  // reused with bit 30 set, so the check also needs execute to clear FLAG first.
  g.bk[0] = (1 << 23) - 1;
  g.ir[1] = 0x7FFF;
  g.l[0] = 0;
  gte_ref_execute(&g, cmd(0x12, 0, 0, 3, 3, 1));
  EXPECT_EQ(g.flag & (1u << 30), 0u);
}

TEST(GteReference, AverageDepthLimits) {
  gte_ref g = fresh();
  // 0x1000 * 3 * 0xFFFF >> 12 is 196605, too big for OTZ, while the product itself still fits in
  // 31 bits, so bit 16 stays clear.
  g.zsf3 = 0x1000;
  g.sz[1] = g.sz[2] = g.sz[3] = 0xFFFF;
  gte_ref_execute(&g, cmd(0x2D, 0));
  EXPECT_EQ(g.otz, 0xFFFF);
  EXPECT_EQ(g.flag, (1u << 18) | kBit31);
  // The product is now 6442156035, past the signed 32-bit range. That adds bit 16, and MAC0 keeps
  // the low 32 bits.
  g.zsf3 = 0x7FFF;
  gte_ref_execute(&g, cmd(0x2D, 0));
  EXPECT_EQ(g.otz, 0xFFFF);
  EXPECT_EQ(g.flag, (1u << 18) | (1u << 16) | kBit31);
  EXPECT_EQ(uint32_t(g.mac[0]), uint32_t(0x7FFFll * 3 * 0xFFFF));
  // The four-depth average uses ZSF4 and also SZ0. The product is -196606, so OTZ saturates at the
  // lower end, again with bit 18.
  g.zsf4 = -1;
  g.sz[0] = 1;
  gte_ref_execute(&g, cmd(0x2E, 0));
  EXPECT_EQ(g.otz, 0);
  EXPECT_NE(g.flag & (1u << 18), 0u);
}

TEST(GteReference, NclipSignAndOverflow) {
  gte_ref g = fresh();
  g.sxy[0] = GTE_XY(0, 0);
  g.sxy[1] = GTE_XY(10, 0);
  g.sxy[2] = GTE_XY(0, 10);
  gte_ref_execute(&g, cmd(0x06, 0));
  EXPECT_EQ(g.mac[0], 100);
  std::swap(g.sxy[1], g.sxy[2]);
  gte_ref_execute(&g, cmd(0x06, 0));
  EXPECT_EQ(g.mac[0], -100);
  // Two sides of 65535 give 65535 * 65535 = 4294836225, about twice what a signed 32-bit MAC0 can
  // hold.
  g.sxy[0] = GTE_XY(-32768, -32768);
  g.sxy[1] = GTE_XY(32767, -32768);
  g.sxy[2] = GTE_XY(-32768, 32767);
  gte_ref_execute(&g, cmd(0x06, 0));
  EXPECT_NE(g.flag & (1u << 16), 0u);
}

TEST(GteReference, EveryCommandLeavesTheLowFlagBitsClear) {
  for (uint32_t word : gte_command_words) {
    for (const auto& k : gte_cases) {
      // Crosses all command words with the register inputs of all cases, not just the pairs the
      // guest program runs.
      gte_ref g = fresh();
      gte_case_load(&g, &k);
      ASSERT_TRUE(gte_ref_execute(&g, word)) << std::hex << word;
      EXPECT_EQ(g.flag & 0xFFF, 0u) << std::hex << word;
      // Bit 31 sums up bits 30 to 23 and 18 to 13. The IR3 flag (22), the colour flags (21 to 19)
      // and the IR0 flag (12) do not count towards it.
      EXPECT_EQ((g.flag & 0x7F87E000u) != 0, (g.flag & kBit31) != 0) << std::hex << word;
    }
  }
  gte_ref g = fresh();
  EXPECT_FALSE(gte_ref_execute(&g, 0x00));
  EXPECT_FALSE(gte_ref_execute(&g, 0x02));
}

TEST(GteTestProgram, ExpectedSequenceCoversEveryCase) {
  uint32_t reads = 0;
  // Only the two read operations produce a result word. Writes add nothing to the count.
  for (const auto& o : gte_reg_ops) reads += o.op == GTE_OP_MFC2 || o.op == GTE_OP_CFC2;
  std::vector<uint32_t> out(RESULT_MAX_WORDS);
  uint32_t n = gte_expected(out.data(), uint32_t(out.size()));
  EXPECT_EQ(n, reads + GTE_CASE_COUNT * GTE_CASE_WORDS);
  EXPECT_LE(n, RESULT_MAX_WORDS);
  // The register part, read in order: VZ0 = -1, the SXY FIFO, IRGB, ...
  const uint32_t head[] = {0xFFFF, 0x20002, 0x30003, 0x40004, 0x40004, 0x50005, 0xF80, 0xF80, 0xF80, 0x7FFF, 0x7FFF};
  for (size_t i = 0; i < std::size(head); i++) EXPECT_EQ(out[i], head[i]) << i;
  for (const auto& k : gte_cases) EXPECT_LT(k.command, GTE_COMMAND_COUNT);
}

}  // namespace
