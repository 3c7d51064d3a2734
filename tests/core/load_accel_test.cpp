// The vertical-blank query's native re-run against the routine interpreted,
// its fallbacks, the clock jump while loading, the call-site lists and the
// stats text. The routine and its translation are the hand module's.
#include "core/load_accel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/dirty_ram_interp.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_devices.h"
#include "fake_devices.h"
#include "hand_module.h"

namespace {

using kvtest::FakeDevices;
using namespace hand;

constexpr uint32_t kSite = 0x80013108;  // a caller's return address
constexpr uint32_t kSp = kvtest::kSp;

// Drive-loading flag as the tests set it. The query reads it through the hook installed in SetUp,
// so changing it takes effect on the next call without configuring again.
int s_loading = 0;
int loading() { return s_loading; }

// The returned count is taken as the number of characters written, so the string is built from
// exactly that many and does not depend on a terminator.
std::string stats() {
  char buf[1024];
  const int n = psx_vsync_query_hle_stats_json(buf, sizeof buf);
  return std::string(buf, size_t(n));
}

// Fixture that places the routine and the words it reads in emulated memory, and swaps in fake
// devices and the loading hook. Configuration, counters and site lists live outside the fixture
// and are not undone in TearDown, so tests that need exact totals run in a child process.
class VsyncQuery : public ModuleTest {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test binary again for each EXPECT_EXIT, so the child repeats
    // SetUp with fresh process-wide state and its counters start from zero.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ModuleTest::SetUp();
    saved_devices_ = g_psx_devices;
    FakeDevices::reset();
    g_psx_devices = FakeDevices::services();
    i_mask = 0;
    install_code(kVsyncFunc, vsync_query_code());
    // 1234 and 77 are marker values: the first must come back in v0 and the second in v1.
    psx_write_word(kVsyncCounter, 1234);
    // The word must hold exactly this address for the native path to accept the call; other tests
    // store 0x1F801810 here to force a fallback.
    psx_write_word(kVsyncGpustatPtr, 0x1F801814);
    psx_write_word(kVsyncTimer1Ptr, 0x1F801110);
    psx_write_word(kVsyncTimer1Cache, 77);
    saved_loading_ = g_vsync_query_cd_loading;
    g_vsync_query_cd_loading = loading;
    s_loading = 0;
    // a0 = -1 is the query form that the native path handles. With a0 = 0 the call is declined and
    // the translation runs.
    ctx.gpr[4] = 0xFFFFFFFFu;
    // The routine spills s0, s1 and ra to the stack. Distinct values here show that each one lands
    // in its own slot and is restored.
    ctx.gpr[16] = 0x5050;
    ctx.gpr[17] = 0x1717;
    ctx.gpr[PSX_REG_RA] = kSite;
    vsync_translated_runs = 0;
  }
  void TearDown() override {
    g_psx_devices = saved_devices_;
    g_vsync_query_cd_loading = saved_loading_;
    ModuleTest::TearDown();
  }
  // Kept out of SetUp so that a test can also observe the unconfigured state.
  void configure() {
    psx_vsync_query_hle_configure(kVsyncFunc, kVsyncCounter, kVsyncGpustatPtr, kVsyncTimer1Ptr, kVsyncTimer1Cache);
  }
  // The routine run by the interpreter from its entry to its return.
  CPUState interpreted(CPUState c) {
    uint32_t pc = kVsyncFunc;
    // The cap of 200 instructions stops a routine that never returns from hanging the test; pc
    // then differs from ra and the caller's pc comparison fails. The registers are a private copy,
    // but memory and the cycle counter are shared with the native run.
    for (int n = 0; n < 200 && pc != c.gpr[PSX_REG_RA]; ++n) {
      uint32_t next = pc + 4;
      c.pc = 0;
      // The mask turns the address into a word-aligned offset within 2 MB of RAM: 0x80013108
      // becomes 0x13108.
      const int r = exec_one_fetched(&c, pc, fetch_word(pc & 0x1FFFFC), &next);
      // A nonzero result means the next address was left in c.pc; otherwise it is in next, which
      // was preset to pc + 4.
      pc = r ? c.pc : next;
    }
    c.pc = pc;
    return c;
  }
  PsxDeviceServices saved_devices_{};
  int (*saved_loading_)() = nullptr;
};

