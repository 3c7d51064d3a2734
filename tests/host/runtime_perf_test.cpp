// The runtime diagnostics' switches, their cadence line and the bench
// window, on a fake clock with the frame counter set by hand.
#include "host/runtime_perf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/memory.h"
#include "host/fake_clock.h"
#include "host/host_loop.h"
#include "host/latency_ring.h"
#include "overlay/loader_support.h"
#include "support/guest_ram.h"

namespace {

// Setup and teardown both clear the variables, reset the module and zero the frame counter, since
// all of these are process-wide and would carry one test's settings into the next. The fake clock
// is a member, so it is in place before SetUp and until after TearDown.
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
    // The counter goes up first, so the first call after SetUp is vblank 1, the number a bench
    // window starting at 1 waits for.
    ++s_frame_count;
    runtime_perf_vblank_begin();
    runtime_perf_diag_tick();
    runtime_perf_vblank_end();
    return ::testing::internal::GetCapturedStdout();
  }
  // The first vblank with the given settings: stdout and stderr.
  static void start(const char* ms, const char* window, std::string* out, std::string* err) {
    // Settings count only if they are in the environment before the first vblank after a reset, so
    // this sets them and then runs that vblank. A null argument leaves its variable as it is.
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    if (ms) setenv("PSX_RUNTIME_PERF_DIAG_MS", ms, 1);
    if (window) setenv("PSX_BENCH_WINDOW", window, 1);
    ::testing::internal::CaptureStderr();
    *out = vblank();
    *err = ::testing::internal::GetCapturedStderr();
  }
  kvtest::ScopedFakeClock fake_;
};

// The first character decides: "0yes" is off just like "0", and an empty value is off too. The
// reset in each round makes the next vblank read the variable again.
TEST_F(RuntimePerfEnv, OffUnlessSetAndNotStartingWithZero) {
  for (const char* v : {"", "0", "0yes"}) {
    runtime_perf_reset_for_test();
    setenv("PSX_RUNTIME_PERF_DIAG", v, 1);
    EXPECT_EQ(vblank(), "") << v;
    EXPECT_EQ(g_runtime_perf.enabled, 0) << v;
    // 0 stands for "not timed", and runtime_perf_add ignores such a start.
    EXPECT_EQ(runtime_perf_mark(), 0u) << "no timing while off";
  }
}

// Numbers outside 250 to 600000 are pulled to the nearer limit without a message, so "100" and
// "-5" both give 250 and "700000" gives 600000. Text that is not wholly a number, such as "5s", "
// 5" or an empty value, is refused on stderr and leaves 5000.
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

// A refused window drops only the bench: the diagnostics still start with the default interval,
// and the enabled line has no bench part.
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
  // start already ran vblank 1, so this covers 2 to 700. The line is due at 601, with 601 - 1 =
  // 600 frames, and the 99 vblanks after it would show a second one. Clock reads alone add far too
  // little time for a 5000 ms cadence line to mix in.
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
  // 249 ms plus a few microseconds of clock reads stays under 250; the further 2 ms takes it over,
  // to about 251.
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

