// The interpreting stand-in: a run to the next transfer of control, the
// branches that go on inside it, polls and calls as translated code makes
// them, the regions it runs, and the bundled
// image record it carries (checked against the BIOS built from source).
#include <gtest/gtest.h>

#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/crc32.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_icache.h"
#include "core/psx_loads.h"
#include "core/psx_sha256.h"
#include "core/fntrace.h"
#include "debug/debug_server.h"
#include "frontend/startup_cpu.h"
#include "generated/psx_standin.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mods/text_xlate.h"
#include "state/parity_trace.h"
#include "support/mips_asm.h"
#include "support/temp_dir.h"

namespace {

using namespace mips;

constexpr uint32_t kRet = 0x8005F000;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

class Standin : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_active_ = psx_bios_active;
    saved_image_ = psx_bios_image;
    saved_game_ = psx_game_module;
    rom_.assign(0x80000, 0);
  }
  void TearDown() override {
    psx_standin_set_game_text(0, 0);
    psx_bios_active = saved_active_;
    psx_bios_image = saved_image_;
    psx_game_module = saved_game_;
    memory_set_sr_ptr(nullptr);
    psx_irq_set_cause_ptr(nullptr);
    debug_server_set_cpu(nullptr);
  }
  // Guest code at a ROM address, before boot().
  void rom(uint32_t addr, std::vector<uint32_t> words) {
    std::memcpy(rom_.data() + (addr & 0x7FFFF), words.data(), words.size() * 4);
  }
  void boot() {
    const std::string path = (dir_.path() / "rom.bin").string();
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(rom_.data()), std::streamsize(rom_.size()));
    }
    memory_init(path.c_str());
    ASSERT_EQ(psx_bios_activate(&psx_standin_bios_backend), 1);
    psx_game_module = &psx_standin_game_module;
    startup_init_cpu_context(&ctx);
    psx_cycles_reset_for_boot();
    interrupts_init();
    fntrace_set_game_range(0, 0);
    g_psx_icache_active = 0;
    ctx.gpr[sp] = 0x801FFF00;
    ctx.gpr[ra] = kRet;
  }
  void ram(uint32_t addr, std::vector<uint32_t> words) {
    std::memcpy(memory_get_ram_ptr() + (addr & 0x1FFFFF), words.data(), words.size() * 4);
  }

  CPUState ctx{};
  std::vector<uint8_t> rom_;
  kvtest::TempDir dir_;
  const PsxBiosBackend* saved_active_ = nullptr;
  PsxBiosImage saved_image_{};
  const PsxGameModule* saved_game_ = nullptr;
};

TEST_F(Standin, RunsToTheNextTransferOfControl) {
  rom(0xBFC00100, {addiu(t0, zero, 5), addiu(t1, t0, 1), j(0xBFC00200), addiu(t2, zero, 7)});
  boot();
  const uint64_t cycles = psx_get_cycle_count();
  const uint64_t blocks = g_standin_blocks_run;
  ASSERT_EQ(psx_standin_run(&ctx, 0xBFC00100, 0x1FC00100), 1);
  EXPECT_EQ(ctx.pc, 0xBFC00200u);
  EXPECT_EQ(ctx.gpr[t1], 6u);
  EXPECT_EQ(ctx.gpr[t2], 7u) << "the delay slot ran";
  EXPECT_EQ(g_standin_blocks_run, blocks + 1);
  EXPECT_EQ(g_psx_cyc_bb_defer, 0) << "left through the single exit";
  EXPECT_EQ(g_psx_cyc_batch, 0u) << "flushed before the poll";
  EXPECT_GE(psx_get_cycle_count() - cycles, 4u);
  EXPECT_EQ(g_psx_last_fn_entry, 0x1FC00100u);
}

TEST_F(Standin, CallsLeaveTheCalleeToTheDispatchLoop) {
  rom(0xBFC00400, {addu(s0, ra, zero), jal(0xBFC00500), nop(), addu(ra, s0, zero), jr(ra), nop()});
  rom(0xBFC00500, {addiu(v0, zero, 42), jr(ra), nop()});
  boot();
  const int32_t depth = g_psx_dispatch_depth;
  ASSERT_EQ(psx_standin_run(&ctx, 0xBFC00400, 0x1FC00400), 1);
  EXPECT_EQ(ctx.pc, 0xBFC00500u) << "the JAL leaves pc at its target";
  EXPECT_EQ(ctx.gpr[ra], 0xBFC0040Cu);
  EXPECT_EQ(ctx.gpr[v0], 0u) << "the callee did not run inside the JAL";
  EXPECT_EQ(g_psx_dispatch_depth, depth);

  // Through the dispatch loop: caller, callee, the caller's continuation.
  ctx.gpr[ra] = kRet;
  const uint64_t blocks = g_standin_blocks_run;
  psx_dispatch_call(&ctx, 0xBFC00400, kRet);
  EXPECT_EQ(ctx.gpr[v0], 42u);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(ctx.gpr[ra], kRet);
  EXPECT_EQ(g_standin_blocks_run, blocks + 3);
}

