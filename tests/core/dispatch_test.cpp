// The dispatch loop: routing, key normalisation, trampolines, the HLE hook,
// the return and stack checks and the unwinding of nested levels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/fntrace.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "debug/debug_frames.h"
#include "debug/debug_probe.h"
#include "debug/debug_server.h"
#include "host/host_loop.h"
#include "dispatch_fixture.h"

using kvtest::DispatchTest;
using kvtest::kRet;
using kvtest::kSp;

namespace {

using Keys = std::vector<uint32_t>;

std::string hex(uint32_t v) {
  char b[16];
  // Ten characters and the terminator fit the 16-byte buffer for any 32-bit value.
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Probe actions.
void set_pc(CPUState* c, uint32_t pc) { c->pc = pc; }
// Models a guest function ending in "jr ra": the loop finds the next address in pc.
auto jr_ra = [](CPUState* c) { c->pc = c->gpr[PSX_REG_RA]; };

}  // namespace

// The callee leaves pc equal to ret with the stack unchanged, which ends the call. A finished call
// is reported as pc 0, so the value the callee stored must not survive.
TEST_F(DispatchTest, CallWhoseCalleeJumpsToRaReturnsAfterOneIteration) {
  add_probes({0x1FC01000});
  actions[0x1FC01000] = jr_ra;
  ctx.gpr[PSX_REG_RA] = kRet;
  psx_dispatch_call(&ctx, 0xBFC01000, kRet);
  EXPECT_EQ(probe_log, (Keys{0x1FC01000}));
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_dispatch_static_hits, 1u);
  EXPECT_EQ(g_debug_current_func_addr, 0x1FC01000u);
  EXPECT_EQ(g_psx_bail_first, 0u);
}

// Each probe names its successor through pc. The probe at 0x548 has no action, so the chain can
// end there only because pc is cleared before a row is entered; otherwise the old 0x80000548 would
// be followed again.
TEST_F(DispatchTest, ChainFollowsPcUntilTheCodeNamesNoNextAddress) {
  add_probes({0x1FC01000, 0x1FC02000, 0x548});
  actions[0x1FC01000] = [](CPUState* c) { set_pc(c, 0xBFC02000); };
  actions[0x1FC02000] = [](CPUState* c) { set_pc(c, 0x80000548); };
  psx_dispatch(&ctx, 0xBFC01000);
  EXPECT_EQ(probe_log, (Keys{0x1FC01000, 0x1FC02000, 0x548}));
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_dispatch_static_hits, 3u);
}

// The two copied regions are keyed in opposite directions: shell code by its ROM address, kernel
// code by its RAM address. For the shell, 0x30190 - 0x30000 + 0x1FC0A500 gives 0x1FC0A690. For the
// kernel, 0x1FC1E51C - 0x1FC1E4D4 + 0x500 gives 0x548. The cases sit on both edges of the windows
// because their upper bounds are exclusive.
TEST_F(DispatchTest, KeyNormalisation) {
  struct Case {
    uint32_t addr, key;
    bool has_row;
  } cases[] = {
      {0x80030190, 0x1FC0A690, true},   // shell code in RAM maps to its ROM key
      {0x00030190, 0x1FC0A690, true},   // KUSEG view
      {0xA0030190, 0x1FC0A690, true},   // KSEG1 view
      {0x80630190, 0x1FC0A690, true},   // fourth RAM mirror folds to 2 MiB first
      {0x80030000, 0x1FC0A500, true},   // shell entry
      {0x80043D40, 0x1FC1E240, true},   // last word of the shell copy
      {0x80043D44, 0x00043D44, false},  // just past the shell copy
      {0x8002FFFC, 0x0002FFFC, false},  // just before it
      {0xBFC1E51C, 0x00000548, true},   // kernel ROM source maps to its RAM key
      {0x9FC1E51C, 0x00000548, true},   // the same through KSEG0
      {0xBFC1E4D4, 0x00000500, true},   // first byte of the kernel source
      {0xBFC22B70, 0x00004B9C, true},   // last word of the kernel source
      {0xBFC22B74, 0x1FC22B74, false},  // just past it
      {0x80000548, 0x00000548, true},   // kernel code at its RAM address
      {0xBFC00000, 0x1FC00000, true},   // reset vector
      {0x1F800100, 0x1F800100, false},  // scratchpad is not RAM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.addr));
    // Emptied first, so that a row left from the previous case cannot catch this address.
    use_bios_rows({});
    if (c.has_row) add_probes({c.key});
    probe_log.clear();
    // The counter's value before the dispatch is also the sequence number of the next record, so
    // it later serves to fetch that record.
    uint64_t seq = crash_trace_unknown_seq_get();
    psx_dispatch(&ctx, c.addr);
    if (c.has_row) {
      EXPECT_EQ(probe_log, (Keys{c.key}));
      EXPECT_EQ(crash_trace_unknown_seq_get(), seq);
    } else {
      EXPECT_TRUE(probe_log.empty());
      ASSERT_EQ(crash_trace_unknown_seq_get(), seq + 1) << "an address no one can run reaches the unknown dispatch";
      PsxUnknownDispatchRecord r = crash_trace_unknown_get(seq);
      // The record keeps both forms: the address as it was passed, with its segment bits, and the
      // normalised key that was looked up.
      EXPECT_EQ(r.addr, c.addr);
      EXPECT_EQ(r.phys, c.key);
    }
  }
}

