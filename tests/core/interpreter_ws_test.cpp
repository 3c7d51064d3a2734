// The interpreter's widescreen hooks: which engine entry each hooked
// instruction asks, in which order, with what, and how it uses the answer;
// the backdrop pattern detector; the site caches. A recording engine stands
// in for the widescreen engine; the last test runs the real one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/interpreter.h"
#include "core/interpreter_ws.h"
#include "core/memory.h"
#include "dispatch_fixture.h"
#include "gpu/gpu_ws_backdrop.h"
#include "support/mips_asm.h"

using namespace mips;

namespace {

// Both are KSEG0 addresses at RAM offsets 0x10100 and 0x20000, inside the first 0x30000 bytes that
// SetUp zeroes, so words around them read as 0 unless a test places something there.
constexpr uint32_t kPc = 0x80010100;
constexpr uint32_t kData = 0x80020000;

// What the recording engine answers, and what it was asked.
struct Recorder {
  std::string site;  // the one site kind that answers 1 at kPc
  uint32_t site_pc = kPc;
  bool preload = false;
  bool auto_cull = false;
  bool screen_cull = true;  // func_has_screen_cull's answer
  bool bltz_at = true;      // cull_bltz_at's answer
  int margin = 53;
  uint32_t out = 0;  // what cone/keep/angle sites write to *out
  std::vector<std::string> calls;
  // Counted here instead of being added to calls, so the function-wide scan does not appear in the
  // expected call strings. The cache test reads this number to tell a fresh scan from a cached
  // answer.
  int screen_cull_scans = 0;
  // Both stay at -1 until the engine is asked about a BLTZ, so a window that was never offered
  // cannot pass for a real size or position.
  int bltz_at_index = -1;
  int bltz_at_n = -1;
};
Recorder rec;

void note(const std::string& s) { rec.calls.push_back(s); }
std::string str(int64_t v) { return std::to_string(v); }
// Compares physical addresses, so the KSEG0 and KSEG1 names of one location are the same site:
// 0x80010100 and 0xA0010100 both reduce to 0x00010100.
bool at_site(const char* kind, uint32_t pc) { return rec.site == kind && (pc & 0x1FFFFFFF) == (rec.site_pc & 0x1FFFFFFF); }

// Filled by position, so the lambdas must stand in the field order of PsxWsEngine. Several share a
// signature, and two of those swapped would still compile. They capture nothing, as conversion to
// plain function pointers requires, so their state lives in the global rec.
const PsxWsEngine kRecorder = {
    [] { return rec.preload ? 1 : 0; },
    [](int32_t v, int right, int32_t w) {
      // The shift is subtracted for the left edge and added for the right, so the result shows
      // which edge was asked for: 150 becomes -850 on the left, 232 becomes 1232 on the right.
      note("backdrop_value(" + str(v) + "," + str(right) + "," + str(w) + ")");
      return right ? v + 1000 : v - 1000;
    },
    [](uint32_t pc, int32_t k, int32_t wc, int32_t o, int32_t fin, int32_t ext, int32_t cam, int32_t cnt,
       uint32_t base, uint32_t dl) {
      note("ring(" + str(pc == kPc) + "," + str(k) + "," + str(wc) + "," + str(o) + "," + str(fin) + "," + str(ext) +
           "," + str(cam) + "," + str(cnt) + "," + str(base) + "," + str(dl) + ")");
    },
    [](uint32_t pc, uint32_t, int32_t* out) {
      // Off its site the entry returns 0 before it notes anything or writes *out, and the
      // instruction keeps its plain result. The cone and keep entries work the same way.
      if (!at_site("angle", pc)) return 0;
      note("angle");
      *out = int32_t(rec.out);
      return 1;
    },
    [](uint32_t pc) { return at_site("bias", pc) ? 1 : 0; },
    [] { return uint32_t(rec.margin + 8); },
    [](const CPUState*, uint32_t pc, uint32_t, uint32_t plain, uint32_t* out) {
      if (!at_site("cone", pc)) return 0;
      // plain is the ordinary comparison result, so the note also proves it was computed first:
      // 400 < 320 is false and gives "cone(0)".
      note("cone(" + str(plain) + ")");
      *out = rec.out;
      return 1;
    },
    [](uint32_t pc, uint32_t, uint32_t plain, uint32_t* out) {
      if (!at_site("keep", pc)) return 0;
      note("keep(" + str(plain) + ")");
      *out = rec.out;
      return 1;
    },
    [](uint32_t pc) { return at_site("depth", pc) ? 1 : 0; },
    [](int32_t v) {
      note("depth_bound(" + str(v) + ")");
      // Integer division turns the bound 1000 into 4000 / 3 = 1333, so 1300 is below it and 1333
      // is not.
      return v * 4 / 3;
    },
    [](uint32_t pc) { return at_site("slti_lower", pc) ? 1 : 0; },
    [](int32_t v, uint32_t imm) {
      note("slti_lower(" + str(v) + "," + str(imm) + ")");
      // The comparison entries answer 0x21, 0x31, 0x41 and 0x51. A plain set-on-less-than yields 0
      // or 1, so the register tells which entry supplied the value and that it was stored
      // unchanged.
      return 0x21;
    },
    [](uint32_t pc) { return at_site("slti", pc) ? 1 : 0; },
    [] { return rec.auto_cull ? 1 : 0; },
    [](int32_t v) { return v == 320 ? 1 : 0; },
    [](int32_t v, int32_t imm) {
      note("slti(" + str(v) + "," + str(imm) + ")");
      return 0x31;
    },
    [](uint32_t pc) { return at_site("vxrange", pc) ? 1 : 0; },
    [](int32_t v, int32_t imm) {
      note("vxrange(" + str(v) + "," + str(imm) + ")");
      return 0x41;
    },
    [](uint32_t pc) { return at_site("range", pc) ? 1 : 0; },
    [](int32_t v, uint32_t imm) {
      note("sltiu(" + str(v) + "," + str(int32_t(imm)) + ")");
      return 0x51;
    },
    [](uint32_t pc, uint32_t) { return at_site("signed_x", pc) ? 1 : 0; },
    [](int32_t v) {
      note("player_x(" + str(v) + ")");
      return uint32_t(v) + 1;
    },
    [](uint32_t pc) { return at_site("negsub", pc) ? 1 : 0; },
    [] { return rec.margin; },
    [](uint32_t pc) { return at_site("plane_nx", pc) ? 1 : 0; },
    [](int32_t v) {
      note("plane_nx(" + str(v) + ")");
      return uint32_t(v) * 3 / 4;
    },
    [](uint32_t pc) { return at_site("xclip", pc) ? 1 : 0; },
    [](int32_t v) {
      note("xclip(" + str(v) + ")");
      return 0x7FFFFFFFu;
    },
    [](uint32_t pc) { return at_site("backdrop_x", pc) ? 1 : 0; },
    [](int32_t x) {
      note("backdrop_x(" + str(x) + ")");
      return x - 53;
    },
    [](const uint32_t*, int) {
      ++rec.screen_cull_scans;
      return rec.screen_cull ? 1 : 0;
    },
    [](const uint32_t*, int n, int index) {
      rec.bltz_at_n = n;
      rec.bltz_at_index = index;
      return rec.bltz_at ? 1 : 0;
    },
    [](int32_t v) {
      note("bltz(" + str(v) + ")");
      // The test is strict: with a margin of 53, -53 stays and -54 is culled.
      return v < -rec.margin ? 1 : 0;
    },
};

class InterpWsTest : public kvtest::DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    std::memset(g_psx_ram, 0, 0x30000);
    dirty_ram_ld_delay_discard();
    dirty_ram_reset_for_boot();
    g_unsupported_seen = 0;
    rec = Recorder{};
    // The tests reuse the same pcs, so an answer cached by an earlier test could be returned
    // without asking the engine.
    ws_site_caches_clear();
    saved_engine_ = g_psx_ws_engine;
    saved_hooks_ = g_interp_ws_hooks;
    g_psx_ws_engine = &kRecorder;
    g_interp_ws_hooks = 1;
  }
  void TearDown() override {
    g_psx_ws_engine = saved_engine_;
    g_interp_ws_hooks = saved_hooks_;
    // The cached answers came from the recorder and must not outlive it once the saved engine is
    // back.
    ws_site_caches_clear();
    DispatchTest::TearDown();
  }
  // Writes RAM directly, reducing the address to a word offset within 2 MiB: 0x80020000 becomes
  // 0x20000. No guest store runs, so a test that needs a new code generation bumps
  // g_dirty_ram_code_gen itself.
  static void put(uint32_t addr, uint32_t word) { std::memcpy(g_psx_ram + (addr & 0x1FFFFC), &word, 4); }
  static uint16_t half_at(uint32_t addr) {
    uint16_t h;
    std::memcpy(&h, g_psx_ram + (addr & 0x1FFFFE), 2);
    return h;
  }
  // Places the word at pc in RAM and executes it there; returns the next pc.
  uint32_t run(uint32_t pc, uint32_t insn) {
    put(pc, insn);
    uint32_t next = 0;
    // A nonzero return means the next address is in ctx.pc, otherwise it is in next; run gives its
    // callers one answer for both.
    const int r = exec_one_fetched(&ctx, pc, insn, &next);
    return r ? ctx.pc : next;
  }
  std::string calls() const {
    std::string s;
    for (const std::string& c : rec.calls) s += (s.empty() ? "" : " ") + c;
    return s;
  }

  const PsxWsEngine* saved_engine_ = nullptr;
  int32_t saved_hooks_ = 0;
};

