// The interpreter: instruction semantics, delay slots, address errors, the
// load-delay latch, the nested-call sequence, the return contract and the
// boundary check, the executed-code maps and the unsupported-instruction
// record. Programs are written with the test encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/fnv1a.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/psx_icache.h"
#include "core/psx_loads.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "dispatch_fixture.h"
#include "support/mips_asm.h"
#include "support/temp_dir.h"

using namespace mips;

namespace {

constexpr uint32_t kGame = 0x80010000;    // game code: loads are visible at once
constexpr uint32_t kKernel = 0x80001000;  // kernel area: loads are delayed
constexpr uint32_t kData = 0x80020000;    // data area for loads and stores

class InterpTest : public kvtest::DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    std::memset(g_psx_ram, 0, 0x30000);
    dirty_ram_ld_delay_discard();
    g_unsupported_seen = 0;
    g_unsupported_reason = nullptr;
    g_dirty_ram_aborts = 0;
    g_dirty_ram_insns_run = 0;
    g_precise_mode = 0;
    dirty_ram_reset_for_boot();  // no dirty pages, empty executed-code maps
  }
  void TearDown() override {
    g_precise_mode = 0;
    post_exception_cooldown_until = 0;
    DispatchTest::TearDown();
  }

  // One instruction at pc; returns exec_one_fetched's result.
  int exec(uint32_t pc, uint32_t insn, uint32_t* next = nullptr) {
    uint32_t n = 0;
    const int r = exec_one_fetched(&ctx, pc, insn, &n);
    if (next) *next = n;
    return r;
  }

  // Stores p in RAM and drives it like the mixed dispatcher does, from its
  // origin until pc reaches stop, an instruction stops on an unsupported
  // word, or max instructions ran. Returns the pc where it stopped.
  uint32_t run(const Program& p, uint32_t stop, int max = 1000) {
    p.store_to(g_psx_ram);
    uint32_t pc = p.origin;
    for (int i = 0; i < max && pc != stop; ++i) {
      uint32_t next = 0;
      const int r = exec_one_fetched(&ctx, pc, fetch_word(pc & 0x1FFFFCu), &next);
      if (!r) {
        pc = next;
        continue;
      }
      if (g_unsupported_seen) return pc;
      pc = ctx.pc;
    }
    return pc;
  }

  uint32_t& R(Reg r) { return ctx.gpr[r]; }
  static void poke(uint32_t addr, uint32_t v) { std::memcpy(g_psx_ram + (addr & 0x1FFFFCu), &v, 4); }
  static uint32_t peek(uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, g_psx_ram + (addr & 0x1FFFFCu), 4);
    return v;
  }
};

// ---------------------------------------------------------------------------
// Register-only instructions.

TEST_F(InterpTest, AluInstructions) {
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t t1, t2;  // operands
    Reg dest;
    uint32_t want;
  } cases[] = {
      {"SLL", sll(t0, t1, 4), 0x80000001, 0, t0, 0x00000010},
      {"SRL", srl(t0, t1, 4), 0x80000010, 0, t0, 0x08000001},
      {"SRA", sra(t0, t1, 4), 0x80000010, 0, t0, 0xF8000001},
      {"SLLV uses 5 bits", sllv(t0, t1, t2), 1, 33, t0, 2},
      {"SRLV uses 5 bits", srlv(t0, t1, t2), 0x80000000, 0x3F, t0, 1},
      {"SRAV uses 5 bits", srav(t0, t1, t2), 0x80000000, 0x21, t0, 0xC0000000},
      {"ADD wraps, no trap", add(t0, t1, t2), 0x7FFFFFFF, 1, t0, 0x80000000},
      {"ADDU", addu(t0, t1, t2), 0xFFFFFFFF, 2, t0, 1},
      {"SUB wraps, no trap", sub(t0, t1, t2), 0x80000000, 1, t0, 0x7FFFFFFF},
      {"SUBU", subu(t0, t1, t2), 1, 2, t0, 0xFFFFFFFF},
      {"AND", and_(t0, t1, t2), 0xF0F0, 0xFF00, t0, 0xF000},
      {"OR", or_(t0, t1, t2), 0xF0F0, 0xFF00, t0, 0xFFF0},
      {"XOR", xor_(t0, t1, t2), 0xF0F0, 0xFF00, t0, 0x0FF0},
      {"NOR", nor(t0, t1, t2), 0xF0F0, 0xFF00, t0, 0xFFFF000F},
      {"SLT signed", slt(t0, t1, t2), 0xFFFFFFFF, 1, t0, 1},
      {"SLTU unsigned", sltu(t0, t1, t2), 0xFFFFFFFF, 1, t0, 0},
      {"ADDI wraps, no trap", addi(t0, t1, 1), 0x7FFFFFFF, 0, t0, 0x80000000},
      {"ADDIU sign-extends", addiu(t0, t1, -1), 5, 0, t0, 4},
      {"SLTI signed", slti(t0, t1, -1), 0xFFFFFFFE, 0, t0, 1},
      {"SLTIU against sign-extended imm", sltiu(t0, t1, -1), 0xFFFFFFFE, 0, t0, 1},
      {"SLTIU small", sltiu(t0, t1, 5), 6, 0, t0, 0},
      {"ANDI zero-extends", andi(t0, t1, 0xFFFF), 0xFFFFFFFF, 0, t0, 0xFFFF},
      {"ORI zero-extends", ori(t0, t1, 0x8000), 0x10000, 0, t0, 0x18000},
      {"XORI zero-extends", xori(t0, t1, 0xFFFF), 0xFFFF0000, 0, t0, 0xFFFFFFFF},
      {"LUI", lui(t0, 0x1234), 0, 0, t0, 0x12340000},
      {"write to r0 stays 0", addiu(zero, t1, 7), 1, 0, zero, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R(t0) = 0xDEADBEEF;
    R(t1) = c.t1;
    R(t2) = c.t2;
    uint32_t next = 0;
    EXPECT_EQ(exec(kGame, c.insn, &next), 0);
    EXPECT_EQ(next, kGame + 4);
    EXPECT_EQ(ctx.gpr[c.dest], c.want);
    EXPECT_EQ(ctx.gpr[0], 0u);
  }
}

TEST_F(InterpTest, MultiplyDivideAndHiLo) {
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t a, b;
    uint32_t hi, lo;
  } cases[] = {
      {"MULT signed", mult(t1, t2), 0xFFFFFFFE, 3, 0xFFFFFFFF, 0xFFFFFFFA},
      {"MULTU unsigned", multu(t1, t2), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0x00000001},
      {"DIV", div(t1, t2), uint32_t(-7), 2, uint32_t(-1), uint32_t(-3)},
      {"DIV by 0, negative", div(t1, t2), uint32_t(-5), 0, uint32_t(-5), 1},
      {"DIV by 0, non-negative", div(t1, t2), 5, 0, 5, 0xFFFFFFFF},
      {"DIV by 0, zero", div(t1, t2), 0, 0, 0, 0xFFFFFFFF},
      {"DIV 0x80000000 / -1", div(t1, t2), 0x80000000, 0xFFFFFFFF, 0, 0x80000000},
      {"DIVU", divu(t1, t2), 0xFFFFFFFF, 16, 15, 0x0FFFFFFF},
      {"DIVU by 0", divu(t1, t2), 0x80000000, 0, 0x80000000, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R(t1) = c.a;
    R(t2) = c.b;
    EXPECT_EQ(exec(kGame, c.insn), 0);
    EXPECT_EQ(ctx.hi, c.hi);
    EXPECT_EQ(ctx.lo, c.lo);
    EXPECT_EQ(exec(kGame + 4, mfhi(t3)), 0);
    EXPECT_EQ(exec(kGame + 8, mflo(t4)), 0);
    EXPECT_EQ(R(t3), c.hi);
    EXPECT_EQ(R(t4), c.lo);
  }
  R(t5) = 0x1111;
  R(t6) = 0x2222;
  exec(kGame, mthi(t5));
  exec(kGame + 4, mtlo(t6));
  EXPECT_EQ(ctx.hi, 0x1111u);
  EXPECT_EQ(ctx.lo, 0x2222u);
}

TEST_F(InterpTest, MfloWaitsForARunningDivide) {
  R(t1) = 100;
  R(t2) = 7;
  exec(kGame, div(t1, t2));
  const uint64_t before = psx_get_cycle_count();
  exec(kGame + 4, mflo(t3));
  EXPECT_GE(psx_get_cycle_count() - before, 30u) << "the 37-cycle divide is waited for";
  EXPECT_EQ(R(t3), 14u);
}

TEST_F(InterpTest, LockstepReplayChargesNoCycles) {
  for (int replay : {0, 1}) {
    SCOPED_TRACE(replay);
    g_ls_replay_active = replay;
    ctx.delay[ctx.slot] = 0;
    const uint64_t before = psx_get_cycle_count();
    exec(kGame, addiu(t0, t0, 1));
    EXPECT_EQ(psx_get_cycle_count() - before, replay ? 0u : 1u);
  }
  g_ls_replay_active = 0;
}

// ---------------------------------------------------------------------------
// Branches, jumps and delay slots.

TEST_F(InterpTest, BranchesRunTheirDelaySlotAndStoreTheNextAddress) {
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t rs_value;
    bool taken;
    bool links;
  } cases[] = {
      {"BEQ taken", beq(t1, t2, 8), 5, true, false},
      {"BEQ not taken", beq(t1, t2, 8), 6, false, false},
      {"BNE taken", bne(t1, t2, 8), 6, true, false},
      {"BNE not taken", bne(t1, t2, 8), 5, false, false},
      {"BLEZ zero", blez(t1, 8), 0, true, false},
      {"BLEZ positive", blez(t1, 8), 1, false, false},
      {"BGTZ positive", bgtz(t1, 8), 1, true, false},
      {"BGTZ negative", bgtz(t1, 8), 0x80000000, false, false},
      {"BLTZ negative", bltz(t1, 8), 0xFFFFFFFF, true, false},
      {"BLTZ zero", bltz(t1, 8), 0, false, false},
      {"BGEZ zero", bgez(t1, 8), 0, true, false},
      {"BGEZ negative", bgez(t1, 8), 0x80000000, false, false},
      {"BLTZAL not taken still links", bltzal(t1, 8), 1, false, true},
      {"BLTZAL taken", bltzal(t1, 8), 0xFFFFFFFF, true, true},
      {"BGEZAL taken", bgezal(t1, 8), 0, true, true},
      {"BGEZAL not taken still links", bgezal(t1, 8), 0xFFFFFFFF, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    poke(kGame + 4, addiu(t5, t5, 1));  // the delay slot
    R(t1) = c.rs_value;
    R(t2) = 5;
    R(t5) = 0;
    R(ra) = 0;
    const uint64_t slots = g_dirty_ram_insns_run;
    EXPECT_EQ(exec(kGame, c.insn), 1);
    EXPECT_EQ(ctx.pc, c.taken ? kGame + 4 + 32 : kGame + 8);
    EXPECT_EQ(R(t5), 1u) << "delay slot ran once";
    EXPECT_EQ(g_dirty_ram_insns_run, slots + 1) << "the delay slot is counted";
    EXPECT_EQ(R(ra), c.links ? kGame + 8 : 0u);
  }
}

TEST_F(InterpTest, BranchReadsItsOperandsBeforeTheDelaySlot) {
  poke(kGame + 4, addiu(t1, zero, 0));  // clears the tested register
  R(t1) = 5;
  exec(kGame, bne(t1, zero, 8));
  EXPECT_EQ(ctx.pc, kGame + 4 + 32);
}