// The table is still empty from SetUp and no game module is set, so the dispatch cannot enter a
// row and ends in the unknown record.
TEST_F(DispatchTest, UnknownDispatchRecordsRegistersOfTheCall) {
  ctx.gpr[PSX_REG_RA] = 0x80011110;
  ctx.gpr[PSX_REG_A0] = 0x44;
  ctx.gpr[PSX_REG_A1] = 0x55;
  uint64_t seq = crash_trace_unknown_seq_get();
  psx_dispatch(&ctx, 0x80120000);
  ASSERT_EQ(crash_trace_unknown_seq_get(), seq + 1);
  PsxUnknownDispatchRecord r = crash_trace_unknown_get(seq);
  EXPECT_EQ(r.seq, seq);
  EXPECT_EQ(r.ra, 0x80011110u);
  EXPECT_EQ(r.a0, 0x44u);
  EXPECT_EQ(r.a1, 0x55u);
}

TEST_F(DispatchTest, ShellRoutingBeforeAndAfterGameStart) {
  // A game row at the shell address: the mixed dispatcher runs it when asked.
  static int game_runs;
  // A static keeps its value when the test is repeated in one process. It is static at all because
  // the row needs a plain function pointer, which a capturing lambda cannot become.
  game_runs = 0;
  auto game_fn = [](CPUState*) { ++game_runs; };
  struct Case {
    const char* name;
    bool started;
    bool text_covers_shell;
    bool modify_ram;
    bool game_runs;
  } cases[] = {
      {"before start the shell is BIOS code", false, false, false, false},
      {"after start the mixed dispatcher is asked first", true, false, false, true},
      {"game text over the shell, intact: asked first before start", false, true, false, true},
      {"game text over the shell, modified to a word nothing runs: BIOS code", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_bios_rows({});
    add_probes({0x1FC0A690});
    uint32_t text_lo = c.text_covers_shell ? 0x30000 : 0x13000;
    uint32_t text_hi = c.text_covers_shell ? 0x31000 : 0x14000;
    // The reference spans 0x13000 to 0x31000 in every case, even where the text range ends at
    // 0x14000. The game row at 0x30190 thus counts as intact in each case until the write below,
    // and only the start mark and the text range decide the routing. The call also refills RAM,
    // undoing an earlier case's write.
    use_game({{0x80030190, 0, 0, 1, game_fn}}, {{0x80030190, 8}}, text_lo, text_hi, 0x13000, 0x31000);
    if (c.modify_ram) psx_write_word(0x80030190, 0x44000000);  // COP1: the interpreter declines too
    fntrace_set_game_range(0x80013000, 0);
    if (c.started) fntrace_mark_game_started(&ctx);
    probe_log.clear();
    game_runs = 0;
    psx_dispatch(&ctx, 0x80030190);
    // The two checks together show that one side ran and the other did not: either the game row or
    // the probe at the shell's ROM key.
    EXPECT_EQ(game_runs, c.game_runs ? 1 : 0);
    EXPECT_EQ(probe_log, c.game_runs ? Keys{} : Keys{0x1FC0A690});
  }
}

// A vector holding lui t0, addiu t0, jr t0 and a NOP is carried out by the loop itself, which then
// continues at the computed target. A vector with other contents, or the same words at another
// address, goes through the table.
TEST_F(DispatchTest, CallTrampolines) {
  constexpr uint32_t kNop = 0, kJrT0 = 0x01000008, kJrT1 = 0x01200008;
  auto lui_t0 = [](uint32_t hi) { return 0x3C080000u | hi; };
  // The low half is sign-extended when added: 0x80010000 plus 0xFFFC, taken as -4, gives
  // 0x8000FFFC, the target of the negative case.
  auto addiu_t0 = [](uint32_t lo) { return 0x25080000u | lo; };
  struct Case {
    const char* name;
    uint32_t addr;
    uint32_t words[4];
    bool emulated;
    uint32_t target;
  } cases[] = {
      {"A0 vector", 0xA0, {lui_t0(0), addiu_t0(0x5C4), kJrT0, kNop}, true, 0x5C4},
      {"A0 through KSEG0", 0x800000A0, {lui_t0(0), addiu_t0(0x5C4), kJrT0, kNop}, true, 0x5C4},
      {"B0 through KSEG1", 0xA00000B0, {lui_t0(0), addiu_t0(0x5E0), kJrT0, kNop}, true, 0x5E0},
      {"C0 vector", 0xC0, {lui_t0(0), addiu_t0(0x600), kJrT0, kNop}, true, 0x600},
      {"negative low half", 0xB0, {lui_t0(0x8001), addiu_t0(0xFFFC), kJrT0, kNop}, true, 0x8000FFFC},
      {"jump through another register", 0xA0, {lui_t0(0), addiu_t0(0x5C4), kJrT1, kNop}, false, 0},
      {"no NOP in the delay slot", 0xA0, {lui_t0(0), addiu_t0(0x5C4), kJrT0, 0x24020001}, false, 0},
      {"not a vector address", 0xA4, {lui_t0(0), addiu_t0(0x5C4), kJrT0, kNop}, false, 0},
  };
  // The words are read straight from RAM where the context reads through
  // the plain bus, else through the context: both give the same.
  static int s_reads;
  auto counted_read = [](uint32_t a) {
    ++s_reads;
    return psx_read_word(a);
  };
  for (const Case& c : cases) {
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (direct ? ", plain bus read" : ", the context's own read"));
      // The unary plus turns the captureless lambda into a function pointer, the type that read32
      // holds.
      ctx.read32 = direct ? psx_read_word : +counted_read;
      s_reads = 0;
      uint32_t p = c.addr & 0x1FFFFFFF;
      for (int i = 0; i < 4; ++i) psx_write_word(p + 4 * i, c.words[i]);
      use_bios_rows({});
      // The vector gets a row too, so the log tells the two paths apart: an emulated trampoline
      // must pass over that row, a rejected one must enter it.
      add_probes({p, c.target & 0x1FFFFFFF});
      uint32_t seen_t0 = 0;
      uint64_t seen_cycles = 0;
      // Sampled on entry to the target, so the values show what the trampoline alone did to t0 and
      // the clock. The action captures locals of this pass and is therefore set again before each
      // dispatch.
      actions[c.target & 0x1FFFFFFF] = [&](CPUState* x) {
        seen_t0 = x->gpr[PSX_REG_T0];
        seen_cycles = psx_get_cycle_count();
      };
      probe_log.clear();
      // A value no case has as its target, so a t0 that was never written fails the check.
      ctx.gpr[PSX_REG_T0] = 0x12345678;
      uint64_t before = psx_get_cycle_count();
      psx_dispatch(&ctx, c.addr);
      if (c.emulated) {
        EXPECT_EQ(probe_log, (Keys{c.target & 0x1FFFFFFF})) << "continues at the target, the vector has no row";
        EXPECT_EQ(seen_t0, c.target);
        EXPECT_EQ(seen_cycles - before, 4u) << "four instruction steps";
      } else {
        EXPECT_EQ(probe_log, (Keys{p})) << "routed like any other address";
      }
      // The mask drops the segment bits and bit 4, so 0xA0 and 0xB0 both become 0xA0; 0xC0 needs
      // its own comparison. 0xA4 stays 0xA4 and is no vector.
      const bool vector = (c.addr & 0x1FFFFFEF) == 0xA0 || (c.addr & 0x1FFFFFFF) == 0xC0;
      // A vector whose pattern is rejected still costs four reads through the context, since the
      // count depends on the address and not on the words found there. At other addresses the loop
      // must not read at all.
      EXPECT_EQ(s_reads, direct || !vector ? 0 : 4);
      // Cases overlap in memory, as the words at 0xA4 reach up to 0xB3, so leftovers could
      // complete a pattern in a later case.
      for (int i = 0; i < 4; ++i) psx_write_word(p + 4 * i, 0);
    }
  }
  ctx.read32 = psx_read_word;
}

