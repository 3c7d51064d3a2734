/*
 * Checks the JSON text that stack_profile_json builds from a ring of 512 stack samples and the
 * current and maximum usage globals. Tests write the ring and its sequence counter directly, then
 * compare the text for an empty, a partly filled and a wrapped ring, and for a buffer too small to
 * hold everything.
 */
#include "host/stack_profile.h"

#include <gtest/gtest.h>

#include <string>


namespace {

// Empty before and after each test: the process's vblanks sample into it.
class StackProfile : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    g_stack_prof_seq = 0;
    g_stack_frame_now = 0;
    g_stack_used_now_kb = g_stack_used_max_kb = 0;
  }
  static void fill(uint32_t n) {
    // Sample i holds frame i * 128 and 10 + i KB, so any entry in the output reveals which i it
    // came from.
    for (uint32_t i = 0; i < n; ++i) g_stack_prof[i % 512] = {i * 128, 10 + i};
    g_stack_prof_seq = n;
  }
};

TEST_F(StackProfile, EmptyProfileAndSamplesOldestFirst) {
  char buf[24576];
  g_stack_frame_now = 77;
  g_stack_used_now_kb = 12;
  g_stack_used_max_kb = 40;
  EXPECT_EQ(std::string(buf, stack_profile_json(buf, sizeof buf)),
            "{\"now\":{\"f\":77,\"kb\":12},\"max_kb\":40,\"stride\":128,\"count\":0,\"samples\":[]}");
  fill(2);
  EXPECT_EQ(std::string(buf, stack_profile_json(buf, sizeof buf)),
            "{\"now\":{\"f\":77,\"kb\":12},\"max_kb\":40,\"stride\":128,\"count\":2,"
            "\"samples\":[{\"f\":0,\"kb\":10},{\"f\":128,\"kb\":11}]}");
}

TEST_F(StackProfile, WrappedRingStartsAtTheOldestHeldSample) {
  char buf[24576];
  // 600 samples overwrite the first 88, so the oldest held is i = 88: frame 88 * 128 = 11264, 98
  // KB. The newest is i = 599: frame 76672, 609 KB.
  fill(600);
  const std::string s(buf, stack_profile_json(buf, sizeof buf));
  EXPECT_NE(s.find("\"count\":512,\"samples\":[{\"f\":11264,\"kb\":98},"), std::string::npos) << s.substr(0, 120);
  EXPECT_EQ(s.substr(s.size() - 22), "{\"f\":76672,\"kb\":609}]}");
}

TEST_F(StackProfile, SmallBufferStopsEarlyAndStaysTerminated) {
  fill(512);
  char buf[200];
  const size_t n = stack_profile_json(buf, sizeof buf);
  EXPECT_LT(n, sizeof buf);
  // Equal lengths prove the terminator sits exactly at the returned count.
  EXPECT_EQ(std::string(buf).size(), n);
  EXPECT_EQ(std::string(buf).substr(n - 2), "]}");
  EXPECT_EQ(stack_profile_json(buf, 0), 0u);
}

}  // namespace
