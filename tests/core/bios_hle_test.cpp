// BIOS HLE: the plan, the configuration, the boot skip through the dispatch
// loop, the kernel-call tier on the kernel's event blocks, and the call ring.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/bios_hle.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "dispatch_fixture.h"

namespace {

using kvtest::kRet;
using kvtest::kSp;

struct PlanCase {
  const char* what;
  int in[6];   // tier wanted, keep intro, boot skip, DeliverEvent anchor, shell entry, game entry
  int out[4];  // tier on, tier missing, skip on, skip missing
};

TEST(BiosHlePlan, TruthTable) {
  // The rows spell out two rules. The tier is on when wanted with an anchor, and missing when
  // wanted without one. The skip is wanted by its own switch or by the tier without keep-intro;
  // without a game entry both skip flags stay 0, and with one the shell entry decides between on
  // and missing. Row four, {1,0,0,0,1,1}, gives {0,1,1,0}: the tier is missing, yet its wish to
  // skip still holds.
  const PlanCase cases[] = {
      {"nothing wanted", {0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}},
      {"tier wanted, anchor present", {1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}},
      {"tier wanted, no anchor", {1, 1, 0, 0, 1, 1}, {0, 1, 0, 0}},
      {"tier wanted without keep-intro also skips", {1, 0, 0, 0, 1, 1}, {0, 1, 1, 0}},
      {"tier wanted, no keep-intro, no shell entry", {1, 0, 0, 1, 0, 1}, {1, 0, 0, 1}},
      {"boot skip asked, shell entry", {0, 0, 1, 0, 1, 1}, {0, 0, 1, 0}},
      {"boot skip asked, keep intro does not stop it", {0, 1, 1, 0, 1, 1}, {0, 0, 1, 0}},
      {"boot skip asked, no shell entry", {0, 0, 1, 0, 0, 1}, {0, 0, 0, 1}},
      {"boot skip asked, no game entry", {0, 0, 1, 0, 1, 0}, {0, 0, 0, 0}},
      {"boot skip asked, no game entry, no shell", {0, 0, 1, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const PlanCase& c : cases) {
    // Expected flags are 0 or 1, so starting at 7 makes a slot that the plan leaves unwritten fail
    // the comparison.
    int out[4] = {7, 7, 7, 7};
    psx_bios_hle_plan(out, c.in);
    EXPECT_EQ(std::vector<int>(out, out + 4), std::vector<int>(c.out, c.out + 4)) << c.what;
  }
}

// A null setting yields the default in the second argument, and a set one overrides it both ways:
// "0yes" gives 0 against a default of 1, and "yes" gives 1 against a default of 0.
TEST(BiosHlePlan, EnvironmentRule) {
  EXPECT_EQ(psx_bios_hle_env_wanted(nullptr, 0), 0);
  EXPECT_EQ(psx_bios_hle_env_wanted(nullptr, 1), 1);
  EXPECT_EQ(psx_bios_hle_env_wanted("", 1), 0);
  EXPECT_EQ(psx_bios_hle_env_wanted("0", 1), 0);
  EXPECT_EQ(psx_bios_hle_env_wanted("0yes", 1), 0);
  EXPECT_EQ(psx_bios_hle_env_wanted("1", 0), 1);
  EXPECT_EQ(psx_bios_hle_env_wanted("yes", 0), 1);
}

constexpr uint32_t kTable = 0x80007800;  // event block table
constexpr uint32_t kAnchor = 0x80004000;  // a DeliverEvent return anchor for the tests
// Bytes from one event block to the next: seven words, of which set_block fills the first five.
// Block 2 therefore starts at kTable + 56.
constexpr uint32_t kEv = 28;

// Each test starts with no anchor, tier and skip off, a cleared four-block table at kTable and ra
// at kRet. A test then sets the anchors it needs and configures again, in that order, because
// configuring reads them from the image.
class BiosHle : public kvtest::DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    fntrace_set_game_range(0x80010000, 0);
    psx_bios_image.deliver_event_ret = 0;
    psx_bios_hle_configure(0, 0);
    set_table(kTable, 4);
    ctx.gpr[PSX_REG_RA] = kRet;
  }
  // The image record and the installed hook are globals, so both are reset before the base fixture
  // closes; a leftover hook could act on the next test's dispatches.
  void TearDown() override {
    psx_bios_image.deliver_event_ret = 0;
    psx_bios_hle_configure(0, 0);
    DispatchTest::TearDown();
  }

  // The table's address goes to 0x120 and its size in bytes, not blocks, to 0x124, so 4 blocks are
  // stored as 112. The clearing covers 32 words at kTable whatever addr is, more than the 28 words
  // that four blocks take; a zero status marks a block free.
  void set_table(uint32_t addr, uint32_t count) {
    ctx.write32(0xA0000120, addr);
    ctx.write32(0xA0000124, count * kEv);
    for (uint32_t i = 0; i < 4 * 8; ++i) ctx.write32(kTable + i * 4, 0);
  }
  // Status values in these tests are 0 free, 0x1000 disabled, 0x2000 enabled and 0x4000 delivered.
  // Mode 0x1000 calls the handler, and mode 0x2000 marks the block ready.
  void set_block(uint32_t i, uint32_t cls, uint32_t status, uint32_t spec, uint32_t mode, uint32_t handler) {
    const uint32_t b = kTable + i * kEv;
    ctx.write32(b + 0, cls);
    ctx.write32(b + 4, status);
    ctx.write32(b + 8, spec);
    ctx.write32(b + 12, mode);
    ctx.write32(b + 16, handler);
  }
  uint32_t status(uint32_t i) { return ctx.read32(kTable + i * kEv + 4); }

  // A B0 call made through the hook directly: 1 when performed; cycles it cost.
  int b0(uint32_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    ctx.gpr[PSX_REG_T1] = fn;
    ctx.gpr[4] = a0;
    ctx.gpr[5] = a1;
    ctx.gpr[6] = a2;
    ctx.gpr[7] = a3;
    // A marker that none of the expected answers equals: if v0 still holds it afterwards, the hook
    // left the register alone.
    ctx.gpr[PSX_REG_V0] = 0xDEAD;
    const uint64_t before = psx_get_cycle_count();
    const int r = bios_hle_dispatch(&ctx, 0xB0);
    cost = psx_get_cycle_count() - before;
    return r;
  }
  // The anchor has to be in place before configuring, since without one the tier stays off and
  // event calls are not performed.
  void with_tier() {
    psx_bios_image.deliver_event_ret = kAnchor;
    psx_bios_hle_configure(1, 0);
    ASSERT_EQ(psx_bios_hle_enabled(), 1);
  }
  const PsxHleRingRecord* newest() { return psx_hle_ring_entry(psx_hle_ring_seq() - 1); }

  uint64_t cost = 0;
};

TEST_F(BiosHle, ConfigureFollowsTheImageAnchors) {
  struct Case {
    const char* what;
    uint32_t deliver;
    uint32_t shell;
    int tier, skip;
    int want_tier, want_skip;
    bool hook;
    const char* name;
  };
  const Case cases[] = {
      {"no DeliverEvent anchor: tier stays off", 0, 0x30000, 1, 0, 0, 0, false, "LLE (recompiled BIOS)"},
      {"boot skip alone installs the hook", 0, 0x30000, 0, 1, 0, 1, true, "LLE (recompiled BIOS)"},
      {"both asked, no anchor: only the skip", 0, 0x30000, 1, 1, 0, 1, true, "LLE (recompiled BIOS)"},
      {"boot skip without shell entry: off", 0, 0, 0, 1, 0, 0, false, "LLE (recompiled BIOS)"},
      {"anchor present: tier on", kAnchor, 0x30000, 1, 0, 1, 0, true, "HLE (LLE fallback)"},
      {"anchor present, both", kAnchor, 0x30000, 1, 1, 1, 1, true, "HLE (LLE fallback)"},
      {"anchor, no shell entry", kAnchor, 0, 1, 1, 1, 0, true, "HLE (LLE fallback)"},
      {"nothing asked", kAnchor, 0x30000, 0, 0, 0, 0, false, "LLE (recompiled BIOS)"},
  };
  for (const Case& c : cases) {
    psx_bios_image.deliver_event_ret = c.deliver;
    psx_bios_image.shell_entry_phys = c.shell;
    psx_bios_hle_configure(c.tier, c.skip);
    EXPECT_EQ(psx_bios_hle_enabled(), c.want_tier) << c.what;
    EXPECT_EQ(psx_bios_hle_boot_skip_enabled(), c.want_skip) << c.what;
    EXPECT_EQ(g_psx_bios_hle_hook != nullptr, c.hook) << c.what;
    EXPECT_STREQ(psx_bios_hle_backend_name(), c.name) << c.what;
  }
  psx_bios_image.shell_entry_phys = 0x30000;
  // The last table row left both switched off, so they are turned on again here; otherwise
  // activation would have nothing to clear and the checks below would pass by themselves.
  psx_bios_hle_configure(1, 1);
  ASSERT_EQ(psx_bios_activate(&backend), 1);
  EXPECT_EQ(psx_bios_hle_enabled(), 0) << "activation switches both off";
  EXPECT_EQ(psx_bios_hle_boot_skip_enabled(), 0);
  EXPECT_EQ(g_psx_bios_hle_hook, nullptr);
}

TEST_F(BiosHle, BootSkipReturnsFromTheShellOnceBeforeGameStart) {
  const uint32_t shell_key = 0x1FC0A500;  // the shell's RAM entry is keyed by its ROM address
  add_probes({shell_key});
  actions[shell_key] = [](CPUState* c) { c->pc = c->gpr[PSX_REG_RA]; };
  psx_bios_hle_configure(0, 1);
  EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 1);
  const uint64_t seq0 = psx_hle_ring_seq();