TEST_F(InterpTest, JumpsAndJumpRegister) {
  poke(kGame + 4, addiu(t5, zero, 1));
  EXPECT_EQ(exec(kGame, j(0x80045670)), 1);
  EXPECT_EQ(ctx.pc, 0x80045670u);
  EXPECT_EQ(R(t5), 1u);

  // J keeps the top four bits of the delay slot's address.
  EXPECT_EQ(exec(0x0FFFFFFC, j(0x00000100)), 1);
  EXPECT_EQ(ctx.pc, 0x10000100u);

  R(t5) = 0;
  R(t1) = 0x80033330;
  EXPECT_EQ(exec(kGame, jr(t1)), 1);
  EXPECT_EQ(ctx.pc, 0x80033330u);
  EXPECT_EQ(R(t5), 1u);
}

TEST_F(InterpTest, MisalignedJumpTargetsRaiseAddressErrorsWithoutRunningTheSlot) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "JALR" : "JR");
    poke(kGame + 4, addiu(t5, zero, 1));
    R(t5) = 0;
    R(ra) = 0x1234;
    R(t1) = 0x80033332;
    ctx.cop0[PSX_COP0_SR] = 0;
    EXPECT_EQ(exec(kGame, link ? jalr(t1) : jr(t1)), 1);
    EXPECT_EQ(ctx.pc, 0x80000080u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_BADVADDR], 0x80033332u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_EPC], kGame);
    EXPECT_EQ((ctx.cop0[PSX_COP0_CAUSE] >> 2) & 31u, 4u);
    EXPECT_EQ(R(t5), 0u) << "delay slot not run";
    EXPECT_EQ(R(ra), 0x1234u) << "nothing linked";
  }
}

TEST_F(InterpTest, ControlTransferInADelaySlotIsRecordedAndTheBranchStillStoresItsTarget) {
  struct Case {
    const char* name;
    uint32_t slot;
  } cases[] = {{"J", j(0x80050000)}, {"JAL", jal(0x80050000)}, {"BEQ", beq(zero, zero, 4)},
               {"BLTZ", bltz(t1, 4)}, {"JR", jr(ra)},           {"JALR", jalr(t1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_unsupported_seen = 0;
    poke(kGame + 4, c.slot);
    R(ra) = 0x1111;
    EXPECT_EQ(exec(kGame, beq(zero, zero, 8)), 1);
    EXPECT_EQ(g_unsupported_seen, 1);
    EXPECT_STREQ(g_unsupported_reason, "control-transfer in delay slot");
    EXPECT_EQ(g_unsupported_pc, kGame + 4);
    EXPECT_EQ(g_unsupported_insn, c.slot);
    EXPECT_EQ(ctx.pc, kGame + 4 + 32) << "the BEQ's next address";
    EXPECT_EQ(R(ra), 0x1111u) << "the slot did not run";
  }
}

TEST_F(InterpTest, AnExceptionInADelaySlotKeepsItsVector) {
  poke(kGame + 4, lw(t0, 1, zero));  // misaligned
  EXPECT_EQ(exec(kGame, beq(zero, zero, 8)), 1);
  EXPECT_EQ(ctx.pc, 0x80000080u);
  EXPECT_EQ(ctx.cop0[PSX_COP0_EPC], kGame + 4);
}

TEST_F(InterpTest, DelaySlotInTheBiosRomIsFetchedFromTheRom) {
  kvtest::TempDir dir;
  std::vector<uint32_t> rom(0x80000 / 4, 0);
  rom[0x104 / 4] = addiu(t5, zero, 0x77);
  const auto path = dir / "bios.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rom.data()), 0x80000);
  memory_init(path.c_str());
  poke(0x104, addiu(t5, zero, 0x11));  // the same offset in RAM must not be used
  R(t5) = 0;
  EXPECT_EQ(exec(0xBFC00100, beq(zero, zero, 3)), 1);
  EXPECT_EQ(R(t5), 0x77u);
  EXPECT_EQ(ctx.pc, 0xBFC00104u + 12);
}

// ---------------------------------------------------------------------------
// Loads and stores.

TEST_F(InterpTest, LoadsAndPartialWordMerges) {
  poke(kData, 0x84838281);
  poke(kData + 4, 0x88878685);
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t old_t0;
    uint32_t want;
  } cases[] = {
      {"LB sign-extends", lb(t0, 3, a0), 0, 0xFFFFFF84},
      {"LBU zero-extends", lbu(t0, 3, a0), 0, 0x84},
      {"LH sign-extends", lh(t0, 2, a0), 0, 0xFFFF8483},
      {"LHU zero-extends", lhu(t0, 2, a0), 0, 0x8483},
      {"LW", lw(t0, 4, a0), 0, 0x88878685},
      {"LWL +0", lwl(t0, 0, a0), 0x11223344, 0x81223344},
      {"LWL +1", lwl(t0, 1, a0), 0x11223344, 0x82813344},
      {"LWL +2", lwl(t0, 2, a0), 0x11223344, 0x83828144},
      {"LWL +3", lwl(t0, 3, a0), 0x11223344, 0x84838281},
      {"LWR +0", lwr(t0, 0, a0), 0x11223344, 0x84838281},
      {"LWR +1", lwr(t0, 1, a0), 0x11223344, 0x11848382},
      {"LWR +2", lwr(t0, 2, a0), 0x11223344, 0x11228483},
      {"LWR +3", lwr(t0, 3, a0), 0x11223344, 0x11223384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R(a0) = kData;
    R(t0) = c.old_t0;
    EXPECT_EQ(exec(kGame, c.insn), 0);
    EXPECT_EQ(R(t0), c.want);
  }
}

TEST_F(InterpTest, StoresAndPartialWordMerges) {
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t want;
  } cases[] = {
      {"SB", sb(t0, 1, a0), 0xAAAA44AA},
      {"SH", sh(t0, 2, a0), 0x3344AAAA},
      {"SW", sw(t0, 0, a0), 0x11223344},
      {"SWL +0", swl(t0, 0, a0), 0xAAAAAA11},
      {"SWL +1", swl(t0, 1, a0), 0xAAAA1122},
      {"SWL +2", swl(t0, 2, a0), 0xAA112233},
      {"SWL +3", swl(t0, 3, a0), 0x11223344},
      {"SWR +0", swr(t0, 0, a0), 0x11223344},
      {"SWR +1", swr(t0, 1, a0), 0x223344AA},
      {"SWR +2", swr(t0, 2, a0), 0x3344AAAA},
      {"SWR +3", swr(t0, 3, a0), 0x44AAAAAA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    poke(kData, 0xAAAAAAAA);
    R(a0) = kData;
    R(t0) = 0x11223344;
    g_debug_last_store_pc = 0;
    EXPECT_EQ(exec(kGame, c.insn), 0);
    EXPECT_EQ(peek(kData), c.want);
    EXPECT_EQ(g_debug_last_store_pc, kGame);
  }
}

TEST_F(InterpTest, MisalignedAccessesRaiseAddressErrorsInPlace) {
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t addr;
    uint32_t code;
    uint32_t sr;
    uint32_t vector;
  } cases[] = {
      {"LH odd, BEV clear", lh(t0, 1, a0), 0x80010001, 4, 0x0000003C, 0x80000080},
      {"LH odd, BEV set", lh(t0, 1, a0), 0x80010001, 4, 0x0040003C, 0xBFC00180},
      {"LHU odd", lhu(t0, 1, a0), 0x80010001, 4, 0, 0x80000080},
      {"LW +2", lw(t0, 2, a0), 0x80010002, 4, 0, 0x80000080},
      {"SH odd", sh(t0, 3, a0), 0x80010003, 5, 0, 0x80000080},
      {"SW +1", sw(t0, 1, a0), 0x80010001, 5, 0, 0x80000080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    poke(0x80010000, 0x55555555);
    R(a0) = 0x80010000;
    R(t0) = 0x12345678;
    ctx.cop0[PSX_COP0_SR] = c.sr;
    ctx.cop0[PSX_COP0_CAUSE] = 0x80000300u | (9u << 2);  // BD set, old code 9, software bits
    EXPECT_EQ(exec(kGame, c.insn), 1);
    EXPECT_EQ(ctx.pc, c.vector);
    EXPECT_EQ(ctx.cop0[PSX_COP0_BADVADDR], c.addr);
    EXPECT_EQ(ctx.cop0[PSX_COP0_EPC], kGame);
    EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE], 0x00000300u | (c.code << 2)) << "BD cleared, code set";
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], (c.sr & ~0x3Fu) | ((c.sr << 2) & 0x3Cu)) << "mode bits pushed";
    EXPECT_EQ(R(t0), 0x12345678u) << "nothing loaded";
    EXPECT_EQ(peek(0x80010000), 0x55555555u) << "nothing stored";
  }
}

// ---------------------------------------------------------------------------
// Load delay.