// One row is one instruction run at kPc. The bias, range and negsub entries leave no note, so for
// them the value in dest is the sole evidence that the engine was used.
struct HookCase {
  const char* name;
  const char* site;
  bool auto_cull;
  uint32_t insn;
  uint32_t a0, a1;  // register values; a2 holds kData, whose word is 4096
  uint32_t out;     // what the engine's site writes to *out
  Reg dest;
  uint32_t want;
  const char* want_calls;
};

// a0 is the compared value throughout.
const HookCase kHookCases[] = {
    {"angle replaces ADDIU", "angle", false, addiu(t0, zero, 0x200), 0, 0, 686, t0, 686, "angle"},
    {"bias adds the activation margin", "bias", false, addiu(t0, a0, 10), 100, 0, 0, t0, 100 + 10 + 61, ""},
    {"plain ADDIU off every site", "", false, addiu(t0, a0, 10), 100, 0, 0, t0, 110, ""},
    {"SLTI cone", "cone", false, slti(t0, a0, 320), 400, 0, 0, t0, 0, "cone(0)"},
    {"SLTI keep", "keep", false, slti(t0, a0, 320), 100, 0, 0, t0, 0, "keep(1)"},
    {"SLTI depth, signed", "depth", false, slti(t0, a0, 1000), 1300, 0, 0, t0, 1, "depth_bound(1000)"},
    {"SLTI depth at the bound", "depth", false, slti(t0, a0, 1000), 1333, 0, 0, t0, 0, "depth_bound(1000)"},
    {"SLTI slti_lower takes the 16 bits", "slti_lower", false, slti(t0, a0, -5), uint32_t(-60), 0, 0, t0, 0x21,
     "slti_lower(-60,65531)"},
    {"SLTI listed", "slti", false, slti(t0, a0, 320), 372, 0, 0, t0, 0x31, "slti(372,320)"},
    {"SLTI listed, bit 15 set: sign-extended", "slti", false, slti(t0, a0, -32768), 5, 0, 0, t0, 0x31,
     "slti(5,-32768)"},
    {"SLTI automatic", "", true, slti(t0, a0, 320), 372, 0, 0, t0, 0x31, "slti(372,320)"},
    {"SLTI automatic needs a width immediate", "", true, slti(t0, a0, 240), 372, 0, 0, t0, 0, ""},
    {"SLTI automatic off", "", false, slti(t0, a0, 320), 372, 0, 0, t0, 0, ""},
    {"SLTIU keep", "keep", false, sltiu(t0, a0, 320), 5, 0, 7, t0, 7, "keep(1)"},
    {"SLTIU depth, unsigned", "depth", false, sltiu(t0, a0, 1000), uint32_t(-1), 0, 0, t0, 0, "depth_bound(1000)"},
    {"SLTIU vxrange", "vxrange", false, sltiu(t0, a0, 320), uint32_t(-40), 0, 0, t0, 0x41, "vxrange(-40,320)"},
    {"SLTIU range adds twice the activation margin", "range", false, sltiu(t0, a0, 320), 441, 0, 0, t0, 1, ""},
    {"SLTIU range at its end", "range", false, sltiu(t0, a0, 320), 442, 0, 0, t0, 0, ""},
    {"SLTIU automatic", "", true, sltiu(t0, a0, 320), uint32_t(-53), 0, 0, t0, 0x51, "sltiu(-53,320)"},
    {"SLT cone before keep", "cone", false, slt(t0, a0, a1), 1, 2, 0, t0, 0, "cone(1)"},
    {"SLT keep", "keep", false, slt(t0, a0, a1), 3, 2, 1, t0, 1, "keep(0)"},
    {"SLTU keep", "keep", false, sltu(t0, a0, a1), 1, 2, 0, t0, 0, "keep(1)"},
    {"SLTU is no cone site", "cone", false, sltu(t0, a0, a1), 1, 2, 0, t0, 1, ""},
    {"LUI signed X bound", "signed_x", false, lui(t0, 100), 0, 0, 0, t0, (100u << 16) + 1, "player_x(6553600)"},
    {"SUBU negation", "negsub", false, subu(t0, zero, a1), 0, 20, 0, t0, uint32_t(-73), ""},
    {"SUB negation", "negsub", false, sub(t0, zero, a1), 0, 20, 0, t0, uint32_t(-73), ""},
    {"SUBU with rs not zero is plain", "negsub", false, subu(t0, a0, a1), 50, 20, 0, t0, 30, ""},
    {"LW plane nx", "plane_nx", false, lw(t0, 0, a2), 0, 0, 0, t0, 3072, "plane_nx(4096)"},
    {"LW xclip", "xclip", false, lw(t0, 0, a2), 0, 0, 0, t0, 0x7FFFFFFF, "xclip(4096)"},
    {"LW plain", "", false, lw(t0, 0, a2), 0, 0, 0, t0, 4096, ""},
};

