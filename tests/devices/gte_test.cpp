// The GTE beyond the vector cases: busy timing, dispatch and its fatal stop,
// the replay sandbox, the working copy's moves and the stored form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "core/psx_timing.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"

using namespace Kestrovan::GTE;

namespace {

// The first three are function numbers, which sit in the low six bits of a command word. kSf is
// the sf bit, ORed in where a test wants results shifted right by 12.
constexpr uint32_t kRtps = 0x01, kNclip = 0x06, kRtpt = 0x30, kSf = 1u << 19;

// A context with a plausible scene loaded through the write rules.
void load_scene(CPUState* c) {
  *c = CPUState{};
  // The position in this list is the register number, so entry 5 (12) goes to TRX and entry 26
  // (500) to H.
  const uint32_t ctrl[32] = {0x00000FA0, 0x0000FF00, 0x00000F00, 0x01000000, 0x00000FF0, 12, 0xFFFFFFDE, 3000,
                             0x08000800, 0x0000F800, 0x00000800, 0x0400FC00, 0x00000C00, 0x100, 0x80, 0x40,
                             0x00001000, 0x00000000, 0x00001000, 0x00000000, 0x00001000, 0x200, 0x300, 0x400,
                             160 << 16,  120 << 16,  500,        0xFFFFF000, 0x01400000, 0x155, 0x100, 0};
  for (uint32_t r = 0; r < 32; ++r) gte_write_ctrl(c, r, ctrl[r]);
  // Pairs of register number and word. Registers not listed keep the zero given by the assignment
  // above, among them the screen, depth and colour FIFOs, until a test writes them or runs a
  // command.
  const uint32_t data[][2] = {{0, 0x0040FFC0}, {1, 0x0080}, {2, 0xFF800030}, {3, 0xFFA0}, {4, 0x00200100},
                              {5, 0x0010},     {6, 0x30808080}, {8, 0x0800}, {9, 0x0123}, {10, 0xFF00}, {11, 0x0456},
                              {30, 0x00001234}};
  for (const auto& d : data) gte_write_data(c, d[0], d[1]);
}

// The cycle counter is global, so each test here starts it at 1000, which leaves room for ready
// cycles in the past such as 990. The reset afterwards keeps an advanced clock from reaching other
// tests.
class GteClock : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_cycles_reset_for_boot();
    psx_cycle_count = 1000;
  }
  void TearDown() override { psx_cycles_reset_for_boot(); }
};

// ---- Busy timing --------------------------------------------------------------

TEST(GteTiming, LatencyByFunctionNumber) {
  // The rows for 0x00 and 0x1A have a latency although gte_execute stops on both numbers, while
  // 0x02, 0x3C and 0x15 give 0. In the last row the low six bits of 0x01F80030 are 0x30, hence
  // RTPT's 22.
  struct {
    uint32_t command;
    uint32_t latency;
  } cases[] = {
      {0x01, 14}, {0x06, 7},  {0x0C, 5},  {0x10, 7},  {0x11, 7},  {0x12, 7},  {0x13, 18}, {0x14, 12},
      {0x16, 43}, {0x1B, 16}, {0x1C, 10}, {0x1E, 13}, {0x20, 29}, {0x28, 4},  {0x29, 7},  {0x2A, 16},
      {0x2D, 4},  {0x2E, 4},  {0x30, 22}, {0x3D, 4},  {0x3E, 4},  {0x3F, 38},
      {0x00, 14}, {0x1A, 7},  {0x02, 0},  {0x3C, 0},  {0x15, 0},
      {0x01F80030, 22},  // only the function number counts
  };
  for (const auto& c : cases) EXPECT_EQ(psx_gte_cmd_latency(c.command), c.latency) << std::hex << c.command;
}

