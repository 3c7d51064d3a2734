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
  // The window's first sample: a guest that has run, no rewind noted yet.
  HeartbeatSample o{};
  o.frame = 100;
  o.cycles = 56448000;
  o.cur_fn = 0x80010000;
  o.store_pc = 0x80010010;
  o.dirty_insns = 7;
  struct Case {
    const char* what;
    uint64_t o_cycles;  // the first sample's guest clock
    uint64_t frame;     // the last sample's frame count
    uint32_t fn;
    uint64_t reentry;
    uint32_t rewinds;  // rewinds noted by the last sample
    uint32_t kind;
  } cases[] = {
      {"frames move, guest sits still", 56448000, 130, 0x80010000, 0, 0, 5},
      {"the function moves", 56448000, 130, 0x80020000, 0, 0, 0},
      {"five frames", 56448000, 105, 0x80020000, 0, 0, 3},
      {"stopped", 56448000, 100, 0x80020000, 0, 0, 1},
      {"went back with no rewind noted", 56448000, 50, 0x80020000, 0, 0, 1},
      {"re-entry storm", 56448000, 110, 0x80020000, 300000, 0, 2},
      // A rewind in the window: the counter went back, came back to where
      // it was, or counted the replayed frames again.
      {"rewound below the start", 56448000, 50, 0x80020000, 0, 1, 0},
      {"rewound back to the start", 56448000, 100, 0x80020000, 0, 2, 0},
      {"rewound, five frames on", 56448000, 105, 0x80020000, 0, 1, 0},
      {"rewound, re-entry storm", 56448000, 110, 0x80020000, 300000, 1, 2},
      {"rewound, thirty frames sitting still", 56448000, 130, 0x80010000, 0, 1, 5},
      // Before the guest's first cycle the start-up still opens its window
      // and renderer.
      {"start-up, no frame yet", 0, 100, 0x80020000, 0, 0, 0},
      {"start-up, first frames slow", 0, 103, 0x80020000, 0, 0, 0},
      {"start-up, re-entry storm", 0, 110, 0x80020000, 300000, 0, 2},
      {"start-up, then thirty frames", 0, 130, 0x80020000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    HeartbeatSample first = o;
    first.cycles = c.o_cycles;
    HeartbeatSample n = o;
    n.cycles = o.cycles + 64339200;
    n.frame = c.frame;
    n.cur_fn = c.fn;
    n.exc_reentry_blocks = c.reentry;
    n.rewinds = c.rewinds;
    EXPECT_EQ(freeze_classify(first, n), c.kind) << c.what;
  }
  // A clean window after a clean start is judged again: no frame since the
  // guest's clock moved is a hard freeze, whatever rewinds came before.
  HeartbeatSample boot{};
  EXPECT_EQ(freeze_classify(boot, boot), 0u);
  HeartbeatSample ran = boot;
  ran.cycles = 33868800;
  ran.rewinds = 3;
  EXPECT_EQ(freeze_classify(boot, ran), 0u);
  EXPECT_EQ(freeze_classify(ran, ran), 1u);
  HeartbeatSample slow = ran;
  slow.frame = 4;
  EXPECT_EQ(freeze_classify(ran, slow), 3u);
  EXPECT_STREQ(freeze_kind_name(1), "hard_freeze");
  EXPECT_STREQ(freeze_kind_name(9), "unknown");
}

}  // namespace
