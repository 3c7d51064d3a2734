/*
 * Drives the autocompile job up to the point of a compile run: it parses summary lines, reads the
 * status before configuration, and makes starts fail. Time comes from a clock the tests advance by
 * hand, so minutes of back-off pass without sleeping. The job keeps its state between calls, so
 * the fixture resets it before and after each test and installs the clock after the reset.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_loader.h"

namespace {

uint64_t s_now = 0;
uint64_t fake_now() { return s_now; }

std::string status() {
  char buf[4096];
  autocompile_status_json(buf, sizeof buf);
  return buf;
}

class AutocompileJob : public ::testing::Test {
 protected:
  void SetUp() override {
    autocompile_reset_for_test();
    s_now = 100000;
    autocompile_set_clock_for_test(fake_now);
  }
  void TearDown() override { autocompile_reset_for_test(); }
};

}  // namespace

TEST(AutocompileSummary, Lines) {
  // The marker has to open the line, the three counts are required, and what follows has to be
  // key=digits pairs; a tab and a closing carriage return are accepted as spacing.
  struct Case {
    const char* line;
    int valid;
    unsigned ok, failed, skipped;
  } cases[] = {
      {"PSX_SHARD_RESULT ok=3 failed=1 skipped=2", 1, 3, 1, 2},
      {"PSX_SHARD_RESULT ok=1 failed=0 skipped=0 elapsed_ms=120\t x_2=7\r", 1, 1, 0, 0},
      {"PSX_SHARD_RESULT ok=1 failed=0 skipped=0 junk", 0, 0, 0, 0},
      {"PSX_SHARD_RESULT ok=1 failed=0 skipped=0 k=", 0, 0, 0, 0},
      {"PSX_SHARD_RESULT ok=1 failed=0 skipped=0 k=1x", 0, 0, 0, 0},
      {"PSX_SHARD_RESULT ok=1 failed=0", 0, 0, 0, 0},
      {" PSX_SHARD_RESULT ok=1 failed=0 skipped=0", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Values that no valid row expects, so an output left unwritten shows up as a mismatch.
    unsigned ok = 99, failed = 99, skipped = 99;
    ASSERT_EQ(shard_result_values(c.line, &ok, &failed, &skipped), c.valid) << c.line;
    if (c.valid) {
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(failed, c.failed);
      EXPECT_EQ(skipped, c.skipped);
    }
  }
}

TEST_F(AutocompileJob, StatusBeforeConfiguration) {
  EXPECT_EQ(autocompile_shutdown(), 0);
  EXPECT_EQ(autocompile_request(), 0);
  autocompile_poll_main();  // returns at once
  EXPECT_EQ(status(),
            "{\"degraded\":0,\"degraded_reason\":\"\",\"configured\":0,\"state\":\"idle\",\"runs\":0,\"fails\":0,"
            "\"rescans\":0,\"last_exit\":-1,\"consecutive_fails\":0,\"retry_ms\":0,\"shard_ok\":0,\"shard_fail\":0,"
            "\"shard_skipped\":0,\"shard_fail_total\":0,\"shard_result_seen\":0,\"publish_ready\":0,"
            "\"publish_ready_highwater\":0,\"publish_preparing\":0,\"publish_prepare_count\":0,"
            "\"publish_prepare_fail\":0,\"publish_prepare_retry\":0,\"publish_prepare_giveup\":0,"
            "\"publish_prepare_total_us\":0,\"publish_prepare_max_us\":0,\"publish_prepare_last_us\":0,"
            "\"output_tail\":\"\"}");
  const CodeProvider* p = code_provider_active();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "gcc");
  EXPECT_EQ(p->configured(), 0);
  EXPECT_EQ(p->busy(), 0);
}

TEST_F(AutocompileJob, FailedStartsBackOffAndReportOnce) {
  testing::internal::CaptureStdout();
  autocompile_configure("kv-no-such-toolchain --x", nullptr);
  EXPECT_EQ(autocompile_configured(), 1);
  // The wait doubles from one second after each failed start and is capped at 300000 ms: 256000
  // would become 512000, so the last two entries repeat the cap.
  const uint64_t waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000};
  for (uint64_t w : waits) {
    EXPECT_EQ(autocompile_request(), 0);
    EXPECT_EQ(autocompile_retry_not_before_ms(), s_now + w);
    // One millisecond early, the request must leave the retry time alone. In the first round it is
    // set to 101000, the clock moves to 100999, and s_now + 1 is still 101000.
    s_now += w - 1;
    EXPECT_EQ(autocompile_request(), 0) << "before the retry time";
    EXPECT_EQ(autocompile_retry_not_before_ms(), s_now + 1);
    s_now += 1;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string warning = "kestrovan: WARNING: overlay autocompile has failed 3 consecutive runs (last exit -1).";
  ASSERT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_EQ(out.find(warning, out.find(warning) + 1), std::string::npos) << "reported once";
  EXPECT_NE(out.find("  Last compiler output:\n    (no output captured)\n"), std::string::npos);
  // Eleven failures for eleven waits: the early requests in between are not counted, and a start
  // that fails is no run.
  EXPECT_NE(status().find("\"runs\":0,\"fails\":11,"), std::string::npos) << status();
  EXPECT_NE(status().find("\"degraded\":1,"), std::string::npos);
  // The degraded reason is the first problem: the interpreter not on PATH.
  EXPECT_NE(status().find("kv-no-such-toolchain"), std::string::npos);
}

TEST_F(AutocompileJob, APipeThatCannotBeMadeCountsNoFailure) {
  testing::internal::CaptureStdout();
  autocompile_configure("sh -c true", nullptr);
  // Every descriptor below the limit is taken: the pipe cannot be made.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest unused descriptor number. Once it is closed again, a soft limit equal
  // to it leaves no number for a new descriptor.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int r = autocompile_request();
  // Restored before any check, so that a failing one cannot leave the process short of
  // descriptors.
  setrlimit(RLIMIT_NOFILE, &saved);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 0);
  EXPECT_NE(out.find("could not start: pipe: "), std::string::npos) << out;
  EXPECT_EQ(autocompile_retry_not_before_ms(), 0u) << "no back-off";
  EXPECT_NE(status().find("\"runs\":0,\"fails\":0,"), std::string::npos) << status();
  EXPECT_NE(status().find("\"consecutive_fails\":0,\"retry_ms\":0,"), std::string::npos) << status();
}
