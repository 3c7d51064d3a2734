// The interpreter: instruction semantics, delay slots, address errors, the
// load-delay latch, the nested-call sequence, the return contract and the
// boundary check, the executed-code maps and the unsupported-instruction
// record. Programs are written with the test encoder.
#include "interp_fixture.h"

using namespace kvtest::interp;

namespace {

// ---------------------------------------------------------------------------
// Register-only instructions.

TEST_F(InterpTest, AluInstructions) {
  // t1 and t2 are loaded before every row, also for the immediate forms that do not read t2. The
  // expected value is looked for in dest, which is r0 in the last row. Two rows worth working
  // through: SRAV by 0x21 shifts by 0x21 & 31 = 1, so 0x80000000 becomes 0xC0000000; SLTIU with -1
  // extends the immediate to 0xFFFFFFFF and then compares unsigned, so 0xFFFFFFFE is below it and
  // the result is 1.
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
    // A leftover pattern in the destination makes an instruction that writes nothing fail, since
    // no row expects 0xDEADBEEF.
    R(t0) = 0xDEADBEEF;
    R(t1) = c.t1;
    R(t2) = c.t2;
    uint32_t next = 0;
    // A return of 0 means that the block goes on at the address stored in next; the branch and
    // exception tests below get 1, with the new address in ctx.pc instead.
    EXPECT_EQ(exec(kGame, c.insn, &next), 0);
    EXPECT_EQ(next, kGame + 4);
    EXPECT_EQ(ctx.gpr[c.dest], c.want);
    EXPECT_EQ(ctx.gpr[0], 0u);
  }
}

TEST_F(InterpTest, MultiplyDivideAndHiLo) {
  // Division truncates toward zero: -7 / 2 gives LO = -3 and HI = -1, the remainder taking the
  // dividend's sign. A zero divisor does not trap; HI gets the dividend and LO gets -1, or 1 when
  // a signed dividend is negative. 0x80000000 / -1 does not fit in 32 bits and must give back
  // 0x80000000 with remainder 0, a case that C++ leaves undefined for a plain signed division.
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
    // The results are checked once in the CPU state and once through the move instructions, so a
    // wrong MFHI or MFLO is told apart from wrong arithmetic.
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
  // Read after the DIV has been executed, so the difference covers only the MFLO and its wait, not
  // the issue of the divide itself.
  const uint64_t before = psx_get_cycle_count();
  exec(kGame + 4, mflo(t3));
  // A lower bound is used and not the exact remainder of the 37 cycles, so the test does not
  // depend on how many of them had already passed when the MFLO began.
  EXPECT_GE(psx_get_cycle_count() - before, 30u) << "the 37-cycle divide is waited for";
  EXPECT_EQ(R(t3), 14u);
}

TEST_F(InterpTest, LockstepReplayChargesNoCycles) {
  for (int replay : {0, 1}) {
    SCOPED_TRACE(replay);
    g_ls_replay_active = replay;
    // Load-delay credit left in the current slot could absorb the cycle that the next instruction
    // is charged, and the check below wants exactly 1 cycle without replay and 0 with it.
    ctx.delay[ctx.slot] = 0;
    const uint64_t before = psx_get_cycle_count();
    exec(kGame, addiu(t0, t0, 1));
    EXPECT_EQ(psx_get_cycle_count() - before, replay ? 0u : 1u);
  }
  // The replay flag is a global, and while it is set no instruction is charged, so it must not
  // stay on after this test.
  g_ls_replay_active = 0;
}

// ---------------------------------------------------------------------------
// Branches, jumps and delay slots.

TEST_F(InterpTest, BranchesRunTheirDelaySlotAndStoreTheNextAddress) {
  // rs_value goes into t1 while t2 is fixed at 5, so for BEQ and BNE the value 5 means equal and 6
  // means different. The linking forms write ra whether or not they are taken, which is why links
  // is a column of its own.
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
    // The slot adds to t5 and does not just set it, so running it twice would leave 2 and be
    // noticed.
    poke(kGame + 4, addiu(t5, t5, 1));  // the delay slot
    R(t1) = c.rs_value;
    R(t2) = 5;
    R(t5) = 0;
    R(ra) = 0;
    const uint64_t slots = g_dirty_ram_insns_run;
    EXPECT_EQ(exec(kGame, c.insn), 1);
    // The offset counts words from the delay slot: 8 words are 32 bytes, so a taken branch goes to
    // kGame + 36. One that is not taken goes to kGame + 8, past the slot that has already run.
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
  // With t1 read after the slot, it would be 0, the BNE would not be taken and ctx.pc would be
  // kGame + 8.
  EXPECT_EQ(ctx.pc, kGame + 4 + 32);
}