  ctx.gpr[PSX_REG_V0] = 0x1234;
  // 0x80030000 is the cached-segment address of physical 0x30000, the image's shell entry; the
  // ring record keeps the physical form as its vector.
  psx_dispatch_call(&ctx, 0x80030000, kRet);
  EXPECT_TRUE(probe_log.empty()) << "the shell did not run";
  EXPECT_EQ(ctx.gpr[PSX_REG_V0], 0u);
  EXPECT_EQ(ctx.pc, 0u);
  ASSERT_EQ(psx_hle_ring_seq(), seq0 + 1);
  const PsxHleRingRecord* r = newest();
  EXPECT_EQ(r->vector, 0x30000u);
  EXPECT_EQ(r->function, 0u);
  EXPECT_EQ(r->tag, PSX_HLE_TAG_SHELL_SKIPPED);
  EXPECT_EQ(r->ra, kRet);

  psx_dispatch_call(&ctx, 0x80030000, kRet);
  EXPECT_EQ(probe_log, std::vector<uint32_t>{shell_key}) << "the second time the real shell runs";
  EXPECT_EQ(psx_hle_ring_seq(), seq0 + 1) << "the shell entry is not recorded when not skipped";

  // A new configuration allows one more skip, but not once the game started.
  psx_bios_hle_configure(0, 1);
  fntrace_mark_game_started(&ctx);
  EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 0);
  // The skip is configured and unspent here, so the second probe entry is due to the game-start
  // mark.
  psx_dispatch_call(&ctx, 0x80030000, kRet);
  EXPECT_EQ(probe_log.size(), 2u);
}