TEST_F(InterpWsTest, EachHookedInstructionSubstitutesAsTheTableSays) {
  for (const HookCase& c : kHookCases) {
    SCOPED_TRACE(c.name);
    rec = Recorder{};
    rec.site = c.site;
    rec.auto_cull = c.auto_cull;
    rec.out = c.out;
    // All rows share kPc and several share the same SLTI word, so without this a row could get the
    // answer cached for the row before.
    ws_site_caches_clear();
    put(kData, 4096);
    ctx.gpr[a0] = c.a0;
    ctx.gpr[a1] = c.a1;
    ctx.gpr[a2] = kData;
    // A filler that no row expects, so an instruction that fails to write its destination cannot
    // pass.
    ctx.gpr[t0] = 0xDEADBEEF;
    run(kPc, c.insn);
    // With margin 53 the activation margin is 53 + 8 = 61. The range rows compare with 320 + 2 *
    // 61 = 442, so 441 gives 1 and 442 gives 0; the bias row gives 100 + 10 + 61 = 171; the
    // negation rows give 0 - 20 - 53 = -73.
    EXPECT_EQ(ctx.gpr[c.dest], c.want);
    EXPECT_EQ(calls(), c.want_calls);
  }
}

TEST_F(InterpWsTest, NothingIsAskedWhileTheHooksAreOff) {
  // The recorder stays installed, so the empty call list is due to this switch and not to an
  // absent engine.
  g_interp_ws_hooks = 0;
  rec.site = "slti";
  ctx.gpr[a0] = 372;
  run(kPc, slti(t0, a0, 320));
  // 372 < 320 is false, hence 0; the listed site would have put 0x31 here.
  EXPECT_EQ(ctx.gpr[t0], 0u);
  rec.site = "angle";
  rec.out = 5;
  run(kPc, addiu(t1, zero, 0x200));
  EXPECT_EQ(ctx.gpr[t1], 0x200u);
  EXPECT_EQ(calls(), "");
}

