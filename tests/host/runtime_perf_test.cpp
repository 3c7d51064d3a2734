// The runtime diagnostics' switches, their cadence line and the bench
// window, on a fake clock with the frame counter set by hand.
#include "host/runtime_perf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/memory.h"
#include "host/fake_clock.h"
#include "host/host_loop.h"
#include "overlay/loader_support.h"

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

// The loader's clock: every read is one millisecond later.
uint64_t s_loader_ticks = 0;
uint64_t loader_clock() { return s_loader_ticks += 1000; }

TEST_F(RuntimePerfEnv, CadenceAndBenchCarryTheLoadersTimingAndUnregisteredExports) {
  overlay_loader_reset_for_test();
  overlay_loader_set_clock_for_test(loader_clock, 1'000'000);
  std::memset(memory_get_ram_ptr(), 0, 0x200000);
  const uint32_t code[] = {0x24020001, 0x03E00008, 0x00000000, 0x00000000,
                           0x00851021, 0x24420002, 0x03E00008, 0x00000000};
  std::memcpy(memory_get_ram_ptr() + 0x10000, code, sizeof code);
  // The fixture exports a third function its manifest does not name.
  const std::string manifest =
      kvtest::manifest_text({{0x80010000, {{0x80010000, 12}}}, {0x80010010, {{0x80010010, 16}}}});
  kvtest::LoaderCache cache;
  const std::string first = cache.put(OVERLAY_DIR_GCC, KV_FIXTURE_EXTRA, "0001a000_00000001.so", manifest);
  const std::string second = cache.put(OVERLAY_DIR_GCC, KV_FIXTURE_EXTRA, "0001a000_00000002.so", manifest);

  ASSERT_EQ(load_one_dll(first.c_str(), nullptr), 2);
  uint64_t total_before = 0;
  overlay_loader_get_load_timing(&total_before, nullptr, nullptr);
  std::string out, err;
  start("250", "1:3", &out, &err);  // vblank 1: the bench baseline and the cadence's
  load_one_dll(second.c_str(), nullptr);
  uint64_t total = 0, max = 0, last = 0;
  overlay_loader_get_load_timing(&total, &max, &last);
  ASSERT_GT(last, 0u);
  ASSERT_GT(total_before, 0u);

  fake_.clock.now += 251'000'000ull;
  const std::string line = vblank();
  char want[96];
  std::snprintf(want, sizeof want, " load_wall=%.1f ms max=%.1f last=%.1f ms;", double(total - total_before) / 1000.0,
                double(max) / 1000.0, double(last) / 1000.0);
  EXPECT_NE(line.find(want), std::string::npos) << want << " in " << line;
  EXPECT_EQ(line.find(" load_wall=0.0 ms"), std::string::npos) << "a load took time since the baseline";

  const std::string bench = vblank();
  EXPECT_NE(bench.find(" overlay_unregistered=+1 "), std::string::npos)
      << "the second load's unnamed export, not the first's: " << bench;
  overlay_loader_set_clock_for_test(nullptr, 0);
  overlay_loader_reset_for_test();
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
