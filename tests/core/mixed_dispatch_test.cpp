// Mixed dispatch: hand-back to intact translated game code, interpretation
// of modified text, the stops (unsupported word, caller's return, instruction
// guard), the sentinel, the guards (recursion, host stack), the entry table,
// precise slices, the settings' parse rules and the site counters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/memory.h"
#include "core/traps.h"
#include "dispatch_fixture.h"
#include "mods/mod_plugin_interface.h"
#include "mods/mod_runtime_state.h"
#include "hand_module.h"
#include "support/mips_asm.h"

namespace {

using kvtest::kRet;
using namespace mips;

constexpr uint32_t kCop1 = 0x44000000;  // "primary opcode": the interpreter does not run it
constexpr uint32_t kOverlay = 0x800A0000;  // above the overlay floor: always interpreted

// Runs on the hand-written module's fixture. The slice switch and the call-bail flag are
// process-wide globals, so TearDown clears them before the base teardown; a test that left one set
// would change how the next one dispatches.
class MixedDispatch : public hand::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    g_psx_precise_slice = 0;
  }
  void TearDown() override {
    g_psx_precise_slice = 0;
    g_psx_call_bail = 0;
    ModuleTest::TearDown();
  }
  // Guest code placed straight into RAM (no store path, so no page changes).
  void put(uint32_t addr, std::vector<uint32_t> words) {
    // The mask folds a guest address into 2 MiB of RAM, so 0x800A0000 lands at offset 0xA0000. The
    // words are copied without a range check, so the caller must keep the whole block inside RAM.
    uint8_t* ram = memory_get_ram_ptr();
    std::memcpy(ram + (addr & 0x1FFFFF), words.data(), words.size() * 4);
  }
};

// The two words go in through psx_write_word rather than put, because the store path is what marks
// the text as changed. Interpretation covers 0x80013300 and 0x80013304, then reaches 0x80013308,
// whose text still matches its translation, and control is handed over there.
TEST_F(MixedDispatch, ModifiedTextIsInterpretedAndHandsBackToIntactTranslatedCode) {
  // func_80013300 (v0 = 1, v1 = 2, falls into the translated 0x80013308)
  // rewritten in RAM: its text is no longer the translation's.
  psx_write_word(0x80013300, addiu(v0, zero, 7));
  psx_write_word(0x80013304, addiu(v1, zero, 9));
  // The counters run on across tests in the process, so the checks here compare against a value
  // saved before the call, not against absolute numbers.
  const uint64_t handoffs = g_dirty_ram_native_handoffs;
  g_psx_last_fn_entry = 0;
  ctx.gpr[ra] = kRet;
  psx_dispatch_call(&ctx, 0x80013300, kRet);
  EXPECT_EQ(ctx.gpr[v0], 7u) << "the modified code ran, not the translation";
  EXPECT_EQ(ctx.gpr[v1], 9u);
  EXPECT_EQ(g_dirty_ram_native_handoffs, handoffs + 1) << "one hand-off into the intact function";
  EXPECT_EQ(g_psx_last_fn_entry, 0x80013308u) << "the translated function at 0x80013308 ran";
  EXPECT_EQ(hand::polls, (std::vector<hand::Poll>{{kRet, 0}})) << "its return polled once";
  EXPECT_EQ(ctx.pc, 0u);
}

TEST_F(MixedDispatch, IntactTextRunsTranslated) {
  const uint64_t handoffs = g_dirty_ram_native_handoffs;
  const uint64_t blocks = g_dirty_ram_blocks_run;
  // func_80013100 returns a0 + 1, so 4 gives 5. Called directly, the dispatcher leaves pc at the
  // return address, whereas the psx_dispatch_call test above ends with pc at 0.
  ctx.gpr[a0] = 4;
  ctx.gpr[ra] = kRet;
  ASSERT_EQ(dirty_ram_dispatch(&ctx, 0x80013100, kRet), 1);
  EXPECT_EQ(ctx.gpr[v0], 5u) << "func_80013100 ran";
  EXPECT_EQ(ctx.pc, kRet);
  EXPECT_EQ(g_dirty_ram_blocks_run, blocks) << "nothing interpreted";
  EXPECT_EQ(g_dirty_ram_native_handoffs, handoffs);
}