TEST_F(InterpTest, JumpsAndJumpRegister) {
  poke(kGame + 4, addiu(t5, zero, 1));
  EXPECT_EQ(exec(kGame, j(0x80045670)), 1);
  EXPECT_EQ(ctx.pc, 0x80045670u);
  EXPECT_EQ(R(t5), 1u);

  // J keeps the top four bits of the delay slot's address.
  EXPECT_EQ(exec(0x0FFFFFFC, j(0x00000100)), 1);
  // The slot of a jump at 0x0FFFFFFC lies at 0x10000000, in the next 256 MiB region. Taking the
  // top bits from the jump's own address would give 0x00000100.
  EXPECT_EQ(ctx.pc, 0x10000100u);

  // The jumps above left t5 at 1, so it is cleared to show that the JR runs its own slot.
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
    // t5 and ra hold known values that the slot and the link would overwrite; both must come
    // through unchanged, because the target is checked before either of them takes effect.
    R(t5) = 0;
    R(ra) = 0x1234;
    R(t1) = 0x80033332;
    // With SR at 0 the BEV bit is clear, which selects the vector at 0x80000080 and not the one in
    // ROM.
    ctx.cop0[PSX_COP0_SR] = 0;
    EXPECT_EQ(exec(kGame, link ? jalr(t1) : jr(t1)), 1);
    EXPECT_EQ(ctx.pc, 0x80000080u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_BADVADDR], 0x80033332u);
    // EPC names the jump instruction, while BadVaddr holds the misaligned target.
    EXPECT_EQ(ctx.cop0[PSX_COP0_EPC], kGame);
    // The exception code sits in bits 2 to 6 of Cause; 4 is the address error of a load or an
    // instruction fetch.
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
    // The record is global and outlasts a case, so it is cleared here to make each case prove that
    // it was written again.
    g_unsupported_seen = 0;
    poke(kGame + 4, c.slot);
    // JAL and JALR would overwrite ra, so an unchanged 0x1111 shows that these slots were refused
    // before they linked.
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
  // The exception has already stored its vector in ctx.pc when control comes back to the taken
  // branch. If the branch then stored its target as usual, pc would be kGame + 36 and the handler
  // would be lost.
  EXPECT_EQ(ctx.pc, 0x80000080u);
  // EPC is the address of the faulting slot, not that of the branch before it.
  EXPECT_EQ(ctx.cop0[PSX_COP0_EPC], kGame + 4);
}

TEST_F(InterpTest, DelaySlotInTheBiosRomIsFetchedFromTheRom) {
  kvtest::TempDir dir;
  std::vector<uint32_t> rom(0x80000 / 4, 0);
  rom[0x104 / 4] = addiu(t5, zero, 0x77);
  const auto path = dir / "bios.bin";
  // The stream is a temporary, destroyed at the end of this statement, so the file is written out
  // and closed before memory_init opens it. The size is the full 512 KiB of the BIOS ROM.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rom.data()), 0x80000);
  memory_init(path.c_str());
  poke(0x104, addiu(t5, zero, 0x11));  // the same offset in RAM must not be used
  R(t5) = 0;
  EXPECT_EQ(exec(0xBFC00100, beq(zero, zero, 3)), 1);
  EXPECT_EQ(R(t5), 0x77u);
  // The slot is at 0xBFC00104 and the offset is 3 words, so the target is 0xBFC00110, still in the
  // ROM segment.
  EXPECT_EQ(ctx.pc, 0xBFC00104u + 12);
}

// ---------------------------------------------------------------------------
// Loads and stores.

TEST_F(InterpTest, LoadsAndPartialWordMerges) {
  // Memory is little-endian, so the bytes from kData on are 81, 82, 83, 84 and then 85 to 88. LWL
  // fills t0 from the top down to the addressed byte: at +1 it takes 0x8281 for the upper half and
  // keeps 0x3344. LWR fills from the bottom: at +1 it takes 0x848382 and keeps the top byte 0x11.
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
    // The load runs at a game address, where the value lands without a load delay, so t0 can be
    // checked straight away.
    EXPECT_EQ(exec(kGame, c.insn), 0);
    EXPECT_EQ(R(t0), c.want);
  }
}