TEST_F(BiosHle, OnceTheBootSkipIsBehindTheRingRecordsOnlyWhileADiagnosticIsArmed) {
  psx_bios_hle_configure(0, 1);
  ctx.gpr[PSX_REG_T1] = 0x3F;
  ctx.gpr[4] = 0x76;
  uint64_t seq0 = psx_hle_ring_seq();
  bios_hle_dispatch(&ctx, 0xA0);
  EXPECT_EQ(psx_hle_ring_seq(), seq0 + 1) << "during the boot every call is recorded";
  ctx.gpr[4] = 0x77;  // unlike any earlier record, so none folds
  ASSERT_EQ(bios_hle_dispatch(&ctx, psx_bios_image.shell_entry_phys), 1);
  EXPECT_EQ(psx_hle_ring_seq(), seq0 + 2) << "the shell skip itself is recorded";
  // Differs from the a0 of both recorded calls, so an unmoved sequence number means no record was
  // made, not that the call folded into an earlier one.
  ctx.gpr[4] = 2;
  bios_hle_dispatch(&ctx, 0xA0);
  EXPECT_EQ(psx_hle_ring_seq(), seq0 + 2) << "after the skip, nothing armed: not recorded";

  // Configuring again re-arms the skip, so in this half it is the game start, not a spent skip,
  // that silences the ring.
  psx_bios_hle_configure(0, 1);
  seq0 = psx_hle_ring_seq();
  fntrace_mark_game_started(&ctx);
  ctx.gpr[4] = 1;  // unlike the record before, so it would not fold
  bios_hle_dispatch(&ctx, 0xA0);
  EXPECT_EQ(psx_hle_ring_seq(), seq0) << "after game start, nothing armed: not recorded";
  g_psx_diag_armed = 1;
  bios_hle_dispatch(&ctx, 0xA0);
  g_psx_diag_armed = 0;
  ASSERT_EQ(psx_hle_ring_seq(), seq0 + 1);
  EXPECT_EQ(newest()->args[0], 1u);
}