// Three vblanks drive this: the first takes both baselines, the second prints the cadence line
// after 251 ms, and the third ends the 1:3 window. One load comes before the first vblank and one
// after it, so totals and differences from the baseline are not the same.
TEST_F(RuntimePerfEnv, CadenceAndBenchCarryTheLoadersTimingAndUnregisteredExports) {
  overlay_loader_reset_for_test();
  overlay_loader_set_clock_for_test(loader_clock, 1'000'000);
  kvtest::clear_guest_ram();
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
  // Both loads must have taken time, or the expected text below could match a line that did not
  // subtract the baseline.
  ASSERT_GT(last, 0u);
  ASSERT_GT(total_before, 0u);

  fake_.clock.now += 251'000'000ull;
  const std::string line = vblank();
  char want[96];
  // Only load_wall is a difference from the baseline; max and last are printed as the loader
  // reports them. The loader counts in microseconds, hence the division by 1000.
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

// The cadence line's present fields: presents, the interval's seconds and
// the longest interval between two presents.
struct PresentFields {
  unsigned long long presents = 0;
  double secs = 0.0, gap_ms = 0.0;
};
bool present_fields(const std::string& line, PresentFields* f) {
  const size_t at = line.find("; presents=+");
  if (at == std::string::npos || line.back() != '\n') return false;
  // sscanf returns the number of values it read, so 3 means that all three fields were there.
  return std::sscanf(line.c_str() + at, "; presents=+%llu in %lf s, longest_present_gap=%lf ms", &f->presents,
                     &f->secs, &f->gap_ms) == 3;
}

TEST_F(RuntimePerfEnv, CadenceLineCountsPresentsAndTheLongestGapBetweenThem) {
  // Reading the clock now costs no time, so seconds and gaps can be compared exactly.
  fake_.clock.step = 0;  // only the test moves the clock
  latency_ring_reset();
  std::string out, err;
  start("1000", nullptr, &out, &err);  // the baseline
  const uint64_t ms = 1'000'000ull;     // fake ticks are nanoseconds
  const uint64_t base = fake_.clock.now;
  uint64_t t = 0;  // ms since the baseline
  // A frame the presenter swapped, `after` ms after the previous stamp.
  const auto present = [&](uint64_t after) {
    t += after;
    fake_.clock.now = base + t * ms;
    latency_ring_frame_begin();
    latency_ring_mark(2);
    latency_ring_mark(3);
  };
  // A frame that paced but presented nothing.
  const auto no_swap = [&](uint64_t after) {
    t += after;
    fake_.clock.now = base + t * ms;
    latency_ring_frame_begin();
    latency_ring_mark(1);
  };
  // The clock moves to an absolute time but t stays, so the next frame is still spaced from the
  // last frame and not from the printed line.
  const auto line_at = [&](uint64_t at) {
    fake_.clock.now = base + at * ms;
    return vblank();
  };
  struct Interval {
    const char* what;
    std::function<void()> feed;
    uint64_t end_ms;
    unsigned long long presents;
    double gap_ms;
  } intervals[] = {
      // 61 presents; a frame without a swap makes one gap of 41 ms.
      {"steady with one missed frame",
       [&] {
         present(10);
         for (int i = 0; i < 50; ++i) present(16);
         no_swap(16);
         present(25);
         for (int i = 0; i < 9; ++i) present(16);
       },
       1000, 61, 41.0},
      // Nothing presented: the gap still open since the last present (995 ms).
      {"no present", [&] { no_swap(16); }, 2000, 0, 1005.0},
      // The first present closes the stall, which this interval reports whole.
      {"stall ends",
       [&] {
         // t is 1011 here, 995 plus the 16 ms of the frame without a swap, so this waits 1089 ms
         // and presents at 2100. The gap is 2100 - 995 = 1105.
         present(2100 - t);
         for (int i = 0; i < 55; ++i) present(16);
       },
       3000, 56, 1105.0},
      // The stall is not carried into the next interval.
      {"steady again",
       [&] {
         for (int i = 0; i < 63; ++i) present(16);
       },
       4000, 63, 16.0},
  };
  // The rows must run in order, because t and the last present carry over. The first row's frames
  // end at 10 + 800 + 16 + 25 + 144 = 995 ms, so the second row finds 2000 - 995 = 1005 ms open.
  for (const Interval& iv : intervals) {
    iv.feed();
    const std::string line = line_at(iv.end_ms);
    PresentFields f;
    ASSERT_TRUE(present_fields(line, &f)) << iv.what << ": " << line;
    EXPECT_EQ(f.presents, iv.presents) << iv.what;
    EXPECT_DOUBLE_EQ(f.secs, 1.0) << iv.what;
    EXPECT_DOUBLE_EQ(f.gap_ms, iv.gap_ms) << iv.what;
  }
}

TEST_F(RuntimePerfEnv, PresentsAreNotCountedWhileDiagnosticsAreOff) {
  fake_.clock.step = 0;
  latency_ring_reset();
  setenv("PSX_RUNTIME_PERF_DIAG", "0", 1);
  // This vblank makes the module read the "0" before any frame is fed.
  vblank();
  for (int i = 0; i < 3; ++i) {
    fake_.clock.now += 16'000'000ull;
    latency_ring_frame_begin();
    latency_ring_mark(3);
  }
  // Both start at 1 so that a call which wrote nothing would fail the checks.
  uint64_t presents = 1, gap = 1;
  latency_ring_take_presents(fake_.clock.now, &presents, &gap);
  EXPECT_EQ(presents, 0u);
  EXPECT_EQ(gap, 0u);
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
  // Taken as a real time, a start of 0 would add the whole clock reading to the total.
  runtime_perf_add(&g_runtime_perf.autocapture, 0);
  EXPECT_EQ(g_runtime_perf.autocapture, before) << "a step not timed adds nothing";
}

}  // namespace