TEST_F(InterpTest, StoresAndPartialWordMerges) {
  // Each byte of t0 and the background of 0xAA can be told apart in the result. SWL at +1 stores
  // the upper half of t0 into the two lowest bytes, giving 0xAAAA1122; SWR at +1 stores the three
  // low bytes of t0 from byte 1 upward, giving 0x223344AA.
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
    // Cleared for each row, so that every kind of store, the partial ones included, must record
    // its own address.
    g_debug_last_store_pc = 0;
    EXPECT_EQ(exec(kGame, c.insn), 0);
    EXPECT_EQ(peek(kData), c.want);
    EXPECT_EQ(g_debug_last_store_pc, kGame);
  }
}

TEST_F(InterpTest, MisalignedAccessesRaiseAddressErrorsInPlace) {
  // Loads raise code 4 and stores code 5. The two first rows differ only in BEV, bit 22 of SR,
  // which moves the vector from 0x80000080 to 0xBFC00180.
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
    // Only the exception code and BD change; the software interrupt bits 8 and 9 that were set
    // beforehand must survive.
    EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE], 0x00000300u | (c.code << 2)) << "BD cleared, code set";
    // Entering an exception shifts the three pairs of mode and interrupt-enable bits up by one
    // pair and clears the lowest. With 0x3C in SR this gives 0x30, and bits from 6 up, BEV among
    // them, stay as they were.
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
    // A load still waiting in the latch from the case before would land in t0 and spoil this one.
    dirty_ram_ld_delay_discard();
    poke(kData, 0x0000BEEF);
    R(a0) = kData;
    R(t0) = 0x01D;
    Program p(c.origin);
    p << lw(t0, 0, a0) << addu(t1, t0, zero) << addu(t2, t0, zero) << nop();
    // The program stops at the NOP, index 3. The first ADDU is in the load-delay slot and copies
    // the old 0x1D in kernel code, the second already copies the loaded value. In game code both
    // see the loaded value.
    run(p, p.at(3));
    EXPECT_EQ(R(t1), c.delayed ? 0x01Du : 0xBEEFu);
    EXPECT_EQ(R(t2), 0xBEEFu);
  }
}

TEST_F(InterpTest, LoadDelayInBiosRomCode) {
  poke(kData, 0x0000BEEF);
  R(a0) = kData;
  R(t0) = 7;
  // Every instruction word is passed to exec directly, so no ROM image is needed here. The pending
  // load has to last from one exec call to the next for the old value 7 to be seen.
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
  // The order is load, write of 5 in the slot, landing of the load. A result of 5 would mean that
  // the load had been put into the register before the slot ran, or had been dropped because of
  // the slot's write.
  EXPECT_EQ(R(t1), 0xBEEFu);
}

TEST_F(InterpTest, KernelLwlLwrPairMergesIntoTheLoadedValue) {
  // The bytes from kData on are 11, 22, 33, 44, 55, so the word at kData + 1 is 0x55443322. The
  // LWL at offset 4 supplies the top byte 0x55, the LWR at offset 1 the lower three.
  poke(kData, 0x44332211);
  poke(kData + 4, 0x88776655);
  R(a0) = kData;
  R(t0) = 0;
  Program p(kKernel);
  // The unaligned word at kData + 1.
  p << lwl(t0, 4, a0) << lwr(t0, 1, a0) << addu(t1, t0, zero) << addu(t2, t0, zero) << nop();
  run(p, p.at(4));
  EXPECT_EQ(R(t1), 0x55000000u) << "right after the LWR: the LWL's result";
  // The LWR must merge with the value still waiting in the latch. Merging with the register
  // itself, which is still 0 when the LWR reads it, would give 0x00443322.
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
  // The second load sits in the slot of the first one, so t0 lands when it is done, while t1 needs
  // one instruction more. Both loads must be kept apart: the newer one may not push out or hold
  // back the older.
  EXPECT_EQ(R(t2), 0x1111u + 2u) << "t0 landed, t1 still old";
  EXPECT_EQ(R(t3), 0x3333u);
}