TEST_F(InterpTest, LoadDelayAppliesOnlyInTheKernelAreaAndTheBiosRom) {
  struct Case {
    const char* name;
    uint32_t origin;
    bool delayed;
  } cases[] = {{"kernel area", kKernel, true},
               {"kernel area, KSEG1", 0xA0001000, true},
               {"game code", kGame, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dirty_ram_ld_delay_discard();
    poke(kData, 0x0000BEEF);
    R(a0) = kData;
    R(t0) = 0x01D;
    Program p(c.origin);
    p << lw(t0, 0, a0) << addu(t1, t0, zero) << addu(t2, t0, zero) << nop();
    run(p, p.at(3));
    EXPECT_EQ(R(t1), c.delayed ? 0x01Du : 0xBEEFu);
    EXPECT_EQ(R(t2), 0xBEEFu);
  }
}

TEST_F(InterpTest, LoadDelayInBiosRomCode) {
  poke(kData, 0x0000BEEF);
  R(a0) = kData;
  R(t0) = 7;
  exec(0xBFC00100, lw(t0, 0, a0));
  exec(0xBFC00104, addu(t1, t0, zero));
  exec(0xBFC00108, addu(t2, t0, zero));
  EXPECT_EQ(R(t1), 7u);
  EXPECT_EQ(R(t2), 0xBEEFu);
}

TEST_F(InterpTest, DelayedLoadLandsAfterTheSlotEvenWhenTheSlotWritesTheRegister) {
  poke(kData, 0xBEEF);
  R(a0) = kData;
  Program p(kKernel);
  p << lw(t0, 0, a0) << addiu(t0, zero, 5) << addu(t1, t0, zero) << nop();
  run(p, p.at(3));
  EXPECT_EQ(R(t1), 0xBEEFu);
}

TEST_F(InterpTest, KernelLwlLwrPairMergesIntoTheLoadedValue) {
  poke(kData, 0x44332211);
  poke(kData + 4, 0x88776655);
  R(a0) = kData;
  R(t0) = 0;
  Program p(kKernel);
  // The unaligned word at kData + 1.
  p << lwl(t0, 4, a0) << lwr(t0, 1, a0) << addu(t1, t0, zero) << addu(t2, t0, zero) << nop();
  run(p, p.at(4));
  EXPECT_EQ(R(t1), 0x55000000u) << "right after the LWR: the LWL's result";
  EXPECT_EQ(R(t2), 0x55443322u) << "the merged word";
}

TEST_F(InterpTest, DelayedLoadsOfTwoRegistersInARow) {
  poke(kData, 0x1111);
  poke(kData + 4, 0x2222);
  R(a0) = kData;
  R(t0) = 1;
  R(t1) = 2;
  Program p(kKernel);
  p << lw(t0, 0, a0) << lw(t1, 4, a0) << addu(t2, t0, t1) << addu(t3, t0, t1) << nop();
  run(p, p.at(4));
  EXPECT_EQ(R(t2), 0x1111u + 2u) << "t0 landed, t1 still old";
  EXPECT_EQ(R(t3), 0x3333u);
}

TEST_F(InterpTest, LatchSurvivesABlockEndAndFlushOrDiscardEmptiesIt) {
  poke(kData, 0xBEEF);
  R(a0) = kData;
  R(t0) = 3;
  exec(kKernel, lw(t0, 0, a0));
  EXPECT_EQ(R(t0), 3u);
  dirty_ram_ld_delay_flush(&ctx);
  EXPECT_EQ(R(t0), 0xBEEFu);
  exec(kKernel + 4, addu(t1, t0, zero));
  EXPECT_EQ(R(t1), 0xBEEFu);

  R(t0) = 3;
  poke(kData, 0xCAFE);
  exec(kKernel, lw(t0, 0, a0));
  dirty_ram_ld_delay_discard();
  exec(kKernel + 4, nop());
  exec(kKernel + 8, nop());
  EXPECT_EQ(R(t0), 3u) << "discarded without commit";
}

// ---------------------------------------------------------------------------
// Coprocessors.

TEST_F(InterpTest, Cop0MovesAndRfe) {
  R(t0) = 0xFFFFFFFF;
  exec(kGame, mtc0(t0, c0_cause));
  EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE], 0x300u) << "only bits 8-9 written";
  R(t0) = 0x12345;
  ctx.cop0[PSX_COP0_SR] = 0;
  exec(kGame, mtc0(t0, c0_sr));
  EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x12345u);
  exec(kGame + 4, mfc0(t1, c0_sr));
  EXPECT_EQ(R(t1), 0x12345u) << "the write is visible at once";
  EXPECT_EQ(ctx.pending_load_reg, t1) << "MFC0 makes rt a loaded register";
  EXPECT_EQ(ctx.pending_latency, 0);
  exec(kGame + 8, nop());
  EXPECT_EQ(ctx.prev_slot, t1);

  struct {
    uint32_t sr, want;
  } rfes[] = {{0b111100, 0b111111}, {0b010100, 0b010101}, {0x40000000u | 0b001000, 0x40000000u | 0b000010}};
  for (auto& c : rfes) {
    ctx.cop0[PSX_COP0_SR] = c.sr;
    EXPECT_EQ(exec(kGame, rfe()), 0);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], c.want);
  }
}

TEST_F(InterpTest, Cop0WriteThatEnablesAPendingSoftwareInterruptPollsAtOnce) {
  struct Case {
    const char* name;
    uint32_t sr;
    uint32_t cause_write;
    bool polls;
  } cases[] = {{"enabled and pending", 0x301, 0x100, true},
               {"IEc clear", 0x300, 0x100, false},
               {"masked", 0x201, 0x100, false},
               {"nothing pending", 0x301, 0x000, false}};
  // The cool-down makes the gate stop with its own verdict, so a poll shows
  // without a handler being delivered.
  post_exception_cooldown_until = ~0ull;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.cop0[PSX_COP0_SR] = c.sr;
    ctx.cop0[PSX_COP0_CAUSE] = 0;
    const uint64_t checks = psx_interrupt_total_checks();
    R(t0) = c.cause_write;
    uint32_t next = 0;
    EXPECT_EQ(exec(kGame, mtc0(t0, c0_cause), &next), 0);
    EXPECT_EQ(next, kGame + 4);
    EXPECT_EQ(psx_interrupt_total_checks() - checks, c.polls ? 1u : 0u);
    if (c.polls) {
      EXPECT_EQ(psx_irq_gate_verdict(), PSX_IRQ_VERDICT_COOLDOWN);
      EXPECT_EQ(ctx.pc, kGame + 4);
    }
    EXPECT_EQ(g_dirty_safe_resume_pc, 0u);
  }
}

TEST_F(InterpTest, GteMovesLoadsStoresAndCommands) {
  R(t0) = 0x00050003;
  exec(kGame, mtc2(t0, 12));  // SXY0
  exec(kGame + 4, mfc2(t1, 12));
  EXPECT_EQ(R(t1), 0x00050003u);
  R(t0) = 0x1234;
  exec(kGame, ctc2(t0, 26));  // H
  exec(kGame + 4, cfc2(t1, 26));
  EXPECT_EQ(R(t1), 0x1234u);

  poke(kData, 0x000A0000);  // y = 10, x = 0
  R(a0) = kData;
  R(t0) = 0;
  exec(kGame, mtc2(t0, 12));
  R(t0) = 0x0000000A;  // x = 10
  exec(kGame, mtc2(t0, 13));
  exec(kGame, lwc2(14, 0, a0));
  exec(kGame, cop2(0x06));  // NCLIP
  exec(kGame, swc2(24, 4, a0));  // MAC0
  EXPECT_EQ(peek(kData + 4), 100u);
  EXPECT_EQ(g_debug_last_store_pc, kGame);
}

// ---------------------------------------------------------------------------
// Unsupported instructions, system calls.