TEST_F(InterpWsTest, BackdropXStoreGoesThroughTheEngine) {
  rec.site = "backdrop_x";
  ctx.gpr[a0] = 0x10064;  // only the low halfword is the X
  ctx.gpr[a2] = kData;
  run(kPc, sh(a0, 2, a2));
  // 0x10064 has the low halfword 0x64 = 100, and the engine's answer 47 is what reaches memory.
  EXPECT_EQ(half_at(kData + 2), 100 - 53);
  EXPECT_EQ(calls(), "backdrop_x(100)");
  rec.calls.clear();
  rec.site = "";
  run(kPc, sh(a0, 4, a2));
  EXPECT_EQ(half_at(kData + 4), 100);
  EXPECT_EQ(calls(), "");
}

TEST_F(InterpWsTest, BltzCullsAgainstTheMarginOnlyWithTheAutomaticCullOn) {
  struct Row {
    bool auto_cull, screen_cull, bltz_at;
    int32_t x;
    bool taken;
  };
  // The first two rows lie on either side of the margin. The next three each turn off one of the
  // three conditions, and -53 then branches on its plain sign. The last is not negative at all.
  const Row rows[] = {
      {true, true, true, -53, false},  {true, true, true, -54, true},   {false, true, true, -53, true},
      {true, false, true, -53, true},  {true, true, false, -53, true},  {true, true, true, 5, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "auto " << row.auto_cull << " func " << row.screen_cull << " at "
                                    << row.bltz_at << " x " << row.x);
    rec = Recorder{};
    rec.auto_cull = row.auto_cull;
    rec.screen_cull = row.screen_cull;
    rec.bltz_at = row.bltz_at;
    ws_site_caches_clear();
    ctx.gpr[a0] = uint32_t(row.x);
    const uint32_t next = run(kPc, bltz(a0, 16));
    // The offset counts words from the delay slot, so a taken branch lands at kPc + 4 + 16 * 4. An
    // untaken one continues at kPc + 8, behind the delay slot, which holds a zero word and so a
    // NOP.
    EXPECT_EQ(next, row.taken ? kPc + 4 + 64 : kPc + 8);
  }
}