// The trampoline's four instruction steps leave the load-delay state and
// the clock as four psx_cyc_step calls would, whatever credit or pending
// load they meet.
TEST_F(DispatchTest, TrampolineStepsMatchFourInstructionSteps) {
  struct Case {
    const char* name;
    uint8_t slot, credit, pending_reg;
    int32_t latency;
  } cases[] = {
      {"no credit, no load pending", 5, 0, PSX_NO_REG, 0},
      {"no credit, latency byte left in the empty slot", 5, 0, PSX_NO_REG, 0x203},
      {"credit in another register's slot", 5, 2, PSX_NO_REG, 0},
      {"credit in t0's slot", PSX_REG_T0, 3, PSX_NO_REG, 0},
      {"the empty slot with a latency byte", PSX_NO_REG, 0, PSX_NO_REG, 2},
      {"a load pending into t1", 5, 0, 9, 1},
  };
  // The same trampoline as the B0 case above, with target 0x5E0.
  const uint32_t words[4] = {0x3C080000u, 0x250805E0u, 0x01000008u, 0};
  for (int i = 0; i < 4; ++i) psx_write_word(0xB0 + 4 * i, words[i]);
  use_bios_rows({});
  add_probes({0x5E0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Applied to both the reference context and the dispatched one, so any difference afterwards
    // comes from the steps and not from the starting state.
    const auto prepare = [&](CPUState* x) {
      std::memset(x->delay, 0, sizeof x->delay);
      x->slot = c.slot;
      x->delay[c.slot] = c.credit;
      // t0's own entry starts at 1 unless t0 is the slot, where it must keep the credit written
      // just before. The nonzero start makes a missed update of that entry visible in the
      // comparison.
      x->delay[PSX_REG_T0] = c.slot == PSX_REG_T0 ? c.credit : 1;
      x->pending_load_reg = c.pending_reg;
      x->pending_latency = c.latency;
      x->prev_slot = 0;
    };
    CPUState want = ctx;
    prepare(&want);
    uint64_t t = psx_get_cycle_count();
    // The first three instructions use t0 and pass its bit in the mask; the NOP in the delay slot
    // uses no register and passes 0.
    for (int i = 0; i < 3; ++i) psx_cyc_step(&want, 1u << PSX_REG_T0);
    psx_cyc_step(&want, 0);
    // The clock is global and the reference steps advance it too, so both runs are compared as
    // differences and not as absolute counts.
    const uint64_t want_cycles = psx_get_cycle_count() - t;

    CPUState seen{};
    uint64_t at_target = 0;
    actions[0x5E0] = [&](CPUState* x) {
      // Copied on entry to the target, before the loop does anything more with the context.
      seen = *x;
      at_target = psx_get_cycle_count();
    };
    prepare(&ctx);
    t = psx_get_cycle_count();
    psx_dispatch(&ctx, 0xB0);
    EXPECT_EQ(at_target - t, want_cycles);
    EXPECT_EQ(0, std::memcmp(seen.delay, want.delay, sizeof want.delay));
    EXPECT_EQ(seen.slot, want.slot);
    EXPECT_EQ(seen.prev_slot, want.prev_slot);
    EXPECT_EQ(seen.pending_load_reg, want.pending_load_reg);
  }
  for (int i = 0; i < 4; ++i) psx_write_word(0xB0 + 4 * i, 0);
}

// With the debug server's RAM read watch over a vector, its four words are
// read through the bus, so the watch sees them.
TEST_F(DispatchTest, ARamReadWatchSeesTheTrampolineWords) {
  const uint32_t words[4] = {0x3C080000u, 0x250805E0u, 0x01000008u, 0};
  for (int i = 0; i < 4; ++i) psx_write_word(0xB0 + 4 * i, words[i]);
  use_bios_rows({});
  add_probes({0x5E0});
  debug_frames_on_server_start();
  s_rec_frame = int64_t(s_frame_count);
  s_rec_count = 0;
  // The watched range is half-open: 0xB0 up to 0xC0 is 16 bytes, which is the trampoline's four
  // words.
  s_rwatch_lo = 0xB0;
  s_rwatch_hi = 0xC0;
  g_ram_read_watch_active = 1;
  psx_dispatch(&ctx, 0xB0);
  // Taken before the resets below, which put the debug state back for later tests.
  const uint32_t recorded = s_rec_count;
  debug_probe_reset_for_test();
  debug_frames_reset_for_test();
  EXPECT_EQ(probe_log, (Keys{0x5E0}));
  EXPECT_EQ(recorded, 4u);
}

// A nonzero answer from the hook means the call is already done, so the loop goes on at ra; ra
// equals ret here and the call ends without entering the row. With answer 0 the row runs as usual.
// The hook variables are static because the hook is a plain function pointer.
TEST_F(DispatchTest, BiosHleHookCompletesTheCallAtRa) {
  add_probes({0x1FC01000});
  static uint32_t hooked;
  static int answer;
  g_psx_bios_hle_hook = [](CPUState*, uint32_t phys) {
    hooked = phys;
    return answer;
  };
  for (int a : {1, 0}) {
    SCOPED_TRACE(a);
    answer = a;
    hooked = 0;
    probe_log.clear();
    ctx.gpr[PSX_REG_RA] = kRet;
    psx_dispatch_call(&ctx, 0xBFC01000, kRet);
    EXPECT_EQ(hooked, 0x1FC01000u) << "the hook sees the physical address";
    EXPECT_EQ(probe_log, a ? Keys{} : Keys{0x1FC01000});
    EXPECT_EQ(ctx.pc, 0u);
  }
}

// Reaching ret ends a call at once if the stack pointer is unchanged, whatever ra holds. If the
// stack moved between RAM and the scratchpad, ra must equal ret as well; a move within RAM is not
// accepted. pc is compared with its segment bits, so 0xA005F000 does not match 0x8005F000. In the
// refused cases the loop treats the address as ordinary code and enters the row at 0x5F000.
TEST_F(DispatchTest, ReturnAndStackChecks) {
  constexpr uint32_t kScratchSp = 0x1F8003F0;
  // The probe at ret restores the caller's stack and returns for real.
  struct Case {
    const char* name;
    uint32_t sp_before, sp_after, ra_after, pc_after;
    bool returned_at_once;
  } cases[] = {
      {"same stack", kSp, kSp, 0x80010000, kRet, true},
      {"stack moved into the scratchpad with ra = ret", kSp, kScratchSp, kRet, kRet, true},
      {"stack moved into the scratchpad, ra elsewhere", kSp, kScratchSp, 0x80010000, kRet, false},
      {"stack moved back out of the scratchpad with ra = ret", kScratchSp, kSp, kRet, kRet, true},
      {"stack moved within RAM", kSp, kSp - 0x20, kRet, kRet, false},
      {"ret named in another segment", kSp, kSp, kRet, kRet | 0x20000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_bios_rows({});
    add_probes({0x1FC01000, kRet & 0x1FFFFF});
    actions[0x1FC01000] = [&](CPUState* x) {
      x->gpr[PSX_REG_SP] = c.sp_after;
      x->gpr[PSX_REG_RA] = c.ra_after;
      x->pc = c.pc_after;
    };
    // Puts back the stack the call began with, so this second arrival at ret passes the check and
    // the loop can end.
    actions[kRet & 0x1FFFFF] = [&](CPUState* x) {
      x->gpr[PSX_REG_SP] = c.sp_before;
      x->pc = kRet;
    };
    probe_log.clear();
    ctx.gpr[PSX_REG_SP] = c.sp_before;
    psx_dispatch_call(&ctx, 0xBFC01000, kRet);
    Keys want = c.returned_at_once ? Keys{0x1FC01000} : Keys{0x1FC01000, kRet & 0x1FFFFF};
    EXPECT_EQ(probe_log, want);
    EXPECT_EQ(ctx.pc, 0u);
    // A refused return is not an unwind: the loop merely goes on at pc, so the unwind counter
    // stays at zero.
    EXPECT_EQ(g_psx_bail_first, 0u);
  }
}

// The callee leaves pc at 0 while ra names neither ret nor its mirror, so the code did not return
// to its caller. That starts an unwind, counted once as first. With no outer level to take it, the
// outermost loop counts it as flattened and goes on at ra, where the second probe returns
// properly.
TEST_F(DispatchTest, CalleeEndingWithoutReturnAtOutermostLevelContinuesAtRa) {
  add_probes({0x1FC01000, 0x1FC03000});
  actions[0x1FC01000] = [](CPUState* c) { c->gpr[PSX_REG_RA] = 0xBFC03000; };  // pc stays 0
  actions[0x1FC03000] = [](CPUState* c) {
    c->gpr[PSX_REG_RA] = kRet;
    c->pc = kRet;
  };
  ctx.gpr[PSX_REG_RA] = kRet;
  psx_dispatch_call(&ctx, 0xBFC01000, kRet);
  EXPECT_EQ(probe_log, (Keys{0x1FC01000, 0x1FC03000}));
  EXPECT_EQ(g_psx_bail_first, 1u);
  EXPECT_EQ(g_psx_bail_flattened, 1u);
  EXPECT_EQ(g_psx_bail_resolved, 0u);
  EXPECT_EQ(g_psx_call_bail, 0);
  EXPECT_EQ(ctx.pc, 0u);
}

// With pc at 0 the loop looks at ra instead. Here 0xA005F000 matches ret 0x8005F000 because
// segment bits are ignored, unlike in the comparison of pc with ret. The stack is unchanged too,
// so no unwind starts.
TEST_F(DispatchTest, CalleeEndingAtRaWithItsOwnStackIsAReturn) {
  add_probes({0x1FC01000});
  ctx.gpr[PSX_REG_RA] = kRet | 0x20000000;  // ra compares masked
  psx_dispatch_call(&ctx, 0xBFC01000, kRet);
  EXPECT_EQ(probe_log, (Keys{0x1FC01000}));
  EXPECT_EQ(g_psx_bail_first, 0u);
}

// X runs guest code in a nested level (as the interpreter or BIOS HLE do) and
// returns towards the outer level, as every layer does while an unwind runs.
TEST_F(DispatchTest, NestedLevelLeavesWithTheFlagAndTheLevelExpectingPcResolves) {
  add_probes({0x1FC01000, 0x1FC02000, 0x1FC04000});
  // Starting at -1 makes a probe that never got past its nested call fail the checks, as neither
  // value can be expected.
  int32_t flag_seen = -1, depth_seen = -1;
  actions[0x1FC01000] = [&](CPUState* c) {
    psx_dispatch_call(c, 0xBFC02000, 0xBFC01008);
    flag_seen = g_psx_call_bail;
    depth_seen = g_psx_dispatch_depth;
  };
  actions[0x1FC02000] = [](CPUState* c) { psx_dispatch_call(c, 0xBFC04000, 0xBFC02008); };
  // The innermost code ends, with ra naming the outermost caller's return.
  actions[0x1FC04000] = [](CPUState* c) { c->gpr[PSX_REG_RA] = kRet; };
  ctx.gpr[PSX_REG_RA] = kRet;
  psx_dispatch_call(&ctx, 0xBFC01000, kRet);
  EXPECT_EQ(probe_log, (Keys{0x1FC01000, 0x1FC02000, 0x1FC04000}));
  EXPECT_EQ(flag_seen, 1) << "nested levels leave with the unwind flag set";
  EXPECT_EQ(depth_seen, 1) << "each nested level left once";
  // Counted only where the unwind begins, not again at each level it passes through.
  EXPECT_EQ(g_psx_bail_first, 1u);
  EXPECT_EQ(g_psx_bail_resolved, 1u);
  EXPECT_EQ(g_psx_bail_flattened, 0u);
  EXPECT_EQ(g_psx_call_bail, 0);
  EXPECT_EQ(ctx.pc, 0u);
}

// The outer level expects kRet and the unwind is heading there, but sp is 0x40 lower than at its
// call, so the address alone does not resolve it. As the outermost level it flattens instead and
// runs the row at 0x5F000, which restores sp and returns.
TEST_F(DispatchTest, UnwindIsNotResolvedByALevelWhoseStackDiffers) {
  add_probes({0x1FC01000, 0x1FC02000, kRet & 0x1FFFFF});
  actions[0x1FC01000] = [](CPUState* c) { psx_dispatch_call(c, 0xBFC02000, 0xBFC01008); };
  actions[0x1FC02000] = [](CPUState* c) {
    c->gpr[PSX_REG_RA] = kRet;
    c->gpr[PSX_REG_SP] = kSp - 0x40;
  };
  actions[kRet & 0x1FFFFF] = [](CPUState* c) {
    c->gpr[PSX_REG_SP] = kSp;
    c->pc = kRet;
  };
  ctx.gpr[PSX_REG_RA] = kRet;
  psx_dispatch_call(&ctx, 0xBFC01000, kRet);
  EXPECT_EQ(probe_log, (Keys{0x1FC01000, 0x1FC02000, kRet & 0x1FFFFF}));
  EXPECT_EQ(g_psx_bail_first, 1u);
  EXPECT_EQ(g_psx_bail_resolved, 0u);
  EXPECT_EQ(g_psx_bail_flattened, 1u);
  EXPECT_EQ(ctx.pc, 0u);
}

// The outer level comes from psx_dispatch and has no return address an unwind could match, so it
// can only flatten. The last probe leaves pc at 0, which ends the loop although ra still names
// 0xBFC03000.
TEST_F(DispatchTest, UnwindReachingTheOutermostLevelFlattensThere) {
  add_probes({0x1FC01000, 0x1FC02000, 0x1FC03000});
  actions[0x1FC01000] = [](CPUState* c) { psx_dispatch_call(c, 0xBFC02000, 0xBFC01008); };
  actions[0x1FC02000] = [](CPUState* c) { c->gpr[PSX_REG_RA] = 0xBFC03000; };
  psx_dispatch(&ctx, 0xBFC01000);
  EXPECT_EQ(probe_log, (Keys{0x1FC01000, 0x1FC02000, 0x1FC03000})) << "the outermost level continues at pc";
  EXPECT_EQ(g_psx_bail_first, 1u);
  EXPECT_EQ(g_psx_bail_flattened, 1u);
  EXPECT_EQ(g_psx_bail_resolved, 0u);
  EXPECT_EQ(g_psx_call_bail, 0);
}

// The row exists and would be entered with a working backend, so an empty log shows that the entry
// points stopped early. Both a null backend and a backend with null entry points must be
// tolerated.
TEST_F(DispatchTest, NoActiveBackendDoesNothing) {
  add_probes({0x1FC01000});
  psx_bios_active = nullptr;
  psx_dispatch(&ctx, 0xBFC01000);
  psx_dispatch_call(&ctx, 0xBFC01000, kRet);
  EXPECT_TRUE(probe_log.empty());
  PsxBiosBackend no_entry = backend;
  no_entry.dispatch = nullptr;
  no_entry.dispatch_call = nullptr;
  // no_entry lives only as long as the test body; TearDown overwrites this pointer with the saved
  // one.
  psx_bios_active = &no_entry;
  psx_dispatch(&ctx, 0xBFC01000);
  psx_dispatch_call(&ctx, 0xBFC01000, kRet);
  EXPECT_TRUE(probe_log.empty());
}

// SetUp leaves a table of zero rows, whose data pointer may be null, so the lookup has to go by
// the count. The miss adds one unknown record and no static hit.
TEST_F(DispatchTest, EmptyTableMissesEverything) {
  uint64_t seq = crash_trace_unknown_seq_get();
  psx_dispatch(&ctx, 0xBFC00000);
  EXPECT_EQ(crash_trace_unknown_seq_get(), seq + 1);
  EXPECT_EQ(g_dispatch_static_hits, 0u);
}

// Being a function entry depends on the row alone, while running natively also needs code ranges
// that still match the reference copy. The third and fourth row fields are the first range's index
// and the range count, so the row at 0x80013200 uses range 2, and a count of 0 rules out native
// entry.
TEST_F(DispatchTest, GameLookups) {
  static int entered;
  static uint32_t pc_seen;
  auto fn = [](CPUState* c) {
    ++entered;
    pc_seen = c->pc;
  };
  use_game(
      {
          {0x80013000, 0, 0, 1, fn},
          {0x8001300C, 0x8001300C, 0, 1, fn},  // resume point of the same function
          {0x80013100, 0, 1, 0, fn},           // no code ranges: never entered natively
          {0x80013200, 0, 2, 1, fn},
      },
      {{0x80013000, 0x18}, {0x80013100, 0x10}, {0x80013200, 0x10}}, 0x12000, 0x1C000);
  // Inverting the word makes it differ from the reference whatever the pattern holds. It lies
  // inside the range of 0x10 bytes at 0x80013200, so only that function is affected.
  psx_write_word(0x80013204, ~psx_read_word(0x80013204));  // the function at 0x80013200 was modified

  struct Case {
    uint32_t addr;
    int compiled, native_ok, entry;
    uint32_t pc;
  } cases[] = {
      {0x80013000, 1, 1, 1, 0},
      {0xA0013000, 1, 1, 1, 0},  // any segment
      {0x8001300C, 1, 1, 1, 0x8001300C},
      {0x80013004, 0, 0, 0, 0},  // inside a function, not a row
      {0x80013100, 0, 0, 1, 0},
      {0x80013200, 0, 0, 1, 0},
      {0x80015000, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.addr));
    entered = 0;
    // A value no row stores, so an expected pc of 0 cannot be mistaken for a function that never
    // ran.
    pc_seen = 0xDEAD;
    EXPECT_EQ(psx_dispatch_game_compiled(&ctx, c.addr), c.compiled);
    EXPECT_EQ(entered, c.compiled);
    if (c.compiled) {
      EXPECT_EQ(pc_seen, c.pc) << "the row's resume pc is stored before the call";
    }
    EXPECT_EQ(psx_game_text_native_ok(c.addr), c.native_ok);
    EXPECT_EQ(psx_game_text_native_ok_full(c.addr), c.native_ok);
    EXPECT_EQ(psx_game_is_function_entry(c.addr), c.entry);
  }

  // The text range is half-open and segment bits are ignored: 0x1BFFF is the last byte inside,
  // 0x1C000 the first outside.
  struct Text {
    uint32_t addr;
    int in;
  } text[] = {{0x80011FFC, 0}, {0x80012000, 1}, {0x0001BFFF, 1}, {0xA001BFFC, 1}, {0x8001C000, 0}};
  for (const Text& t : text) EXPECT_EQ(psx_game_address_in_text(t.addr), t.in) << hex(t.addr);

  // Without a game module these queries answer 0, even for an address that was compiled and intact
  // a moment ago.
  psx_game_module = nullptr;
  EXPECT_EQ(psx_dispatch_game_compiled(&ctx, 0x80013000), 0);
  EXPECT_EQ(psx_game_text_native_ok(0x80013000), 0);
  EXPECT_EQ(psx_game_is_function_entry(0x80013000), 0);
  EXPECT_EQ(psx_game_address_in_text(0x80013000), 0);
}

// No BIOS row matches, the address lies in the game's text and its code is unmodified, so the
// game's own function is entered. It jumps to ra, which equals ret, so the call ends just as it
// would for a BIOS row.
TEST_F(DispatchTest, GameTextIsRunThroughTheMixedDispatcherOnAMiss) {
  static int entered;
  entered = 0;
  use_game({{0x80013000, 0, 0, 1, [](CPUState* c) {
               ++entered;
               c->pc = c->gpr[PSX_REG_RA];
             }}},
           {{0x80013000, 0x10}}, 0x12000, 0x1C000);
  ctx.gpr[PSX_REG_RA] = kRet;
  psx_dispatch_call(&ctx, 0x80013000, kRet);
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(g_dispatch_static_hits, 0u) << "not a BIOS table hit";
  EXPECT_EQ(ctx.pc, 0u);
}