// The dispatch loop skips the hook where bios_hle_dispatch_quiet_now says it
// would do nothing: in every state, at every kind of address, a quiet answer
// means the call returns 0, records nothing and leaves the registers alone,
// and a call that acts or records is never called quiet.
TEST_F(BiosHle, TheQuietTestAgreesWithTheHookInEveryState) {
  struct State {
    const char* what;
    int tier, skip, skipped, started, diag;
  };
  const State states[] = {
      {"boot, nothing on", 0, 0, 0, 0, 0},       {"boot skip on, before the skip", 0, 1, 0, 0, 0},
      {"after the skip", 0, 1, 1, 0, 0},         {"after the skip, diagnostic armed", 0, 1, 1, 0, 1},
      {"game started", 0, 1, 0, 1, 0},           {"game started, diagnostic armed", 0, 0, 0, 1, 1},
      {"kernel-call tier on", 1, 0, 0, 1, 0},    {"kernel-call tier and boot skip on", 1, 1, 0, 0, 0},
  };
  const uint32_t shell = psx_bios_image.shell_entry_phys;
  const uint32_t keys[] = {0xA0, 0xB0, 0xC0, shell, 0x1FC00000, 0x80010000 & 0x1FFFFFFF};
  uint32_t unique = 0x5000;
  // Each case gets a fresh fixture; the framework's own SetUp/TearDown pair
  // is closed first and reopened after, so the saved registry is the real one.
  TearDown();
  for (const State& st : states) {
    for (uint32_t key : keys) {
      SCOPED_TRACE(testing::Message() << st.what << ", key 0x" << std::hex << key);
      SetUp();
      if (st.tier) psx_bios_image.deliver_event_ret = kAnchor;
      psx_bios_hle_configure(st.tier, st.skip);
      if (st.skipped) {
        ASSERT_EQ(bios_hle_dispatch(&ctx, shell), 1);
      }
      if (st.started) fntrace_mark_game_started(&ctx);
      g_psx_diag_armed = st.diag;
      ctx.gpr[PSX_REG_T1] = 0x0B;  // TestEvent: performed by the tier
      ctx.gpr[4] = 0xF1000000u;
      ctx.gpr[5] = ++unique;  // unlike every earlier call, so a record would not fold
      ctx.gpr[PSX_REG_V0] = 0xDEAD;
      // Asked before the dispatch, because the call itself can change the answer: on the shell key
      // it may spend the skip.
      const int quiet = bios_hle_dispatch_quiet_now(key, g_psx_diag_armed, fntrace_is_game_started());
      const uint64_t seq = psx_hle_ring_seq();
      const int r = bios_hle_dispatch(&ctx, key);
      // One of three traces is enough to count as acting: a nonzero return, a new record, or a v0
      // that lost its marker.
      const bool acted = r != 0 || psx_hle_ring_seq() != seq || ctx.gpr[PSX_REG_V0] != 0xDEAD;
      EXPECT_EQ(quiet != 0, !acted);
      g_psx_diag_armed = 0;
      TearDown();
    }
  }
  SetUp();
}