TEST_F(InterpWsTest, ScreenCullWindowsAreClampedToRam) {
  struct Row {
    uint32_t pc;
    int n, index;
  };
  // A window has up to 128 words before the instruction, the instruction and up to 128 after it.
  // At 0x100 there are 64 words before, so n = 64 + 1 + 128 = 193 and the index is 64; at 0x1FFF00
  // 64 words are left including its own, so n = 128 + 64 = 192.
  const Row rows[] = {
      {0x80010000, 257, 128},       // a full window
      {0x80000100, 65 + 128, 64},   // 256 bytes above 0: starts at 0
      {0x80000000, 129, 0},         // at 0
      {0x801FFF00, 128 + 64, 128},  // 256 bytes below the end: stops at 0x200000
      {0x801FFFFC, 129, 128},       // the last word
  };
  rec.auto_cull = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.pc);
    ws_site_caches_clear();
    ctx.gpr[a0] = 1;
    run(row.pc, bltz(a0, 4));
    EXPECT_EQ(rec.bltz_at_n, row.n);
    EXPECT_EQ(rec.bltz_at_index, row.index);
  }
}

TEST_F(InterpWsTest, CachedCullTestRescansWhenTheWordOrTheCodeGenerationChanges) {
  rec.auto_cull = true;
  ctx.gpr[a0] = 372;
  run(kPc, slti(t0, a0, 320));
  run(kPc, slti(t0, a0, 320));
  EXPECT_EQ(rec.screen_cull_scans, 1);  // the second one hit the cache
  run(kPc, slti(t1, a0, 320));          // another word at the same pc
  EXPECT_EQ(rec.screen_cull_scans, 2);
  // Neither pc nor word changes for the next run, so the new generation alone must make the cached
  // entry stale.
  ++g_dirty_ram_code_gen;
  run(kPc, slti(t1, a0, 320));
  EXPECT_EQ(rec.screen_cull_scans, 3);
  run(kPc + 0x8000, slti(t1, a0, 320));  // same cache slot, another pc
  EXPECT_EQ(rec.screen_cull_scans, 4);
  // Pc, word and generation equal those of the third scan, but the run at kPc + 0x8000 has taken
  // over the slot, so the answer must be worked out again.
  run(kPc, slti(t1, a0, 320));
  EXPECT_EQ(rec.screen_cull_scans, 5);
}