TEST_F(InterpTest, UnsupportedInstructionsStopWithTheirReasonAndChangeNothing) {
  struct Case {
    const char* name;
    uint32_t insn;
    const char* reason;
  } cases[] = {
      {"COP1", 0x44000000, "primary opcode"},
      {"LWC0", 0xC0000000, "primary opcode"},
      {"opcode 0x3F", 0xFC000000, "primary opcode"},
      {"SPECIAL 0x01", special(1, 2, 3, 0, 0x01), "SPECIAL funct"},
      {"SPECIAL 0x3F", special(1, 2, 3, 0, 0x3F), "SPECIAL funct"},
      {"REGIMM rt 2", i_type(1, 8, 2, 4), "REGIMM rt"},
      {"COP2 rs 8", r_type(0x12, 8, 0, 0, 0, 0), "COP2 op"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_unsupported_seen = 0;
    const uint64_t aborts = g_dirty_ram_aborts;
    CPUState before = ctx;
    EXPECT_EQ(exec(kGame, c.insn), 1);
    EXPECT_EQ(g_unsupported_seen, 1);
    EXPECT_STREQ(g_unsupported_reason, c.reason);
    EXPECT_EQ(g_unsupported_pc, kGame);
    EXPECT_EQ(g_unsupported_insn, c.insn);
    EXPECT_EQ(g_dirty_ram_aborts, aborts + 1);
    EXPECT_EQ(std::memcmp(before.gpr, ctx.gpr, sizeof ctx.gpr), 0);
    EXPECT_EQ(std::memcmp(before.cop0, ctx.cop0, sizeof ctx.cop0), 0);
    EXPECT_EQ(before.hi, ctx.hi);
    EXPECT_EQ(before.lo, ctx.lo);
  }
  g_unsupported_seen = 0;
  uint32_t next = 0;
  EXPECT_EQ(exec(kGame, special(0, 0, 0, 0, 0x0F), &next), 0) << "SPECIAL 0x0F is a no-operation";
  EXPECT_EQ(next, kGame + 4);
  EXPECT_EQ(g_unsupported_seen, 0);
}

// COP0 operations other than the moves and RFE (rs 1, 3, 5, 7-0x0F, 0x11-0x1F,
// the TLB operations under rs 0x10) change nothing, as on the console's CPU,
// and the block goes on.
TEST_F(InterpTest, OtherCop0OperationsDoNothingAndTheBlockGoesOn) {
  struct Case {
    const char* name;
    uint32_t insn;
  } cases[] = {
      {"rs 1", r_type(0x10, 1, 8, 12, 0, 0)},          {"rs 8", r_type(0x10, 8, 0, 0, 0, 0)},
      {"rs 0x1F", r_type(0x10, 0x1F, 8, 12, 0, 0)},    {"rs 0x10 funct 1 (TLBR)", r_type(0x10, 0x10, 0, 0, 0, 1)},
      {"rs 0x10 funct 8 (TLBP)", r_type(0x10, 0x10, 0, 0, 0, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_unsupported_seen = 0;
    const uint64_t aborts = g_dirty_ram_aborts;
    ctx.cop0[PSX_COP0_SR] = 0x40000401;
    R(t0) = 0x12345678;
    CPUState before = ctx;
    uint32_t next = 0;
    EXPECT_EQ(exec(kGame, c.insn, &next), 0);
    EXPECT_EQ(next, kGame + 4);
    EXPECT_EQ(g_unsupported_seen, 0);
    EXPECT_EQ(g_dirty_ram_aborts, aborts);
    EXPECT_EQ(std::memcmp(before.gpr, ctx.gpr, sizeof ctx.gpr), 0);
    EXPECT_EQ(std::memcmp(before.cop0, ctx.cop0, sizeof ctx.cop0), 0);
  }
}

TEST_F(InterpTest, NativelyHandledSyscallContinuesInTheBlock) {
  R(a0) = 1;  // EnterCriticalSection
  ctx.cop0[PSX_COP0_SR] = 0x401;
  uint32_t next = 0;
  EXPECT_EQ(exec(kGame, syscall()), 0);
  exec(kGame, syscall(), &next);
  EXPECT_EQ(next, kGame + 4);
  EXPECT_EQ(ctx.cop0[PSX_COP0_SR] & 1u, 0u);
}

TEST_F(InterpTest, BreakStopsTheProgram) {
  EXPECT_EXIT(exec(kGame, break_(7)), ::testing::ExitedWithCode(1), "BREAK @ PC=0x80010000, code=0x00007");
}

// ---------------------------------------------------------------------------
// Calls.

TEST_F(InterpTest, CallThroughTheBiosDispatcherReturnsAfterTheDelaySlot) {
  add_probes({0x548});
  actions[0x548] = [](CPUState* c) {
    c->gpr[PSX_REG_V0] = 42;
    c->pc = c->gpr[PSX_REG_RA];
  };
  struct Case {
    const char* name;
    uint32_t insn;
  } cases[] = {{"JAL", jal(0x80000548)}, {"JALR", jalr(t9)}, {"JALR rd 0 links ra", special(t9, 0, 0, 0, 0x09)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    poke(kGame + 4, addiu(t5, zero, 9));
    R(t9) = 0x80000548;
    R(v0) = 0;
    R(ra) = 0;
    probe_log.clear();
    uint32_t next = 0;
    EXPECT_EQ(exec(kGame, c.insn, &next), 0);
    EXPECT_EQ(next, kGame + 8);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(R(v0), 42u);
    EXPECT_EQ(R(t5), 9u);
    EXPECT_EQ(R(ra), kGame + 8);
    EXPECT_EQ(g_nl_exit_code, 13);
    EXPECT_EQ(probe_log, (std::vector<uint32_t>{0x548}));
  }
}

TEST_F(InterpTest, JalrLinksTheNamedRegister) {
  add_probes({0x548});
  actions[0x548] = [](CPUState* c) { c->pc = c->gpr[PSX_REG_T0]; };
  R(t9) = 0x80000548;
  R(ra) = 0x5555;
  uint32_t next = 0;
  EXPECT_EQ(exec(kGame, jalr(t0, t9), &next), 0);
  EXPECT_EQ(R(t0), kGame + 8);
  EXPECT_EQ(R(ra), 0x5555u);
  EXPECT_EQ(next, kGame + 8);
}

TEST_F(InterpTest, CallThatStartsABailEndsTheBlock) {
  add_probes({0x548});
  actions[0x548] = [](CPUState* c) {
    g_psx_call_bail = 1;
    c->pc = 0x80012340;
  };
  // An outer dispatch level runs, so the unwinding passes through this call.
  g_psx_dispatch_depth = 1;
  EXPECT_EQ(exec(kGame, jal(0x80000548)), 1);
  EXPECT_EQ(g_nl_exit_code, 11);
  EXPECT_EQ(g_psx_call_bail, 1);
  g_psx_call_bail = 0;
  g_psx_dispatch_depth = 0;
}

TEST_F(InterpTest, CallsIntoDirtyRamAreInterpretedInline) {
  add_probes({0x548});
  dirty_ram_mark_executable_range(0x40000, 0x1000);
  dirty_ram_mark_executable_range(0x500, 0x100);
  poke(0x80040000, addiu(v0, zero, 1));
  poke(0x80040100, 0xFFFFFFFF);
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t target;
    bool inline_run;
  } cases[] = {
      {"JAL, decodable word", jal(0x80040000), 0x80040000, true},
      {"JAL, word 0xFFFFFFFF", jal(0x80040100), 0x80040100, false},
      {"JAL, clean page", jal(0x80050000), 0x80050000, false},
      {"JAL, dirty kernel area", jal(0x80000548), 0x80000548, false},
      {"JALR does not look at the word", jalr(t9), 0x80040100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R(t9) = c.target;
    R(ra) = 0;
    ctx.pc = 0;
    uint32_t next = 0;
    const int r = exec(kGame, c.insn, &next);
    EXPECT_EQ(R(ra), kGame + 8);
    if (c.inline_run) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(ctx.pc, c.target);
    } else {
      EXPECT_EQ(r, 0) << "through the BIOS dispatcher, back after the call";
      EXPECT_EQ(next, kGame + 8);
      EXPECT_EQ(g_nl_exit_code, 13);
    }
  }
}

TEST_F(InterpTest, CallReturnWatchRecordsJalrInsideItsWindow) {
  add_probes({0x548});
  actions[0x548] = [](CPUState* c) {
    c->gpr[PSX_REG_V0] = 7;
    c->pc = c->gpr[PSX_REG_RA];
  };
  dirty_ram_mark_executable_range(0x40000, 0x1000);
  g_callret_lo = kGame;
  g_callret_hi = kGame + 0x100;
  struct Case {
    const char* name;
    uint32_t pc, target;
    int precise;
    bool recorded;
    uint32_t outcome;
  } cases[] = {
      {"BIOS dispatcher, clean", kGame, 0x80000548, 0, true, 13},
      {"precise mode", kGame + 8, 0x80000548, 1, true, 1},
      {"dirty target inline", kGame + 16, 0x80040000, 0, true, 14},
      {"outside the window", kGame + 0x100, 0x80000548, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_precise_mode = c.precise;
    const uint64_t seq = g_callret_seq;
    R(t9) = c.target;
    R(s0) = 0x50;
    R(s3) = 0x53;
    R(v0) = 0;
    exec(c.pc, jalr(t9));
    ASSERT_EQ(g_callret_seq - seq, c.recorded ? 1u : 0u);
    if (!c.recorded) continue;
    const PsxCallretEntry& e = g_callret_ring[seq & 63];
    EXPECT_EQ(e.call_pc, c.pc);
    EXPECT_EQ(e.target, c.target);
    EXPECT_EQ(e.ra, c.pc + 8);
    EXPECT_EQ(e.s0, 0x50u);
    EXPECT_EQ(e.s3, 0x53u);
    EXPECT_EQ(e.outcome, c.outcome);
    EXPECT_EQ(e.v0_after, c.outcome == 13 ? 7u : 0u);
    EXPECT_EQ(e.static_dispatches, c.outcome == 13 ? 1u : 0u);
  }
  g_callret_lo = g_callret_hi = 0;
}

TEST_F(InterpTest, PreciseModeLeavesTheCallToTheDrivingLoop) {
  g_precise_mode = 1;
  EXPECT_EQ(exec(kGame, jal(0x80040000)), 1);
  EXPECT_EQ(ctx.pc, 0x80040000u);
  EXPECT_EQ(R(ra), kGame + 8);
  EXPECT_TRUE(probe_log.empty());
}

TEST_F(InterpTest, ReturnContract) {
  constexpr uint32_t kExpect = 0x80010008, kSp = 0x801FFF00;
  struct Case {
    const char* name;
    int bail_before;
    uint32_t ra, sp, pc;
    int result;
    int bail_after;
    uint32_t pc_after;
  } cases[] = {
      {"clean", 0, kExpect, kSp, 0, 0, 0, 0},
      {"clean through a mirror", 0, kExpect | 0xA0000000u, kSp, 0, 0, 0, 0},
      {"wrong ra starts a bail", 0, 0x80020000, kSp, 0, 1, 1, 0x80020000},
      {"wrong sp starts a bail", 0, kExpect, kSp - 8, 0, 1, 1, kExpect},
      {"bail resolves at its frame", 1, 0, kSp, kExpect, 0, 0, 0},
      {"bail passes other frames", 1, 0, kSp, 0x80030000, 1, 1, 0x80030000},
      {"bail with the wrong sp passes", 1, 0, kSp + 4, kExpect, 1, 1, kExpect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_psx_call_bail = c.bail_before;
    const uint64_t first = g_psx_bail_first, resolved = g_psx_bail_resolved;
    R(ra) = c.ra;
    R(sp) = c.sp;
    ctx.pc = c.pc;
    EXPECT_EQ(psx_call_contract(&ctx, kExpect, kSp), c.result);
    EXPECT_EQ(g_psx_call_bail, c.bail_after);
    EXPECT_EQ(ctx.pc, c.pc_after);
    EXPECT_EQ(g_psx_bail_first - first, (!c.bail_before && c.result) ? 1u : 0u);
    EXPECT_EQ(g_psx_bail_resolved - resolved, (c.bail_before && !c.result) ? 1u : 0u);
  }
  g_psx_call_bail = 0;
}

TEST_F(InterpTest, PumpBoundary) {
  g_dirty_ram_insns_run = 77;
  ctx.pc = 0;
  const uint64_t fired = g_async_rfe_fire_count;
  EXPECT_EQ(dirty_ram_pump_boundary(&ctx, 0x80010008, 5), 0);
  EXPECT_EQ(ctx.pc, 0x80010008u);
  EXPECT_EQ(s_last_dirty_irq_pump_insns, 77u);
  EXPECT_EQ(g_async_rfe_fire_count, fired + 1) << "resume pc was 0";

  ctx.pc = 0x80010008;
  EXPECT_EQ(dirty_ram_pump_boundary(&ctx, 0x80010008, 5), 0);
  EXPECT_EQ(g_async_rfe_fire_count, fired + 1);

  ctx.pc = 0x80099990;  // somebody moved control
  EXPECT_EQ(dirty_ram_pump_boundary(&ctx, 0x80010008, 5), 1);
  EXPECT_EQ(ctx.pc, 0x80099990u);

  g_psx_call_bail = 1;
  ctx.pc = 0x80010008;
  EXPECT_EQ(dirty_ram_pump_boundary(&ctx, 0x80010008, 5), 1);
  g_psx_call_bail = 0;
  EXPECT_EQ(g_dirty_safe_resume_pc, 0u) << "latches restored";
  EXPECT_EQ(g_cosim_dirty_pump_site, 0u);
}

// ---------------------------------------------------------------------------
// Executed-code maps, decodability, accessors.

TEST_F(InterpTest, ExecutedCodeMapsMarkRamWordsAndPages) {
  exec(0x80012344, nop());
  const uint32_t phys = 0x12344;
  EXPECT_NE(g_dirty_ram_exec_pc_bitmap[phys >> 7] & (1u << ((phys >> 2) & 31u)), 0u);
  EXPECT_NE(g_dirty_ram_exec_page_bitmap[phys >> 17] & (1u << ((phys >> 12) & 31u)), 0u);
  // A mirror marks the same bit; ROM code marks nothing.
  std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
  exec(0xA0012344, nop());
  EXPECT_NE(g_dirty_ram_exec_pc_bitmap[phys >> 7] & (1u << ((phys >> 2) & 31u)), 0u);
  std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
  std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
  exec(0xBFC00100, nop());
  for (uint32_t w : g_dirty_ram_exec_page_bitmap) EXPECT_EQ(w, 0u);
  // Nor does the mirror past the first 2 MiB.
  exec(0x80212344, nop());
  for (uint32_t w : g_dirty_ram_exec_pc_bitmap) ASSERT_EQ(w, 0u);
  // The last word of RAM has the last bit of both maps.
  exec(0x801FFFFC, nop());
  EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[16383], 0x80000000u);
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[15], 0x80000000u);
  // A word already marked leaves a cleared page bit cleared.
  g_dirty_ram_exec_page_bitmap[15] = 0;
  exec(0x801FFFFC, nop());
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[15], 0u);
  exec(0x801FFFF8, nop());
  EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[16383], 0xC0000000u);
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[15], 0x80000000u);
}

TEST_F(InterpTest, RegisterRolesDriveTheLoadOverlap) {
  // After a load into a register and one more instruction, the register
  // holds load-delay credit; an instruction that names it ends the overlap.
  struct Case {
    const char* name;
    Reg loaded;
    uint32_t insn;
    bool names_it;
  } cases[] = {
      {"ADDU rs", t0, addu(t1, t0, t2), true},
      {"ADDU rt", t0, addu(t1, t2, t0), true},
      {"ADDU rd", t0, addu(t0, t1, t2), true},
      {"SLL rt", t0, sll(t1, t0, 2), true},
      {"SLL rs field is not a register", t0, special(t0, t1, t2, 0, 0x00), false},
      {"ADDIU rs", t0, addiu(t1, t0, 1), true},
      {"LUI rt", t0, lui(t0, 1), true},
      {"SW rt", t0, sw(t0, 0, a0), true},
      {"MTLO rs", t0, mtlo(t0), true},
      {"unrelated ADDU", t0, addu(t1, t2, t3), false},
      {"MFLO t1", t0, mflo(t1), false},
      {"JAL names r31", ra, jal(0x80040000), true},
      {"BGEZAL names r31", ra, bgezal(zero, 4), true},
      {"BGEZ does not", ra, bgez(zero, 4), false},
  };
  g_precise_mode = 1;  // calls and branches end at once
  poke(kData, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R(a0) = kData;
    std::memset(ctx.delay, 0, sizeof ctx.delay);
    ctx.slot = 0;
    exec(kGame, lw(c.loaded, 0, a0));
    exec(kGame + 4, nop());
    ASSERT_NE(ctx.delay[c.loaded], 0);
    exec(kGame + 8, c.insn);
    EXPECT_EQ(ctx.delay[c.loaded] == 0, c.names_it);
  }
}