TEST_F(MixedDispatch, UnsupportedWordAtEntryOrMidBlock) {
  // With the unsupported word first, no guest state has changed yet, so the dispatcher can still
  // decline with 0. Once an instruction has run it has to report 1, as the second half shows.
  put(kOverlay, {kCop1});
  EXPECT_EQ(dirty_ram_dispatch(&ctx, kOverlay, 0), 0) << "nothing ran: not handled";

  put(kOverlay, {addiu(t0, zero, 1), addiu(t1, zero, 2), addiu(t2, zero, 3), addiu(t3, zero, 4),
                 addiu(t4, zero, 5), kCop1, addiu(t5, zero, 6)});
  const uint64_t mid = g_dirty_ram_unsupported_midblock;
  // Given a recognisable value because the diagnostics record ra as it was on entry, which
  // identifies the caller of the block that stopped.
  ctx.gpr[ra] = 0x80011110;
  ASSERT_EQ(dirty_ram_dispatch(&ctx, kOverlay, 0), 1);
  EXPECT_EQ(ctx.pc, 0u) << "the call ends as if the function returned";
  EXPECT_EQ(ctx.gpr[t4], 5u);
  EXPECT_EQ(ctx.gpr[t5], 0u);
  EXPECT_EQ(g_dirty_ram_unsupported_midblock, mid + 1);
  EXPECT_EQ(g_dirty_ram_last_unsupported_entry, kOverlay);
  EXPECT_EQ(g_dirty_ram_last_unsupported_entry_ra, 0x80011110u);
  EXPECT_EQ(g_dirty_ram_last_unsupported_insns, 5u);
  // Five instructions ran before the stop, so the failing word is at 5 * 4 = 20 bytes past the
  // entry.
  EXPECT_EQ(g_dirty_ram_last_unsupported_pc, kOverlay + 20);
  EXPECT_EQ(g_dirty_ram_last_unsupported_insn, kCop1);
  EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "primary opcode");
}

TEST_F(MixedDispatch, LeavesAtTheCallersReturnAddressEvenInDirtyCode) {
  put(kOverlay, {addiu(v0, zero, 3), addiu(v1, zero, 4), addiu(a0, zero, 5), kCop1});
  // The return address is the third word, inside the overlay itself. The stop is checked before
  // that word executes, so v0 and v1 are set while a0 keeps its 0.
  ASSERT_EQ(dirty_ram_dispatch(&ctx, kOverlay, kOverlay + 8), 1);
  EXPECT_EQ(ctx.pc, kOverlay + 8);
  EXPECT_EQ(ctx.gpr[v1], 4u);
  EXPECT_EQ(ctx.gpr[a0], 0u);

  // Clearing the results makes the second run start from the same state. A return address of 0
  // matches nothing here, so execution passes the third word, sets a0, and ends at the unsupported
  // word with pc 0.
  ctx.gpr[v0] = ctx.gpr[v1] = 0;
  ASSERT_EQ(dirty_ram_dispatch(&ctx, kOverlay, 0), 1) << "with ret 0 it does not stop there";
  EXPECT_EQ(ctx.gpr[a0], 5u);
  EXPECT_EQ(ctx.pc, 0u);
}

// A function-entry plugin sees the registers before the interpreter starts
// and may change them.
std::vector<uint32_t> s_entry_seen;
// Replaces the record on every call, so the test sees the last entry. Writing v1 through regs
// changes the live guest registers.
void entry_plugin(uint32_t* regs, uint32_t address) {
  s_entry_seen = {address, regs[a0]};
  regs[v1] = 11;
}

TEST_F(MixedDispatch, FunctionEntryPluginsRunBeforeInterpretation) {
  // The plugin list is global: it is emptied first so that no earlier plugin interferes, and again
  // at the end so that this one does not fire in later tests.
  KestrovanV4::function_entry_plugins().clear();
  ASSERT_EQ(psx_mod_register_function_entry_plugin("test.entry", kOverlay, entry_plugin), 1);
  put(kOverlay, {addiu(v0, v1, 1), kCop1});
  ctx.gpr[a0] = 42;
  ASSERT_EQ(dirty_ram_dispatch(&ctx, kOverlay, 0), 1);
  EXPECT_EQ(s_entry_seen, (std::vector<uint32_t>{kOverlay, 42}));
  EXPECT_EQ(ctx.gpr[v0], 12u) << "the interpreter ran with the plugin's v1";
  KestrovanV4::function_entry_plugins().clear();
}