TEST_F(InterpTest, LatchSurvivesABlockEndAndFlushOrDiscardEmptiesIt) {
  poke(kData, 0xBEEF);
  R(a0) = kData;
  R(t0) = 3;
  exec(kKernel, lw(t0, 0, a0));
  EXPECT_EQ(R(t0), 3u);
  // The value is still in the latch after the load's exec call has ended. Flushing writes it to
  // the register, which code that reads the CPU state from outside the interpreter would otherwise
  // find out of date.
  dirty_ram_ld_delay_flush(&ctx);
  EXPECT_EQ(R(t0), 0xBEEFu);
  exec(kKernel + 4, addu(t1, t0, zero));
  EXPECT_EQ(R(t1), 0xBEEFu);

  R(t0) = 3;
  poke(kData, 0xCAFE);
  exec(kKernel, lw(t0, 0, a0));
  dirty_ram_ld_delay_discard();
  // Two instructions give a load that was kept by mistake every chance to land before t0 is
  // checked.
  exec(kKernel + 4, nop());
  exec(kKernel + 8, nop());
  EXPECT_EQ(R(t0), 3u) << "discarded without commit";
}

// ---------------------------------------------------------------------------
// Coprocessors.

TEST_F(InterpTest, Cop0MovesAndRfe) {
  // All ones try to set every bit of Cause; just the two software interrupt bits may be written by
  // a program.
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
  // Once another instruction has run, the register MFC0 had marked as loaded moves on from
  // pending_load_reg to prev_slot.
  exec(kGame + 8, nop());
  EXPECT_EQ(ctx.prev_slot, t1);

  // RFE copies bits 2 to 5 of SR into bits 0 to 3 and leaves bits 4 and 5 as they are, so 0b010100
  // becomes 0b010101. Bit 30 in the last row shows that the upper bits are kept.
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
  // A poll needs three things together: IEc (bit 0 of SR), a pending bit in Cause, and the same
  // bit enabled in SR. In the masked row SR enables only bit 9 while the write raises bit 8.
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
    // Cause starts empty, so it is the MTC0 itself that makes the interrupt pending.
    ctx.cop0[PSX_COP0_CAUSE] = 0;
    const uint64_t checks = psx_interrupt_total_checks();
    R(t0) = c.cause_write;
    uint32_t next = 0;
    EXPECT_EQ(exec(kGame, mtc0(t0, c0_cause), &next), 0);
    EXPECT_EQ(next, kGame + 4);
    EXPECT_EQ(psx_interrupt_total_checks() - checks, c.polls ? 1u : 0u);
    if (c.polls) {
      EXPECT_EQ(psx_irq_gate_verdict(), PSX_IRQ_VERDICT_COOLDOWN);
      // The address of the next instruction must be in ctx.pc before the poll, since that is where
      // a delivered handler would return to.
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

  // The three screen points become (0, 0), (10, 0) and (0, 10), each loaded by the MTC2 or LWC2
  // below.
  poke(kData, 0x000A0000);  // y = 10, x = 0
  R(a0) = kData;
  R(t0) = 0;
  exec(kGame, mtc2(t0, 12));
  R(t0) = 0x0000000A;  // x = 10
  exec(kGame, mtc2(t0, 13));
  exec(kGame, lwc2(14, 0, a0));
  // For these points every product of NCLIP is zero except x1 * y2 = 10 * 10, so MAC0 is 100. The
  // order of the points gives the sign.
  exec(kGame, cop2(0x06));  // NCLIP
  exec(kGame, swc2(24, 4, a0));  // MAC0
  EXPECT_EQ(peek(kData + 4), 100u);
  // SWC2 has to record its address like the CPU's own stores do.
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
    // A full copy of the state, so that registers, COP0, HI and LO can be compared after the
    // refused instruction. The abort counter and the record are the parts that must change.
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
    // Both values are chosen to show a wrong decoding. Treated as RFE, an operation would clear
    // bit 0 of this SR; treated as MTC0, the rows with rt 8 and rd 12 would copy t0 into SR.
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
  // Interrupts start enabled in bit 0, so finding it cleared at the end shows that the system call
  // was carried out and not merely stepped over.
  ctx.cop0[PSX_COP0_SR] = 0x401;
  uint32_t next = 0;
  EXPECT_EQ(exec(kGame, syscall()), 0);
  exec(kGame, syscall(), &next);
  EXPECT_EQ(next, kGame + 4);
  EXPECT_EQ(ctx.cop0[PSX_COP0_SR] & 1u, 0u);
}

TEST_F(InterpTest, BreakStopsTheProgram) {
  // The interpreter ends the process on BREAK. EXPECT_EXIT runs the statement in a child process,
  // so the test program itself goes on, and matches the message the child wrote to its error
  // output.
  EXPECT_EXIT(exec(kGame, break_(7)), ::testing::ExitedWithCode(1), "BREAK @ PC=0x80010000, code=0x00007");
}

// ---------------------------------------------------------------------------
// Calls.

TEST_F(InterpTest, CallThroughTheBiosDispatcherReturnsAfterTheDelaySlot) {
  add_probes({0x548});
  // Stands in for the called routine: it sets a result and returns through ra, so the call can be
  // checked for both the value and the way back.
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
    // A pc of 0 is the sign of a finished call; the address to go on from is handed over in next,
    // past the delay slot.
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
  // The routine returns through t0 because that is where this JALR put its link.
  actions[0x548] = [](CPUState* c) { c->pc = c->gpr[PSX_REG_T0]; };
  R(t9) = 0x80000548;
  R(ra) = 0x5555;
  uint32_t next = 0;
  EXPECT_EQ(exec(kGame, jalr(t0, t9), &next), 0);
  EXPECT_EQ(R(t0), kGame + 8);
  // ra is not touched by a JALR that names another register, and the call still counts as returned
  // although ra does not hold the return address.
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
  // The routine has left for another address with the bail flag set. The call must report 1 and
  // leave the flag set, so that the outer level goes on unwinding; a result of 0 would run the
  // code after the call as if it had returned.
  EXPECT_EQ(exec(kGame, jal(0x80000548)), 1);
  EXPECT_EQ(g_nl_exit_code, 11);
  EXPECT_EQ(g_psx_call_bail, 1);
  // The bail flag and the dispatch depth are globals that steer later calls, so both go back to
  // their idle values.
  g_psx_call_bail = 0;
  g_psx_dispatch_depth = 0;
}

TEST_F(InterpTest, CallsIntoDirtyRamAreInterpretedInline) {
  add_probes({0x548});
  // Ranges are given as physical addresses, while the calls below use KSEG0 ones. The second range
  // covers 0x548, to show that a marked page in the kernel area still goes through the dispatcher.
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
    // Cleared so that the target found here after an inline call can only come from that call.
    ctx.pc = 0;
    uint32_t next = 0;
    const int r = exec(kGame, c.insn, &next);
    EXPECT_EQ(R(ra), kGame + 8);
    if (c.inline_run) {
      // Inline does not mean that the callee has already run: the call links ra, puts the target
      // into ctx.pc and returns 1, and the driving loop goes on from there.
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
  // The window includes its lower bound and leaves out the upper one, which is why the call at
  // kGame + 0x100 is not recorded.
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
    // The ring has 64 entries and is indexed by the sequence number, so the value read before the
    // call names the entry that the call wrote.
    const PsxCallretEntry& e = g_callret_ring[seq & 63];
    EXPECT_EQ(e.call_pc, c.pc);
    EXPECT_EQ(e.target, c.target);
    EXPECT_EQ(e.ra, c.pc + 8);
    EXPECT_EQ(e.s0, 0x50u);
    EXPECT_EQ(e.s3, 0x53u);
    EXPECT_EQ(e.outcome, c.outcome);
    // Only the dispatcher runs the callee before the record is completed. In precise mode and for
    // an inline target the callee has yet to run, so v0 is still the 0 set above and no dispatch
    // is counted.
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
  // Nothing was dispatched, although the target's page is not marked as dirty and would go to the
  // dispatcher in normal mode.
  EXPECT_TRUE(probe_log.empty());
}

TEST_F(InterpTest, ReturnContract) {
  constexpr uint32_t kExpect = 0x80010008, kSp = 0x801FFF00;
  // A pc of 0 on entry means the callee has returned. ra and sp must then match the caller's
  // frame, ra without regard to the segment, as the mirror row shows; otherwise a bail starts with
  // pc set to ra. While a bail runs, pc is the address being sought: a frame where both pc and sp
  // match takes it, clears the flag and sets pc to 0, and other frames pass it on unchanged.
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
    // The two counters mark the start and the end of a bail. Passing one through a frame moves
    // neither of them.
    EXPECT_EQ(g_psx_bail_first - first, (!c.bail_before && c.result) ? 1u : 0u);
    EXPECT_EQ(g_psx_bail_resolved - resolved, (c.bail_before && !c.result) ? 1u : 0u);
  }
  g_psx_call_bail = 0;
}

TEST_F(InterpTest, PumpBoundary) {
  g_dirty_ram_insns_run = 77;
  ctx.pc = 0;
  const uint64_t fired = g_async_rfe_fire_count;
  // With pc at 0 the pump fills in the resume address itself and reports 0, so the block may go
  // on. It also notes the instruction count, from which the distance to the next pump can be
  // measured.
  EXPECT_EQ(dirty_ram_pump_boundary(&ctx, 0x80010008, 5), 0);
  EXPECT_EQ(ctx.pc, 0x80010008u);
  EXPECT_EQ(s_last_dirty_irq_pump_insns, 77u);
  EXPECT_EQ(g_async_rfe_fire_count, fired + 1) << "resume pc was 0";

  ctx.pc = 0x80010008;
  EXPECT_EQ(dirty_ram_pump_boundary(&ctx, 0x80010008, 5), 0);
  EXPECT_EQ(g_async_rfe_fire_count, fired + 1);

  ctx.pc = 0x80099990;  // somebody moved control
  // A pc other than the resume address is kept and answered with 1: the block must end, or the
  // move of control would be lost.
  EXPECT_EQ(dirty_ram_pump_boundary(&ctx, 0x80010008, 5), 1);
  EXPECT_EQ(ctx.pc, 0x80099990u);

  g_psx_call_bail = 1;
  ctx.pc = 0x80010008;
  // The bail flag alone ends the block, even though pc equals the resume address.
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
  // The word map has one bit per instruction word, so 32 words or 128 bytes share an entry:
  // 0x12344 is bit 17 of entry 0x246. The page map has one bit per 4 KiB page: here bit 18 of
  // entry 0.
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
  // The page bit is set only along with a word bit that was still clear. Whoever clears the page
  // map alone will not see pages again whose executed words are all marked already.
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[15], 0u);
  exec(0x801FFFF8, nop());
  // The word below the last one was not marked yet, so it adds bit 30 and brings the page bit
  // back.
  EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[16383], 0xC0000000u);
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[15], 0x80000000u);
}

