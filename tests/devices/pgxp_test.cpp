// The precision shadows: how loads, stores, ALU operations and coprocessor-2
// moves carry them (driven through the interpreter, so the hooks also get
// the operands the interpreter passes), generations and suppression, and
// the GPU's vertex and word queries.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/cpu_state.h"
#include "core/interpreter.h"
#include "core/memory.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "frontend/startup_cpu.h"
#include "support/mips_asm.h"

using namespace mips;

namespace {

// Code and data lie 0xFF00 bytes apart, so the instruction words that run() writes to RAM cannot
// overlap the words the programs store.
constexpr uint32_t kPc = 0x80010100;
constexpr uint32_t kData = 0x80020000;
// The low half of a word is x and the high half y, each with its own valid bit. Results of
// arithmetic are compared with this pair, while an unchanged copy that still has its depth is
// compared with 7.
constexpr uint16_t kXY = PGXP_VALID_X | PGXP_VALID_Y;

// The shadows, mode, tolerance and counters live outside the CPUState, so a fresh context alone
// would not isolate a test. SetUp puts the settings in a known state and TearDown switches off
// whatever a test turned on.
class PgxpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startup_init_cpu_context(&ctx);
    dirty_ram_ld_delay_discard();
    pgxp_set_enabled(1);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against hooks that
    // are off.
    ASSERT_EQ(pgxp_enabled(), 1);
    pgxp_set_cpu_mode(0);
    pgxp_set_tolerance(0.5f);
    pgxp_invalidate_all();
    // Comes after the context is initialised, which would otherwise overwrite it. The programs
    // address memory relative to a0.
    ctx.gpr[a0] = kData;
  }
  void TearDown() override {
    pgxp_set_enabled(0);
    pgxp_set_cpu_mode(0);
    pgxp_set_tolerance(0.5f);
    gte_geometry_correction_set(0);
  }
  // Runs the words one after another from kPc.
  void run(const std::vector<uint32_t>& words) {
    uint32_t pc = kPc;
    for (uint32_t w : words) {
      // The word is put into RAM as well as passed to the interpreter, so memory at pc agrees with
      // what is executed.
      psx_write_word(pc, w);
      uint32_t next = 0;
      const int r = exec_one_fetched(&ctx, pc, w, &next);
      // A nonzero result means that the interpreter left the next address in ctx.pc; otherwise it
      // is in next.
      pc = r ? ctx.pc : next;
    }
  }
  CPUState ctx{};
};

// The precise screen word 10.75, 20.25 as SXY2, as the transform leaves it.
constexpr uint32_t kWord = 0x0014000A;
// Positions are 16.16 fixed point: 0x000AC000 is 10 + 0xC000 / 65536 = 10.75, and 0x00144000 is
// 20.25. Their integer parts, 0x000A and 0x0014, are the two halves of kWord.
constexpr int32_t kX = 0x000AC000, kY = 0x00144000;
// SXY2 holds the word and its shadow the precise position.
void seed_sxy2(CPUState& c, uint32_t word = kWord, int32_t x = kX, int32_t y = kY, uint16_t z = 500) {
  // The register is written before its shadow, so that the seeded position is the last thing
  // stored. A shadow is believed only while its word matches the register's value, so both get the
  // same one.
  gte_write_data(&c, 14, word);
  pgxp_test_seed_gte_sxy(2, word, x, y, z, 1);
}

// One row of the table: before prepares the context, program is executed from kPc, and check reads
// the shadows afterwards through the test accessors.
struct ShadowCase {
  const char* name;
  int cpu_mode;
  std::function<void(CPUState&)> before;  // may be empty
  std::vector<uint32_t> program;
  std::function<void()> check;
};