TEST_F(InterpTest, WordsThatLookDecodable) {
  struct Case {
    uint32_t word;
    bool decodable;
  } cases[] = {
      {nop(), true},          {special(0, 0, 0, 0, 0x01), false}, {jr(ra), true},   {syscall(), true},
      {break_(), true},       {special(0, 0, 0, 0, 0x0E), false}, {mult(t0, t1), true},
      {special(0, 0, 0, 0, 0x1C), false}, {nor(t0, t1, t2), true}, {special(0, 0, 0, 0, 0x28), false},
      {sltu(t0, t1, t2), true}, {bgezal(t0, 1), true},  {i_type(1, 0, 2, 0), false},
      {j(0), true},           {mtc0(t0, 12), true},   {0x44000000, false},  {mfc2(t0, 1), true},
      {0x4C000000, false},    {lwr(t0, 0, a0), true}, {0x9C000000, false},  {sw(t0, 0, a0), true},
      {swr(t0, 0, a0), true}, {0xBC000000, false},    {0xC0000000, true},   {lwc2(1, 0, a0), true},
      {0xE0000000, true},     {swc2(1, 0, a0), true}, {0xC4000000, false},
  };
  for (const Case& c : cases) EXPECT_EQ(dirty_ram_word_looks_decodable(c.word), c.decodable) << std::hex << c.word;
}

TEST_F(InterpTest, AccessorsAndResync) {
  g_exec_phase = 3;
  EXPECT_EQ(psx_exec_phase(), 3);
  g_exec_phase = 0;
  g_dirty_interp_active = 1;
  EXPECT_EQ(dirty_ram_interp_is_active(), 1);
  g_dirty_interp_active = 0;
  s_interp_entry_poll = 63;
  g_dirty_ram_insns_run = 1234;
  dirty_ram_irq_ambient_resync_after_restore();
  EXPECT_EQ(s_interp_entry_poll, 0u);
  EXPECT_EQ(s_last_dirty_irq_pump_insns, 1234u);
  poke(0x100, 0xA1B2C3D4);
  EXPECT_EQ(fetch_word(0x100), 0xA1B2C3D4u);
}

TEST(InterpStubs, DoNothing) {
  EXPECT_EQ(interp_init(nullptr), 0);
  EXPECT_EQ(interp_step(nullptr), 0);
  EXPECT_EQ(interp_run(nullptr, 100), 0);
  EXPECT_EQ(interp_hit_breakpoint(0x80010000), 0);
  EXPECT_EQ(interp_break_add(0x80010000), -1);
  EXPECT_EQ(interp_break_remove(0x80010000), 0);
  EXPECT_EQ(interp_break_clear_all(), 0);
  EXPECT_EQ(interp_trace_enable(1), 0);
  EXPECT_EQ(interp_trace_count(), 0);
  uint32_t pc = 1, insn = 2;
  EXPECT_EQ(interp_trace_get(0, &pc, &insn), 0);
}

// A whole loop, driven like the mixed dispatcher drives it.
TEST_F(InterpTest, LoopProgramComputesASum) {
  Program p(kGame);
  p << addiu(t0, zero, 10) << move(t1, zero);
  const uint32_t loop = p.here();
  p << addu(t1, t1, t0);
  p << addiu(t0, t0, -1);
  p << bne(t0, zero, p.to(loop)) << nop();
  p << sw(t1, 0, a0) << nop();
  R(a0) = kData;
  EXPECT_EQ(run(p, p.at(7)), p.at(7));
  EXPECT_EQ(peek(kData), 55u);
}

}  // namespace

// ---------------------------------------------------------------------------
// The block loop's quiet path (all slow modes off) and its generic path
// (taken here because PGXP is on, which only keeps shadow values) must leave
// the same state: registers, the load-delay tracker, the latch, the clock,
// memory, the executed-code map and the block's result.

namespace {

// What a block leaves: its result, registers, the load-delay tracker and
// latch, the clock, memory and the executed-code maps.
struct BlockState {
  int rc = 0;
  uint32_t end_pc = 0, end_word = 0;
  uint64_t insns = 0, slot_insns = 0, cycles = 0;
  int32_t unsupported = 0, precise = 0;
  uint32_t pc = 0, hi = 0, lo = 0, data[16] = {}, exec_word = 0;
  uint32_t exec_page_words[32] = {}, exec_pages = 0;  // the code page's word map and the page map word
  uint64_t exec_maps = 0;                             // a fingerprint of both whole maps
  uint32_t gpr[32] = {};
  uint8_t delay[33] = {};
  uint8_t slot = 0, prev_slot = 0, pending_reg = 0;
  int32_t pending_latency = 0;
  bool latch_armed = false;
  uint32_t latch_age = 0, latch_rt = 0, latch_val = 0;
  uint32_t batch = 0;  // the charge batch as the run left it
  bool operator==(const BlockState&) const = default;
};

class BlockLoopTest : public InterpTest {
 protected:
  // The state a run from origin left, the latch's waiting value included;
  // then the latch flushed and the batch added to the clock.
  void capture(BlockState& s, uint32_t origin) {
    s.batch = g_psx_cyc_batch;
    s.unsupported = g_unsupported_seen;
    s.precise = g_precise_mode;
    s.latch_armed = g_ld_pend_armed;
    s.latch_age = g_ld_pend_age;
    s.latch_rt = g_ld_pend_rt;
    s.latch_val = g_ld_pend_val;
    dirty_ram_ld_delay_flush(&ctx);
    s.pc = ctx.pc;
    s.hi = ctx.hi;
    s.lo = ctx.lo;
    std::memcpy(s.gpr, ctx.gpr, sizeof s.gpr);
    std::memcpy(s.delay, ctx.delay, sizeof s.delay);
    s.slot = ctx.slot;
    s.prev_slot = ctx.prev_slot;
    s.pending_reg = ctx.pending_load_reg;
    s.pending_latency = ctx.pending_latency;
    std::memcpy(s.data, g_psx_ram + (kData & 0x1FFFFFu), sizeof s.data);
    s.exec_word = g_dirty_ram_exec_pc_bitmap[(origin & 0x1FFFFFu) >> 7];
    std::memcpy(s.exec_page_words, &g_dirty_ram_exec_pc_bitmap[((origin & 0x1FFFFFu) >> 12) * 32],
                sizeof s.exec_page_words);
    s.exec_pages = g_dirty_ram_exec_page_bitmap[(origin & 0x1FFFFFu) >> 17];
    s.exec_maps = psx_fnv1a64_update(psx_fnv1a64(g_dirty_ram_exec_pc_bitmap, sizeof g_dirty_ram_exec_pc_bitmap),
                                     g_dirty_ram_exec_page_bitmap, sizeof g_dirty_ram_exec_page_bitmap);
    psx_cyc_batch_flush();
  }

  // Runs p as one block from its origin with all slow modes off (PGXP on
  // when pgxp: the loop's generic path), the instruction cache cold or, with
  // warm, holding every line of p; prepare, when given, sets up more state
  // before the run. Returns the state the block leaves.
  BlockState run_block(const Program& p, uint32_t guard, bool pgxp, bool warm = false,
                       const std::function<void()>& prepare = nullptr) {
    psx_load_delay_enabled();
    std::memset(g_psx_ram, 0, 0x30000);
    p.store_to(g_psx_ram);
    for (uint32_t i = 0; i < 16; ++i) poke(kData + 4 * i, 0x89AB1111u * (i + 1));
    dirty_ram_reset_for_boot();
    dirty_ram_ld_delay_discard();
    psx_icache_reset();
    if (warm)
      for (uint32_t a = p.origin & ~15u; a < p.here(); a += 16) psx_icache_miss_fill(a);
    g_unsupported_seen = 0;
    g_precise_mode = 0;
    std::memset(ctx.gpr, 0, sizeof ctx.gpr);
    std::memset(ctx.delay, 0, sizeof ctx.delay);
    ctx.slot = 0;
    ctx.prev_slot = PSX_NO_REG;
    ctx.pending_load_reg = PSX_NO_REG;
    ctx.pending_latency = 0;
    ctx.pc = 0;
    ctx.hi = ctx.lo = 0;
    ctx.muldiv_ready_cycle = 0;
    R(a0) = kData;
    R(a1) = kGame + 0x200;
    R(a2) = 0x1F801070;  // the interrupt status register
    R(t6) = 0x12345;
    R(t7) = 0x678;
    if (prepare) prepare();
    pgxp_set_enabled(pgxp);
    EXPECT_EQ(g_psx_icache_active, 1);
    EXPECT_EQ(g_psx_load_delay, 1);

    BlockState s;
    const uint64_t cycles0 = psx_get_cycle_count();
    const uint64_t slots0 = g_dirty_ram_insns_run;
    ++g_psx_cyc_bb_defer;
    s.rc = exec_block_to_transfer(&ctx, p.origin, guard, &s.insns, &s.end_pc, &s.end_word);
    --g_psx_cyc_bb_defer;
    pgxp_set_enabled(0);
    s.cycles = psx_get_cycle_count() - cycles0;
    s.slot_insns = g_dirty_ram_insns_run - slots0;
    capture(s, p.origin);
    return s;
  }

  // p driven one instruction at a time through exec_one_fetched (as the
  // mixed dispatcher drives it, calls in precise mode) for at most steps
  // instructions or until an instruction has no semantics, with the charge
  // deferred or not.
  BlockState run_one(const Program& p, uint32_t steps, bool deferred, bool warm,
                     const std::function<void()>& prepare) {
    BlockState s = run_block(p, 0, false, warm, prepare);  // guard 0: the set-up only
    const uint64_t cycles0 = psx_get_cycle_count();
    const uint64_t slots0 = g_dirty_ram_insns_run;
    if (deferred) ++g_psx_cyc_bb_defer;
    g_precise_mode = 1;  // calls only go to their target
    uint32_t pc = p.origin;
    for (uint32_t i = 0; i < steps && !g_unsupported_seen; ++i) {
      uint32_t next = 0;
      s.rc = exec_one_fetched(&ctx, pc, fetch_word(pc & 0x1FFFFCu), &next);
      pc = s.rc ? ctx.pc : next;
      ++s.insns;
    }
    if (deferred) --g_psx_cyc_bb_defer;
    g_precise_mode = 0;
    s.end_pc = pc;
    s.cycles = psx_get_cycle_count() - cycles0;
    s.slot_insns = g_dirty_ram_insns_run - slots0;
    capture(s, p.origin);
    return s;
  }

  // p run with the lean forms off and on, cold and warm: the same state;
  // as one block, and one instruction at a time with the charge deferred
  // and not.
  void expect_lean_agrees(const Program& p, uint32_t guard, const std::function<void()>& prepare = nullptr) {
    for (int warm = 0; warm < 2; ++warm) {
      SCOPED_TRACE(warm ? "warm cache" : "cold cache");
      BlockState states[2];
      for (int lean = 0; lean < 2; ++lean) {
        g_interp_lean_block = lean != 0;
        states[lean] = run_block(p, guard, false, warm != 0, prepare);
      }
      g_interp_lean_block = true;
      EXPECT_TRUE(states[0] == states[1]);
      EXPECT_NE(states[0].exec_word, 0u) << "the block ran";
      for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "one at a time, deferred" : "one at a time");
        BlockState ones[2];
        for (int lean = 0; lean < 2; ++lean) {
          g_interp_lean_block = lean != 0;
          ones[lean] = run_one(p, guard < 40 ? guard : 40, deferred, warm != 0, prepare);
        }
        g_interp_lean_block = true;
        EXPECT_TRUE(ones[0] == ones[1]);
      }
    }
  }
};

}  // namespace