TEST_F(BiosHle, A0AndC0CallsAreOnlyRecorded) {
  psx_bios_hle_configure(0, 1);
  for (uint32_t vec : {0xA0u, 0xC0u, 0xB0u}) {
    ctx.gpr[PSX_REG_T1] = 0x3F;
    ctx.gpr[4] = vec;
    EXPECT_EQ(bios_hle_dispatch(&ctx, vec), 0);
    const PsxHleRingRecord* r = newest();
    EXPECT_EQ(r->vector, vec);
    EXPECT_EQ(r->function, 0x3Fu);
    EXPECT_EQ(r->args[0], vec);
    EXPECT_EQ(r->tag, PSX_HLE_TAG_RECORDED);
    EXPECT_EQ(r->count, 1u);
  }
  EXPECT_EQ(bios_hle_dispatch(&ctx, 0x1FC00000), 0) << "other keys are not recorded";
}

TEST_F(BiosHle, OpenEventTakesTheFirstFreeBlockOrAnswersFull) {
  with_tier();
  // Block 0 is enabled and block 1 disabled. Both count as in use, so the search ends at block 2
  // and the descriptor is 0xF1000000 + 2.
  set_block(0, 1, 0x2000, 0, 0, 0);
  set_block(1, 1, 0x1000, 0, 0, 0);
  ASSERT_EQ(b0(0x08, 0xF2000003, 0x0002, 0x2000, 0x80001234), 1);
  EXPECT_EQ(ctx.gpr[PSX_REG_V0], 0xF1000002u);
  // 46 cycles plus 6 for each used block passed over: two here, so 58. The full table below passes
  // four on a base of 40, so 64.
  EXPECT_EQ(cost, 46u + 6 * 2);
  EXPECT_EQ(status(2), 0x1000u);
  EXPECT_EQ(ctx.read32(kTable + 2 * kEv + 0), 0xF2000003u);
  EXPECT_EQ(ctx.read32(kTable + 2 * kEv + 8), 0x0002u);
  EXPECT_EQ(ctx.read32(kTable + 2 * kEv + 12), 0x2000u);
  EXPECT_EQ(ctx.read32(kTable + 2 * kEv + 16), 0x80001234u);
  const PsxHleRingRecord* r = newest();
  EXPECT_EQ(r->tag, PSX_HLE_TAG_NATIVE);
  EXPECT_EQ(r->result, 0xF1000002u);

  ASSERT_EQ(b0(0x08, 1, 2, 0x2000, 0), 1);
  EXPECT_EQ(ctx.gpr[PSX_REG_V0], 0xF1000003u);
  ASSERT_EQ(b0(0x08, 1, 2, 0x2000, 0), 1) << "all four blocks in use";
  EXPECT_EQ(ctx.gpr[PSX_REG_V0], 0xFFFFFFFFu);
  EXPECT_EQ(cost, 40u + 6 * 4);
}

// One block is walked through its whole life: 0x1000 disabled, 0x2000 enabled, 0x4000 ready, back
// to 0x2000 when TestEvent consumes the delivery, then 0x1000 and 0. The order matters, as each
// call starts from the status the previous one left.
TEST_F(BiosHle, EventStateCalls) {
  with_tier();
  set_block(0, 5, 0x1000, 6, 0x2000, 0);
  // EnableEvent, DeliverEvent (mark ready), TestEvent once, DisableEvent, CloseEvent.
  ASSERT_EQ(b0(0x0C, 0xF1000000), 1);
  EXPECT_EQ(ctx.gpr[PSX_REG_V0], 1u);
  EXPECT_EQ(status(0), 0x2000u);
  EXPECT_EQ(cost, 40u);
  ASSERT_EQ(b0(0x07, 5, 6), 1);
  EXPECT_EQ(ctx.gpr[PSX_REG_V0], 0u);
  EXPECT_EQ(status(0), 0x4000u);
  EXPECT_EQ(cost, 36u + 12 * 4);
  ASSERT_EQ(b0(0x0B, 0xF1000000), 1);
  EXPECT_EQ(ctx.gpr[PSX_REG_V0], 1u) << "delivered: 1 once";
  EXPECT_EQ(status(0), 0x2000u);
  EXPECT_EQ(cost, 40u);
  ASSERT_EQ(b0(0x0B, 0xF1000000), 1);
  EXPECT_EQ(ctx.gpr[PSX_REG_V0], 0u) << "then 0 until the next delivery";
  ASSERT_EQ(b0(0x0D, 0xF1000000), 1);
  EXPECT_EQ(status(0), 0x1000u);
  ASSERT_EQ(b0(0x09, 0xF1000000), 1);
  EXPECT_EQ(ctx.gpr[PSX_REG_V0], 1u);
  EXPECT_EQ(status(0), 0u);
  EXPECT_EQ(cost, 36u);
  ASSERT_EQ(b0(0x0C, 0xF1000000), 1) << "EnableEvent on a free block";
  EXPECT_EQ(status(0), 0u);
}