// The rows share one context and one RAM. Only the shadows are invalidated between them, so
// register values and memory words carry over from row to row, and changing the order can change
// what a row starts with.
TEST_F(PgxpTest, ShadowCases) {
  const ShadowCase cases[] = {
      {"LUI then ORI in CPU mode: both halves precise", 1, nullptr, {lui(t0, 0x1234), ori(t0, t0, 0x5678)},
       [] {
         const PgxpValue v = pgxp_test_gpr_shadow(t0);
         EXPECT_EQ(v.x, 0x56780000);
         EXPECT_EQ(v.y, 0x12340000);
         EXPECT_EQ(v.flags & kXY, kXY);
         EXPECT_EQ(v.raw, 0x12345678u);
       }},
      {"LUI then ORI without CPU mode: x invalid", 0, nullptr, {lui(t0, 0x1234), ori(t0, t0, 0x5678)},
       [] {
         // The integer word is still tracked, as raw shows, but without CPU mode ORI does not
         // supply a precise low half.
         const PgxpValue v = pgxp_test_gpr_shadow(t0);
         EXPECT_EQ(v.flags & PGXP_VALID_X, 0);
         EXPECT_EQ(v.raw, 0x12345678u);
       }},
      {"LUI alone: both halves valid in any mode", 0, nullptr, {lui(t0, 0x1234)},
       [] {
         const PgxpValue v = pgxp_test_gpr_shadow(t0);
         EXPECT_EQ(v.flags, kXY);
         // LUI clears the low half, so x is a known 0 and not an unknown value.
         EXPECT_EQ(v.x, 0);
         EXPECT_EQ(v.y, 0x12340000);
       }},
      {"MFC2, SW, LW: the loading register gets the screen shadow", 0, [](CPUState& c) { seed_sxy2(c); },
       {mfc2(t1, 14), sw(t1, 0, a0), lw(t2, 0, a0)},
       [] {
         // The shadow has travelled from SXY2 to t1, to the memory word and on to t2, and it keeps
         // the depth because no step changed the value.
         const PgxpValue v = pgxp_test_gpr_shadow(t2);
         EXPECT_EQ(v.x, kX);
         EXPECT_EQ(v.y, kY);
         EXPECT_EQ(v.z, 500);
         EXPECT_EQ(v.flags, 7);
         EXPECT_EQ(v.raw, kWord);
       }},
      {"SB into the high half: y no longer valid", 0, [](CPUState& c) { seed_sxy2(c); },
       {mfc2(t1, 14), sw(t1, 0, a0), sb(t3, 2, a0), lw(t2, 0, a0)},
       [] {
         // Offset 2 is the third byte of a little-endian word, which belongs to the high half.
         // Storing 0 there turns 0x0014000A into 0x0000000A and leaves x untouched.
         const PgxpValue v = pgxp_test_gpr_shadow(t2);
         EXPECT_EQ(v.flags, PGXP_VALID_X);
         EXPECT_EQ(v.x, kX);
         EXPECT_EQ(v.raw, 0x0000000Au);
       }},
      {"SB into the low half: x no longer valid", 0,
       [](CPUState& c) {
         seed_sxy2(c);
         // Nothing in the word changes, so comparing raw values could not detect this store. The
         // store itself has to clear x.
         c.gpr[t3] = 0x0A;  // the same byte: still a change of precision
       },
       {mfc2(t1, 14), sw(t1, 0, a0), sb(t3, 0, a0), lw(t2, 0, a0)},
       [] {
         const PgxpValue v = pgxp_test_gpr_shadow(t2);
         EXPECT_EQ(v.flags, PGXP_VALID_Y);
         EXPECT_EQ(v.y, kY);
       }},
      {"SH to a stale word restarts it", 0, [](CPUState& c) { c.gpr[t3] = 0x1234ABCD; }, {sh(t3, 2, a0)},
       [] {
         // The other half of a restarted shadow is 0 and is not read from RAM, where the rows
         // above left 0x000A. The entry belongs to the current generation again but has no precise
         // half.
         const PgxpValue v = pgxp_test_mem_shadow(kData);
         EXPECT_EQ(v.raw, 0xABCD0000u);
         EXPECT_EQ(v.flags, 0);
         EXPECT_EQ(v.generation, pgxp_test_generation());
       }},
      {"LH of a precise half: x takes its value", 0, [](CPUState& c) { seed_sxy2(c); },
       {mfc2(t1, 14), sw(t1, 0, a0), lh(t2, 2, a0)},
       [] {
         // Offset 2 loads the high half, 0x0014, into the low half of t2, so y's 20.25 becomes x.
         // The sign extension of a positive half is 0, which makes the new y a known 0. The depth
         // is not carried.
         const PgxpValue v = pgxp_test_gpr_shadow(t2);
         EXPECT_EQ(v.flags, kXY);
         EXPECT_EQ(v.x, kY);
         EXPECT_EQ(v.y, 0);
         EXPECT_EQ(v.raw, 0x14u);
       }},
      {"ADDIU carrying out of the low half makes it plain", 1,
       [](CPUState& c) { seed_sxy2(c, 0x0010FFFF, int32_t(0xFFFF4000), 0x00108000); },
       {mfc2(t0, 14), addiu(t0, t0, 1)},
       [] {
         // The low half 0xFFFF is -1, the integer part of x = -0.75. Adding 1 gives 0x00110000:
         // the carry has changed the high half too, so neither precise position fits any longer.
         const PgxpValue v = pgxp_test_gpr_shadow(t0);
         EXPECT_EQ(v.flags, 0);
         EXPECT_EQ(v.raw, 0x00110000u);
       }},
      {"ADDIU within the low half adds to x", 1, [](CPUState& c) { seed_sxy2(c); },
       {mfc2(t0, 14), addiu(t0, t0, 3)},
       [] {
         // 0x000A + 3 stays within 16 bits, so the whole number is added to x: 10.75 becomes
         // 13.75, and y is kept.
         const PgxpValue v = pgxp_test_gpr_shadow(t0);
         EXPECT_EQ(v.flags, kXY);
         EXPECT_EQ(v.x, kX + 0x30000);
         EXPECT_EQ(v.y, kY);
       }},
      {"SLL by 16 moves x to y", 1, [](CPUState& c) { seed_sxy2(c); }, {mfc2(t0, 14), sll(t1, t0, 16)},
       [] {
         // A shift by a whole half moves 10.75 from x to y and fills the low half with zeros, so x
         // is a known 0. A shift by 15, in the next row, would split the halves.
         const PgxpValue v = pgxp_test_gpr_shadow(t1);
         EXPECT_EQ(v.flags, kXY);
         EXPECT_EQ(v.y, kX);
         EXPECT_EQ(v.x, 0);
         EXPECT_EQ(v.raw, 0x000A0000u);
       }},
      {"SLL by 15 makes it plain", 1, [](CPUState& c) { seed_sxy2(c); }, {mfc2(t0, 14), sll(t1, t0, 15)},
       [] { EXPECT_EQ(pgxp_test_gpr_shadow(t1).flags, 0); }},
      {"SRA by 16 moves y to x", 1, [](CPUState& c) { seed_sxy2(c); }, {mfc2(t0, 14), sra(t1, t0, 16)},
       [] {
         // The arithmetic shift fills the high half with the sign of 0x0014, which is 0, so y
         // becomes a known 0 while x takes 20.25.
         const PgxpValue v = pgxp_test_gpr_shadow(t1);
         EXPECT_EQ(v.flags, kXY);
         EXPECT_EQ(v.x, kY);
         EXPECT_EQ(v.y, 0);
       }},
      {"MTHI then MFHI carry the shadow in CPU mode", 1, [](CPUState& c) { seed_sxy2(c); },
       {mfc2(t0, 14), mthi(t0), mfhi(t1)},
       [] {
         const PgxpValue v = pgxp_test_gpr_shadow(t1);
         EXPECT_EQ(v.flags, 7);
         EXPECT_EQ(v.x, kX);
       }},
      {"MULT makes HI and LO plain", 1, [](CPUState& c) { seed_sxy2(c); },
       {mfc2(t0, 14), mthi(t0), mult(t0, t0), mfhi(t1)},
       [] { EXPECT_EQ(pgxp_test_gpr_shadow(t1).flags, 0); }},
      {"ADDU of a precise and a plain register adds the halves", 1,
       [](CPUState& c) {
         seed_sxy2(c);
         c.gpr[t3] = 0x00010002;
       },
       {mfc2(t0, 14), addu(t1, t0, t3)},
       [] {
         // The plain register counts as the whole numbers 2 and 1. That gives 12.75 and 21.25, and
         // the integer words add up to 0x0015000C in the same way.
         const PgxpValue v = pgxp_test_gpr_shadow(t1);
         EXPECT_EQ(v.flags, kXY);
         EXPECT_EQ(v.x, kX + 0x20000);
         EXPECT_EQ(v.y, kY + 0x10000);
         EXPECT_EQ(v.raw, 0x0015000Cu);
       }},
      {"MOVE (ADDU from register 0) copies without CPU mode", 0, [](CPUState& c) { seed_sxy2(c); },
       {mfc2(t0, 14), move(t1, t0)}, [] { EXPECT_EQ(pgxp_test_gpr_shadow(t1).x, kX); }},
      {"MTC2 and SWC2 carry a register's shadow into memory", 0, [](CPUState& c) { seed_sxy2(c); },
       {mfc2(t0, 14), mtc2(t0, 12), swc2(12, 8, a0)},
       [] {
         const PgxpValue v = pgxp_test_mem_shadow(kData + 8);
         EXPECT_EQ(v.flags, 7);
         EXPECT_EQ(v.x, kX);
         PgxpStats s{};
         pgxp_get_stats(&s);
         // The counters run on across rows and tests, so only a lower bound can be checked here.
         EXPECT_GE(s.swc2_stores, 1u);
       }},
      {"SWL makes the memory shadow stale", 0, [](CPUState& c) { seed_sxy2(c); },
       {mfc2(t0, 14), sw(t0, 0, a0), swl(t0, 1, a0)},
       [] { EXPECT_EQ(pgxp_test_mem_shadow(kData).generation, 0u); }},
      {"generation 0xFFFFFFFF wraps to 1 with every table zeroed", 0,
       [](CPUState& c) {
         // Must come before the seeding and the program, so that the shadows they make are stamped
         // with the last generation.
         pgxp_test_set_generation(0xFFFFFFFF);
         seed_sxy2(c);
       },
       {mfc2(t0, 14), sw(t0, 0, a0)},
       [] {
         ASSERT_EQ(pgxp_test_gpr_shadow(t0).generation, 0xFFFFFFFFu);
         // Stepping past 0xFFFFFFFF skips 0, the value that marks a stale entry. The tables have
         // to be cleared at the same time, or entries left from an earlier generation 1 would
         // count as current again.
         pgxp_invalidate_all();
         EXPECT_EQ(pgxp_test_generation(), 1u);
         const PgxpValue g = pgxp_test_gpr_shadow(t0), m = pgxp_test_mem_shadow(kData);
         // ORing the fields together gives 0 only if each of them is 0.
         EXPECT_EQ(g.generation | g.raw | uint32_t(g.x) | g.flags, 0u);
         EXPECT_EQ(m.generation | m.raw | uint32_t(m.x) | m.flags, 0u);
         uint32_t word = 1;
         int valid = 1;
         pgxp_test_get_gte_sxy(2, &word, nullptr, nullptr, nullptr, &valid);
         EXPECT_EQ(word, 0u);
         EXPECT_EQ(valid, 0);
       }},
      {"an invalidation while suppressed steps once at the outermost end", 0, nullptr, {},
       [] {
         const uint32_t gen = pgxp_test_generation();
         // Suppression nests. The two invalidations inside it are remembered as one, and the
         // generation moves only when the second end brings the depth back to 0.
         pgxp_suppress_begin();
         pgxp_suppress_begin();
         EXPECT_EQ(pgxp_test_active(), 0);
         pgxp_invalidate_all();
         pgxp_invalidate_all();
         pgxp_suppress_end();
         EXPECT_EQ(pgxp_test_generation(), gen);
         EXPECT_EQ(pgxp_test_active(), 0);
         pgxp_suppress_end();
         EXPECT_EQ(pgxp_test_generation(), gen + 1);
         EXPECT_EQ(pgxp_test_active(), 1);
         pgxp_suppress_end();  // not suppressed: nothing
         EXPECT_EQ(pgxp_test_suppress_depth(), 0);
         EXPECT_EQ(pgxp_test_generation(), gen + 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the row's own seeding, because invalidating afterwards would make the seeded
    // shadow stale.
    pgxp_invalidate_all();
    pgxp_set_cpu_mode(c.cpu_mode);
    // Calling an empty std::function throws, hence the test.
    if (c.before) c.before(ctx);
    run(c.program);
    c.check();
  }
}

TEST_F(PgxpTest, HooksDoNothingWhileOffOrSuppressed) {
  seed_sxy2(ctx);
  pgxp_suppress_begin();
  // The instructions still execute and change the registers; only the shadows must stay as they
  // were. A generation other than the current one shows that no hook wrote them.
  run({mfc2(t0, 14), lui(t1, 0x1234)});
  pgxp_suppress_end();
  EXPECT_NE(pgxp_test_gpr_shadow(t0).generation, pgxp_test_generation());
  EXPECT_NE(pgxp_test_gpr_shadow(t1).generation, pgxp_test_generation());
  pgxp_set_enabled(0);
  EXPECT_EQ(pgxp_test_active(), 0);
  seed_sxy2(ctx);
  run({mfc2(t0, 14)});
  EXPECT_NE(pgxp_test_gpr_shadow(t0).generation, pgxp_test_generation());
  pgxp_set_enabled(1);
  EXPECT_EQ(pgxp_test_active(), 1);
}

// ---- GPU queries ----------------------------------------------------------------------

TEST_F(PgxpTest, PreciseVertexChecksTheIntegerPartAndTheTolerance) {
  constexpr uint32_t kAddr = kData + 0x40;
  seed_sxy2(ctx);
  // Places the register's shadow at the address through the hook itself, without running a store
  // instruction.
  pgxp_store_gte_reg(kAddr, 14);
  struct Case {
    const char* name;
    float tolerance;
    uint32_t word;
    int32_t x, y;
    // The result tells where the position came from: 0 is the integer position, 1 the
    // geometry-correction cache and 2 the memory shadow.
    int kind;
    // A pointer to member lets each row name the one counter that its outcome must raise.
    uint64_t PgxpStats::*counter;
  } cases[] = {
      {"10.75 at tolerance 0.5: refused", 0.5f, kWord, 10, 20, 0, &PgxpStats::tolerance_reject},
      {"10.75 at tolerance -1: taken", -1.0f, kWord, 10, 20, 2, &PgxpStats::dataflow_hit},
      {"10.75 at tolerance 0.8: taken", 0.8f, kWord, 10, 20, 2, &PgxpStats::dataflow_hit},
      {"integer 11: refused on the integer part", -1.0f, kWord, 11, 20, 0, &PgxpStats::trunc_reject},
      {"another word: a value mismatch", -1.0f, kWord + 1, 11, 20, 0, &PgxpStats::value_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 10.75 lies 0.75 from the integer 10: beyond 0.5, within 0.8. A negative tolerance turns this
    // check off, but the integer part must still match, so 11 is refused even then.
    pgxp_set_tolerance(c.tolerance);
    // The counters are cumulative, so each row compares a reading from before the query with one
    // from after it.
    PgxpStats before{}, after{};
    pgxp_get_stats(&before);
    int32_t fx = 0, fy = 0;
    uint16_t depth = 0;
    EXPECT_EQ(pgxp_get_precise_vertex(kAddr, c.word, c.x, c.y, &fx, &fy, &depth), c.kind);
    pgxp_get_stats(&after);
    EXPECT_EQ(after.*c.counter, before.*c.counter + 1);
    EXPECT_EQ(after.lookups, before.lookups + 1);
    if (c.kind) {
      EXPECT_EQ(fx, kX);
      EXPECT_EQ(fy, kY);
      EXPECT_EQ(depth, 500);
      EXPECT_EQ(after.w_valid, before.w_valid + 1);
    } else {
      // A refused vertex still gets usable output: the integer position in 16.16, here 10 * 65536
      // = 0x000A0000, with depth 0.
      EXPECT_EQ(fx, c.x * 65536);
      EXPECT_EQ(fy, c.y * 65536);
      EXPECT_EQ(depth, 0);
      EXPECT_EQ(after.native, before.native + 1);
    }
  }
}

// Address 0xFFFFFFFF (a command from an unknown source) skips the shadows
// and asks the geometry-correction cache.
TEST_F(PgxpTest, UnknownAddressGoesToTheGeometryCache) {
  gte_geometry_correction_set(1);
  ASSERT_EQ(gte_geometry_correction_enabled(), 1);
  // A zeroed context of its own, so control registers not written below contribute nothing to the
  // transform.
  CPUState c{};
  // V0 = (32, 0, 0) straight ahead at depth 2000 with H 1000 (q = 0x8000):
  // X = 16.0 + OFX.
  gte_write_ctrl(&c, 0, 0x1000);
  gte_write_ctrl(&c, 2, 0x1000);
  gte_write_ctrl(&c, 4, 0x1000);
  gte_write_ctrl(&c, 7, 2000);
  gte_write_ctrl(&c, 24, 0x8000);  // OFX 0.5
  // H / depth is 1000 / 2000 = 0.5, so the vertex at 32 lands on 16, and OFX makes it 16.5. The
  // screen word keeps the integer 16, while the cache returns 0x108000.
  gte_write_ctrl(&c, 26, 1000);
  gte_write_data(&c, 0, 32);
  gte_execute(&c, 0x00080001);  // RTPS, sf
  const uint32_t word = gte_read_data(&c, 14);
  ASSERT_EQ(word, 16u);
  // The fraction of 0.5 would sit right at the fixture's tolerance, so the check is turned off.
  pgxp_set_tolerance(-1.0f);
  PgxpStats before{}, after{};
  pgxp_get_stats(&before);
  int32_t fx = 0, fy = 0;
  // Starts at 9 so that the 0 below must have been written: a position from the cache comes
  // without a depth.
  uint16_t depth = 9;
  EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFF, word, 16, 0, &fx, &fy, &depth), 1);
  pgxp_get_stats(&after);
  EXPECT_EQ(fx, 0x108000);
  EXPECT_EQ(fy, 0);
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(after.fallback_hit, before.fallback_hit + 1);
  // The same word through its memory shadow would answer from the shadow.
  pgxp_store_gte_reg(kData, 14);
  // Result 2 instead of 1 shows that the shadow is asked before the cache, and it also supplies
  // the depth of 2000.
  EXPECT_EQ(pgxp_get_precise_vertex(kData, word, 16, 0, &fx, &fy, &depth), 2);
  EXPECT_EQ(depth, 2000);
}

TEST_F(PgxpTest, PreciseWordNeedsTheWordAndADepth) {
  seed_sxy2(ctx);
  pgxp_store_gte_reg(kData, 14);
  // Gives the second word the same position with depth 0, so the two addresses differ in nothing
  // but the depth.
  pgxp_test_seed_gte_sxy(2, kWord, kX, kY, 0, 1);
  pgxp_store_gte_reg(kData + 4, 14);
  int32_t x = 0, y = 0;
  uint16_t z = 1;
  // The mask strips the segment bits: 0x80020000 becomes 0x00020000, which must reach the same
  // shadow.
  EXPECT_EQ(pgxp_load_precise_word(kData & 0x1FFFFC, kWord, &x, &y, &z), 1) << "physical addresses map too";
  EXPECT_EQ(x, kX);
  EXPECT_EQ(z, 500);
  EXPECT_EQ(pgxp_load_precise_word(kData, kWord + 1, &x, &y, &z), 0);
  // Cleared so that the value found after the refused query must come from that query and not from
  // the earlier one.
  x = 0;
  EXPECT_EQ(pgxp_load_precise_word(kData + 4, kWord, &x, &y, &z), 0) << "no depth";
  EXPECT_EQ(x, kX) << "x and y are still written";
  EXPECT_EQ(z, 0);
  EXPECT_EQ(gte_precision_load_word(kData, kWord, &x, &y, &z), 1);
  gte_precision_speculative_begin();
  EXPECT_EQ(gte_precision_load_word(kData, kWord, &x, &y, &z), 0) << "refused in a speculative section";
  gte_precision_speculative_end();
  // Off: no answer even with the shadows in place.
  pgxp_set_enabled(0);
  EXPECT_EQ(pgxp_load_precise_word(kData, kWord, &x, &y, &z), 0);
}

TEST_F(PgxpTest, ScreenRegisterQueriesCheckTheWord) {
  seed_sxy2(ctx);
  int32_t x = 0, y = 0;
  EXPECT_EQ(pgxp_get_gte_sxy(2, &x, &y), 1);
  EXPECT_EQ(x, kX);
  // The third argument asks for the word to be compared. With 0, as two lines below, even a wrong
  // word is accepted, and the outputs may be null.
  EXPECT_EQ(pgxp_get_gte_sxy_checked(2, kWord, 1, &x, &y), 1);
  EXPECT_EQ(pgxp_get_gte_sxy_checked(2, kWord + 1, 1, &x, &y), 0);
  EXPECT_EQ(pgxp_get_gte_sxy_checked(2, kWord + 1, 0, nullptr, nullptr), 1);
  // Entries 0 to 3 are used in these tests; 4 is out of range and gives 0.
  EXPECT_EQ(pgxp_get_gte_sxy(4, &x, &y), 0);
  pgxp_test_seed_gte_sxy(0, kWord, kX, kY, 0, 0);  // not current
  EXPECT_EQ(pgxp_get_gte_sxy(0, &x, &y), 0);
  // A move into a screen register makes its shadow plain.
  pgxp_gte_reg_written(14, kWord);
  EXPECT_EQ(pgxp_get_gte_sxy(2, &x, &y), 0);
}

// The transform pushes its precise results through the screen FIFO.
TEST_F(PgxpTest, ProjectionPushesThroughTheScreenFifo) {
  PgxpStats before{}, after{};
  pgxp_get_stats(&before);
  // The second push moves this entry from index 2 to index 1, where it is read back below with its
  // depth of 100.
  pgxp_gte_push_sxy(1 << 16, 2 << 16, 100, 0x00020001);
  pgxp_gte_push_sxy(3 << 16, 4 << 16, 0, 0x00040003);
  pgxp_get_stats(&after);
  EXPECT_EQ(after.produced, before.produced + 2);
  uint32_t word = 0;
  int32_t x = 0;
  uint16_t z = 0;
  int valid = 0;
  pgxp_test_get_gte_sxy(1, &word, &x, nullptr, &z, &valid);
  EXPECT_EQ(word, 0x00020001u);
  EXPECT_EQ(z, 100);
  EXPECT_EQ(valid, 1);
  // Index 3 reads the newest entry, the one the second push left at the end of the FIFO.
  pgxp_test_get_gte_sxy(3, &word, &x, nullptr, &z, &valid);
  EXPECT_EQ(word, 0x00040003u);
  EXPECT_EQ(x, 3 << 16);
  // The scratchpad has shadows, I/O has none.
  pgxp_store_gte_reg(0x1F800010, 15);
  pgxp_store_gte_reg(0x1F801010, 15);
  EXPECT_EQ(pgxp_test_mem_shadow(0x1F800010).raw, 0x00040003u);
  EXPECT_EQ(pgxp_test_mem_shadow(0x1F801010).raw, 0u);
}

TEST_F(PgxpTest, HooksTableListsTheFiveHooksInOrder) {
  // Each member is compared by name, so two hooks swapped in the table would be caught here.
  EXPECT_EQ(pgxp_hooks_table.load, &psx_pgxp_load);
  EXPECT_EQ(pgxp_hooks_table.store, &psx_pgxp_store);
  EXPECT_EQ(pgxp_hooks_table.alu, &psx_pgxp_alu);
  EXPECT_EQ(pgxp_hooks_table.muldiv, &psx_pgxp_muldiv);
  EXPECT_EQ(pgxp_hooks_table.cop2, &psx_pgxp_cop2);
}

}  // namespace
