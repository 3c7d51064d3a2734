// Hand-written translated functions that follow the compiled-code contract,
// run through the dispatch loop: resume points, calls and returns, branch
// polls, the fall-through between game functions, and the instruction forms
// whose results the contract fixes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "debug/debug_server.h"
#include "dispatch_fixture.h"
#include "hand_module.h"

using kvtest::kRet;
using Polls = std::vector<hand::Poll>;

namespace {

// A COP1 word: neither translated nor run by the interpreter.
constexpr uint32_t kCop1Word = 0x44000000;

// Register numbers for indexing ctx.gpr.
constexpr uint32_t t0 = 8, t1 = 9, t2 = 10, t3 = 11, s0 = 16, k0 = 26, ra = 31, v0 = 2, v1 = 3, a0 = 4;

// Fixture for running the hand-written functions by address. After each test it checks that the
// activation counter is back at 0; a function that left early would keep later charges in the
// batch.
class ContractTest : public hand::ModuleTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(g_psx_cyc_bb_defer, 0) << "every translated function passed its exit";
    ModuleTest::TearDown();
  }
  // Runs a call of addr through the dispatch loop, as a caller whose return
  // address is kRet.
  void call(uint32_t addr) {
    // The loop gets kRet both as the guest's return address and as its own stop address, so the
    // call ends when the guest jumps back there.
    ctx.gpr[ra] = kRet;
    psx_dispatch_call(&ctx, addr, kRet);
  }
};

using ContractDeathTest = ContractTest;

}  // namespace

