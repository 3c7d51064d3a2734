/*
 * Exercises the shadow comparison, in which the interpreter supplies the real result of a dispatch
 * while the candidate's native function runs on a copy and is checked against it. The fixture
 * measures the interpreter's cycle cost, load() installs a module and swaps its function for
 * fake_native, and dispatch() goes through the loader. The shared s_fault picks the one thing the
 * fake gets wrong, and the tests then read the records, counters and candidate state. The loader,
 * guest RAM and these statics are global, so the reset and the measurement must come before each
 * load.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/psx_icache.h"
#include "loader_support.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_shadow_diff.h"
#include "support/guest_ram.h"
#include "support/scoped_env.h"

using kvtest::loader_fixture;
using kvtest::LoaderCache;
using kvtest::manifest_text;
using kvtest::ManFunc;
using kvtest::ScopedEnv;

namespace {

// 0x801F1000: addiu v0, zero, 1 / jr ra / nop, the "plain" fixture's one
// function; the tests put fakes of its native code in the candidate.
constexpr uint32_t kEntry = kvtest::kPlainEntry;
constexpr uint32_t kPhys = kvtest::kPlainPhys;
constexpr uint32_t kRa = kvtest::kPlainRa;
const std::vector<ManFunc>& kFunc = kvtest::kPlainFunc;

// What the fake native function does beyond the correct result.
enum class Fault { kNone, kExtraCycle, kWrongV0, kWrongPc, kWrongHi, kGteData, kStray, kSwitch, kEscape, kPoll };
Fault s_fault = Fault::kNone;
uint32_t s_cycles = 0;  // the interpreter's cost of the function
int s_native_runs = 0;
// Where the escape fault jumps to; a test that uses the fault must call setjmp on it before
// dispatching.
std::jmp_buf s_escape;

// Stands in for the module's compiled function. It first produces the correct outcome (v0 = 1, pc
// at the return address, the measured cycles) and then applies the chosen fault, so any difference
// found comes from that fault alone.
void fake_native(CPUState* c) {
  ++s_native_runs;
  c->gpr[2] = 1;
  c->pc = c->gpr[31];
  // Charging exactly the measured cost keeps the cycle comparison equal; one more cycle is enough
  // to count as a divergence.
  psx_advance_cycles(s_cycles + (s_fault == Fault::kExtraCycle ? 1 : 0));
  switch (s_fault) {
    case Fault::kWrongV0: c->gpr[2] = 2; break;
    case Fault::kWrongPc: c->pc = c->gpr[31] + 8; break;
    case Fault::kWrongHi: c->hi = 0x55; break;
    case Fault::kGteData: c->gte_data[7] = 9; break;
    case Fault::kStray: psx_write_word(0x80100000u, 5); break;
    case Fault::kPoll: overlay_ci_wrapper(c); break;
    case Fault::kSwitch: EXPECT_EQ(overlay_loader_shadow_native_thread_switch_bail(), 1); break;
    case Fault::kEscape:
      // Must come before the longjmp, because the jump leaves the loader's frames without running
      // the rest of their code.
      overlay_loader_shadow_scheduler_escape_fixup();
      std::longjmp(s_escape, 1);
    default: break;
  }
}

class ShadowDiff : public ::testing::Test {
 protected:
  // The loader is reset first, then the code is planted, and the cost is measured while no module
  // is loaded, so both runs are purely interpreted.
  void SetUp() override {
    overlay_loader_reset_for_test();
    kvtest::clear_guest_ram();
    kvtest::put_plain_code();
    fresh_ctx();
    // The interpreter's cost of the function with its words in the
    // instruction cache, measured outside any shadow.
    ASSERT_EQ(dirty_ram_dispatch(&ctx_, kEntry, kRa), 1);
    // Times the second run alone; the first one brought the words into the instruction cache.
    const uint64_t before = psx_get_cycle_count();
    ASSERT_EQ(dirty_ram_dispatch(&ctx_, kEntry, kRa), 1);
    s_cycles = uint32_t(psx_get_cycle_count() - before);
    ASSERT_GT(s_cycles, 0u);
    s_fault = Fault::kNone;
    s_native_runs = 0;
  }
  void TearDown() override {
    overlay_loader_reset_for_test();
    // The interrupt poll test sets both registers, and a pending interrupt left over would affect
    // the next test.
    i_stat = i_mask = 0;
  }
  void fresh_ctx() {
    std::memset(&ctx_, 0, sizeof ctx_);
    ctx_.read32 = psx_read_word;
    ctx_.write32 = psx_write_word;
    ctx_.read16 = psx_read_half;
    ctx_.write16 = psx_write_half;
    ctx_.read8 = psx_read_byte;
    ctx_.write8 = psx_write_byte;
    // Zero is itself a register number, so the memset is not enough for fields that must say there
    // is no register.
    ctx_.slot = ctx_.prev_slot = ctx_.pending_load_reg = PSX_NO_REG;
    ctx_.gpr[31] = kRa;
  }
  // Loads the module, puts the fake in its candidate and turns the diff on.
  void load(const char* diff_addr = nullptr) {
    // The variable is set just for the duration of this function, so everything that depends on it
    // has to happen before load() returns.
    ScopedEnv env("PSX_OVERLAY_DIFF_ADDR", diff_addr);
    const std::string p =
        cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "001f1000_00000001.so", manifest_text(kFunc));
    ASSERT_EQ(load_one_dll(p.c_str(), nullptr), 1);
    cache_.init();
    // Loading the real module gives the candidate its address and ranges; only the function
    // pointer is replaced. Candidate 0 exists only once load_one_dll has succeeded.
    overlay_cand_mut(0)->fn = fake_native;
    overlay_loader_set_diff_mode(1);
  }
  // Clears pc and v0 first, so the values a test finds afterwards were produced by this dispatch.
  // Returns 1 when the loader ran the function and 0 when it left it to the caller.
  int dispatch() {
    ctx_.pc = 0;
    ctx_.gpr[2] = 0;
    return overlay_loader_dispatch(&ctx_, kEntry);
  }
  static uint64_t shadow_calls() {
    uint64_t n = 0;
    overlay_loader_get_shadow_summary(&n, nullptr, nullptr);
    return n;
  }
  static uint64_t divergences() {
    uint64_t n = 0;
    overlay_loader_get_shadow_summary(nullptr, &n, nullptr);
    return n;
  }
  static std::string dump() {
    // Static because 256 KiB is a lot for a stack frame; the text is returned as a copy, so the
    // next call may overwrite the buffer.
    static char buf[262144];
    overlay_loader_dump_shadow(buf, sizeof buf);
    return buf;
  }
  static std::string detail() {
    char buf[8192];
    overlay_loader_dump_shadow_detail(buf, sizeof buf);
    return buf;
  }
  CPUState ctx_;
  LoaderCache cache_;
};

}  // namespace

// Each agreeing run adds one to diff_passes. After 32 of them the candidate is trusted to run on
// the real state, so the 33rd dispatch raises native_calls and leaves shadow_calls at 32.
TEST_F(ShadowDiff, CorrectCandidateIsComparedOnItsFirst32DispatchesThenRunsNatively) {
  load();
  for (int i = 1; i <= 32; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(dispatch(), 1);
    EXPECT_EQ(ctx_.gpr[2], 1u) << "the interpreted result";
    EXPECT_EQ(ctx_.pc, kRa);
    ASSERT_EQ(overlay_cand(0)->diff_passes, uint32_t(i)) << dump();
  }
  EXPECT_EQ(s_native_runs, 32) << "the native code ran on the copy each time";
  EXPECT_EQ(shadow_calls(), 32u);
  EXPECT_EQ(divergences(), 0u);
  EXPECT_EQ(overlay_dispatch_counters().native_calls, 0u);
  EXPECT_EQ(overlay_loader_get_native_exec(), 1) << "restored after every run";
  EXPECT_EQ(overlay_shadow_in_progress(), 0);

  ASSERT_EQ(dispatch(), 1);  // the 33rd: native
  EXPECT_EQ(s_native_runs, 33);
  EXPECT_EQ(overlay_dispatch_counters().native_calls, 1u);
  EXPECT_EQ(shadow_calls(), 32u);
  EXPECT_EQ(ctx_.gpr[2], 1u);
  EXPECT_NE(dump().find("\"shadow_calls\":32,\"divergences\":0,"), std::string::npos) << dump();
}

TEST_F(ShadowDiff, CyclesOnlyDifferenceIsKind15AndRetiresTheCandidate) {
  load();
  s_fault = Fault::kExtraCycle;
  ASSERT_EQ(dispatch(), 1);
  EXPECT_EQ(ctx_.gpr[2], 1u);
  ASSERT_EQ(overlay_shadow_record_count(), 1);
  const OverlayShadowDivergence& r = *overlay_shadow_record(0);
  EXPECT_EQ(r.kind, OVERLAY_SHADOW_CYCLES);
  EXPECT_EQ(r.addr, kPhys);
  EXPECT_EQ(r.seq, 1u);
  EXPECT_EQ(r.cycle_interp, s_cycles);
  EXPECT_EQ(r.cycle_native, s_cycles + 1);
  // For this kind the general register pair of the record carries the two cycle counts.
  EXPECT_EQ(r.reg_native, s_cycles + 1);
  EXPECT_EQ(r.reg_interp, s_cycles);
  EXPECT_EQ(r.ram_off, -1);
  EXPECT_EQ(overlay_cand(0)->device_touch, 1);
  EXPECT_EQ(overlay_cand(0)->diff_passes, 0u);
  EXPECT_EQ(overlay_cand(0)->state, OVERLAY_CAND_VALID) << "no scheduler bail: not blacklisted";

  // Forty dispatches exceed the 32 comparisons, so the refusal is shown to be lasting and not a
  // matter of count.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(dispatch(), 0) << "interpreted from now on";
  EXPECT_EQ(s_native_runs, 1);
  EXPECT_EQ(shadow_calls(), 1u);
  const std::string text = dump();
  EXPECT_NE(text.find("\"kind\":15,\"index\":-1,\"reg\":-1"), std::string::npos) << text;
  uint32_t first = 0;
  overlay_loader_get_shadow_summary(nullptr, nullptr, &first);
  EXPECT_EQ(first, kPhys);
}

// The comparison stops at its first difference, and that one gives the record its kind. The
// interpreter's result stands in every case, so v0 and pc stay correct for the guest.
TEST_F(ShadowDiff, FirstDifferenceDecidesTheKind) {
  struct Case {
    const char* name;
    Fault fault;
    int32_t kind, index, reg;
    uint32_t native, interp;
  };
  const Case cases[] = {
      {"wrong v0", Fault::kWrongV0, OVERLAY_SHADOW_GPR, 2, 2, 2, 1},
      // Not back at the return address: the copy dispatches on from there,
      // which without a code backend ends the call with pc 0.
      {"wrong pc before the registers", Fault::kWrongPc, OVERLAY_SHADOW_PC, -1, -1, 0, kRa},
      {"wrong hi", Fault::kWrongHi, OVERLAY_SHADOW_HI, -1, -1, 0x55, 0},
      {"gte data register", Fault::kGteData, OVERLAY_SHADOW_GTE_DATA, 7, -1, 9, 0},
      {"a store the interpreter did not make", Fault::kStray, OVERLAY_SHADOW_NO_REPLAY, -1, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case retired the candidate and left a record, so each case starts from an empty
    // loader and a new context.
    overlay_loader_reset_for_test();
    fresh_ctx();
    load();
    s_fault = c.fault;
    ASSERT_EQ(dispatch(), 1);
    EXPECT_EQ(ctx_.gpr[2], 1u);
    EXPECT_EQ(ctx_.pc, kRa);
    ASSERT_EQ(overlay_shadow_record_count(), 1);
    const OverlayShadowDivergence& r = *overlay_shadow_record(0);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.index, c.index);
    EXPECT_EQ(r.reg, c.reg);
    EXPECT_EQ(r.reg_native, c.native);
    EXPECT_EQ(r.reg_interp, c.interp);
    EXPECT_EQ(r.hi, c.fault == Fault::kWrongHi ? 1 : 0);
    EXPECT_EQ(overlay_cand(0)->device_touch, 1);
  }
  // The stray store reached nothing: the replay only compares stores.
  EXPECT_EQ(psx_read_word(0x80100000u), 0u);
  // This is still the record of the last case, the stray store. The planted function makes no
  // memory access, so the trace is empty and the extra store has nothing to be matched with.
  const OverlayShadowDivergence& r = *overlay_shadow_record(0);
  EXPECT_EQ(r.trace_ops, 0u);
  EXPECT_EQ(r.replay_ops, 0u);
}

TEST_F(ShadowDiff, DetailListsOnlyTheRegistersThatDiffer) {
  // Before any divergence the detail is still complete JSON, with captured 0 and zeros for the
  // values.
  EXPECT_EQ(detail(),
            "{\"captured\":0,\"addr\":\"0x00000000\",\"regs\":[],\"hi\":{\"native\":\"0x00000000\",\"interp\":"
            "\"0x00000000\"},\"lo\":{\"native\":\"0x00000000\",\"interp\":\"0x00000000\"}}");
  load();
  s_fault = Fault::kWrongV0;
  ASSERT_EQ(dispatch(), 1);
  EXPECT_EQ(detail(),
            "{\"captured\":1,\"addr\":\"0x001F1000\",\"regs\":[{\"r\":2,\"name\":\"v0\",\"native\":\"0x00000002\","
            "\"interp\":\"0x00000001\"}],\"hi\":{\"native\":\"0x00000000\",\"interp\":\"0x00000000\"},\"lo\":{"
            "\"native\":\"0x00000000\",\"interp\":\"0x00000000\"}}");
}

TEST_F(ShadowDiff, SeventeenthDivergenceAtOneAddressAddsNoRecord) {
  load();
  s_fault = Fault::kWrongV0;
  for (int i = 0; i < 17; ++i) {
    overlay_cand_mut(0)->device_touch = 0;  // as if compared afresh
    ASSERT_EQ(dispatch(), 1);
  }
  EXPECT_EQ(divergences(), 17u);
  EXPECT_EQ(overlay_shadow_record_count(), 16);
  // The record with sequence 16 is still the last, so at the limit a new divergence is dropped and
  // does not replace an old one; the total goes on counting.
  EXPECT_EQ(overlay_shadow_record(15)->seq, 16u);
}

TEST_F(ShadowDiff, ThreadSwitchDuringTheNativePartBlacklists) {
  EXPECT_EQ(overlay_loader_shadow_native_thread_switch_bail(), 0) << "no shadow run";
  load();
  s_fault = Fault::kSwitch;
  // Taken before the dispatch, since blacklisting must lower the number of registered candidates
  // by one.
  const int valid = overlay_loader_registered_count();
  ASSERT_EQ(dispatch(), 1);
  ASSERT_EQ(overlay_shadow_record_count(), 1);
  EXPECT_EQ(overlay_shadow_record(0)->kind, OVERLAY_SHADOW_SCHEDULER_BAIL);
  EXPECT_EQ(overlay_cand(0)->state, OVERLAY_CAND_BLACKLISTED);
  EXPECT_EQ(overlay_loader_registered_count(), valid - 1);
  EXPECT_EQ(std::string(overlay_loader_last_msg()), "blacklist shadow scheduler divergence 0x001F1000");
  EXPECT_EQ(g_psx_call_bail, 0) << "the call-bail flag comes back";
  EXPECT_EQ(overlay_loader_shadow_native_thread_switch_bail(), 0);
}

TEST_F(ShadowDiff, NativeInterruptPollsAreSilentAndLeaveTheCountsAlone) {
  load();
  // A vblank pending while the CPU masks interrupts: outside a shadow run
  // the poll would count it as masked.
  i_stat = i_mask = 1;
  s_fault = Fault::kPoll;
  ASSERT_EQ(dispatch(), 1);
  EXPECT_EQ(s_native_runs, 1);
  EXPECT_EQ(divergences(), 0u);
  // Start at 1 so that the zeros below are known to have been written by the call; flag is set up
  // the same way.
  uint64_t suppressed = 1, masked = 1;
  overlay_loader_get_ci_skip_diag(nullptr, &suppressed, nullptr, &masked, nullptr, nullptr);
  EXPECT_EQ(suppressed, 0u);
  EXPECT_EQ(masked, 0u);
  int flag = 1;
  overlay_loader_get_irq_suppress(&flag, nullptr, nullptr);
  EXPECT_EQ(flag, 0) << "the suppression switch comes back";
}

TEST_F(ShadowDiff, RefusedInsideAHandlerAndSkippedWhenTheTraceIsBusy) {
  load();
  in_exception = 1;
  EXPECT_EQ(dispatch(), 0);
  in_exception = 0;
  EXPECT_EQ(overlay_dispatch_counters().diff_refusals, 1u);
  EXPECT_EQ(shadow_calls(), 0u);

  // Another user holds the memory trace: interpreted, counted as skipped,
  // the candidate not marked.
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  ls_shadow_record_end(nullptr, nullptr);
  // This recording stays open across the dispatch, so the shadow run cannot get the recorder. The
  // abort afterwards releases it.
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  ASSERT_EQ(dispatch(), 1);
  ls_shadow_abort();
  EXPECT_EQ(ctx_.gpr[2], 1u);
  EXPECT_EQ(s_native_runs, 0);
  // The attempt counts as a shadow call even though the native function never ran.
  EXPECT_EQ(shadow_calls(), 1u);
  EXPECT_NE(dump().find("\"skipped_device\":1,\"interior_gated\":1,"), std::string::npos) << dump();
  EXPECT_EQ(overlay_cand(0)->device_touch, 0);
  EXPECT_EQ(overlay_cand(0)->diff_passes, 0u);
}

TEST_F(ShadowDiff, DiffAddressSelectsAndComparesOnEveryDispatch) {
  load("0x801F1004");  // inside the function's range
  // More than 32 agreeing runs, yet none goes native: a selected address keeps being compared.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(dispatch(), 1);
  EXPECT_EQ(shadow_calls(), 40u);
  EXPECT_EQ(overlay_dispatch_counters().native_calls, 0u);

  // load() has to run again because it is what applies the address setting.
  overlay_loader_reset_for_test();
  fresh_ctx();
  load("0x80100000");  // elsewhere: not selected, runs natively at once
  ASSERT_EQ(dispatch(), 1);
  EXPECT_EQ(shadow_calls(), 0u);
  EXPECT_EQ(overlay_dispatch_counters().native_calls, 1u);
}

TEST_F(ShadowDiff, EscapeFromTheNativePartCleansUp) {
  load();
  s_fault = Fault::kEscape;
  // The first return is 0 and enters the branch; the longjmp comes back here with 1 and continues
  // after it.
  if (setjmp(s_escape) == 0) {
    dispatch();
    FAIL() << "the fake always escapes";
  }
  EXPECT_EQ(overlay_shadow_in_progress(), 0);
  EXPECT_EQ(overlay_shadow_running_candidate(), -1);
  EXPECT_EQ(overlay_loader_get_native_exec(), 1);
  EXPECT_EQ(overlay_cand(0)->device_touch, 1);
  EXPECT_NE(dump().find("\"escapes\":1,\"escapes_native\":1,"), std::string::npos) << dump();
  // Every recorder is free again.
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  ls_shadow_abort();
  ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
  psx_icache_shadow_abort();
  // The escape marked the candidate, so it is refused from now on.
  EXPECT_EQ(dispatch(), 0);
}

TEST_F(ShadowDiff, DumpStaysInsideASmallBufferAndCloses) {
  load();
  s_fault = Fault::kWrongV0;
  for (int i = 0; i < 4; ++i) {
    overlay_cand_mut(0)->device_touch = 0;
    ASSERT_EQ(dispatch(), 1);
  }
  const std::string full = dump();
  ASSERT_EQ(full.substr(full.size() - 2), "]}");
  // Larger than the size passed below and filled with 'x', so a write beyond the limit would show
  // at index 701.
  char small[900];
  std::memset(small, 'x', sizeof small);
  const size_t n = overlay_loader_dump_shadow(small, 700);
  EXPECT_LT(n, 700u);
  EXPECT_EQ(small[n], '\0');
  EXPECT_EQ(small[701], 'x');
  const std::string part(small, n);
  // A shortened dump still closes its list and object, because whole records are left out and the
  // text is not cut.
  EXPECT_EQ(part.substr(part.size() - 2), "]}");
  EXPECT_LT(part.size(), full.size()) << "records stop at the margin";
}
