#include <gtest/gtest.h>

#include "state/freeze_watchdog.h"

namespace {

TEST(FreezeDumpPolicy, GrantsOneOtherThenTheHardUpgradeAndSuppressesRepeats) {
  FreezeDumpPolicy p{};
  const uint32_t kinds[] = {2, 2, 1};
  int granted[3];
  for (int i = 0; i < 3; ++i) {
    granted[i] = freeze_dump_policy_observe(&p, kinds[i], 0);
    if (granted[i]) freeze_dump_policy_record_result(&p, 1);
  }
  EXPECT_EQ(granted[0], 1);
  EXPECT_EQ(granted[1], 0);
  EXPECT_EQ(granted[2], 1);
  EXPECT_EQ(p.dumps, 2u);
  // Twenty quiet samples close the episode; a second hard episode is refused.
  for (int i = 0; i < 20; ++i) freeze_dump_policy_observe(&p, 0, 0);
  EXPECT_EQ(p.episode_open, 0u);
  EXPECT_EQ(freeze_dump_policy_observe(&p, 1, 0), 0);
  EXPECT_EQ(p.suppressed, 1u);
  // A recorded fatal reason grants nothing.
  FreezeDumpPolicy q{};
  EXPECT_EQ(freeze_dump_policy_observe(&q, 1, 1), 0);
}

TEST(FreezeDumpPolicy, ThreeFailuresEndAKind) {
  FreezeDumpPolicy p{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(freeze_dump_policy_observe(&p, 3, 0), 1) << i;
    freeze_dump_policy_record_result(&p, 0);
  }
  EXPECT_EQ(p.other_done, 1u);
  EXPECT_EQ(p.failed, 3u);
  EXPECT_EQ(freeze_dump_policy_observe(&p, 5, 0), 0);
  EXPECT_EQ(p.suppressed, 1u);
}

TEST(FreezeClassify, WindowCases) {
  HeartbeatSample o{};
  o.frame = 100;
  o.cur_fn = 0x80010000;
  o.store_pc = 0x80010010;
  o.dirty_insns = 7;
  struct Case {
    uint64_t frame;
    uint32_t fn;
    uint64_t reentry;
    bool reset;
    uint32_t kind;
  } cases[] = {
      {130, 0x80010000, 0, false, 5},      // frames move, guest sits still
      {130, 0x80020000, 0, false, 0},      // the function moves
      {105, 0x80020000, 0, false, 3},      // five frames
      {100, 0x80020000, 0, false, 1},      // stopped
      {50, 0x80020000, 0, false, 1},       // went back
      {50, 0x80020000, 0, true, 0},        // went back during a replay or load
      {110, 0x80020000, 300000, false, 2},  // re-entry storm
  };
  for (const Case& c : cases) {
    HeartbeatSample n = o;
    n.frame = c.frame;
    n.cur_fn = c.fn;
    n.exc_reentry_blocks = c.reentry;
    EXPECT_EQ(freeze_classify(o, n, c.reset), c.kind) << c.frame << " " << c.fn;
  }
  // Before the guest's first cycle the start-up is still loading; once the
  // clock has moved, no frame is a hard freeze again.
  HeartbeatSample boot{};
  EXPECT_EQ(freeze_classify(boot, boot, false), 0u);
  HeartbeatSample ran = boot;
  ran.cycles = 33868800;
  EXPECT_EQ(freeze_classify(boot, ran, false), 0u);
  EXPECT_EQ(freeze_classify(ran, ran, false), 1u);
  EXPECT_STREQ(freeze_kind_name(1), "hard_freeze");
  EXPECT_STREQ(freeze_kind_name(9), "unknown");
}

}  // namespace