TEST_F(BlockLoopTest, QuietAndGenericPathsLeaveTheSameState) {
  struct Case {
    const char* name;
    uint32_t origin;
    std::function<void(Program&)> code;
    uint32_t guard;
    int rc;  // the block's result: 3 after a branch or jump, 1 after another end
  };
  const Case cases[] = {
      {"loads, then a branch with a store in its slot", kGame,
       [](Program& p) {
         p << lw(t1, 0, a0) << addu(t2, t1, t1) << lhu(t3, 6, a0) << sltu(t4, t3, t2) << lw(t5, 8, a0)
           << lw(t5, 12, a0) << bne(t2, zero, 3) << sw(t2, 4, a0);
       },
       100, 3},
      {"kernel-area loads through the latch, a load in the slot", kKernel,
       [](Program& p) {
         p << lw(t0, 0, a0) << lw(t1, 4, a0) << addu(t2, t0, t1) << beq(zero, zero, 2) << lw(t3, 8, a0);
       },
       100, 3},
      {"a transfer in a delay slot", kGame, [](Program& p) { p << addiu(t0, zero, 1) << j(kGame + 0x40) << j(kGame); },
       100, 2},
      {"a word without semantics", kGame, [](Program& p) { p << addiu(t0, zero, 1) << 0xFC000000u; }, 100, 2},
      {"a call runs in precise mode", kGame, [](Program& p) { p << jal(kGame + 0x100) << addiu(t0, zero, 9); }, 100, 3},
      {"a call with a store in its slot", kGame,
       [](Program& p) { p << lw(t1, 0, a0) << jal(kGame + 0x100) << sw(t1, 4, a0); }, 100, 3},
      {"a call with a transfer in its slot", kGame, [](Program& p) { p << jal(kGame + 0x100) << j(kGame); }, 100, 2},
      {"jr with a load in its slot", kGame,
       [](Program& p) { p << lw(t1, 0, a0) << jr(a1) << lw(t2, 4, a0); }, 100, 3},
      {"a multiply waited for", kGame,
       [](Program& p) { p << mult(t6, t7) << mfhi(t0) << mflo(t1) << addu(t2, t0, t1) << j(kGame) << nop(); }, 100, 3},
      {"a misaligned load ends the block with an address error", kGame,
       [](Program& p) { p << addiu(t0, zero, 1) << lw(t1, 1, a0) << addiu(t2, zero, 2); }, 100, 1},
      {"a misaligned jump target is an address error at the jump", kGame,
       [](Program& p) { p << addiu(a2, a1, 2) << jr(a2) << nop(); }, 100, 3},
      {"the guard ends straight code", kGame,
       [](Program& p) { p << addiu(t0, zero, 1) << addiu(t0, t0, 1) << addiu(t0, t0, 1) << addiu(t0, t0, 1); }, 3, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Program p(k.origin);
    k.code(p);
    BlockState states[2];
    for (int pgxp = 0; pgxp < 2; ++pgxp) states[pgxp] = run_block(p, k.guard, pgxp != 0);
    EXPECT_TRUE(states[0] == states[1]);
    EXPECT_EQ(states[0].rc, k.rc);
    EXPECT_NE(states[0].exec_word, 0u) << "the block ran";
  }
  g_unsupported_seen = 0;
}

// The lean loop (the commonest instructions inline, the others through the
// quiet path out of line, the general loop where the quiet conditions stop
// holding) and the general loop must leave the same state, with the cache
// cold (every line's first word misses) and warm.
TEST_F(BlockLoopTest, LeanAndGeneralLoopsLeaveTheSameState) {
  struct Case {
    const char* name;
    uint32_t origin;
    std::function<void(Program&)> code;
    uint32_t guard = 100;
    std::function<void()> prepare = nullptr;
  };
  const Case cases[] = {
      {"the ALU and immediate forms, then a taken bne", kGame,
       [](Program& p) {
         p << addiu(t0, zero, -5) << lui(t1, 0x1234) << ori(t1, t1, 0x5678) << sll(t2, t1, 3) << srl(t3, t1, 4)
           << sra(t4, t0, 1) << sllv(t5, t1, t0) << srlv(t2, t2, t0) << srav(t3, t0, t7) << addu(t4, t4, t1)
           << subu(t5, t5, t0) << and_(s0, t1, t0) << or_(s1, t1, t0) << xor_(s2, t1, t0) << nor(s3, t1, t0)
           << slt(s4, t0, t1) << sltu(s5, t0, t1) << slti(s6, t0, -4) << sltiu(s7, t0, 3) << andi(v0, t1, 0xF0F0)
           << xori(v1, t1, 0xFFFF) << mthi(t1) << mtlo(t0) << addiu(zero, t0, 1) << addu(zero, t1, t1)
           << add(t8, t1, t0) << sub(t9, t1, t0) << addi(s0, t1, -3) << bne(t0, zero, 3) << addu(t6, t6, t7);
       }},
      {"RAM loads and their tracker: the same register twice, into r0, used at once", kGame,
       [](Program& p) {
         p << lw(t1, 0, a0) << addu(t2, t1, t1) << lh(t3, 6, a0) << lhu(t4, 4, a0) << lw(t5, 8, a0)
           << lw(t5, 12, a0) << lw(zero, 0, a0) << addu(t6, t5, t4) << lh(t7, 2, a0) << lb(s0, 3, a0)
           << lbu(s1, 5, a0) << nop() << beq(zero, zero, 2) << sll(zero, zero, 0);
       }},
      {"a loaded register named as rt, rs and rd while it has credit", kGame,
       [](Program& p) {
         p << lw(t1, 0, a0) << nop() << addu(t2, t0, t1) << lw(t3, 4, a0) << nop() << ori(t3, t0, 1)
           << lw(t4, 8, a0) << nop() << sll(t5, t4, 2) << lw(t5, 12, a0) << nop() << addu(t5, t0, t0)
           << bne(t5, t1, 2) << nop();
       }},
      {"kernel-area loads through the latch", kKernel,
       [](Program& p) {
         p << addiu(t0, zero, 1) << lw(t1, 0, a0) << addu(t2, t1, t0) << addiu(t3, t1, 1) << addu(t4, t1, t1)
           << lw(t5, 4, a0) << lw(t6, 4, a0) << addu(t7, t5, t6) << lhu(s0, 8, a0) << lbu(s1, 9, a0)
           << lw(s2, 12, a0) << sw(s2, 16, a0) << bgtz(t5, 2) << nop();
       }},
      {"kernel-area LWL/LWR merging into the latched register", kKernel,
       [](Program& p) {
         p << lw(t1, 0, a0) << lwl(t1, 7, a0) << lwr(t1, 4, a0) << addu(t2, t1, zero) << lw(t3, 8, a0)
           << addiu(t4, t3, 1) << lwl(t3, 11, a0) << beq(zero, zero, 2) << nop();
       }},
      {"kernel-area loads in a delay slot and after the branch", kKernel,
       [](Program& p) { p << lw(t1, 0, a0) << beq(t1, t1, 2) << lw(t2, 4, a0); }},
      {"jr with an ALU slot", kGame, [](Program& p) { p << addiu(t0, zero, 3) << jr(a1) << addiu(t1, t0, 1); }},
      {"jal with an ALU slot", kGame,
       [](Program& p) { p << addiu(t0, zero, 3) << jal(kGame + 0x100) << ori(t1, t0, 8); }},
      {"jal with a store and a load in the slot", kGame,
       [](Program& p) { p << jal(kGame + 0x100) << sw(t6, 0, a0) << nop(); }},
      {"jalr", kGame, [](Program& p) { p << addiu(t0, zero, 1) << jalr(a1) << nop(); }},
      {"a taken bltzal whose slot reads the link", kGame,
       [](Program& p) { p << addiu(t0, zero, -1) << bltzal(t0, 4) << addu(t1, ra, zero); }},
      {"bgezal, not taken", kGame, [](Program& p) { p << addiu(t0, zero, -1) << bgezal(t0, 4) << nop(); }},
      {"bltz not taken", kGame, [](Program& p) { p << bltz(t6, 4) << nop(); }},
      {"bgez taken", kGame, [](Program& p) { p << addiu(t0, zero, 2) << bgez(t0, 4) << xor_(t1, t0, t7); }},
      {"blez not taken", kGame, [](Program& p) { p << blez(t6, 4) << nop(); }},
      {"bgtz and blez on zero", kGame,
       [](Program& p) { p << bgtz(zero, 4) << nop() << blez(zero, 4) << addiu(t0, zero, 1); }},
      {"a misaligned load in a delay slot", kGame,
       [](Program& p) { p << addiu(t0, zero, 1) << bne(t0, zero, 4) << lw(t1, 2, a0) << nop(); }},
      {"a store into the code's own page, a plain one in a slot", kGame,
       [](Program& p) {
         p << addiu(t0, zero, 1) << sw(t0, 0, a1) << addiu(t1, zero, 2) << bne(t0, zero, 2) << sb(t1, 4, a0);
       }},
      {"bgtz taken after a loaded register", kGame,
       [](Program& p) { p << lw(t0, 0, a0) << bgtz(t0, 4) << addu(t1, t0, t0); }},
      {"j with a nop slot", kGame, [](Program& p) { p << addiu(t0, zero, 1) << j(kGame + 0x40) << nop(); }},
      {"a branch with a store in its slot", kGame,
       [](Program& p) { p << addiu(t0, zero, 1) << bne(t0, zero, 2) << sw(t0, 4, a0); }},
      {"a branch with a transfer in its slot", kGame,
       [](Program& p) { p << addiu(t0, zero, 1) << beq(zero, zero, 2) << j(kGame); }},
      // The slot starts a cache line: with the cache cold its tag misses.
      {"a transfer in a slot that starts a cache line", kGame,
       [](Program& p) { p << addiu(t0, zero, 1) << nop() << nop() << beq(zero, zero, 2) << jr(a1); }},
      {"a branch with a multiply in its slot", kGame,
       [](Program& p) { p << addiu(t0, zero, 1) << beq(zero, zero, 2) << mult(t6, t7); }},
      {"multiply and divide waited for", kGame,
       [](Program& p) {
         p << multu(t6, t7) << mflo(t0) << div(t6, t7) << addiu(t1, zero, 1) << mfhi(t2) << divu(t6, zero)
           << mflo(t3) << mfhi(t4) << j(kGame) << nop();
       }},
      {"an unsupported REGIMM form", kGame, [](Program& p) { p << addiu(t0, zero, 1) << i_type(1, t0, 2, 1) << nop(); }},
      {"a word without semantics", kGame, [](Program& p) { p << addiu(t0, zero, 1) << 0xFC000000u << nop(); }},
      {"an unsupported SPECIAL function", kGame, [](Program& p) { p << addiu(t0, zero, 1) << special(0, 0, 0, 0, 0x3F); }},
      {"an I/O load and a misaligned load", kGame,
       [](Program& p) { p << addiu(t0, zero, 1) << lw(t1, 0, a2) << addiu(t2, t1, 1) << lw(t3, 2, a0) << nop(); }},
      {"an I/O halfword and byte load", kGame,
       [](Program& p) { p << lhu(t1, 0, a2) << lb(t2, 0, a2) << addu(t3, t1, t2) << b(2) << nop(); }},
      {"a misaligned halfword load", kGame, [](Program& p) { p << addiu(t0, zero, 1) << lhu(t3, 1, a0) << nop(); }},
      {"a misaligned store", kGame, [](Program& p) { p << addiu(t0, zero, 1) << sh(t0, 1, a0) << nop(); }},
      {"jr to a misaligned address", kGame, [](Program& p) { p << addiu(t0, zero, 1) << jr(a3) << nop(); },
       100, [this] { R(a3) = kGame + 0x202; }},
      {"stores between ALU stretches", kGame,
       [](Program& p) {
         p << addiu(t0, zero, 1) << sw(t0, 0, a0) << addiu(t1, zero, 2) << sh(t1, 6, a0) << sb(t1, 9, a0)
           << lw(t2, 0, a0) << swl(t2, 13, a0) << swr(t2, 16, a0) << bne(t2, zero, 2) << addu(t3, t2, t1);
       }},
      {"coprocessor moves and a syscall-free COP0 read", kGame,
       [](Program& p) {
         p << mfc0(t0, 12) << addu(t1, t0, t0) << mtc2(t1, 1) << mfc2(t2, 1) << cfc2(t3, 31) << b(2) << nop();
       }},
      {"the guard in straight code", kGame,
       [](Program& p) { p << addiu(t0, zero, 1) << addiu(t0, t0, 1) << addiu(t0, t0, 1) << addiu(t0, t0, 1); }, 3},
      {"the guard on a branch", kGame,
       [](Program& p) { p << addiu(t0, zero, 1) << bne(t0, zero, 2) << addiu(t1, zero, 1); }, 2},
      {"a pending load and load-delay credit at the start", kGame,
       [](Program& p) {
         p << addu(t3, t2, t1) << addiu(t4, zero, 1) << addu(t5, t1, t4) << lw(t1, 0, a0) << addiu(t4, t4, 1)
           << bne(t1, zero, 2) << addu(t6, t1, t4);
       },
       100,
       [this] {
         ctx.pending_load_reg = t1;
         ctx.pending_latency = 4;
         ctx.delay[t2] = 2;
         ctx.slot = t2;
       }},
      {"a latched kernel load waiting at the start", kKernel,
       [](Program& p) { p << addu(t3, t1, t1) << lw(t1, 0, a0) << lw(t2, 0, a0) << b(2) << addu(t4, t1, t2); },
       100,
       [] {
         g_ld_pend_armed = true;
         g_ld_pend_age = 0;
         g_ld_pend_rt = t1;
         g_ld_pend_val = 0xCAFE;
       }},
      // The lean handlers run the first 2 MiB only; the general loop
      // carries on in the mirror above.
      {"straight code running on into the RAM mirror", 0x801FFFF0u,
       [](Program& p) {
         for (int i = 0; i < 6; ++i) p << addiu(t0, t0, i + 1);
         p << j(kGame) << nop();
       }},
      {"a branch whose delay slot lies in the RAM mirror", 0x801FFFF4u,
       [](Program& p) { p << addiu(t0, zero, 2) << lw(t1, 0, a0) << bne(t0, zero, 4) << addu(t2, t1, t0) << nop(); }},
      {"straight code over three cache lines", kGame,
       [](Program& p) {
         for (int i = 0; i < 10; ++i) p << addiu(t0, t0, i);
         p << beq(zero, zero, 2) << nop();
       }},
      // The count passes the points where the loop takes stock (every 256
      // instructions) and the guard falls on, before and after one.
      {"600 instructions, then a branch", kGame,
       [](Program& p) {
         for (int i = 0; i < 600; ++i) p << (i % 7 == 3 ? lw(t1, 0, a0) : addiu(t0, t0, i));
         p << beq(zero, zero, 2) << nop();
       },
       1000},
      {"the guard at the 256th instruction", kGame,
       [](Program& p) {
         for (int i = 0; i < 300; ++i) p << addiu(t0, t0, i);
       },
       256},
      {"the guard at the 257th instruction", kKernel,
       [](Program& p) {
         for (int i = 0; i < 300; ++i) p << (i % 5 == 0 ? lw(t1, 0, a0) : addu(t0, t0, t1));
       },
       257},
      {"the guard on a branch past the 256th instruction", kGame,
       [](Program& p) {
         for (int i = 0; i < 299; ++i) p << addiu(t0, t0, i);
         p << bne(t0, zero, 2) << addiu(t1, zero, 1);
       },
       300},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Program p(k.origin);
    k.code(p);
    expect_lean_agrees(p, k.guard, k.prepare);
  }
  g_unsupported_seen = 0;
}

// The service point at each distance over the run: the batch reaches its
// limit at a different instruction each time (the straight forms, a load, a
// store, a branch and its slot each meet it), run one at a time with the
// charge not deferred as the quiet path runs it: the batch the run leaves
// shows where the clock last moved.
TEST_F(BlockLoopTest, LeanFormsMeetTheBatchLimitWhereTheQuietPathDoes) {
  Program p(kGame);
  for (int i = 0; i < 3; ++i)
    p << addiu(t0, zero, 1) << lw(t1, 0, a0) << addu(t2, t1, t0) << sw(t2, 4, a0) << ori(t3, t2, 1)
      << bne(t0, zero, 2) << lhu(t4, 6, a0) << addiu(t5, t4, 1) << sh(t5, 8, a0) << beq(zero, zero, 2) << nop();
  p << j(kGame) << nop();
  for (uint32_t ahead = 1; ahead <= 150; ++ahead) {
    SCOPED_TRACE(testing::Message() << "service point " << ahead << " cycles on");
    expect_lean_agrees(p, 100, [ahead] {
      psx_cyc_batch_flush();
      psx_next_service_cycle = psx_cycle_count + ahead;
    });
  }
}

// Every instruction form the lean loop runs inline, in the kernel area
// right after a load (the latch ages across it) and with the loaded
// register read after it, and in game code after a load with credit.
TEST_F(BlockLoopTest, LeanAndGeneralLoopsAgreeAfterALoadForEveryForm) {
  const uint32_t forms[] = {
      sll(t2, t0, 3), srl(t2, t0, 1), sra(t2, t0, 2), sllv(t2, t0, t7), srlv(t2, t0, t7), srav(t2, t0, t7),
      special(0, 0, 0, 0, 0x0F) /* sync */, mfhi(t2), mthi(t0), mflo(t2), mtlo(t0), mult(t0, t7), multu(t0, t7),
      div(t0, t7), divu(t0, t7), add(t2, t0, t7), addu(t2, t0, t7), sub(t2, t0, t7), subu(t2, t0, t7),
      and_(t2, t0, t7), or_(t2, t0, t7), xor_(t2, t0, t7), nor(t2, t0, t7), slt(t2, t0, t7), sltu(t2, t0, t7),
      addi(t2, t0, 5), addiu(t2, t0, -5), slti(t2, t0, 9), sltiu(t2, t0, 9), andi(t2, t0, 0xFF), ori(t2, t0, 0xF0),
      xori(t2, t0, 0x0F), lui(t2, 0x1234), lb(t2, 1, a0), lh(t2, 2, a0), lw(t2, 4, a0), lbu(t2, 5, a0),
      lhu(t2, 6, a0), sb(t0, 9, a0), sh(t0, 10, a0), sw(t0, 12, a0),
      // the same forms naming the loaded register
      addu(t2, t1, t7), sll(t1, t0, 1), lw(t1, 8, a0), sw(t1, 12, a0), mult(t1, t1),
  };
  for (const uint32_t form : forms) {
    SCOPED_TRACE(testing::Message() << std::hex << form);
    for (const uint32_t origin : {kKernel, kGame}) {
      Program p(origin);
      p << lw(t1, 0, a0) << form << addu(t3, t1, t1) << lw(t1, 4, a0) << addu(t3, t3, t1) << form
        << b(2) << form;
      expect_lean_agrees(p, 100, [this] { R(t0) = 0x80000001u; });
    }
  }
  g_unsupported_seen = 0;
}

// Random straight code with a transfer at the end, in game code and in the
// kernel area, from random registers and a random load-delay state: the
// lean and the general loop leave the same state.
TEST_F(BlockLoopTest, LeanAndGeneralLoopsAgreeOnRandomCode) {
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto rnd = [&seed](uint32_t n) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return uint32_t(seed % n);
  };
  // Registers the code may write (a0, the data pointer, stays).
  // Few registers, so that instructions often read what the ones before
  // them loaded or wrote.
  const Reg dst[] = {zero, t0, t1, t2, t3, ra};
  const Reg src[] = {zero, t0, t1, t2, t3, ra, a0, t6};
  auto D = [&] { return dst[rnd(std::size(dst))]; };
  auto S = [&] { return src[rnd(std::size(src))]; };
  auto straight = [&](bool in_slot) -> uint32_t {
    switch (rnd(in_slot ? 22 : 26)) {
      case 0: return addu(D(), S(), S());
      case 1: return subu(D(), S(), S());
      case 2: return sll(D(), S(), rnd(32));
      case 3: return srav(D(), S(), S());
      case 4: return slt(D(), S(), S());
      case 5: return sltu(D(), S(), S());
      case 6: return or_(D(), S(), S());
      case 7: return nor(D(), S(), S());
      case 8: return addiu(D(), S(), int32_t(rnd(65536)) - 32768);
      case 9: return slti(D(), S(), int32_t(rnd(200)) - 100);
      case 10: return andi(D(), S(), rnd(65536));
      case 11: return lui(D(), rnd(65536));
      case 12: return lw(D(), int32_t(rnd(16) * 4), a0);
      case 13: return lhu(D(), int32_t(rnd(32) * 2), a0);
      case 14: return lh(D(), int32_t(rnd(32) * 2), a0);
      case 15: return lbu(D(), int32_t(rnd(64)), a0);
      case 16: return sw(S(), int32_t(rnd(16) * 4), a0);
      case 17: return sb(S(), int32_t(rnd(64)), a0);
      case 18: return mult(S(), S());
      case 19: return mflo(D());
      case 20: return mthi(S());
      case 21: return nop();
      case 22: return lwl(D(), int32_t(rnd(64)), a0);
      case 23: return lwr(D(), int32_t(rnd(64)), a0);
      case 24: return mfhi(D());
      default: return divu(S(), S());
    }
  };
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    Program p(i % 2 ? kKernel : kGame);
    const uint32_t len = 1 + rnd(12);
    for (uint32_t k = 0; k < len; ++k) p << straight(false);
    switch (rnd(6)) {
      case 0: p << bne(S(), S(), 4); break;
      case 1: p << beq(S(), S(), 4); break;
      case 2: p << bgezal(S(), 4); break;
      case 3: p << jr(a1); break;
      case 4: p << jal(kGame + 0x100); break;
      default: p << j(kGame + 0x40); break;
    }
    p << straight(true) << nop();
    const uint32_t regs_seed = rnd(1u << 30);
    const uint32_t pending = rnd(4);
    expect_lean_agrees(p, 100, [this, regs_seed, pending] {
      uint32_t x = regs_seed | 1u;
      for (Reg r : {t0, t1, t2, t3, t4, t5, s0, s1, v0, t6, t7}) {
        x = x * 1664525u + 1013904223u;
        R(r) = (x >> 3) % 7 == 0 ? 0 : x;
      }
      if (pending == 1) {
        ctx.pending_load_reg = t1;
        ctx.pending_latency = 3;
      } else if (pending == 2) {
        ctx.delay[t2] = 2;
        ctx.slot = t2;
      }
    });
    if (HasFailure()) break;
  }
  g_unsupported_seen = 0;
}