// A function with a counted loop and a jump inside it, entered through the
// dispatch loop:
//   0x700: addiu t0, zero, 3
//   0x704: addiu t0, t0, -1 / bne t0, zero, 0x704 / nop
//   0x710: j 0x720 / nop
//   0x720: addiu v0, zero, 7 / jr ra / nop
// Five blocks, each ending in a poll. The branches and the jump go on inside
// the stand-in's run, so the loop sees one dispatch, unless the next
// iteration of the loop would do more than run the stand-in again.
TEST_F(Standin, BranchesInsideAFunctionGoOnWithoutTheDispatchLoop) {
  rom(0xBFC00700, {addiu(t0, zero, 3), addiu(t0, t0, -1), bne(t0, zero, -2), nop(), j(0xBFC00720), nop()});
  rom(0xBFC00720, {addiu(v0, zero, 7), jr(ra), nop()});
  static int s_hook_calls;
  static uint32_t s_hook_performs;
  static int32_t s_hook_phase, s_hook_defer;
  struct Case {
    const char* what;
    int (*hook)(CPUState*, uint32_t);
    uint32_t performs;  // the hook performs the call at this physical address
    int32_t diag;
    uint32_t ret;
    uint32_t v0, blocks, dispatches, hook_calls;
  };
  // Between two blocks the hook sees the caller's phase and no activation
  // of a block open, as the dispatch loop would show it.
  auto hook = [](CPUState*, uint32_t phys) -> int {
    ++s_hook_calls;
    if (g_exec_phase != 1) s_hook_phase = g_exec_phase;
    if (g_psx_cyc_bb_defer != 0) s_hook_defer = g_psx_cyc_bb_defer;
    return phys == s_hook_performs ? 1 : 0;
  };
  const Case cases[] = {
      {"plain", nullptr, 0, 0, kRet, 7, 5, 1, 0},
      {"a diagnostic is armed", nullptr, 0, 1, kRet, 7, 5, 5, 0},
      {"the host's hook sees every block", hook, 0, 0, kRet, 7, 5, 1, 5},
      {"the host's hook performs the call at the jump's target", hook, 0x1FC00720, 0, kRet, 0, 4, 1, 5},
      {"the jump's target completes the call", nullptr, 0, 0, 0xBFC00720, 0, 4, 1, 0},
  };
  boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s_hook_calls = 0;
    s_hook_performs = c.performs;
    s_hook_phase = 1;
    s_hook_defer = 0;
    g_psx_bios_hle_hook = c.hook;
    g_psx_diag_armed = c.diag;
    ctx.gpr[v0] = 0;
    ctx.gpr[ra] = c.ret;
    ctx.pc = 0;
    const uint64_t blocks = g_standin_blocks_run, dispatches = g_disp_tail_seq;
    uint64_t polls0 = 0, polls = 0;
    psx_interrupt_check_path_diag(&polls0, nullptr, nullptr, nullptr, nullptr, nullptr);
    const int32_t phase_before = g_exec_phase;
    g_exec_phase = 1;
    psx_dispatch_call(&ctx, 0xBFC00700, c.ret);
    const int32_t phase_after = g_exec_phase;
    g_exec_phase = phase_before;
    psx_interrupt_check_path_diag(&polls, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_psx_bios_hle_hook = nullptr;
    g_psx_diag_armed = 0;
    EXPECT_EQ(phase_after, 1) << "the caller's phase is back";
    EXPECT_EQ(s_hook_phase, 1) << "the hook ran in a block's phase";
    EXPECT_EQ(s_hook_defer, 0) << "the hook ran inside a block's activation";
    EXPECT_EQ(ctx.gpr[v0], c.v0);
    EXPECT_EQ(ctx.gpr[t0], 0u) << "the loop ran three times";
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(g_standin_blocks_run - blocks, c.blocks);
    EXPECT_EQ(g_disp_tail_seq - dispatches, c.dispatches);
    EXPECT_EQ(s_hook_calls, int(c.hook_calls));
    EXPECT_GE(polls - polls0, c.blocks) << "a poll after every transfer";
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
  }
}