TEST_F(MixedDispatch, InstructionGuardYieldsAndTheNextDispatchContinues) {
  // loop: addiu t0, t0, 1 / b loop / nop
  put(kOverlay, {addiu(t0, t0, 1), b(-2), nop()});
  const uint64_t yields = g_dirty_ram_guard_yields;
  ASSERT_EQ(dirty_ram_dispatch(&ctx, kOverlay, 0), 1);
  EXPECT_EQ(g_dirty_ram_guard_yields, yields + 1);
  EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "instruction guard");
  // The yield may fall on the loop head or on the branch, but not on the delay slot at +8:
  // resuming there would run the nop without its branch and fall out of the loop.
  EXPECT_TRUE(ctx.pc == kOverlay || ctx.pc == kOverlay + 4) << std::hex << ctx.pc;
  EXPECT_EQ(g_dirty_ram_last_unsupported_pc, ctx.pc);
  const uint32_t after_one = ctx.gpr[t0];
  // A lower bound, not the exact limit: 400000 passes of three instructions are about 1.2 million
  // instructions. t0 is not reset before the second dispatch, so its further growth proves that
  // the state carried over.
  EXPECT_GE(after_one, 400000u);
  ASSERT_EQ(dirty_ram_dispatch(&ctx, ctx.pc, 0), 1);
  EXPECT_GT(ctx.gpr[t0], after_one + 400000u) << "continued where it yielded";
  EXPECT_EQ(g_dirty_ram_guard_yields, yields + 2);
}

TEST_F(MixedDispatch, SentinelOutsideAHandlerCompletesTheCall) {
  const uint64_t dirty = g_sentinel_reach_dirty, traps = g_sentinel_reach_traps;
  // A nonzero pc is planted so that the 0 checked below must have been written by the dispatcher.
  ctx.pc = 0x1234;
  ASSERT_EQ(dirty_ram_dispatch(&ctx, 0x80000048, kRet), 1);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_sentinel_reach_dirty, dirty + 1);
  EXPECT_EQ(g_sentinel_reach_traps, traps + 1);
}

TEST_F(MixedDispatch, CleanAddressesOutsideTheInterpretedWindowsAreDeclined) {
  // A clean page between the kernel area and the game text holds no code the
  // dispatcher interprets, whatever the word.
  put(0x80011000, {0xFFFFFFFFu});
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80011000, 0), 0);
  put(0x80011000, {0xFFFFFFFDu});
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80011000, 0), 0);
  put(0x80011000, {addiu(t0, zero, 1)});
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80011000, 0), 0);
  // The BIOS ROM and the scratchpad are not interpreted here.
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0xBFC00000, 0), 0);
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x1F800000, 0), 0);
}

TEST_F(MixedDispatch, EntryTableCountsEntriesAndUnchainedOnes) {
  put(kOverlay + 0x100, {addiu(t0, zero, 1), kCop1});
  // The table is keyed by physical address, so the segment bits are dropped: 0x800A0100 becomes
  // 0x000A0100.
  const uint32_t p = (kOverlay + 0x100) & 0x1FFFFFFF;
  // An earlier test may or may not have created this entry; a null result counts as zero for both
  // baselines. The lookup is repeated after the dispatches because the entry may not have existed
  // before them.
  const DirtyRamPcEntry* before = dirty_ram_pc_table_find(p);
  const uint64_t e0 = before ? before->entries : 0, u0 = before ? before->unchained : 0;
  // A target of 0 does not match the entry, so the first dispatch counts as unchained. The second
  // finds its own address there and adds to entries alone, giving +2 and +1.
  g_dirty_interp_chain_target = 0;
  dirty_ram_dispatch(&ctx, kOverlay + 0x100, 0);
  g_dirty_interp_chain_target = kOverlay + 0x100;  // as if the previous call ended here
  dirty_ram_dispatch(&ctx, kOverlay + 0x100, 0);
  const DirtyRamPcEntry* e = dirty_ram_pc_table_find(p);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->entries, e0 + 2);
  EXPECT_EQ(e->unchained, u0 + 1);
  // One bit per instruction word, 32 words to an element: for 0x000A0100 the element is 0x1402 and
  // the bit is 0.
  EXPECT_TRUE(g_dirty_ram_dispatch_pc_bitmap[p >> 7] & (1u << ((p >> 2) & 31)));
}