// psx_gte_set first moves the clock up to the previous ready cycle if that is still ahead, then
// sets the new ready cycle from the moved clock. With RTPT's 22 cycles this gives 1005 + 22 =
// 1027, not 1000 + 22.
TEST_F(GteClock, ACommandWaitsForTheOneBefore) {
  CPUState c{};
  c.gte_ready_cycle = 1005;  // the previous command ends in 5 cycles
  psx_gte_set(&c, psx_gte_cmd_latency(kRtpt));
  EXPECT_EQ(psx_cycle_count, 1005u);
  EXPECT_EQ(c.gte_ready_cycle, 1005u + 22);

  c.gte_ready_cycle = 900;  // long finished: no wait
  psx_gte_set(&c, 7);
  EXPECT_EQ(psx_cycle_count, 1005u);
  EXPECT_EQ(c.gte_ready_cycle, 1012u);
}

// The context's ready cycle starts at 0, so the RTPT begins at once and leaves the clock at 1000.
// Only the ready cycle moves, and the wait shows up when the next command is issued.
TEST_F(GteClock, ExecuteChargesTheCommandLatency) {
  CPUState c{};
  load_scene(&c);
  gte_execute(&c, kRtpt | kSf);
  EXPECT_EQ(c.gte_ready_cycle, 1000u + 22);
  gte_execute(&c, kNclip);  // waits out the RTPT, then 7 more
  EXPECT_EQ(psx_cycle_count, 1022u);
  EXPECT_EQ(c.gte_ready_cycle, 1029u);
}

