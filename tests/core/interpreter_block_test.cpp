// The interpreter's block loops: the quiet and generic paths, the lean and
// general loops and the inline stores leave the same state; held tags and
// the quiet end report.
#include "interp_fixture.h"

using namespace kvtest::interp;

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
  // FNV-1a over both exec maps taken 64 bits at a time: each step is a
  // bijection of the hash, so maps differing in one word never share it
  // (byte by byte, the 64 KiB took most of the random-code case's time).
  static uint64_t exec_maps_fingerprint() {
    uint64_t h = kPsxFnvBasis;
    auto mix = [&h](const uint32_t* w, size_t n) {
      for (size_t i = 0; i + 1 < n; i += 2) h = (h ^ (uint64_t(w[i]) | uint64_t(w[i + 1]) << 32)) * kPsxFnvPrime;
    };
    mix(g_dirty_ram_exec_pc_bitmap, std::size(g_dirty_ram_exec_pc_bitmap));
    mix(g_dirty_ram_exec_page_bitmap, std::size(g_dirty_ram_exec_page_bitmap));
    return h;
  }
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
    s.exec_maps = exec_maps_fingerprint();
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
