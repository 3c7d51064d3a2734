/*
 * Follows a dispatch through the overlay loader: an unknown address makes it load a matching
 * module from the cache, a known one has its candidates checked against guest RAM, and the code
 * either runs natively (1) or is left to the interpreter (0). Tests either init the cache and let
 * the first dispatch load the module, or load it by hand and init afterwards. They then change
 * RAM, the freeze switch or a candidate's function and compare the counters. The counters are
 * global, so expected values include the earlier dispatches of the same test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "loader_support.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_module.h"
#include "support/scoped_env.h"

using kvtest::loader_fixture;
using kvtest::LoaderCache;
using kvtest::manifest_text;
using kvtest::ManFunc;
using kvtest::ScopedEnv;

namespace {

constexpr uint32_t kEntry = kvtest::kPlainEntry;
constexpr uint32_t kPhys = kvtest::kPlainPhys;
const std::vector<ManFunc>& kFunc = kvtest::kPlainFunc;

// first is the code's first word, stored low byte first: writing 0x02 to kEntry later turns
// 0x24020001 into 0x24020002.
void put_code(uint32_t first = 0x24020001) { kvtest::put_plain_code(first); }

class DispatchTest : public kvtest::PlainLoaderTest {
 protected:
  void TearDown() override {
    kvtest::PlainLoaderTest::TearDown();
    i_stat = i_mask = 0;
  }
  // pc and r2 are zeroed so that a test sees only what this call left in them.
  int dispatch(uint32_t pc = kEntry) {
    ctx_.pc = 0;
    ctx_.gpr[2] = 0;
    return overlay_loader_dispatch(&ctx_, pc);
  }
  const OverlayDispatchCounters& ctr() const { return overlay_dispatch_counters(); }
};

}  // namespace

TEST_F(DispatchTest, FirstDispatchLoadsTheModuleAndAStoredByteMakesItStale) {
  put_code();
  cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "001f1000_00000001.so", manifest_text(kFunc));
  cache_.init();
  ASSERT_EQ(overlay_loader_dll_count(), 0);
  EXPECT_EQ(overlay_loader_is_candidate(kPhys), 1);
  EXPECT_EQ(overlay_loader_is_candidate(kPhys + 2), 0);

  // init only indexed the file; the library itself is opened here, by the first dispatch that
  // needs it.
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(overlay_loader_dll_count(), 1);
  EXPECT_EQ(ctx_.pc, 0x80012340u);
  EXPECT_EQ(ctx_.gpr[2], kEntry);
  ASSERT_NE(overlay_native_ring_last(), nullptr);
  EXPECT_EQ(overlay_native_ring_last()->addr, kPhys);
  EXPECT_EQ(overlay_native_ring_last()->returned, 1u);
  uint32_t probed[4];
  ASSERT_EQ(overlay_dispatch_probed_regions(probed, 4), 1);
  // The pages below are dirty down to the overlay floor: the base walks there.
  EXPECT_EQ(probed[0], dirty_ram_is_dirty(kPhys - 0x1000) ? g_overlay_region_floor : kPhys);

  // A repeated call of unchanged code takes the generation shortcut.
  const uint32_t crcs = ctr().crc_computations;
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(ctr().crc_computations, crcs);
  EXPECT_GE(ctr().gen_shortcuts, 1u);

  // The changed byte fails the checksum; the candidate stays in the table as stale and is valid
  // again when the old byte returns, with no second load.
  psx_write_byte(kEntry, 0x02);
  EXPECT_EQ(dispatch(), 0);
  EXPECT_EQ(ctr().crc_misses, 1u);
  EXPECT_EQ(ctr().invalidations, 1u);
  EXPECT_EQ(overlay_loader_registered_count(), 0);
  EXPECT_EQ(overlay_loader_dll_count(), 1);  // no second load of a loaded module

  psx_write_byte(kEntry, 0x01);
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(ctr().revalidations, 1u);
  EXPECT_EQ(overlay_loader_registered_count(), 1);

  // A rescan forgets the probed regions.
  overlay_loader_clear_lazy_miss();
  EXPECT_EQ(overlay_dispatch_probed_regions(nullptr, 0), 0);
}

TEST_F(DispatchTest, LowerTierRunsOnlyWhileTheHigherOneIsStale) {
  put_code(0x24020001);
  // The two manifests must be built while their own code is in RAM, or both copies would carry the
  // same checksum.
  const std::string tcc = cache_.put(OVERLAY_DIR_TCC, loader_fixture("plain"), "001f1000_00000001.so",
                                     manifest_text(kFunc));
  put_code(0x24020002);
  const std::string gcc = cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "001f1000_00000002.so",
                                     manifest_text(kFunc));
  const uint32_t gcc_crc = kvtest::ram_crc(kFunc[0]);
  put_code(0x24020001);
  ASSERT_EQ(load_one_dll(tcc.c_str(), nullptr), 1);
  ASSERT_EQ(load_one_dll(gcc.c_str(), nullptr), 1);
  overlay_loader_init(cache_.root().c_str(), kvtest::kLoaderGame, kvtest::kLoaderConfigHash);

  EXPECT_EQ(dispatch(), 1);  // gcc stale: the tcc copy runs
  EXPECT_NE(overlay_native_ring_last()->crc, gcc_crc);
  psx_write_byte(kEntry, 0x02);
  EXPECT_EQ(dispatch(), 1);  // gcc matches now and runs first
  EXPECT_EQ(overlay_native_ring_last()->crc, gcc_crc);
  EXPECT_EQ(ctr().native_calls, 2u);
}

TEST_F(DispatchTest, CleanStaticAddressesAndTheLoadFreeze) {
  cache_.init();
  const uint32_t gen = overlay_lazy_loader_gen();
  // Physical 0x20000: below the floor, page clean.
  ASSERT_FALSE(dirty_ram_is_dirty(0x20000));
  // A clean page below the floor is not taken for overlay code, so the address is turned away
  // before a region is probed.
  EXPECT_EQ(dispatch(0x80020000u), 0);
  EXPECT_EQ(overlay_dispatch_probed_regions(nullptr, 0), 0);
  EXPECT_EQ(ctr().module_file_found, 0);

  // A miss above the floor is remembered: no second probe.
  put_code();
  cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "001f1000_00000001.so", manifest_text(kFunc));
  overlay_loader_set_load_freeze(1);
  overlay_loader_rescan();  // refused while frozen
  // The module came after init, so it is not in the index, and the frozen loader refused the
  // rescan; these two misses and the clean address make the 3 interpreted calls.
  EXPECT_EQ(dispatch(), 0);
  EXPECT_EQ(dispatch(), 0);
  EXPECT_EQ(overlay_loader_dll_count(), 0);
  EXPECT_EQ(overlay_lazy_loader_gen(), gen);
  EXPECT_EQ(ctr().interpreted, 3u);

  overlay_loader_set_load_freeze(0);
  // Lifting the freeze does not clear the remembered miss; the rescan does, and also indexes the
  // file.
  EXPECT_EQ(dispatch(), 0);  // still remembered
  overlay_loader_rescan();
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(overlay_loader_dll_count(), 1);
}

namespace {
void store_into_itself(CPUState* c) {
  psx_write_word(kEntry + 4, 0x03E00008);
  psx_write_word(kEntry + 8, 0);
  c->pc = c->gpr[31];
}
void report_bad_entry(CPUState* c) { psx_native_bad_entry(c, 7, 0x80001234u); }
}  // namespace

TEST_F(DispatchTest, SelfModifyingStoreBlacklistsOnceAndABadEntryIsInterpreted) {
  put_code();
  const std::string p =
      cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "001f1000_00000001.so", manifest_text(kFunc));
  ASSERT_EQ(load_one_dll(p.c_str(), nullptr), 1);
  overlay_loader_init(cache_.root().c_str(), kvtest::kLoaderGame, kvtest::kLoaderConfigHash);
  // The registered pointer is swapped for a local function, so the checksum of the guest code
  // still matches while the behaviour is the test's.
  overlay_cand_mut(0)->fn = report_bad_entry;
  // The call returns but reports a bad entry, so dispatch must answer 0 for the interpreter to
  // take over, and must clear the flag or the next call would look bad too.
  EXPECT_EQ(dispatch(), 0);
  EXPECT_EQ(g_native_bad_entry, 0);
  EXPECT_EQ(g_native_bad_entry_pc, 0x80001234u);
  EXPECT_EQ(overlay_native_ring_last()->returned, 1u);

  overlay_cand_mut(0)->fn = store_into_itself;
  // The run that stores into itself still counts as done; only later dispatches find the candidate
  // blacklisted. Its two stores count as one blacklisting.
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(ctr().selfmod_blacklisted, 1u);
  EXPECT_EQ(std::string(overlay_loader_last_msg()), "blacklist self-mod entry 0x001F1000 (write 0x001F1004)");
  EXPECT_EQ(overlay_cand(0)->state, OVERLAY_CAND_BLACKLISTED);
  EXPECT_EQ(dispatch(), 0);
}

TEST_F(DispatchTest, RestoreMakesEveryCandidateRecomputeItsCrc) {
  put_code();
  const std::string p =
      cache_.put(OVERLAY_DIR_GCC, loader_fixture("plain"), "001f1000_00000001.so", manifest_text(kFunc));
  ASSERT_EQ(load_one_dll(p.c_str(), nullptr), 1);
  overlay_loader_init(cache_.root().c_str(), kvtest::kLoaderGame, kvtest::kLoaderConfigHash);
  EXPECT_EQ(dispatch(), 1);
  const uint32_t crcs = ctr().crc_computations;
  overlay_loader_resync_validation_after_restore();
  EXPECT_EQ(dispatch(), 1);
  // Without the resync the generation shortcut would leave the count unchanged.
  EXPECT_EQ(ctr().crc_computations, crcs + 1);
}

TEST_F(DispatchTest, PollFilter) {
  struct Case {
    const char* name;
    const char* no_cdrom;
    int suppress;
    uint32_t rate;
    uint32_t pending;
    uint64_t suppressed, nothing, masked;
  };
  // The expected counts of a case add up to the 9 polls. With rate 3 they split into 6 suppressed
  // and 3 that find nothing pending; pending 4 is the CD-ROM bit alone, 5 adds vblank.
  const Case cases[] = {
      {"rate limit 3: every third poll passes", nullptr, 1, 3, 0, 6, 3, 0},
      {"rate limit 0 suppresses all", nullptr, 1, 0, 0, 9, 0, 0},
      {"cd-rom only is skipped", "1", 0, 0, 4, 9, 0, 0},
      {"cd-rom and vblank proceed", "1", 0, 0, 5, 0, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    overlay_loader_reset_for_test();
    ScopedEnv env("PSX_OVERLAY_IRQ_NO_CDROM", c.no_cdrom);
    cache_.init();
    overlay_loader_set_irq_suppress(c.suppress, c.rate);
    i_stat = c.pending;
    i_mask = 0x7FF;
    ctx_.cop0[12] = 0;  // interrupts disabled: a poll past the filters is masked
    for (int i = 0; i < 9; ++i) overlay_ci_wrapper(&ctx_);
    uint64_t sup, nothing, masked;
    overlay_loader_get_ci_skip_diag(nullptr, &sup, &nothing, &masked, nullptr, nullptr);
    EXPECT_EQ(sup, c.suppressed);
    EXPECT_EQ(nothing, c.nothing);
    EXPECT_EQ(masked, c.masked);
  }
  // Inside a call unit nothing polls.
  g_call_unit_depth = 1;
  overlay_ci_at_wrapper(&ctx_, 0x80010000u);
  uint64_t in_unit;
  overlay_loader_get_ci_skip_diag(&in_unit, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(in_unit, 1u);
  g_call_unit_depth = 0;
}