// Calls and returns go on inside the run as well, as long as the loop would
// only run the stand-in again at their target: a caller in game text calls a
// leaf twice, then returns to the level's return address (which ends the run).
// A call through the kernel's B0 vector goes back to the loop (trampoline).
TEST_F(Standin, CallsAndReturnsGoOnWhereTheLoopWouldOnlyRunTheStandinAgain) {
  boot();
  psx_standin_set_game_text(0x10000, 0x20000);
  ram(0x80010000, {addu(s0, ra, zero), jal(0x80010100), nop(), jal(0x80010100), nop(), addu(ra, s0, zero), jr(ra),
                   nop()});
  ram(0x80010100, {addiu(v0, v0, 1), jr(ra), nop()});
  ram(0x80010200, {addu(s0, ra, zero), jal(0xB0), addiu(t1, zero, 0x3F), addu(ra, s0, zero), jr(ra), nop()});
  struct Case {
    const char* what;
    uint32_t entry;
    uint32_t blocks, dispatches;
  };
  const Case cases[] = {
      {"two calls of a leaf and the return", 0x80010000, 5, 1},
      // Entry, the vector (trampoline), the handler and the caller's return.
      {"a call through the B0 vector", 0x80010200, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.entry == 0x80010200) {
      // The kernel's B0 trampoline jumps to a handler that returns at once.
      ram(0xB0, {lui(t0, 0x8000), addiu(t0, t0, 0x1000), jr(t0), nop()});
      ram(0x80001000, {jr(ra), nop()});
    }
    ctx.gpr[v0] = 0;
    ctx.gpr[ra] = kRet;
    ctx.pc = 0;
    const uint64_t blocks = g_standin_blocks_run, dispatches = g_disp_tail_seq;
    psx_dispatch_call(&ctx, c.entry, kRet);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(ctx.gpr[ra], kRet);
    EXPECT_EQ(g_standin_blocks_run - blocks, c.blocks);
    EXPECT_EQ(g_disp_tail_seq - dispatches, c.dispatches);
  }
}