// Address 0 is tried as well, because an unset routine address must not match it.
TEST_F(VsyncQuery, UnconfiguredDeclinesEverythingAndCountsNothing) {
  EXPECT_EXIT(
      {
        const bool ok = psx_vsync_query_hle_try(&ctx, kVsyncFunc) == 0 && psx_vsync_query_hle_try(&ctx, 0) == 0 &&
                        stats().find("\"calls\":0,\"handled\":0,\"fallback_mode\":0,") != std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(VsyncQuery, ReRunLeavesWhatTheInterpretedRoutineLeaves) {
  configure();
  // Copied before the native run changes ctx, so both runs start from identical registers.
  const CPUState start = ctx;
  // The three spill slots are cleared before each run, so the values found afterwards must have
  // been written by that run.
  psx_write_word(kSp - 8, 0);
  psx_write_word(kSp - 12, 0);
  psx_write_word(kSp - 16, 0);
  const uint64_t c0 = psx_get_cycle_count();
  ASSERT_EQ(psx_vsync_query_hle_try(&ctx, kVsyncFunc), 1);
  const uint64_t native_cycles = psx_get_cycle_count() - c0;
  EXPECT_EQ(ctx.gpr[2], 1234u) << "v0: the counter";
  EXPECT_EQ(ctx.gpr[3], 77u) << "v1: the cached timer word";
  EXPECT_EQ(ctx.gpr[16], 0x5050u);
  EXPECT_EQ(ctx.gpr[17], 0x1717u);
  EXPECT_EQ(ctx.gpr[PSX_REG_SP], kSp);
  EXPECT_EQ(ctx.gpr[PSX_REG_RA], kSite);
  EXPECT_EQ(ctx.pc, kSite);
  EXPECT_EQ(psx_read_word(kSp - 8), kSite);
  EXPECT_EQ(psx_read_word(kSp - 12), 0x1717u);
  EXPECT_EQ(psx_read_word(kSp - 16), 0x5050u);
  // The native path must also leave the debug record of the last store pointing at the routine's
  // own store, at offset 0x1C.
  EXPECT_EQ(g_debug_last_store_pc, kVsyncFunc + 0x1C);

  psx_write_word(kSp - 8, 0);
  psx_write_word(kSp - 12, 0);
  psx_write_word(kSp - 16, 0);
  const uint64_t c1 = psx_get_cycle_count();
  const CPUState i = interpreted(start);
  const uint64_t interp_cycles = psx_get_cycle_count() - c1;
  for (int r = 0; r < 32; ++r) EXPECT_EQ(i.gpr[r], ctx.gpr[r]) << "register " << r;
  EXPECT_EQ(i.pc, ctx.pc);
  EXPECT_EQ(psx_read_word(kSp - 8), kSite);
  EXPECT_EQ(psx_read_word(kSp - 12), 0x1717u);
  EXPECT_EQ(psx_read_word(kSp - 16), 0x5050u);
  EXPECT_EQ(native_cycles, interp_cycles) << "the same cycle charges";
}

TEST_F(VsyncQuery, DispatchSkipsTheTranslationOnlyWhenHandled) {
  configure();
  uint64_t before_hits = 0;
  psx_vsync_query_hle_horizon_totals(&before_hits, nullptr);
  struct Case {
    const char* name;
    uint32_t a0, gpustat_ptr_word;
    int translated;
  };
  // The last column is how many times the translation must run: 0 when the native path handles the
  // call, 1 when it declines.
  const Case cases[] = {
      {"a0 = -1", 0xFFFFFFFFu, 0x1F801814, 0},
      {"a0 = 0", 0, 0x1F801814, 1},
      {"pointer word 0x1F801810", 0xFFFFFFFFu, 0x1F801810, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_write_word(kVsyncGpustatPtr, c.gpustat_ptr_word);
    ctx.gpr[4] = c.a0;
    ctx.gpr[PSX_REG_RA] = kSite;
    vsync_translated_runs = 0;
    // Dispatch returns 1 and ends at the call site either way, so only the run counter tells the
    // two paths apart.
    ASSERT_EQ(psx_dispatch_game_compiled(&ctx, kVsyncFunc), 1);
    EXPECT_EQ(vsync_translated_runs, c.translated);
    EXPECT_EQ(ctx.pc, kSite);
  }
  // a0 and the pointer word are put back to accepted values, leaving precise mode as the only
  // reason to decline. The flag is global and must be cleared again.
  g_precise_mode = 1;
  ctx.gpr[4] = 0xFFFFFFFFu;
  psx_write_word(kVsyncGpustatPtr, 0x1F801814);
  EXPECT_EQ(psx_vsync_query_hle_try(&ctx, kVsyncFunc), 0) << "precise slices run the translation";
  g_precise_mode = 0;
}

// Six tries give five counted calls, and each counted call lands in one bucket: 1 handled + 2 mode
// + 1 diagnostic + 1 layout = 5. The child reports through its exit status, so results are
// gathered in ok.
TEST_F(VsyncQuery, CountersFollowEachFallback) {
  EXPECT_EXIT(
      {
        configure();
        bool ok = true;
        ctx.gpr[4] = 0;
        ok &= psx_vsync_query_hle_try(&ctx, kVsyncFunc) == 0;
        ok &= stats().find("\"calls\":1,\"handled\":0,\"fallback_mode\":1,") != std::string::npos;
        ctx.gpr[4] = 0xFFFFFFFFu;
        psx_write_word(kVsyncGpustatPtr, 0x1F801810);
        ok &= psx_vsync_query_hle_try(&ctx, kVsyncFunc) == 0;
        psx_write_word(kVsyncGpustatPtr, 0x1F801814);
        g_precise_mode = 1;
        ok &= psx_vsync_query_hle_try(&ctx, kVsyncFunc) == 0;
        g_precise_mode = 0;
        psx_vsync_query_hle_set_enabled(0);
        ok &= psx_vsync_query_hle_try(&ctx, kVsyncFunc) == 0;
        psx_vsync_query_hle_set_enabled(1);
        ok &= psx_vsync_query_hle_try(&ctx, kVsyncFunc) == 1;
        ok &= psx_vsync_query_hle_try(&ctx, kVsyncFunc + 4) == 0;
        const std::string s = stats();
        std::fprintf(stderr, "%s\n", s.c_str());
        ok &= s.find("\"calls\":5,\"handled\":1,\"fallback_mode\":2,\"fallback_diagnostic\":1,\"fallback_layout\":1,") !=
              std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(VsyncQuery, ClockJumpsToTheDriveWhileLoading) {
  configure();
  psx_vsync_query_hle_add_event_horizon_site(kSite);
  const CPUState start = ctx;
  // Returns the cycles one query costs. Resetting the clock first lets the event times be read as
  // distances from the call, and restoring ctx undoes the previous query's results.
  auto run = [&](int load, uint64_t timers_at, uint64_t cdrom_at) {
    ctx = start;
    psx_cycles_reset_for_boot();
    interrupts_init();
    i_mask = 0;
    FakeDevices::reset();
    FakeDevices::event[kvtest::kTimers] = timers_at;
    FakeDevices::event[kvtest::kCdrom] = cdrom_at;
    s_loading = load;
    ctx.gpr[PSX_REG_RA] = kSite;
    ctx.gpr[PSX_REG_SP] = kSp;
    const uint64_t c0 = psx_get_cycle_count();
    EXPECT_EQ(psx_vsync_query_hle_try(&ctx, kVsyncFunc), 1);
    return psx_get_cycle_count() - c0;
  };
  uint64_t hits0 = 0, cycles0 = 0, hits1 = 0, cycles1 = 0;
  // Baseline without a jump: the site is registered, but the drive is not loading.
  const uint64_t plain = run(0, 64, 300);
  psx_vsync_query_hle_horizon_totals(&hits0, &cycles0);
  EXPECT_EQ(run(1, 64, 300), plain + 300) << "next event 64 away: the drive's 300 decides";
  psx_vsync_query_hle_horizon_totals(&hits1, &cycles1);
  EXPECT_EQ(hits1 - hits0, 1u);
  EXPECT_EQ(cycles1 - cycles0, 300u);
  EXPECT_EQ(run(1, 500, 300), plain + 300) << "the next event is 300 away";
  EXPECT_EQ(run(1, 64, 40), plain) << "the drive's event within 64 too: no jump";
  EXPECT_EQ(run(1, 64, kvtest::kNoEvent), plain) << "no drive event: no jump";
  // The limit is inclusive: 1,200,000 still jumps, one cycle more does not.
  EXPECT_EQ(run(1, 1200001, kvtest::kNoEvent), plain) << "beyond 1,200,000 cycles: no jump";
  EXPECT_EQ(run(1, 1200000, kvtest::kNoEvent), plain + 1200000);
  // s_loading is still 1 from the last run and an event is set 300 cycles away, so the return
  // address is what prevents the jump.
  ctx.gpr[PSX_REG_RA] = kSite + 8;
  psx_vsync_query_hle_horizon_totals(&hits0, nullptr);
  psx_cycles_reset_for_boot();
  FakeDevices::event[kvtest::kTimers] = 300;
  EXPECT_EQ(psx_vsync_query_hle_try(&ctx, kVsyncFunc), 1);
  psx_vsync_query_hle_horizon_totals(&hits1, nullptr);
  EXPECT_EQ(hits1, hits0) << "an unregistered call site never jumps";
  psx_vsync_query_hle_horizon_totals(nullptr, nullptr);
}

// Counters accumulate over the three calls. With extra sites disabled there is no hit; horizon_any
// then lets the same site jump 300 cycles, counted as extra; with the main horizon switch off, the
// total stays at 1.
TEST_F(VsyncQuery, ExtraSitesJumpOnlyWhenAllowed) {
  EXPECT_EXIT(
      {
        configure();
        psx_vsync_query_hle_add_extra_event_horizon_site(kSite);
        s_loading = 1;
        auto call = [&] {
          // Each call needs a fresh clock, otherwise the event at 300 would no longer lie 300
          // cycles ahead after an earlier jump.
          psx_cycles_reset_for_boot();
          FakeDevices::event[kvtest::kTimers] = 300;
          ctx.gpr[PSX_REG_RA] = kSite;
          ctx.gpr[PSX_REG_SP] = kSp;
          psx_vsync_query_hle_try(&ctx, kVsyncFunc);
        };
        psx_vsync_query_hle_set_extra_horizon_enabled(0);
        call();
        const bool none = stats().find("\"extra_horizon_hits\":0,") != std::string::npos;
        psx_vsync_query_hle_set_horizon_any(1);
        call();
        const bool any = stats().find("\"horizon_hits\":0,\"horizon_cycles\":0,\"extra_horizon_sites\":1,"
                                      "\"extra_horizon_hits\":1,\"extra_horizon_cycles\":300") != std::string::npos;
        psx_vsync_query_hle_set_horizon_enabled(0);
        call();
        const bool off = stats().find("\"extra_horizon_hits\":1,") != std::string::npos;
        std::exit(none && any && off ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// 49 distinct sites are offered and 48 are kept, while the extra site added twice counts once. The
// second query returns to the 49th address with loading on and an event 500 cycles ahead, so zero
// horizon_hits shows that this site was dropped. The 20-byte buffer holds 19 characters plus the
// terminator.
TEST_F(VsyncQuery, StatsTextAndSiteLists) {
  EXPECT_EXIT(
      {
        for (uint32_t i = 1; i <= 49; ++i) psx_vsync_query_hle_add_event_horizon_site(0x80010000 + 8 * i);
        psx_vsync_query_hle_add_event_horizon_site(0x80010008);  // repeat
        psx_vsync_query_hle_add_event_horizon_site(0);
        psx_vsync_query_hle_add_extra_event_horizon_site(0x80020000);
        psx_vsync_query_hle_add_extra_event_horizon_site(0x80020000);
        configure();
        ctx.gpr[4] = 0;
        psx_vsync_query_hle_try(&ctx, kVsyncFunc);
        ctx.gpr[4] = 0xFFFFFFFFu;
        ctx.gpr[PSX_REG_RA] = 0x80010000 + 8 * 49;  // the 49th site was not kept
        s_loading = 1;
        FakeDevices::event[kvtest::kTimers] = psx_cycle_count + 500;
        psx_vsync_query_hle_try(&ctx, kVsyncFunc);
        const std::string want =
            "\"enabled\":1,\"horizon_enabled\":1,\"extra_horizon_enabled\":1,\"horizon_any\":0,\"calls\":2,"
            "\"handled\":1,\"fallback_mode\":1,\"fallback_diagnostic\":0,\"fallback_layout\":0,\"horizon_sites\":48,"
            "\"horizon_hits\":0,\"horizon_cycles\":0,\"extra_horizon_sites\":1,\"extra_horizon_hits\":0,"
            "\"extra_horizon_cycles\":0";
        const bool exact = stats() == want;
        // A cut text reports the length actually written.
        char small[20];
        const int n = psx_vsync_query_hle_stats_json(small, sizeof small);
        const bool cut = n == 19 && std::string(small) == want.substr(0, 19);
        std::fprintf(stderr, "%s\n", stats().c_str());
        std::exit(exact && cut ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Setters return the stored value, with any nonzero input, even -1, becoming 1. The order matters:
// each switch ends at the value that the stats test expects by default, so later tests in the same
// process are unaffected.
TEST(VsyncQuerySwitches, StoreZeroOrOne) {
  EXPECT_EQ(psx_vsync_query_hle_set_enabled(5), 1);
  EXPECT_EQ(psx_vsync_query_hle_set_horizon_enabled(0), 0);
  EXPECT_EQ(psx_vsync_query_hle_set_horizon_enabled(-1), 1);
  EXPECT_EQ(psx_vsync_query_hle_set_extra_horizon_enabled(2), 1);
  EXPECT_EQ(psx_vsync_query_hle_set_horizon_any(0), 0);
}

}  // namespace