// Stores the quiet paths make inline must leave what the accessor leaves:
// every hook, workaround and watcher the accessor runs for some address or
// mode takes the accessor, the rest is written and counted as it counts it.
namespace {

// What three stores (word, halfword, byte) at a3 left behind them.
struct StoreEffects {
  uint32_t bytes[2] = {};
  uint64_t stores = 0, kseg2 = 0, d44 = 0, inputs_gen = 0, calls = 0;
  uint32_t dirty[16] = {}, text_modified[16] = {}, exec_pages[16] = {}, exec_words[32] = {};
  uint32_t overlay_gen = 0;
  bool operator==(const StoreEffects&) const = default;
};

uint64_t s_custom_writes = 0;
void counting_write_word(uint32_t addr, uint32_t v) {
  ++s_custom_writes;
  psx_write_word(addr, v);
}

uint8_t s_store_text_ref[64];

}  // namespace

TEST_F(BlockLoopTest, InlineStoresLeaveWhatTheAccessorLeaves) {
  constexpr uint32_t kWatchedData = kData + 0x3000;
  struct Case {
    const char* name;
    uint32_t target;
    std::function<void(CPUState&)> prepare;  // after the fixture's set-up, before the run
    std::function<bool(const StoreEffects&)> shows;  // the case's own effect is there
  };
  const auto page_of = [](uint32_t a) { return (a & 0x1FFFFFu) >> 12; };
  const Case cases[] = {
      {"plain RAM", kData + 0x40, nullptr,
       [](const StoreEffects& e) { return e.stores == 3 && e.bytes[0] == 0x44332211u; }},
      {"a page that holds executed code", kData + 0x1000,
       [&](CPUState&) {
         const uint32_t page = page_of(kData + 0x1000);
         g_dirty_ram_exec_page_bitmap[page >> 5] |= 1u << (page & 31u);
         g_dirty_ram_exec_pc_bitmap[page * 32] = 0xFFu;
       },
       [&](const StoreEffects& e) {
         const uint32_t page = page_of(kData + 0x1000);
         return (e.exec_pages[page >> 5] & (1u << (page & 31u))) == 0;
       }},
      {"the kernel area", 0x80008000u, nullptr, [](const StoreEffects& e) { return e.dirty[0] == 1u << 8; }},
      {"the text guard's range", 0x801E0000u,
       [](CPUState&) {
         for (uint32_t i = 0; i < sizeof s_store_text_ref; ++i) s_store_text_ref[i] = uint8_t(i);
         dirty_ram_register_text_image(0x1E0000u, s_store_text_ref, sizeof s_store_text_ref);
       },
       [](const StoreEffects& e) { return e.text_modified[0x1E0 >> 5] != 0; }},
      {"a watched overlay page", kWatchedData,
       [&](CPUState&) {
         const uint32_t page = page_of(kWatchedData);
         overlay_watch_bitmap[page >> 5] |= 1u << (page & 31u);
       },
       [](const StoreEffects& e) { return e.overlay_gen == 3; }},
      {"the watched word", 0x80079D44u, nullptr, [](const StoreEffects& e) { return e.d44 == 1; }},
      {"the cache isolated", kData + 0x80,
       [](CPUState& c) {
         c.cop0[PSX_COP0_SR] |= 0x10000u;
         memory_set_sr_ptr(&c.cop0[PSX_COP0_SR]);
       },
       [](const StoreEffects& e) { return e.bytes[0] == 0 && e.stores == 3; }},
      {"KSEG2", 0xC0000000u, nullptr, [](const StoreEffects& e) { return e.kseg2 == 3; }},
      {"the scratchpad", 0x1F800010u, nullptr, [](const StoreEffects& e) { return e.bytes[0] == 0x44332211u; }},
      {"another accessor", kData + 0xC0, [](CPUState& c) { c.write32 = counting_write_word; },
       [](const StoreEffects& e) { return e.calls == 1; }},
  };
  Program p(kGame);
  p << sw(t0, 0, a3) << sh(t0, 4, a3) << sb(t0, 6, a3) << j(kGame + 0x100) << nop();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StoreEffects effects[3];  // lean loop, general loop's quiet path, generic path
    for (int way = 0; way < 3; ++way) {
      g_interp_lean_block = way == 0;
      StoreEffects& e = effects[way];
      uint64_t stores0 = 0, kseg20 = 0, d440 = 0, gen0 = 0;
      run_block(p, 100, way == 2, false, [&] {
        std::memset(g_psx_ram + 0x8000, 0, 16);
        std::memset(g_psx_ram + 0x79D40, 0, 16);
        std::memset(g_psx_ram + 0x1E0000, 0, 16);
        std::memset(memory_get_scratchpad_ptr() + 0x10, 0, 8);
        R(a3) = k.target;
        R(t0) = 0x44332211u;
        s_custom_writes = 0;
        if (k.prepare) k.prepare(ctx);
        stores0 = g_guest_store_count;
        kseg20 = g_kseg2_ignored_writes;
        d440 = g_d44_seq;
        gen0 = g_dispatch_inputs_gen;
      });
      e.bytes[0] = psx_read_word_raw(k.target);
      e.bytes[1] = psx_read_word_raw(k.target + 4);
      e.stores = g_guest_store_count - stores0;
      e.kseg2 = g_kseg2_ignored_writes - kseg20;
      e.d44 = g_d44_seq - d440;
      e.inputs_gen = g_dispatch_inputs_gen - gen0;
      e.calls = s_custom_writes;
      for (uint32_t i = 0; i < 16; ++i) {
        e.dirty[i] = dirty_ram_get_bitmap_word(i);
        e.text_modified[i] = text_modified_bitmap[i];
        e.exec_pages[i] = g_dirty_ram_exec_page_bitmap[i];
      }
      std::memcpy(e.exec_words, &g_dirty_ram_exec_pc_bitmap[page_of(k.target) * 32], sizeof e.exec_words);
      e.overlay_gen = overlay_page_gen[page_of(k.target)];
      ctx.cop0[PSX_COP0_SR] &= ~0x10000u;
      ctx.write32 = psx_write_word;
    }
    g_interp_lean_block = true;
    EXPECT_TRUE(effects[0] == effects[2]) << "lean loop and accessor";
    EXPECT_TRUE(effects[1] == effects[2]) << "general loop and accessor";
    EXPECT_TRUE(k.shows(effects[0]));
  }
  dirty_ram_reset_for_boot();
}