TEST_F(MixedDispatch, EngineFlagsAreRestored) {
  put(kOverlay, {addiu(t0, zero, 1), kCop1});
  // A nonzero phase distinguishes restoring the old value from merely clearing it.
  g_exec_phase = 4;
  g_dirty_interp_active = 0;
  dirty_ram_dispatch(&ctx, kOverlay, 0);
  EXPECT_EQ(g_exec_phase, 4);
  EXPECT_EQ(g_dirty_interp_active, 0);
  // Declining at the first word leaves by a different result than a handled call, so the restore
  // is checked on that path too.
  put(kOverlay, {kCop1});
  dirty_ram_dispatch(&ctx, kOverlay, 0);
  EXPECT_EQ(g_exec_phase, 4) << "also when declined";
  g_exec_phase = 0;
}

using MixedDispatchDeathTest = MixedDispatch;

// The depth is raised inside the death statement, so it changes in the child process alone and the
// parent's later tests keep a normal depth. One above the limit is enough to trip the guard.
TEST_F(MixedDispatchDeathTest, RecursionGuardStopsWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        g_psx_dispatch_depth = dirty_ram_recursion_limit() + 1;
        dirty_ram_dispatch(&ctx, kOverlay, 0);
      },
      "dispatch recursion guard tripped .* runaway self-call \\(see dispatch_depth \\+ dirty_block cycle for the "
      "recursing PC\\)");
}

// Calls interp_enter_compiled once the host stack in use exceeds `depth_bytes`
// (each level keeps a 4 KiB frame alive across the call).
[[gnu::noinline]] int call_at_depth(CPUState* ctx, uint64_t depth_bytes, uint32_t target) {
  // The volatile buffer, written before and after the call, keeps the frame in place and stops the
  // recursion from becoming a tail call that would use no extra stack.
  volatile char pad[4096];
  pad[0] = 1;
  const int r = dirty_ram_host_stack_used() < depth_bytes ? call_at_depth(ctx, depth_bytes, target)
                                                          : interp_enter_compiled(ctx, target);
  // The result passes through a char, which is enough for the 0 and 1 expected here.
  pad[1] = char(r);
  return pad[1];
}

TEST_F(MixedDispatch, HostStackGuardUnwindsInsteadOfNesting) {
  if (!dirty_ram_mixed_owner_enabled()) GTEST_SKIP() << "PSX_MIXED_OWNER=0";
  const uint64_t budget = dirty_ram_mixed_stack_budget();
  ASSERT_GT(dirty_ram_host_stack_used(), 0u) << "the stack base is known";
  // The shallow case needs room left under the budget; otherwise it would already take the unwind
  // path.
  ASSERT_LT(dirty_ram_host_stack_used(), budget);

  // Shallow: the translated function runs as a nested call.
  ctx.gpr[a0] = 1;
  ctx.gpr[ra] = kRet;
  EXPECT_EQ(interp_enter_compiled(&ctx, 0x80013100), 1);
  EXPECT_EQ(ctx.gpr[v0], 2u);
  EXPECT_EQ(g_psx_call_bail, 0);

  // Beyond the budget (and far from the end of the 8 MiB thread stack): no
  // call, an unwind to the dispatch loop that continues at the target.
  ctx.gpr[v0] = 0;
  ctx.pc = 0;
  // The return value is 1 here as well, so it does not tell a nested call from an unwind. The
  // difference shows in v0 staying 0, pc holding the target and the bail flag being set.
  EXPECT_EQ(call_at_depth(&ctx, budget + 8192, 0x80013100), 1);
  EXPECT_EQ(ctx.gpr[v0], 0u) << "the function did not run";
  EXPECT_EQ(ctx.pc, 0x80013100u);
  EXPECT_EQ(g_psx_call_bail, 1);
  // Cleared by hand because no dispatch loop runs here to consume the request.
  g_psx_call_bail = 0;

  EXPECT_EQ(interp_enter_compiled(&ctx, 0x80013F00), 0) << "no translation: declined";
}