// Each block lacks something that a marking delivery needs, be it mode 0x2000, spec 6 or an
// enabled status, so delivering class 5, spec 6 changes no status.
TEST_F(BiosHle, DeliverEventLeavesOtherBlocksAlone) {
  with_tier();
  set_block(0, 5, 0x2000, 6, 0x1000, 0);       // handler mode, no handler
  set_block(1, 5, 0x2000, 6, 0x3000, 0);       // unknown mode
  set_block(2, 5, 0x2000, 7, 0x2000, 0);       // other spec
  set_block(3, 5, 0x1000, 6, 0x2000, 0);       // disabled
  ASSERT_EQ(b0(0x07, 5, 6), 1);
  for (uint32_t i : {0u, 1u, 2u}) EXPECT_EQ(status(i), 0x2000u) << i;
  EXPECT_EQ(status(3), 0x1000u);
}

TEST_F(BiosHle, DeliverEventCallsTheHandlerWithTheAnchorAsReturn) {
  const uint32_t handler_key = 0x1FC00700;
  add_probes({handler_key});
  uint32_t ra_seen = 0;
  int32_t phase_seen = 0;
  actions[handler_key] = [&](CPUState* c) {
    ra_seen = c->gpr[PSX_REG_RA];
    phase_seen = g_exec_phase;
    c->pc = c->gpr[PSX_REG_RA];
  };
  with_tier();
  // 0xBFC00700 is the uncached-segment form of physical 0x1FC00700, the key the probe is
  // registered under.
  set_block(1, 5, 0x2000, 6, 0x1000, 0xBFC00700);
  // Set to a value other than the 3 expected inside the handler, so both the change on entry and
  // the put-back afterwards show.
  g_exec_phase = 1;
  ASSERT_EQ(b0(0x07, 5, 6), 1);
  EXPECT_EQ(probe_log, std::vector<uint32_t>{handler_key});
  EXPECT_EQ(ra_seen, kAnchor);
  EXPECT_EQ(phase_seen, 3);
  EXPECT_EQ(g_exec_phase, 1);
  EXPECT_EQ(ctx.gpr[PSX_REG_RA], kRet) << "ra put back";
  EXPECT_EQ(status(1), 0x2000u) << "handler mode does not mark the block ready";
}

// The first three rows use OpenEvent, which is performed when the table is good, so the table
// alone causes the refusal. A refused call returns 0, leaves v0 at its marker and costs no cycles,
// which leaves the whole work to the guest kernel; it is still recorded.
TEST_F(BiosHle, UnusableTableOrOtherFunctionsRunTheGuestCode) {
  with_tier();
  struct Case {
    const char* what;
    uint32_t table, size;
    uint32_t fn;
  };
  const Case cases[] = {
      {"size 0", kTable, 0, 0x08},
      {"more than 4096 blocks", kTable, 4097 * kEv, 0x08},
      {"table address 0", 0, 4 * kEv, 0x08},
      {"WaitEvent is never performed", kTable, 4 * kEv, 0x0A},
      {"OpenThread is not an event call", kTable, 4 * kEv, 0x0E},
  };
  for (const Case& c : cases) {
    ctx.write32(0xA0000120, c.table);
    ctx.write32(0xA0000124, c.size);
    EXPECT_EQ(b0(c.fn, 1, 2, 0x2000, 0), 0) << c.what;
    EXPECT_EQ(ctx.gpr[PSX_REG_V0], 0xDEADu) << c.what;
    EXPECT_EQ(cost, 0u) << c.what;
    EXPECT_EQ(newest()->tag, PSX_HLE_TAG_RECORDED) << c.what;
    EXPECT_EQ(newest()->result, 0u) << c.what;
  }
}