// The backdrop pattern: a halfword from 0x176 times the reciprocal of ten,
// the high word shifted right by 5, moved to s1 and adjusted by `adjust`.
std::vector<uint32_t> backdrop_code(Reg h, Reg o, int32_t adjust, bool swap_mult = false) {
  // The tests patch and probe by position: index 7, the move, is at byte 28 and index 8, the
  // adjustment, at byte 32. The high word of x * 0x66666667 is about 0.4 * x, and the shift by 5
  // makes it x / 80: 800 gives 320, then 10.
  return {
      lui(h, 0x6666),
      ori(h, h, 0x6667),
      lh(o, 0x176, s0),
      nop(),
      swap_mult ? mult(h, o) : mult(o, h),
      mfhi(t2),
      sra(t3, t2, 5),
      addu(t4, t3, zero),   // +7: the move
      addiu(t4, t4, adjust),  // +8: the adjustment
  };
}

// A kind of 0 means no site, 1 the left edge and 2 the right edge. magnitude is the adjustment
// without its sign.
struct BackdropCase {
  const char* name;
  std::vector<uint32_t> code;
  int move_kind, adjust_kind;
  uint32_t magnitude;
};

TEST_F(InterpWsTest, BackdropDetectorFindsMoveAndAdjustSites) {
  // With one register for both operands the LH overwrites the constant, and the MULT squares the
  // halfword instead of scaling it.
  std::vector<uint32_t> same_regs = backdrop_code(t0, t0, 32);
  std::vector<uint32_t> other_shift = backdrop_code(t0, t1, 32);
  other_shift[6] = sra(t3, t2, 4);
  std::vector<uint32_t> branch_first = backdrop_code(t0, t1, 32);
  branch_first[5] = beq(zero, zero, 2);
  std::vector<uint32_t> no_ori = backdrop_code(t0, t1, 32);
  no_ori[1] = ori(t0, t0, 0x6668);
  const BackdropCase cases[] = {
      {"positive adjustment", backdrop_code(t0, t1, 32), 1, 2, 32},
      {"negative adjustment", backdrop_code(t0, t1, -40), 2, 1, 40},
      {"operands the other way round", backdrop_code(t0, t1, 32, true), 1, 2, 32},
      {"adjustment 0", backdrop_code(t0, t1, 0), 0, 0, 0},
      {"MULT of one register twice", same_regs, 0, 0, 0},
      {"SRA by another amount", other_shift, 0, 0, 0},
      {"a branch before the MFHI", branch_first, 0, 0, 0},
      {"no reciprocal constant", no_ori, 0, 0, 0},
  };
  const uint32_t base = 0x80012000;
  for (const BackdropCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so a match cannot be pieced together from two cases.
    std::memset(g_psx_ram + 0x12000, 0, 0x100);
    ws_site_caches_clear();
    for (size_t i = 0; i < c.code.size(); ++i) put(base + 4 * uint32_t(i), c.code[i]);
    uint32_t mag = 99;
    EXPECT_EQ(ws_backdrop_kind(base + 28, &mag), c.move_kind);
    if (c.move_kind) {
      EXPECT_EQ(mag, c.magnitude);
    }
    // The adjustment takes the opposite edge to the move: +32 makes the move left and the adjusted
    // value right, while -40 swaps them and still reports 40.
    EXPECT_EQ(ws_backdrop_kind(base + 32, &mag), c.adjust_kind);
    EXPECT_EQ(ws_backdrop_kind(base + 24, &mag), 0);  // the SRA itself is no site
  }
}