TEST_F(MixedDispatch, PreciseSliceDecisionAndIterationGuard) {
  // A spin in game text outside any function entry: b . / nop.
  put(0x80013800, {b(-1), nop()});
  ctx.pc = 0;
  // The last argument is 1 in this call, so the slice switch alone causes the refusal; the next
  // check reverses the two conditions.
  EXPECT_EQ(psx_slice_block_impl(&ctx, 0x80013800, 2, 1), 0) << "slices off";
  g_psx_precise_slice = 1;
  EXPECT_EQ(psx_slice_block_impl(&ctx, 0x80013800, 2, 0), 0) << "nothing pending or due: not sliced";

  const uint64_t fired = g_slice_fired;
  ASSERT_EQ(psx_slice_block_impl(&ctx, 0x80013800, 2, 1), 1);
  EXPECT_EQ(g_slice_fired, fired + 1);
  EXPECT_EQ(g_slice_exit_reason, uint32_t(PSX_SLICE_EXIT_GUARD));
  EXPECT_EQ(g_slice_exit_iter, PSX_SLICE_MAX_ITER);
  EXPECT_EQ(ctx.pc, 0x80013800u);
  EXPECT_EQ(g_precise_mode, 0) << "restored";

  // A slice that reaches a function entry ends there.
  put(0x80013820, {j(0x80013100), nop()});
  ASSERT_EQ(psx_slice_block_impl(&ctx, 0x80013820, 2, 1), 1);
  EXPECT_EQ(g_slice_exit_reason, uint32_t(PSX_SLICE_EXIT_DISPATCHABLE));
  EXPECT_EQ(ctx.pc, 0x80013100u);
}

TEST(MixedDispatchSettings, ParseRules) {
  struct IntCase {
    const char* value;
    int64_t fallback, floor, want;
  };
  // Columns are value, fallback, floor, result. Unset and empty text give the fallback; a parsed
  // number is raised to the floor, so "10" with floor 32 gives 32, and "300" stays 300.
  const IntCase ints[] = {
      {nullptr, 256, 32, 256}, {"", 256, 32, 256},  {"10", 256, 32, 32},  {"300", 256, 32, 300},
      {nullptr, 700, 64, 700}, {"16", 700, 64, 64}, {"-5", 0, 0, 0},      {"40", 0, 0, 40},
  };
  for (const IntCase& c : ints)
    EXPECT_EQ(dirty_ram_env_int(c.value, c.fallback, c.floor), c.want) << (c.value ? c.value : "(unset)");
  EXPECT_EQ(dirty_ram_env_off_by_0(nullptr), 1);
  EXPECT_EQ(dirty_ram_env_off_by_0(""), 1);
  EXPECT_EQ(dirty_ram_env_off_by_0("0"), 0);
  EXPECT_EQ(dirty_ram_env_off_by_0("1"), 1);
  EXPECT_EQ(dirty_ram_env_on_by_1(nullptr), 0);
  // The start of the text decides: "1x" switches the setting on, "x1" does not.
  EXPECT_EQ(dirty_ram_env_on_by_1("1x"), 1);
  EXPECT_EQ(dirty_ram_env_on_by_1("x1"), 0);
}

TEST(MixedDispatchSites, CountsPerFrameAndWritesJson) {
  // The current frame starts at 0xFFFFFFFF, a number none of the counted frames uses, so the first
  // count opens frame 5 without recording a finished one.
  PsxSiteCounter s = {{}, 0, 0, 0xFFFFFFFFu, 0};
  for (uint32_t f : {5u, 5u, 5u, 6u, 8u, 8u}) psx_site_count(&s, f);
  // A frame enters the history when a count for another frame arrives: 6 closes frame 5 with 3,
  // and 8 closes frame 6 with 1. Frame 7 had no counts and leaves no record, and frame 8 is still
  // open with 2.
  EXPECT_EQ(s.seq, 2u);
  EXPECT_EQ(s.max_per_frame, 3u);
  EXPECT_EQ(s.cur_frame, 8u);
  EXPECT_EQ(s.cur_count, 2u);
  char buf[512];
  const int n = site_json(buf, sizeof buf, "interp", &s);
  // The cyc values are read back from the history because the test does not control them. The text
  // ends in a comma and newline, as one member of a larger JSON object.
  EXPECT_EQ(std::string(buf, size_t(n)),
            "  \"interp\": {\"max_per_frame\":3,\"cur_frame\":8,\"cur_count\":2,\"history\":[{\"f\":5,\"n\":3,\"cyc\":" +
                std::to_string(s.history[0].cyc) + "},{\"f\":6,\"n\":1,\"cyc\":" + std::to_string(s.history[1].cyc) +
                "}]},\n");
}

}  // namespace