// The cached chain verdict: for every input of "the loop would only run the
// stand-in again at this target", changing it makes a held verdict (either
// way) stale,
// and a run after the change does exactly what a run without any cached
// verdict does: the same dispatches, blocks, hook calls and registers.
//   0x80010000: addiu t0, zero, 3 / j 0x80011000 / nop
//   0x80011000: addiu t0, t0, -1 / bne t0, zero, 0x80011000 / nop
//   0x8001100C: addiu v0, v0, 1 / jr ra / nop
TEST_F(Standin, EveryInputOfTheCachedChainVerdictInvalidatesIt) {
  constexpr uint32_t kT = 0x80011000;
  static int s_hook_calls;
  static std::vector<uint8_t> s_image;
  struct Case {
    const char* what;
    bool cached;                // a held verdict at kT outlives the change
    bool changes;               // the run differs from the run without the change
    void (*prep)(CPUState*);    // before the first run (null: none)
    void (*change)(CPUState*);  // the change
    void (*undo)();             // puts back what boot() does not (null: none)
  };
  auto none = [](CPUState*) {};
  const Case cases[] = {
      {"the target's page marked dirty", false, true, nullptr,
       [](CPUState*) { dirty_ram_mark_executable_range(0x11000, 4); }, nullptr},
      {"a kernel-area store marks its page", false, false, nullptr,
       [](CPUState*) { dirty_ram_note_store(0x2000, 4, 0); }, nullptr},
      {"the dirty map restored (save state)", false, true, nullptr,
       [](CPUState*) {
         uint32_t words[16] = {};
         words[0] = 1u << 17;
         dirty_ram_set_bitmap_words(words, 16);
       },
       nullptr},
      {"the image baseline cleared (game start)", false, false, nullptr,
       [](CPUState*) { dirty_ram_clear_image_baseline(); }, nullptr},
      {"the page maps reset (boot)", false, false, nullptr, [](CPUState*) { dirty_ram_reset_for_boot(); }, nullptr},
      {"RAM restored under a save state", false, false, nullptr,
       [](CPUState*) { overlay_watch_invalidate_after_ram_restore(); }, nullptr},
      {"the dirty switches read again", false, false, nullptr,
       [](CPUState*) { dirty_ram_reset_env_cache_for_test(); }, nullptr},
      {"a text reference registered", false, false, nullptr,
       [](CPUState*) { dirty_ram_register_text_image(0x10000, s_image.data(), uint32_t(s_image.size())); }, nullptr},
      {"the text reference rewritten", false, false,
       [](CPUState*) { dirty_ram_register_text_image(0x10000, s_image.data(), uint32_t(s_image.size())); },
       [](CPUState*) {
         const uint8_t b[4] = {1, 2, 3, 4};
         dirty_ram_text_bless(0x10400, b, 4);
       },
       nullptr},
      {"the game starts", false, false, nullptr, [](CPUState* c) { fntrace_mark_game_started(c); }, nullptr},
      {"the game's entry is the target", false, true, nullptr,
       [](CPUState*) { fntrace_set_game_range(kT, 0); }, nullptr},
      {"a function trace armed at the target", false, true, nullptr, [](CPUState*) { fntrace_arm(kT); },
       [] { fntrace_arm_clear(); }},
      {"every dispatch traced", false, true, nullptr, [](CPUState*) { fntrace_arm(0xFFFFFFFFu); },
       [] { fntrace_arm_clear(); }},
      {"the mod plan waits for the target", false, true, nullptr,
       [](CPUState*) {
         KestrovanV4::RuntimeMods& rt = KestrovanV4::state();
         rt.initialized = true;
         rt.main_applied = false;
         rt.entry_pc = kT & 0x1FFFFFFF;
         mod_runtime_publish_dispatch_watch();
       },
       [] {
         KestrovanV4::RuntimeMods& rt = KestrovanV4::state();
         rt.initialized = false;
         rt.main_applied = false;
         rt.entry_pc = 0;
         mod_runtime_publish_dispatch_watch();
       }},
      {"a host hook installed", false, true, nullptr,
       [](CPUState*) {
         g_psx_bios_hle_hook = [](CPUState*, uint32_t) -> int {
           ++s_hook_calls;
           return 0;
         };
       },
       [] { g_psx_bios_hle_hook = nullptr; }},
      {"the boot skip configured", false, false, nullptr, [](CPUState*) { psx_bios_hle_configure(0, 1); },
       [] { psx_bios_hle_configure(0, 0); }},
      {"the shell entry moved onto the target", false, true, [](CPUState*) { psx_bios_hle_configure(0, 1); },
       [](CPUState*) { psx_bios_image.shell_entry_phys = kT & 0x1FFFFFFF; },
       [] { psx_bios_hle_configure(0, 0); }},
      {"the stand-in's game text moved", false, true, nullptr,
       [](CPUState*) { psx_standin_set_game_text(0x10000, 0x11000); }, nullptr},
      {"another game module", false, true, nullptr,
       [](CPUState*) {
         static const PsxGameModule other = {nullptr, 0, nullptr, 0, 0x10000, 0x11000};
         psx_game_module = &other;
       },
       [] { psx_game_module = &psx_standin_game_module; }},
      {"the text image starts above the target", false, true, nullptr,
       [](CPUState*) { g_text_image_lo = 0x11004; }, [] { g_text_image_lo = 0x10000; }},
      {"the overlay floor below the target", false, true, nullptr,
       [](CPUState*) { g_overlay_region_floor = 0x11000; }, [] { g_overlay_region_floor = 0x98000; }},
      {"a diagnostic armed", false, true, nullptr, [](CPUState*) { g_psx_diag_armed = 1; },
       [] { g_psx_diag_armed = 0; }},
      {"text translation capturing", false, true, nullptr,
       [](CPUState*) { g_text_xlate_capture_on.store(true); }, [] { g_text_xlate_capture_on.store(false); }},
      {"the parity trace armed", false, true, nullptr, [](CPUState*) { parity_trace_arm(1); },
       [] { parity_trace_arm(0); }},
      // A verdict that the loop must run the target is held as well.
      {"the function trace cleared", false, true, [](CPUState*) { fntrace_arm(kT); },
       [](CPUState*) { fntrace_arm_clear(); }, nullptr},
      {"the host hook removed", false, true,
       [](CPUState*) {
         g_psx_bios_hle_hook = [](CPUState*, uint32_t) -> int {
           ++s_hook_calls;
           return 0;
         };
       },
       [](CPUState*) { g_psx_bios_hle_hook = nullptr; }, [] { g_psx_bios_hle_hook = nullptr; }},
      {"the baseline cleared under a dirty target", false, true,
       [](CPUState*) { dirty_ram_mark_executable_range(0x11000, 4); },
       [](CPUState*) { dirty_ram_clear_image_baseline(); }, nullptr},
      {"the game text extended over the target", false, true,
       [](CPUState*) { psx_standin_set_game_text(0x10000, 0x11000); },
       [](CPUState*) { psx_standin_set_game_text(0x10000, 0x20000); }, nullptr},
      {"nothing changed", true, false, nullptr, none, nullptr},
  };
  s_image.assign(0x10000, 0);

  struct Run {
    uint64_t blocks, dispatches;
    int hook_calls;
    uint32_t v0, t0;
    bool operator==(const Run&) const = default;
  };
  auto setup = [&](const Case& c) {
    boot();
    psx_standin_set_game_text(0x10000, 0x20000);
    ram(0x80010000, {addiu(t0, zero, 3), j(kT), nop()});
    ram(kT, {addiu(t0, t0, -1), bne(t0, zero, -2), nop(), addiu(v0, v0, 1), jr(ra), nop()});
    fntrace_reset_for_test();
    if (c.prep) c.prep(&ctx);
  };
  auto run = [&]() {
    ctx.gpr[v0] = 0;
    ctx.gpr[ra] = kRet;
    ctx.pc = 0;
    s_hook_calls = 0;
    const uint64_t blocks = g_standin_blocks_run, dispatches = g_disp_tail_seq;
    psx_dispatch_call(&ctx, 0x80010000, kRet);
    return Run{g_standin_blocks_run - blocks, g_disp_tail_seq - dispatches, s_hook_calls, ctx.gpr[v0], ctx.gpr[t0]};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a held verdict.
    setup(c);
    const Run plain = run();
    setup(c);
    c.change(&ctx);
    psx_standin_chain_forget_for_test();
    const Run cold = run();
    if (c.undo) c.undo();
    // With the verdicts of a first run held.
    setup(c);
    run();
    ASSERT_NE(psx_standin_chain_verdict_for_test(kT), -1) << "a verdict is held";
    c.change(&ctx);
    EXPECT_EQ(psx_standin_chain_verdict_for_test(kT) != -1, c.cached);
    const Run warm = run();
    if (c.undo) c.undo();
    EXPECT_EQ(warm, cold);
    EXPECT_EQ(!(cold == plain), c.changes);
  }
  fntrace_set_game_range(0, 0);
}