// A read and a write stall the clock alike, but a read also records its target register and the
// cycles it waited as the pending load. The wait never goes below 0: a ready cycle of 990 at clock
// 1000 gives a credit of 0, not -10.
TEST_F(GteClock, MovesWaitForARunningCommand) {
  struct {
    const char* name;
    uint64_t ready;
    uint64_t clock_after;
    int32_t credit;  // for reads
  } cases[] = {
      {"busy for 6", 1006, 1006, 6},
      {"ready now", 1000, 1000, 0},
      {"ready before", 990, 1000, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CPUState c{};
    c.pending_load_reg = PSX_NO_REG;
    psx_cycle_count = 1000;
    c.gte_ready_cycle = k.ready;
    psx_gte_read(&c, 9);  // MFC2/CFC2 into r9
    EXPECT_EQ(psx_cycle_count, k.clock_after);
    EXPECT_EQ(c.pending_latency, k.credit);
    EXPECT_EQ(c.pending_load_reg, 9);

    // The read has already moved the clock to the ready cycle. Without putting it back, the stall
    // would have nothing to wait for and its check would pass regardless.
    psx_cycle_count = 1000;
    psx_gte_stall(&c);  // MTC2, CTC2, LWC2, SWC2
    EXPECT_EQ(psx_cycle_count, k.clock_after);
  }
}

TEST_F(GteClock, ReadRightAfterACommandWaitsForIt) {
  CPUState c{};
  load_scene(&c);
  gte_execute(&c, 0x2D);  // AVSZ3: busy for 4
  psx_gte_read(&c, 2);
  EXPECT_EQ(psx_cycle_count, 1004u);
  EXPECT_EQ(c.pending_latency, 4);
}

// ---- Dispatch -----------------------------------------------------------------

TEST(GteDispatch, ProjectionNoteCountsVerticesOutsideTheSandbox) {
  struct {
    const char* name;
    uint32_t command;
    bool sandbox;
    uint32_t counted;
  } cases[] = {
      {"RTPS", kRtps | kSf, false, 1}, {"RTPT", kRtpt | kSf, false, 3}, {"NCLIP", kNclip, false, 0},
      {"RTPS sandboxed", kRtps, true, 0}, {"RTPT sandboxed", kRtpt, true, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CPUState c{};
    load_scene(&c);
    if (k.sandbox) {
      ASSERT_EQ(gte_replay_side_effects_begin(), 1);
    }
    // ws_gte_count runs on across cases and tests, so only the difference over this one command
    // means anything.
    const uint32_t before = ws_gte_count;
    gte_execute(&c, k.command);
    EXPECT_EQ(ws_gte_count - before, k.counted);
    // The sandbox must be closed before the next case, whose begin would otherwise return 0
    // because one is already open.
    if (k.sandbox) gte_replay_side_effects_end();
  }
}

// Two identical scenes run the same command, one outside the sandbox and one inside, and both
// register banks must agree word for word. The third command sets lm (bit 10) with sf clear, so
// the unshifted path with the limit at 0 is compared as well.
TEST(GteDispatch, SandboxChangesNoRegisterResult) {
  for (uint32_t command : {kRtps | kSf, kRtpt | kSf, kRtpt | (1u << 10), kNclip}) {
    SCOPED_TRACE(command);
    CPUState outside, inside;
    load_scene(&outside);
    load_scene(&inside);
    gte_execute(&outside, command);
    ASSERT_EQ(gte_replay_side_effects_begin(), 1);
    gte_execute(&inside, command);
    gte_replay_side_effects_end();
    for (int r = 0; r < 32; ++r) {
      EXPECT_EQ(inside.gte_data[r], outside.gte_data[r]) << "data " << r;
      EXPECT_EQ(inside.gte_ctrl[r], outside.gte_ctrl[r]) << "ctrl " << r;
    }
  }
}

// Sections do not nest. A second begin returns 0 and adds no suppression level, so a single end
// closes the section however many begins were tried. The last begin returns 1 again, which shows
// that the surplus end left the state usable.
TEST(GteDispatch, SandboxOpensOnceAndSuspendsPrecision) {
  const int depth = pgxp_test_suppress_depth();
  EXPECT_EQ(gte_replay_side_effects_begin(), 1);
  EXPECT_EQ(gte_replay_side_effects_begin(), 0);  // already open: nothing changes
  EXPECT_EQ(pgxp_test_suppress_depth(), depth + 1);
  EXPECT_EQ(pgxp_test_active(), 0);
  gte_replay_side_effects_end();
  EXPECT_EQ(pgxp_test_suppress_depth(), depth);
  gte_replay_side_effects_end();  // closed: nothing happens
  EXPECT_EQ(pgxp_test_suppress_depth(), depth);
  EXPECT_EQ(gte_replay_side_effects_begin(), 1);
  gte_replay_side_effects_end();
}

// An undefined function number stops emulation with a message, not silently.
TEST(GteDispatchDeathTest, UndefinedCommandStopsThroughTheFatalHalt) {
  // The threadsafe style runs the test binary afresh for each death check instead of continuing
  // from a bare fork, so the child does not depend on threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct {
    uint32_t command;
    const char* message;
  } cases[] = {
      {0x00000000, "GTE unknown command 0x00 \\(word 0x00000000\\)"},
      {0x00000002, "GTE unknown command 0x02 \\(word 0x00000002\\)"},
      {0x0008001A, "GTE unknown command 0x1A \\(word 0x0008001A\\)"},
      {0x01FFFFFC, "GTE unknown command 0x3C \\(word 0x01FFFFFC\\)"},
  };
  // The halt ends the process, so EXPECT_EXIT runs each command in a child and checks its exit
  // code and its stderr against the pattern. The parentheses are escaped because the message is a
  // regular expression. The text holds both the masked number and the whole word: 0x01FFFFFC
  // masked with 0x3F is 0x3C.
  for (const auto& k : cases) {
    CPUState c{};
    EXPECT_EXIT(gte_execute(&c, k.command), ::testing::ExitedWithCode(1), k.message);
  }
}

TEST(GteDispatch, ExecCountIsAlwaysZero) {
  CPUState c{};
  load_scene(&c);
  // The command comes first so that the 0 below is not merely the count before anything ran.
  gte_execute(&c, kRtpt | kSf);
  EXPECT_EQ(gte_get_exec_count(), 0u);
}

// ---- Stored form ----------------------------------------------------------------

TEST(GteRegisters, CanonicalizeRewritesEveryWordIntoItsStoredForm) {
  CPUState c{};
  // The seeds tell the storage rules apart. Data words have all ones above a set bit 15: sign
  // extension leaves 0xFFFF8008 as it is, while zero extension cuts register 7 to 0x8007. Control
  // words carry 0xABCD on top, so a full word keeps it, a zero-extended one drops it and a
  // sign-extended one replaces it with 0xFFFF.
  for (int r = 0; r < 32; ++r) {
    c.gte_data[r] = 0xFFFF8000u | uint32_t(r);
    c.gte_ctrl[r] = 0xABCD8000u | uint32_t(r);
  }
  gte_cpu_canonicalize_backing(&c);
  // Some data words are derived from others. SXYP (15) takes the word of SXY2 (14), hence the
  // ending 0E. LZCR (31) counts the leading equal bits of LZCS (30): 0xFFFF801E starts with 17
  // ones.
  struct {
    bool ctrl;
    int reg;
    uint32_t want;
  } cases[] = {
      {false, 0, 0xFFFF8000}, {false, 1, 0x8001},     {false, 5, 0x8005},     {false, 7, 0x8007},
      {false, 8, 0xFFFF8008}, {false, 11, 0xFFFF800B}, {false, 15, 0xFFFF800E}, {false, 16, 0x8010},
      {false, 19, 0x8013},    {false, 23, 0},          {false, 28, 0},          {false, 29, 0},
      {false, 30, 0xFFFF801E}, {false, 31, 17},        {true, 3, 0xABCD8003},   {true, 4, 0x8004},
      {true, 12, 0x800C},     {true, 20, 0x8014},     {true, 26, 0x801A},     {true, 27, 0xFFFF801B},
      {true, 29, 0xFFFF801D}, {true, 30, 0xFFFF801E}, {true, 31, 0xABCD801F},  // FLAG as it was
  };
  for (const auto& k : cases)
    EXPECT_EQ(k.ctrl ? c.gte_ctrl[k.reg] : c.gte_data[k.reg], k.want) << (k.ctrl ? "ctrl " : "data ") << k.reg;
}

// A register file the commands leave, from inputs at both ends of their
// ranges (every result saturating), is already in the stored form: a save
// state's load, which canonicalises the file, gives it back word for word.
TEST(GteRegisters, WhatTheCommandsLeaveAtTheExtremesLoadsBackUnchanged) {
  // These are the 22 function numbers that gte_vector_test.cpp has mnemonics for. An undefined
  // number must not be added, since gte_execute would end the whole test process.
  const uint32_t commands[] = {0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x1B, 0x1C,
                               0x1E, 0x20, 0x28, 0x29, 0x2A, 0x2D, 0x2E, 0x30, 0x3D, 0x3E, 0x3F};
  // The flag bits are sf at 19, matrix at 17, vector at 15, translation at 13 and lm at 10. The
  // selectors matter to MVMVA; translation 2 is the far colour.
  const struct {
    const char* what;
    uint32_t word;  // every register written with it
    uint32_t flags;  // sf, lm and the MVMVA selectors
  } cases[] = {
      {"largest positive, shifted", 0x7FFF7FFFu, kSf},
      {"largest negative, unshifted", 0x80008000u, 0},
      {"largest negative, shifted, clamped at 0", 0x80008000u, kSf | 1u << 10},
      {"mixed, another matrix and vector", 0x7FFF8000u, kSf | 1u << 17 | 1u << 15 | 2u << 13},
      {"mixed, the far colour", 0x80007FFFu, 2u << 17 | 3u << 15 | 2u << 13},
  };
  for (const auto& k : cases) {
    for (uint32_t command : commands) {
      SCOPED_TRACE(::testing::Message() << k.what << " command " << command);
      CPUState c{};
      for (uint32_t r = 0; r < 32; ++r) gte_write_ctrl(&c, r, k.word);
      // SXYP (15) and IRGB (28) are left out because writing them changes other registers: the
      // first pushes the screen FIFO and the second overwrites IR1 to IR3 with small values, which
      // would lose the extreme inputs.
      for (uint32_t r = 0; r < 32; ++r)
        if (r != 15 && r != 28) gte_write_data(&c, r, k.word);
      gte_execute(&c, command | k.flags);
      // Only the copy is canonicalised, so a difference below means that the command left a word
      // which a save and load would change.
      CPUState loaded = c;
      gte_cpu_canonicalize_backing(&loaded);
      for (int r = 0; r < 32; ++r) {
        EXPECT_EQ(loaded.gte_data[r], c.gte_data[r]) << "data " << r;
        EXPECT_EQ(loaded.gte_ctrl[r], c.gte_ctrl[r]) << "ctrl " << r;
      }
    }
  }
}

// Unlike gte_cpu_canonicalize_backing, this entry point is also checked for a step of the PGXP
// generation, which makes precise values recorded before it stale. The register still gets its
// stored form: VZ0 keeps only the low half, 0x5678.
TEST(GteRegisters, SaveStateCanonicalisationDropsPrecision) {
  CPUState c{};
  c.gte_data[1] = 0x12345678;
  const uint32_t gen = pgxp_test_generation();
  gte_canonicalize_cpu_state(&c);
  EXPECT_EQ(c.gte_data[1], 0x5678u);
  EXPECT_NE(pgxp_test_generation(), gen);
}

// A command reads non-canonical words through their 16-bit halves.
TEST(GteRegisters, CommandReadsHalvesOfPokedWords) {
  // The words are poked straight into the file, past the write rules. GPF then computes IR0 * IR1
  // = 0x1000 * 0x10 = 0x10000, shifted by 12 to 0x10 in MAC1 (register 25). Had the upper halves
  // been used, the product would differ. IR0 also comes back in its stored form.
  CPUState c{};
  c.gte_data[8] = 0x00011000;   // IR0 = 0x1000
  c.gte_data[9] = 0x7FFF0010;   // IR1 = 0x10
  c.gte_ctrl[31] = 0xFFFFFFFF;  // cleared by the command
  gte_execute(&c, 0x3D | kSf);  // GPF
  EXPECT_EQ(gte_read_data(&c, 25), 0x10u);
  EXPECT_EQ(c.gte_data[8], 0x1000u);
  EXPECT_EQ(c.gte_ctrl[31], 0u);
}

// ---- Working copy -----------------------------------------------------------------

// The moves on a GTEState follow the same rules as those on the context: a
// write by either path leaves every register reading the same.
TEST(GteWorkingCopy, MovesMatchTheContextRules) {
  // The values probe widths and signs: 0xFFFF8001 is a negative half, 0x00017FFF has a stray bit
  // above a positive half, and 0x7C1F fills the first and third five-bit colour fields and leaves
  // the middle one 0.
  const uint32_t values[] = {0, 0xFFFFFFFF, 0xFFFF8001, 0x00017FFF, 0x12345678, 0x80000000, 0x00007C1F};
  for (bool ctrl : {false, true}) {
    for (uint32_t reg = 0; reg < 32; ++reg) {
      for (uint32_t v : values) {
        CPUState c;
        load_scene(&c);
        GTEState s;
        gte_load_state(&c, s);
        if (ctrl) {
          gte_write_ctrl(&c, reg, v);
          gte_ctc2(s, reg, v);
        } else {
          gte_write_data(&c, reg, v);
          gte_mtc2(s, reg, v);
        }
        // Both banks are compared in full after each single write because some writes reach other
        // registers: SXYP pushes the screen FIFO, IRGB sets IR1 to IR3 and LZCS changes LZCR.
        for (uint32_t r = 0; r < 32; ++r) {
          ASSERT_EQ(gte_mfc2(s, r), gte_read_data(&c, r))
              << (ctrl ? "ctc2 " : "mtc2 ") << reg << " = 0x" << std::hex << v << ", data " << std::dec << r;
          ASSERT_EQ(gte_cfc2(s, r), gte_read_ctrl(&c, r))
              << (ctrl ? "ctc2 " : "mtc2 ") << reg << " = 0x" << std::hex << v << ", ctrl " << std::dec << r;
        }
      }
    }
  }
}

TEST(GteWorkingCopy, UnpackAndPackKeepAStoredFormFile) {
  CPUState c;
  load_scene(&c);
  // The scene leaves these at zero, where a lost field would go unnoticed. The write to 15 fills
  // the end of the screen FIFO; the others give a depth, a colour, MAC2 and FLAG nonzero contents.
  gte_write_data(&c, 15, 0x00400030);
  gte_write_data(&c, 16, 0x1234);
  gte_write_data(&c, 21, 0x01020304);
  gte_write_data(&c, 26, 0xDEADBEEF);
  gte_write_ctrl(&c, 31, 0x00F00000);
  CPUState copy = c;
  GTEState s;
  gte_load_state(&c, s);
  gte_store_state(&copy, s);
  for (int r = 0; r < 32; ++r) {
    EXPECT_EQ(copy.gte_data[r], c.gte_data[r]) << "data " << r;
    EXPECT_EQ(copy.gte_ctrl[r], c.gte_ctrl[r]) << "ctrl " << r;
  }
}

// With sf clear, 0x1000 squared is 0x1000000, too large for IR1, so FLAG gets the IR1 limit bit 24
// and the summary bit 31. The call leaves the limited value in IR1, so it is set again. With sf
// the square shifts down to 0x1000, fits, and FLAG returns to 0.
TEST(GteWorkingCopy, CommandFunctionsReturnFlag) {
  CPUState c;
  load_scene(&c);
  GTEState s;
  gte_load_state(&c, s);
  s.IR[1] = 0x1000;
  s.IR[2] = s.IR[3] = 0;
  EXPECT_EQ(gte_sqr(s, 0), 0x81000000u);  // 0x1000000 limited
  EXPECT_EQ(s.FLAG, 0x81000000u);
  s.IR[1] = 0x1000;
  EXPECT_EQ(gte_sqr(s, kSf), 0u);
  EXPECT_EQ(s.MAC[1], 0x1000);
}

// ---- Perspective division -------------------------------------------------------

// Over every depth, the quotient stays within 3 of H * 0x10000 / SZ3.
TEST(GteDivision, CloseToTheExactQuotientAtEveryDepth) {
  // The zeroed context makes rotation and vertex vanish, so SZ3 is just TR[2]. With DQA 1 and DQB
  // 0, the depth-cue sum in MAC0 is the quotient itself, which no register holds directly.
  CPUState c{};
  GTEState s;
  gte_load_state(&c, s);
  s.DQA = 1;
  for (uint32_t sz = 1; sz <= 0xFFFF; ++sz) {
    // All three H values stay below 2 * SZ3, where the division would overflow and set its flag.
    // For SZ3 1000 they are 1000, 1999 and 501, giving quotients near 65536, 131006 and 32834. The
    // cap is there because H has 16 bits.
    for (uint32_t h : {sz, std::min<uint32_t>(2 * sz - 1, 0xFFFF), sz / 2 + 1}) {
      s.TR[2] = int32_t(sz);
      s.H = uint16_t(h);
      gte_rtps(s, kSf);
      const double exact = double(h) * 65536.0 / double(sz);
      ASSERT_LE(std::fabs(double(s.MAC[0]) - exact), 3.0) << "H " << h << " SZ3 " << sz;
      ASSERT_EQ(s.FLAG & GTE_FLAG_DIVIDE, 0u) << "H " << h << " SZ3 " << sz;
    }
  }
}

// ---- Precision entry points with PGXP off ----------------------------------------

TEST(GtePrecision, VertexQueryFallsBackToTheNativePosition) {
  // The fallback is what this test is about, so PGXP left on by another test must stop it here.
  ASSERT_EQ(pgxp_enabled(), 0);
  struct {
    int32_t x, y;
  } cases[] = {{10, 20}, {-3, 5}, {-1024, 1023}};
  for (const auto& k : cases) {
    // The outputs start with values the query must replace. On the fallback it returns 0 but still
    // writes the native position in 16.16, so -3 becomes -196608, and a depth of 0 meaning none.
    int32_t fx = 1, fy = 1;
    uint16_t depth = 7;
    EXPECT_EQ(pgxp_get_precise_vertex(0x80010000, 0x12345678, k.x, k.y, &fx, &fy, &depth), 0);
    EXPECT_EQ(fx, k.x * 65536);
    EXPECT_EQ(fy, k.y * 65536);
    EXPECT_EQ(depth, 0);
  }
  // These stay uninitialised because only the return value is checked; a 0 means the caller has no
  // precise position to use.
  int32_t x, y;
  uint16_t z;
  EXPECT_EQ(gte_precision_load_word(0x1000, 0x12345678, &x, &y, &z), 0);
  EXPECT_EQ(gte_geometry_correction_lookup(0x00100010, &x, &y), 0);
}

}  // namespace