// Calls the functions directly instead of through the loop, so pc afterwards is the address each
// one hands back. A start ends at the callee's address, as in 0x5C4, and a resume runs the rest
// and ends at the return address.
TEST_F(ContractTest, ResumeTestOnEntry) {
  struct Case {
    const char* name;
    void (*fn)(CPUState*);
    uint32_t pc_in;
    bool resumes;
    uint32_t pc_out;
    uint32_t last_fn_entry;
  } cases[] = {
      {"BIOS, pc 0: from the start", hand::bios_func_00000540, 0, false, 0x5C4, 0x540},
      {"BIOS, resume label", hand::bios_func_00000540, 0xBFC1E51C, true, 0x80077700, 0x540},
      {"BIOS, RAM form of the label is no label", hand::bios_func_00000540, 0x548, false, 0x5C4, 0x540},
      {"BIOS, unknown pc: from the start", hand::bios_func_00000540, 0x12345678, false, 0x5C4, 0x540},
      {"game, pc 0: from the start", hand::func_80013000, 0, false, 0x80013100, 0x80013000},
      {"game, resume point", hand::func_80013000, 0x8001300C, true, 0x80077700, 0xFFFFFFFF},
      {"game, address inside is no resume point", hand::func_80013000, 0x80013010, false, 0x80013100, 0x80013000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hand::clear_logs();
    // A value no function has as its address: if it is still there afterwards, the function noted
    // no entry, as with the resumed game function.
    g_psx_last_fn_entry = 0xFFFFFFFF;
    // The return address is placed in both registers, so a resumed function finds it whether it
    // returns through s0 or ra.
    ctx.gpr[s0] = 0x80077700;
    ctx.gpr[ra] = 0x80077700;
    ctx.pc = c.pc_in;
    c.fn(&ctx);
    EXPECT_EQ(ctx.pc, c.pc_out);
    EXPECT_EQ(hand::pc_at_resume, c.resumes ? std::vector<uint32_t>{0} : std::vector<uint32_t>{})
        << "pc reads 0 inside a resumed function";
    EXPECT_EQ(g_psx_last_fn_entry, c.last_fn_entry)
        << "BIOS functions note every entry, game functions only a start";
  }
}

// Each transfer goes back to the loop, which enters the next function or resume point. The kernel
// case makes three such entries, the function, its callee and the resume, and all three count as
// static hits; the game case counts none.
TEST_F(ContractTest, CallAndReturnThroughTheLoop) {
  struct Case {
    const char* name;
    uint32_t addr;
    Polls polls;
    uint64_t cycles;
    uint64_t static_hits;
  } cases[] = {
      // 0x540 calls 0x5C4, which returns to the resume point 0x548 (ROM 0xBFC1E51C).
      {"kernel code keyed by RAM address", 0x80000540, {{0x5C4, 0}, {0x548, 0}, {kRet, 0}}, 8, 3},
      // 0x80013000 calls 0x80013100, which returns to the resume row 0x8001300C.
      {"game code", 0x80013000, {{0x80013100, 0}, {0x8001300C, 0}, {kRet, 0}}, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hand::clear_logs();
    g_dispatch_static_hits = 0;
    // The kernel function's own call leaves 0x548 in ra, so its return has to go through s0.
    ctx.gpr[s0] = kRet;
    ctx.gpr[t1] = 0;
    // psx_get_cycle_count includes cycles still in the batch, so the difference is exact without a
    // flush.
    uint64_t before = psx_get_cycle_count();
    call(c.addr);
    EXPECT_EQ(hand::polls, c.polls);
    EXPECT_EQ(hand::pc_at_resume, std::vector<uint32_t>{0});
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(ctx.gpr[ra], c.addr == 0x80000540 ? 0x548u : kRet);
    EXPECT_EQ(psx_get_cycle_count() - before, c.cycles) << "one step per instruction";
    EXPECT_EQ(g_dispatch_static_hits, c.static_hits);
    EXPECT_EQ(g_psx_bail_first, 0u);
  }
  EXPECT_EQ(ctx.gpr[v0], 6u);  // the game callee's result
}

TEST_F(ContractTest, KernelCallResultsSurviveTheResume) {
  ctx.gpr[s0] = kRet;
  call(0x80000540);
  EXPECT_EQ(ctx.gpr[a0], 7u);
  EXPECT_EQ(ctx.gpr[v0], 8u);
  EXPECT_EQ(ctx.gpr[v1], 9u);
}

// Each poll records its target and t1, which the delay slot raises. Not taken gives 0x80013210, so
// the branch is at 0x80013208 and its delay slot at 0x8001320C. Resumed with t0 = 2, the loop runs
// twice: once taken, once not.
TEST_F(ContractTest, ConditionalBranchPollsAfterTheDelaySlot) {
  struct Case {
    const char* name;
    uint32_t addr;
    uint32_t t0_in;
    Polls polls;
  } cases[] = {
      {"from the start: taken twice, then not taken", 0x80013200, 0,
       {{0x80013204, 1}, {0x80013204, 2}, {0x80013210, 3}, {kRet, 3}}},
      {"resumed at the loop head", 0x80013204, 2, {{0x80013204, 1}, {0x80013210, 2}, {kRet, 2}}},
      {"resumed after the loop", 0x80013210, 0, {{kRet, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hand::clear_logs();
    ctx.gpr[t0] = c.t0_in;
    ctx.gpr[t1] = 0;
    call(c.addr);
    EXPECT_EQ(hand::polls, c.polls) << "taken: the target; not taken: branch + 8; t1 shows the delay slot ran";
    EXPECT_EQ(ctx.pc, 0u);
  }
}

TEST_F(ContractTest, FallThroughIntoTheNextFunction) {
  // Intact: the next function runs natively, with no poll between the two.
  g_psx_last_fn_entry = 0;
  // The last entry noted is the second function's, which shows that it was started although the
  // loop saw only the final return.
  call(0x80013300);
  EXPECT_EQ(hand::polls, (Polls{{kRet, 0}}));
  EXPECT_EQ(g_psx_last_fn_entry, 0x80013308u);
  EXPECT_EQ(ctx.gpr[v0], 1u);
  EXPECT_EQ(ctx.gpr[v1], 2u);
  EXPECT_EQ(ctx.pc, 0u);

  // Modified: the first function leaves pc at the next one and returns to the
  // loop, which finds nothing that can run there (the word is one the
  // interpreter does not execute either).
  hand::clear_logs();
  psx_write_word(0x80013308, kCop1Word);
  // Read before the call, this is the number the next unknown-address record will get, so the
  // record can be fetched with it afterwards.
  uint64_t seq = crash_trace_unknown_seq_get();
  call(0x80013300);
  EXPECT_TRUE(hand::polls.empty());
  ASSERT_EQ(crash_trace_unknown_seq_get(), seq + 1);
  EXPECT_EQ(crash_trace_unknown_get(seq).addr, 0x80013308u);
}

// A write into translated game code makes the loop stop using the translation. The result register
// is cleared first, so a 0 left in v0 shows that the old code did not run.
TEST_F(ContractTest, ModifiedGameCodeIsNotEntered) {
  psx_write_word(0x80013100, kCop1Word);
  uint64_t seq = crash_trace_unknown_seq_get();
  ctx.gpr[a0] = 1;
  ctx.gpr[v0] = 0;
  call(0x80013100);
  EXPECT_EQ(ctx.gpr[v0], 0u);
  EXPECT_EQ(crash_trace_unknown_seq_get(), seq + 1);
}

// Bits 2 to 5 of the status register move down to bits 0 to 3, as in 0x30 giving 0x0C.
TEST_F(ContractTest, RfeShiftsTheInterruptStack) {
  struct Case {
    uint32_t sr_in, sr_out;
  } cases[] = {
      {0x3C, 0x0F}, {0x04, 0x01}, {0x30, 0x0C}, {0x3F, 0x0F}, {0x00, 0x00},
      {0x40000401, 0x40000400},  // bits above 5 are kept; bits 4-5 become 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sr_in);
    hand::clear_logs();
    ctx.cop0[PSX_COP0_SR] = c.sr_in;
    // The function returns by a jump through k0, not through ra.
    ctx.gpr[k0] = kRet;
    call(0xBFC00300);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], c.sr_out);
    EXPECT_EQ(hand::polls, (Polls{{kRet, ctx.gpr[t1]}})) << "the jump completes after the RFE";
    EXPECT_EQ(ctx.pc, 0u);
  }
}

// Division by zero does not trap: the remainder is the dividend, and the quotient is all ones, or
// 1 for a negative signed dividend. 0x80000000 / -1 needs a case of its own because the quotient
// does not fit and C++ leaves that division undefined. Signed quotients round toward zero, so -7 /
// 2 gives -3 and remainder -1.
TEST_F(ContractTest, DivideResults) {
  struct Case {
    bool is_unsigned;
    uint32_t n, d, lo, hi;
  } cases[] = {
      {false, 7, 0, 0xFFFFFFFF, 7},
      {false, uint32_t(-7), 0, 1, uint32_t(-7)},
      {false, 0, 0, 0xFFFFFFFF, 0},
      {false, 0x80000000, uint32_t(-1), 0x80000000, 0},
      {false, 7, 2, 3, 1},
      {false, uint32_t(-7), 2, uint32_t(-3), uint32_t(-1)},
      {true, 7, 0, 0xFFFFFFFF, 7},
      {true, 0xFFFFFFF9, 0, 0xFFFFFFFF, 0xFFFFFFF9},
      {true, 0xFFFFFFFF, 2, 0x7FFFFFFF, 1},
      {true, 0x80000000, 0xFFFFFFFF, 0, 0x80000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.is_unsigned ? "divu " : "div ") << c.n << " / " << c.d);
    ctx.gpr[t0] = c.n;
    ctx.gpr[t1] = c.d;
    call(c.is_unsigned ? 0x80013420 : 0x80013400);
    EXPECT_EQ(ctx.lo, c.lo);
    EXPECT_EQ(ctx.hi, c.hi);
    // t2 and t3 hold what the guest code itself read from lo and hi after the division.
    EXPECT_EQ(ctx.gpr[t2], c.lo);
    EXPECT_EQ(ctx.gpr[t3], c.hi);
  }
}

// A carry out of bit 31 is not signed overflow: 0x7FFFFFFF + 0xFFFFFFFF is the largest positive
// number plus -1, and 0x7FFFFFFE is written.
TEST_F(ContractTest, AddWithoutOverflowWritesTheSum) {
  struct Case {
    uint32_t a, b, sum;
  } cases[] = {
      {1, 2, 3},
      {0x7FFFFFFF, 0xFFFFFFFF, 0x7FFFFFFE},
      {0x80000000, 0x7FFFFFFF, 0xFFFFFFFF},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE},
  };
  for (const Case& c : cases) {
    ctx.gpr[t0] = c.a;
    ctx.gpr[t1] = c.b;
    call(0xBFC00400);
    EXPECT_EQ(ctx.gpr[t2], c.sum) << c.a << " + " << c.b;
  }
}

namespace {
// An atexit handler takes no argument, so the context is passed to it through this pointer.
CPUState* s_dying_ctx;
void print_t2_at_exit() { std::fprintf(stderr, "t2 at exit: %08X\n", s_dying_ctx->gpr[t2]); }
}  // namespace

// Overflow needs two operands of the same sign and a sum of the other: 0x80000000 + 0xFFFFFFFF
// would give 0x7FFFFFFF. The trap ends the process, so each case runs in a child, and the exit
// handler prints t2 from there.
TEST_F(ContractDeathTest, AddOverflowTrapsAndLeavesTheDestination) {
  struct Case {
    uint32_t a, b;
  } cases[] = {{0x7FFFFFFF, 1}, {0x80000000, 0x80000000}, {0x80000000, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    ctx.gpr[t0] = c.a;
    ctx.gpr[t1] = c.b;
    // A marker that equals none of the sums, so finding it at exit proves the destination was not
    // written.
    ctx.gpr[t2] = 0x0000BEEF;
    EXPECT_EXIT(
        {
          s_dying_ctx = &ctx;
          std::atexit(print_t2_at_exit);
          call(0xBFC00400);
        },
        testing::ExitedWithCode(1), "OVERFLOW @ PC=0x.*t2 at exit: 0000BEEF")
        << c.a << " + " << c.b;
  }
}

namespace {
uint32_t s_stored_addr, s_stored_value, s_store_pc;
// Stands in for the context's 32-bit store. It copies g_debug_last_store_pc at the moment of the
// store, which proves the order of the two.
void record_store(uint32_t addr, uint32_t value) {
  s_stored_addr = addr;
  s_stored_value = value;
  s_store_pc = g_debug_last_store_pc;
}
}  // namespace

TEST_F(ContractDeathTest, MisalignedStores) {
  // The store adds an offset of 2, so the address 0x80010002 is not a multiple of 4.
  ctx.gpr[t0] = 0x80010000;
  ctx.gpr[t1] = 0x11223344;
  ctx.write32 = record_store;

  // Game code passes the address on unchanged.
  call(0x80013440);
  EXPECT_EQ(s_stored_addr, 0x80010002u);
  EXPECT_EQ(s_stored_value, 0x11223344u);
  EXPECT_EQ(s_store_pc, 0x80013440u) << "the store's address is noted before the store";

  // BIOS code reports it with the store's ROM address and stores nothing.
  EXPECT_EXIT(call(0xBFC00500), testing::ExitedWithCode(1), "ADEL: addr=0x80010002 PC=0xBFC00500");
}