TEST_F(InterpTest, RegisterRolesDriveTheLoadOverlap) {
  // After a load into a register and one more instruction, the register
  // holds load-delay credit; an instruction that names it ends the overlap.
  struct Case {
    // The loaded register differs by row because JAL and BGEZAL name r31 without an operand field
    // for it. The rows expecting false guard against the opposite mistake, such as reading the
    // unused rs field of SLL as a register.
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
    // Credit and slot left by the row before would otherwise decide the outcome of this one.
    std::memset(ctx.delay, 0, sizeof ctx.delay);
    ctx.slot = 0;
    exec(kGame, lw(c.loaded, 0, a0));
    exec(kGame + 4, nop());
    // Without credit at this point the check below would pass for every instruction, so the test
    // stops if the setup failed.
    ASSERT_NE(ctx.delay[c.loaded], 0);
    exec(kGame + 8, c.insn);
    EXPECT_EQ(ctx.delay[c.loaded] == 0, c.names_it);
  }
}

TEST_F(InterpTest, WordsThatLookDecodable) {
  // Looking decodable is a coarser test than being supported: 0xC0000000 passes here, while
  // executing it is refused above with "primary opcode". The check only has to tell likely code
  // from data.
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
  // Both counters are given values that differ from the expected ones. After a restore the entry
  // poll starts again from 0, and the pump marker is set to the current instruction count, so no
  // distance is measured from before the restore.
  s_interp_entry_poll = 63;
  g_dirty_ram_insns_run = 1234;
  dirty_ram_irq_ambient_resync_after_restore();
  EXPECT_EQ(s_interp_entry_poll, 0u);
  EXPECT_EQ(s_last_dirty_irq_pump_insns, 1234u);
  poke(0x100, 0xA1B2C3D4);
  EXPECT_EQ(fetch_word(0x100), 0xA1B2C3D4u);
}

TEST(InterpStubs, DoNothing) {
  // No fixture and no CPU state are needed: the stubs must accept null pointers and return a
  // constant. Adding a breakpoint is the one call that answers -1, so a caller can tell that none
  // was set.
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
  // The address of the ADDU that follows, index 2 of the program, is kept as the target of the
  // backward branch.
  const uint32_t loop = p.here();
  p << addu(t1, t1, t0);
  p << addiu(t0, t0, -1);
  // The branch starts a statement of its own, so everything before it is already in the program
  // when p.to(loop) works out the distance. Counted from the slot at index 5 back to index 2, it
  // is -3 words.
  p << bne(t0, zero, p.to(loop)) << nop();
  p << sw(t1, 0, a0) << nop();
  R(a0) = kData;
  // Index 7 is the NOP after the store. The loop adds 10, 9 and so on down to 1, which makes 55.
  EXPECT_EQ(run(p, p.at(7)), p.at(7));
  EXPECT_EQ(peek(kData), 55u);
}

}  // namespace
