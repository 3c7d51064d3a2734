// The runtime diagnostics' switches, their cadence line and the bench
// window, on a fake clock with the frame counter set by hand.
#include "host/runtime_perf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/fake_clock.h"
#include "host/host_loop.h"

namespace {

class RuntimePerfEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_env();
    runtime_perf_reset_for_test();
    s_frame_count = 0;
  }
  void TearDown() override {
    clear_env();
    runtime_perf_reset_for_test();
    s_frame_count = 0;
  }
  static void clear_env() {
    unsetenv("PSX_RUNTIME_PERF_DIAG");
    unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
    unsetenv("PSX_BENCH_WINDOW");
  }
  // One vblank of the callback's bookkeeping; returns stdout.
  static std::string vblank() {
    ::testing::internal::CaptureStdout();
    ++s_frame_count;
    runtime_perf_vblank_begin();
    runtime_perf_diag_tick();
    runtime_perf_vblank_end();
    return ::testing::internal::GetCapturedStdout();
  }
  // The first vblank with the given settings: stdout and stderr.
  static void start(const char* ms, const char* window, std::string* out, std::string* err) {
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    if (ms) setenv("PSX_RUNTIME_PERF_DIAG_MS", ms, 1);
    if (window) setenv("PSX_BENCH_WINDOW", window, 1);
    ::testing::internal::CaptureStderr();
    *out = vblank();
    *err = ::testing::internal::GetCapturedStderr();
  }
  kvtest::ScopedFakeClock fake_;
};

TEST_F(RuntimePerfEnv, OffUnlessSetAndNotStartingWithZero) {
  for (const char* v : {"", "0", "0yes"}) {
    runtime_perf_reset_for_test();
    setenv("PSX_RUNTIME_PERF_DIAG", v, 1);
    EXPECT_EQ(vblank(), "") << v;
    EXPECT_EQ(g_runtime_perf.enabled, 0) << v;
    EXPECT_EQ(runtime_perf_mark(), 0u) << "no timing while off";
  }
}

TEST_F(RuntimePerfEnv, IntervalIsClampedAndAnInvalidValueKeepsTheDefault) {
  struct Case {
    const char* value;
    uint32_t interval;
    bool rejected;
  } cases[] = {
      {nullptr, 5000, false}, {"100", 250, false},  {"250", 250, false},  {"1000", 1000, false},
      {"700000", 600000, false}, {"-5", 250, false}, {"5s", 5000, true},  {"", 5000, true},
      {" 5", 5000, true},
  };
  for (const Case& c : cases) {
    runtime_perf_reset_for_test();
    unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
    std::string out, err;
    start(c.value, nullptr, &out, &err);
    EXPECT_EQ(g_runtime_perf.interval_ms, c.interval) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(out, "kestrovan: runtime perf diagnostics enabled: interval=" + std::to_string(c.interval) + " ms\n");
    if (c.rejected) {
      EXPECT_EQ(err, std::string("kestrovan: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='") + c.value + "'\n");
    } else {
      EXPECT_EQ(err, "") << c.value;
    }
  }
}

TEST_F(RuntimePerfEnv, BenchWindowNeedsStartAtLeastOneAndEndAfterIt) {
  for (const char* bad : {"0:100", "100:100", "200:100", "1:", ":5", "1:2:3", "a:5", "1-601", "+1:5"}) {
    runtime_perf_reset_for_test();
    std::string out, err;
    start(nullptr, bad, &out, &err);
    EXPECT_EQ(err, std::string("kestrovan: ignoring invalid PSX_BENCH_WINDOW='") + bad +
                       "' (expected start:end, start >= 1, end > start)\n");
    EXPECT_EQ(g_runtime_perf.bench_set, 0) << bad;
    EXPECT_EQ(out, "kestrovan: runtime perf diagnostics enabled: interval=5000 ms\n");
  }
}

TEST_F(RuntimePerfEnv, BenchWindowPrintsOneLineOverItsVblanks) {
  std::string out, err;
  start(nullptr, "1:601", &out, &err);
  EXPECT_EQ(out, "kestrovan: runtime perf diagnostics enabled: interval=5000 ms, bench=1:601\n");
  EXPECT_EQ(g_runtime_perf.bench_started, 1) << "vblank 1 took the baseline";
  std::string bench;
  for (int i = 2; i <= 700; ++i) bench += vblank();
  EXPECT_EQ(bench.rfind("[BENCH] window=1:601 frames=600 wall_ms=", 0), 0u) << bench;
  EXPECT_EQ(bench.find("[BENCH]", 1), std::string::npos) << "printed once";
  EXPECT_NE(bench.find(" dirty_insns=+"), std::string::npos);
  EXPECT_NE(bench.find(" capture_last_dispatch_delta="), std::string::npos);
  EXPECT_EQ(bench.back(), '\n');
  EXPECT_GT(g_runtime_perf.guest_work, 0u) << "time between vblanks counts as guest work";
}

TEST_F(RuntimePerfEnv, CadenceLineOncePerInterval) {
  std::string out, err;
  start("250", nullptr, &out, &err);
  // 250 ms at the fake clock's 1 us per read: the first tick set the
  // baseline, nothing more until the interval has passed.
  EXPECT_EQ(vblank(), "");
  fake_.clock.now += 249'000'000ull;
  EXPECT_EQ(vblank(), "");
  fake_.clock.now += 2'000'000ull;
  const std::string line = vblank();
  EXPECT_EQ(line.rfind("kestrovan: runtime cadence: guest=", 0), 0u) << line;
  for (const char* part : {" spu=", " audio_fill=", " GL upload=", "; work guest=", " pacer=", "; overlay native=+",
                           " hot_native=0x00000000/+0", " load_wall=", "; capture triggers=+"})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  EXPECT_EQ(vblank(), "") << "the new values are the baseline";
}

TEST_F(RuntimePerfEnv, TimedStepsAddToTheirTotals) {
  std::string out, err;
  start(nullptr, nullptr, &out, &err);
  const uint64_t t0 = runtime_perf_mark();
  ASSERT_NE(t0, 0u);
  fake_.clock.now += 3'000'000ull;
  runtime_perf_add(&g_runtime_perf.pacer, t0);
  EXPECT_GE(g_runtime_perf.pacer, 3'000'000ull);
  const uint64_t before = g_runtime_perf.autocapture;
  runtime_perf_add(&g_runtime_perf.autocapture, 0);
  EXPECT_EQ(g_runtime_perf.autocapture, before) << "a step not timed adds nothing";
}

}  // namespace