// After a poll that only counted itself the run decides whether to go on
// through a shorter test than the general one; both must do the same, with
// the block loop's lean form and without it. A table of runs, each made
// with the short test (with and without the lean form) and with the
// general one from the same state, held verdicts included, comparing every
// register, the clock, the counters and the dispatch records.
//   kE: addiu t0, zero, 3 / (prologue) / j kT / nop
//   kT: addiu t0, t0, -1 / bne t0, zero, kT / nop / (middle) / j kU / nop
//   kU: addiu v0, v0, 1 / (epilogue) / jr ra / nop
// The middle part is written after the run that fills the verdicts.
TEST_F(Standin, TheQuietChainTestAgreesWithTheGeneralOne) {
  // Each in a slot of its own in the verdict cache.
  constexpr uint32_t kE = 0x80010000, kT = 0x80011040, kU = 0x80011200, kX = 0x80060080;
  static int s_hook_calls;
  struct Case {
    const char* what;
    std::vector<uint32_t> prologue, middle, epilogue;
    uint32_t ret;                // the level's return address for the measured run
    void (*change)(CPUState*);   // after the run that fills the verdicts (null: none)
    void (*undo)();              // null: none
    uint64_t dispatches;         // the measured run's dispatch-loop iterations
    uint32_t ra = kRet;          // where kU returns to
  };
  const Case cases[] = {
      {"the loop chains", {}, {}, {}, kRet, nullptr, nullptr, 1},
      // More chained blocks than the block loop runs before it returns to
      // its entry.
      {"a long loop chains", {addiu(t0, zero, 150)}, {}, {}, kRet, nullptr, nullptr, 1},
      {"the devices are due during the run", {addiu(t0, zero, 40)}, {}, {}, kRet,
       [](CPUState*) { psx_next_service_cycle = psx_get_cycle_count() + 60; }, nullptr, 1},
      {"a jump's target is the level's return address", {}, {}, {}, kU, nullptr, nullptr, 1},
      {"the stack leaves its region before a jump", {}, {lui(at, 1), subu(sp, sp, at)}, {addu(sp, sp, at)}, kRet,
       nullptr, nullptr, 2},
      {"a COP0 write polls inside a block", {}, {mfc0(t1, 12), mtc0(t1, 12)}, {}, kRet, nullptr, nullptr, 1},
      {"a line pending, held off by SR", {}, {}, {}, kRet,
       [](CPUState* c) {
         i_mask = 1;
         i_stat = 1;
         c->cop0[PSX_COP0_SR] &= ~1u;
       },
       [] { i_stat = i_mask = 0; }, 1},
      {"the held verdicts stale", {}, {}, {}, kRet, [](CPUState*) { dispatch_inputs_changed(); }, nullptr, 1},
      {"a host hook sees every target", {}, {}, {}, kRet,
       [](CPUState*) {
         g_psx_bios_hle_hook = [](CPUState*, uint32_t) -> int {
           ++s_hook_calls;
           return 0;
         };
       },
       [] { g_psx_bios_hle_hook = nullptr; }, 1},
      {"a diagnostic armed", {}, {}, {}, kRet, [](CPUState*) { g_psx_diag_armed = 1; },
       [] { g_psx_diag_armed = 0; }, 6},
      // kX lies outside the code the stand-in runs: the verdict there is
      // that the loop must run it.
      {"a return to code the loop must run", {}, {}, {}, kRet, nullptr, nullptr, 2, kX},
  };
  struct State {
    uint32_t gpr[32], pc, hi, lo, sr, cause;
    uint64_t cycles, blocks, insns, dispatches, spdoms, polls, quiet_polls;
    int32_t maintenance, phase, defer, bail;
    uint32_t func, fn_entry;
    int hook_calls, verdict;
    bool operator==(const State&) const = default;
  };
  auto measure = [&](const Case& c, bool quiet, bool lean, bool cache) {
    g_interp_lean_block = lean;
    boot();
    if (cache) {
      // The instruction cache and load timing on: the block loop's quiet
      // path, and with it the lean form, runs.
      psx_icache_reset();
      psx_load_delay_enabled();
    }
    psx_standin_set_game_text(0x10000, 0x20000);
    std::vector<uint32_t> entry = {addiu(t0, zero, 3)};
    entry.insert(entry.end(), c.prologue.begin(), c.prologue.end());
    for (uint32_t w : {j(kT), nop()}) entry.push_back(w);
    ram(kE, entry);
    auto loop = [&](const std::vector<uint32_t>& middle) {
      std::vector<uint32_t> words = {addiu(t0, t0, -1), bne(t0, zero, -2), nop()};
      words.insert(words.end(), middle.begin(), middle.end());
      for (uint32_t w : {j(kU), nop()}) words.push_back(w);
      ram(kT, words);
    };
    loop(std::vector<uint32_t>(c.middle.size(), nop()));
    std::vector<uint32_t> tail = {addiu(v0, v0, 1)};
    tail.insert(tail.end(), c.epilogue.begin(), c.epilogue.end());
    for (uint32_t w : {jr(ra), nop()}) tail.push_back(w);
    ram(kU, tail);
    // Ends a run that went on where it must not have (it comes here).
    ram(kRet, {j(kU), nop()});
    ram(kX, {j(kRet), nop()});
    fntrace_reset_for_test();
    psx_standin_chain_forget_for_test();
    g_standin_quiet_chain = quiet;
    // The run that fills the verdicts.
    ctx.gpr[ra] = c.ra;
    psx_dispatch_call(&ctx, kE, kRet);
    loop(c.middle);
    if (c.change) c.change(&ctx);
    s_hook_calls = 0;
    ctx.gpr[v0] = 0;
    ctx.gpr[ra] = c.ra;
    ctx.pc = 0;
    const uint64_t blocks = g_standin_blocks_run, insns = g_standin_insns_run, dispatches = g_disp_tail_seq,
                   spdoms = g_spdom_seq;
    uint64_t polls0 = 0, quiet0 = 0, polls = 0, quiet_polls = 0;
    psx_interrupt_check_path_diag(&polls0, nullptr, &quiet0, nullptr, nullptr, nullptr);
    const int32_t maintenance = g_irq_fast_maintenance;
    const uint64_t cycles = psx_get_cycle_count();
    psx_dispatch_call(&ctx, kE, c.ret);
    psx_interrupt_check_path_diag(&polls, nullptr, &quiet_polls, nullptr, nullptr, nullptr);
    g_standin_quiet_chain = true;
    g_interp_lean_block = true;
    State st{};
    std::memcpy(st.gpr, ctx.gpr, sizeof st.gpr);
    st.pc = ctx.pc;
    st.hi = ctx.hi;
    st.lo = ctx.lo;
    st.sr = ctx.cop0[PSX_COP0_SR];
    st.cause = ctx.cop0[PSX_COP0_CAUSE];
    st.cycles = psx_get_cycle_count() - cycles;
    st.blocks = g_standin_blocks_run - blocks;
    st.insns = g_standin_insns_run - insns;
    st.dispatches = g_disp_tail_seq - dispatches;
    st.spdoms = g_spdom_seq - spdoms;
    st.polls = polls - polls0;
    st.quiet_polls = quiet_polls - quiet0;
    st.maintenance = g_irq_fast_maintenance - maintenance;
    st.phase = g_exec_phase;
    st.defer = g_psx_cyc_bb_defer;
    st.bail = g_psx_call_bail;
    st.func = g_debug_current_func_addr;
    st.fn_entry = g_psx_last_fn_entry;
    st.hook_calls = s_hook_calls;
    st.verdict = psx_standin_chain_verdict_for_test(c.ra == kRet ? kU : c.ra);
    if (c.undo) c.undo();
    return st;
  };
  for (const bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "cache on" : "cache off");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const State general = measure(c, false, true, cache);
      const State quiet = measure(c, true, true, cache);
      // The block loop's general form alone.
      const State unlean = measure(c, true, false, cache);
      EXPECT_EQ(quiet.dispatches, c.dispatches);
      EXPECT_GE(quiet.blocks, 5u);
      EXPECT_EQ(quiet, general);
      EXPECT_EQ(unlean, quiet);
    }
  }
}