TEST_F(InterpWsTest, BackdropSubstitutionMovesTheEdgeAndNotesTheSpan) {
  const uint32_t base = 0x80012000;
  const std::vector<uint32_t> code = backdrop_code(t0, t1, 32);
  for (size_t i = 0; i < code.size(); ++i) put(base + 4 * uint32_t(i), code[i]);
  rec.preload = true;
  ctx.gpr[s7] = 2;             // a
  ctx.gpr[s4] = kData;         // span base
  ctx.gpr[s0] = kData + 0x40;  // byte at +3 is the count
  put(kData + 8, 0x100);       // the word at s4 + 4a
  // RAM is little-endian, so this word puts 5 in the byte at +3.
  put(kData + 0x40, 0x05000000);
  ctx.gpr[t3] = 150;
  g_ws_backdrop_lo = g_ws_backdrop_hi = 0;
  // The move: rt is zero, so rs's value moves; kind 1 moves the left edge.
  put(kPc, 0);
  uint32_t next = 0;
  // Runs the word where it already lies, because the site is recognised from the instructions in
  // front of it.
  exec_one_fetched(&ctx, base + 28, code[7], &next);
  EXPECT_EQ(ctx.gpr[t4], uint32_t(150 - 1000));
  EXPECT_EQ(g_ws_backdrop_lo, kData);
  // The span ends at s4 plus the word at s4 + 4 * 2, which is 0x100, plus 0x400: kData + 0x500.
  EXPECT_EQ(g_ws_backdrop_hi, kData + 0x100 + 0x400);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0], "backdrop_value(150,0,32)");
  // In order: pc is not kPc, kind 1, magnitude 32, the value before and after, 2 from s7, 0, the
  // count 5, then s4 and s0.
  EXPECT_EQ(rec.calls[1], "ring(0,1,32,150,-850,2,0,5," + str(kData) + "," + str(kData + 0x40) + ")");
  // The adjustment: the plain result moves as the right edge.
  rec.calls.clear();
  ctx.gpr[t4] = 200;
  exec_one_fetched(&ctx, base + 32, code[8], &next);
  // The ADDIU is done first, 200 + 32 = 232, and the engine then moves that sum.
  EXPECT_EQ(ctx.gpr[t4], uint32_t(232 + 1000));
  EXPECT_EQ(rec.calls[0], "backdrop_value(232,1,32)");
  // Without the preload the site is plain.
  rec.preload = false;
  rec.calls.clear();
  ctx.gpr[t4] = 200;
  exec_one_fetched(&ctx, base + 32, code[8], &next);
  EXPECT_EQ(ctx.gpr[t4], 232u);
  EXPECT_EQ(calls(), "");
}

}  // namespace