TEST_F(BiosHle, IdenticalCallsFoldIntoOneRecord) {
  psx_bios_hle_configure(0, 1);
  const uint64_t seq0 = psx_hle_ring_seq();
  auto call = [&](uint32_t fn, uint32_t a0) {
    ctx.gpr[PSX_REG_T1] = fn;
    ctx.gpr[4] = a0;
    // Moves the clock between calls, so a folded record's last_cycle can rise above its
    // first_cycle.
    psx_cyc_charge(10);
    bios_hle_dispatch(&ctx, 0xB0);
  };
  for (int i = 0; i < 5; ++i) call(0x0B, 0xF1000001);
  ASSERT_EQ(psx_hle_ring_seq(), seq0 + 1);
  const PsxHleRingRecord* r = psx_hle_ring_entry(seq0);
  EXPECT_EQ(r->count, 5u);
  EXPECT_GT(r->last_cycle, r->first_cycle);

  // A repeat of a call among the newest eight records still folds; one
  // further back starts a new record.
  for (uint32_t i = 0; i < 7; ++i) call(0x0B, 0xF1000010 + i);
  // The fivefold record and seven new ones make eight, so the first is the oldest still searched
  // and its count goes from 5 to 6.
  call(0x0B, 0xF1000001);
  EXPECT_EQ(psx_hle_ring_seq(), seq0 + 8);
  EXPECT_EQ(psx_hle_ring_entry(seq0)->count, 6u);
  // One more distinct call pushes that record to ninth, out of reach, so the repeat after it opens
  // a new one: 8 + 2 = 10.
  call(0x0B, 0xF1000020);
  call(0x0B, 0xF1000001);
  EXPECT_EQ(psx_hle_ring_seq(), seq0 + 10);

  // A different thread block is a different call.
  ctx.write32(0xA0000108, 0x80000200);
  // The thread block is found through two reads: the word at 0x108 points to 0x80000200, whose
  // first word, 0x80006000, is what the record keeps as tcb.
  ctx.write32(0x80000200, 0x80006000);
  call(0x0B, 0xF1000001);
  EXPECT_EQ(psx_hle_ring_seq(), seq0 + 11);
  EXPECT_EQ(newest()->tcb, 0x80006000u);
  ctx.write32(0xA0000108, 0);
}

TEST_F(BiosHle, RingEntriesAreBoundedBySequence) {
  psx_bios_hle_configure(0, 1);
  const uint64_t seq0 = psx_hle_ring_seq();
  EXPECT_EQ(psx_hle_ring_entry(seq0), nullptr);
  // Runs one call more than the ring holds, each with its own function number so none folds. The
  // record at seq0 is then overwritten and seq0 + 1 becomes the oldest.
  for (uint32_t i = 0; i <= PSX_HLE_RING_SIZE; ++i) {
    ctx.gpr[PSX_REG_T1] = i;
    bios_hle_dispatch(&ctx, 0xA0);
  }
  const uint64_t end = psx_hle_ring_seq();
  ASSERT_EQ(end, seq0 + PSX_HLE_RING_SIZE + 1);
  EXPECT_EQ(psx_hle_ring_entry(end), nullptr);
  EXPECT_EQ(psx_hle_ring_entry(end - PSX_HLE_RING_SIZE - 1), nullptr) << "overwritten";
  ASSERT_NE(psx_hle_ring_entry(end - PSX_HLE_RING_SIZE), nullptr);
  EXPECT_EQ(psx_hle_ring_entry(end - PSX_HLE_RING_SIZE)->seq, end - PSX_HLE_RING_SIZE);
  EXPECT_EQ(psx_hle_ring_entry(end - 1)->function, PSX_HLE_RING_SIZE);
}

}  // namespace