// With precise slices on, every block of the game's text that the run
// reaches is offered to a slice at its start, chained ones included: a short
// block with the next event farther than its length is not sliced, the long
// block it jumps to is, and the run ends where the slice left pc (the first
// address outside the text), where the dispatch loop starts the stand-in
// again; without slices the run goes on there itself.
TEST_F(Standin, APreciseSliceTakesAGameTextBlockAndEndsTheRun) {
  boot();
  psx_standin_set_game_text(0x10000, 0x20000);
  ram(0x80010000, {j(0x80010100), nop()});
  std::vector<uint32_t> long_block(40, addiu(t2, t2, 1));
  long_block.insert(long_block.end(), {j(0x80003000), nop()});
  ram(0x80010100, long_block);
  ram(0x80003000, {addiu(t3, t3, 9), jr(ra), nop()});
  struct Case {
    const char* what;
    int32_t slices;
    uint64_t fired, blocks, dispatches;
  };
  const Case cases[] = {
      {"slices off: one run through all three blocks", 0, 0, 3, 1},
      {"slices on: the long block is sliced, the loop goes on at its exit", 1, 1, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_psx_precise_slice = c.slices;
    ctx.gpr[t2] = ctx.gpr[t3] = 0;
    ctx.gpr[ra] = kRet;
    ctx.pc = 0;
    ctx.cop0[PSX_COP0_SR] = 0;  // nothing deliverable
    i_stat = 0;
    i_mask = 1;
    // The vertical blank 20 cycles ahead: beyond the short block, within
    // the long one.
    interrupts_set_cycles_since_vblank(interrupts_cycles_to_vblank() + interrupts_get_cycles_since_vblank() - 20);
    ASSERT_EQ(cycles_to_next_event(), 20u);
    const uint64_t fired = g_slice_fired, blocks = g_standin_blocks_run, dispatches = g_disp_tail_seq;
    psx_dispatch_call(&ctx, 0x80010000, kRet);
    g_psx_precise_slice = 0;
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(ctx.gpr[t2], 40u) << "the long block ran once, sliced or not";
    EXPECT_EQ(ctx.gpr[t3], 9u);
    EXPECT_EQ(g_slice_fired - fired, c.fired);
    EXPECT_EQ(g_standin_blocks_run - blocks, c.blocks);
    EXPECT_EQ(g_disp_tail_seq - dispatches, c.dispatches);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    if (c.fired) {
      EXPECT_EQ(g_slice_last_block, 0x80010100u);
      EXPECT_EQ(g_slice_exit_pc, 0x80003000u);
      EXPECT_EQ(g_slice_exit_reason, uint32_t(PSX_SLICE_EXIT_DISPATCHABLE));
      EXPECT_EQ(g_slice_exit_iter, 41u) << "the block's 42 instructions, the jump taking its delay slot along";
      EXPECT_EQ(g_precise_mode, 0);
    }
  }
}

TEST_F(Standin, RunsRomKernelShellAndGameTextOnly) {
  boot();
  const uint32_t block[] = {addiu(v0, zero, 1), jr(ra), nop()};
  struct Case {
    const char* what;
    uint32_t addr;
    int runs;
  };
  const Case cases[] = {
      {"kernel area", 0x80001000, 1},        {"kernel area, KSEG1", 0xA0002000, 1},
      {"shell window", 0x80030000, 1},       {"game text", 0x80020000, 1},
      {"RAM outside any of them", 0x80021000, 0}, {"scratchpad", 0x1F800000, 0},
  };
  psx_standin_set_game_text(0x20000, 0x21000);
  for (const Case& c : cases) {
    if ((c.addr & 0x1F800000) == 0) ram(c.addr, {block[0], block[1], block[2]});
    ctx.gpr[v0] = 0;
    ctx.pc = 0;
    EXPECT_EQ(psx_standin_run(&ctx, c.addr, c.addr & 0x1FFFFFFF), c.runs) << c.what;
    if (c.runs) {
      EXPECT_EQ(ctx.gpr[v0], 1u) << c.what;
      EXPECT_EQ(ctx.pc, kRet) << c.what;
    }
  }
  // Without a range from the host the game's text is the region the start-up
  // derives from the game's configuration: [g_text_image_lo,
  // g_overlay_region_floor).
  psx_standin_set_game_text(0, 0);
  const uint32_t saved_lo = g_text_image_lo, saved_floor = g_overlay_region_floor;
  g_text_image_lo = 0x18000;
  g_overlay_region_floor = 0x20000;
  ram(0x80018000, {block[0], block[1], block[2]});
  ctx.gpr[v0] = 0;
  EXPECT_EQ(psx_standin_run(&ctx, 0x80018000, 0x18000), 1) << "inside the region";
  EXPECT_EQ(ctx.gpr[v0], 1u);
  EXPECT_EQ(psx_standin_run(&ctx, 0x80020000, 0x20000), 0) << "at the overlay floor";
  EXPECT_EQ(psx_standin_run(&ctx, 0x80014000, 0x14000), 0) << "below the text";
  g_text_image_lo = saved_lo;
  g_overlay_region_floor = saved_floor;
}

TEST_F(Standin, AWordWithoutSemanticsIsAnUnknownDispatch) {
  rom(0xBFC00600, {addiu(t0, zero, 1), 0x44000000u /* COP1 */});
  boot();
  const uint64_t seq = crash_trace_unknown_seq_get();
  ASSERT_EQ(psx_standin_run(&ctx, 0xBFC00600, 0x1FC00600), 1);
  EXPECT_EQ(ctx.gpr[t0], 1u);
  ASSERT_EQ(crash_trace_unknown_seq_get(), seq + 1);
  EXPECT_EQ(crash_trace_unknown_get(seq).addr, 0xBFC00604u);
  EXPECT_EQ(g_psx_cyc_bb_defer, 0);
}

TEST(StandinImage, TheBundledRecordDescribesTheBuiltBios) {
  const std::vector<uint8_t> bin = read_file(std::string(KV_BUILD_DIR) + "/guest/bios/openbios.bin");
  ASSERT_EQ(bin.size(), 0x80000u);
  uint32_t sum = 0;
  for (size_t i = 0; i < bin.size(); i += 4)
    sum += uint32_t(bin[i]) | uint32_t(bin[i + 1]) << 8 | uint32_t(bin[i + 2]) << 16 | uint32_t(bin[i + 3]) << 24;
  uint8_t digest[32];
  psx_sha256_compute(bin.data(), bin.size(), digest);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);

  const PsxBiosImage& im = psx_standin_bios_image;
  EXPECT_EQ(im.size, 0x80000u);
  EXPECT_EQ(im.crc32, crc32_compute(bin.data(), bin.size()));
  EXPECT_EQ(im.image_wordsum, sum);
  EXPECT_STREQ(im.sha256, hex);
  EXPECT_STREQ(im.image_id, "OPENBIOS");
  EXPECT_EQ(im.bundled, 1u);
  EXPECT_EQ(im.shell_entry_phys, 0x30000u) << "boot skip anchor";
  EXPECT_EQ(im.deliver_event_ret, 0u) << "no DeliverEvent anchor";
  EXPECT_EQ(im.kbless_ram_lo, 0x500u);
  EXPECT_EQ(im.kbless_ram_hi, 0x4BA0u);
  EXPECT_EQ(im.kbless_rom_off, 0x1E4D4u);

  EXPECT_EQ(psx_bios_bundled(), &psx_standin_bios_backend);
  EXPECT_EQ(psx_bios_find("OPENBIOS"), &psx_standin_bios_backend);
  EXPECT_EQ(psx_standin_bios_backend.image, &psx_standin_bios_image);
  EXPECT_EQ(psx_game_module, &psx_standin_game_module);
  EXPECT_EQ(psx_standin_game_module.dispatch_count, 0u) << "no translated rows";

  EXPECT_EQ(read_file(std::string(KV_BUILD_DIR) + "/bios/openbios.bin"), bin) << "installed beside the program";
}

}  // namespace