// The lean loop holds the tags of words it found marked: every change of
// the tags and every clear of the executed-code map must forget them, so a
// second run of a block marks and misses as the general loop's does. The
// block starts mid-line, so a fill at its first word does not hide a held
// tag left over.
TEST_F(BlockLoopTest, HeldTagsAreForgottenWhenTheTagsOrTheMarksChange) {
  struct Case {
    const char* name;
    std::function<void()> before;   // ahead of the first run
    std::function<void()> between;  // between the runs
    bool marks_cleared;
  };
  const Case cases[] = {
      {"a store into the code's page", nullptr, [] { psx_write_word(kGame + 0x800, 1); }, true},
      {"the boot reset of the maps", nullptr, [] { dirty_ram_reset_for_boot(); }, true},
      {"the cache reset", nullptr, [] { psx_icache_reset(); }, false},
      {"a block 4 KiB on, at the same cache index", nullptr,
       [this] {
         Program q(kGame + 4 + 0x1000);
         q << addiu(t4, zero, 1) << addiu(t5, t4, 2) << sll(t6, t5, 1) << xor_(t7, t6, t4) << beq(zero, zero, 2)
           << nop();
         q.store_to(g_psx_ram);
         uint64_t insns = 0;
         uint32_t end_pc = 0, end_word = 0;
         ++g_psx_cyc_bb_defer;
         exec_block_to_transfer(&ctx, q.origin, 100, &insns, &end_pc, &end_word);
         --g_psx_cyc_bb_defer;
       },
       false},
      // The replay puts back the tags recorded at its start: all invalid.
      {"a shadow replay of the tags",
       [] {
         uint32_t warm[PSX_ICACHE_WORDS];
         std::memcpy(warm, g_psx_icache_tv, sizeof warm);
         for (uint32_t& t : g_psx_icache_tv) t = 1;
         ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
         std::memcpy(g_psx_icache_tv, warm, sizeof warm);
       },
       [] { ASSERT_EQ(psx_icache_shadow_replay_begin(), 1); }, false},
  };
  Program p(kGame + 4);
  p << addiu(t0, zero, 1) << addiu(t1, t0, 2) << sll(t2, t1, 1) << xor_(t3, t2, t0) << beq(zero, zero, 2) << nop();
  const uint32_t code_word = ((kGame + 4) & 0x1FFFFFu) >> 7;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BlockState first[2], second[2];
    uint32_t cleared_word[2] = {};
    for (int lean = 0; lean < 2; ++lean) {
      g_interp_lean_block = lean != 0;
      // Warm: the first run finds every word's tag and holds it.
      first[lean] = run_block(p, 100, false, true, k.before);
      k.between();
      cleared_word[lean] = g_dirty_ram_exec_pc_bitmap[code_word];
      BlockState& s = second[lean];
      const uint64_t cycles0 = psx_get_cycle_count();
      ++g_psx_cyc_bb_defer;
      s.rc = exec_block_to_transfer(&ctx, p.origin, 100, &s.insns, &s.end_pc, &s.end_word);
      --g_psx_cyc_bb_defer;
      s.cycles = psx_get_cycle_count() - cycles0;
      capture(s, p.origin);
      psx_icache_shadow_abort();
    }
    g_interp_lean_block = true;
    EXPECT_TRUE(first[0] == first[1]);
    EXPECT_TRUE(second[0] == second[1]);
    EXPECT_NE(second[0].exec_word, 0u) << "the second run marked the code";
    if (k.marks_cleared) {
      EXPECT_EQ(cleared_word[0], 0u) << "the marks were cleared";
    } else {
      EXPECT_GT(second[0].cycles, first[0].cycles) << "the second run missed the lines";
    }
  }
}

// exec_block_after reports a block that ended on the quiet path with
// nothing called out since its conditions were last tested, which lets the
// next block skip testing them; every other end leaves the report off.
TEST_F(BlockLoopTest, ABlockReportsAQuietEndOnlyWhenNothingCalledOutAfterTheLastTest) {
  struct Case {
    const char* name;
    std::function<void(Program&)> code;
    bool pgxp;  // a mode the quiet path leaves out
    bool quiet_end;
  };
  const Case cases[] = {
      {"straight code, a RAM load and store, a branch with a straight slot",
       [](Program& p) { p << lw(t1, 0, a0) << sw(t1, 4, a0) << bne(t1, zero, 2) << addiu(t0, zero, 1); }, false, true},
      {"a byte load in the slot calls out", [](Program& p) { p << j(kGame + 0x40) << lb(t1, 0, a0); }, false, false},
      {"an I/O store in the slot calls out", [](Program& p) { p << j(kGame + 0x40) << sw(zero, 4, a2); }, false, false},
      {"a call in the slot's place", [](Program& p) { p << jal(kGame + 0x40) << nop(); }, false, true},
      {"a word without semantics", [](Program& p) { p << addiu(t0, zero, 1) << 0xFC000000u; }, false, false},
      {"a mode the quiet path leaves out", [](Program& p) { p << addiu(t0, zero, 1) << j(kGame) << nop(); }, true,
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Program p(kGame);
    k.code(p);
    run_block(p, 0, false, true);  // the set-up only, the cache warm
    pgxp_set_enabled(k.pgxp);
    g_block_ended_quiet = !k.quiet_end;
    uint64_t insns = 0;
    uint32_t end_pc = 0, end_word = 0;
    ++g_psx_cyc_bb_defer;
    exec_block_after(&ctx, p.origin, 100, &insns, &end_pc, &end_word, false);
    --g_psx_cyc_bb_defer;
    pgxp_set_enabled(0);
    psx_cyc_batch_flush();
    dirty_ram_ld_delay_flush(&ctx);
    EXPECT_EQ(g_block_ended_quiet, k.quiet_end);
  }
  g_unsupported_seen = 0;
}
