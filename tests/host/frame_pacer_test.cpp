#include "host/frame_pacer.h"

#include <gtest/gtest.h>

#include "host/fake_clock.h"
#include "host/host_time.h"

namespace {

using kvtest::ScopedFakeClock;

constexpr double kNtscMs = 16.683350016683352;
constexpr uint64_t kMs = 1000000ull;  // fake ticks per millisecond

TEST(FramePacer, PeriodTicksTruncateTheProductNotThePeriod) {
  // A typical performance-counter rate: truncating the period first would
  // give 16 ms (160,000 ticks) and pace at 62.5 Hz.
  EXPECT_EQ(frame_pacer_period_ticks(kNtscMs, 10000000ull), 166833u);
  EXPECT_EQ(frame_pacer_period_ticks(kNtscMs, 1000000000ull), 16683350u);
  EXPECT_EQ(frame_pacer_period_ticks(20.0, 10000000ull), 200000u);
  EXPECT_EQ(frame_pacer_period_ticks(0.0, 10000000ull), 0u);
  EXPECT_EQ(frame_pacer_period_ticks(-5.0, 10000000ull), 0u);
}

TEST(FramePacer, SleepRule) {
  struct Case {
    uint64_t now, deadline, freq, period;
    uint32_t want;
  } cases[] = {
      {100, 100, 1000, 16, 0},          // deadline reached
      {200, 100, 1000, 16, 0},          // late
      {0, 10 * kMs, 0, 16 * kMs, 0},    // no counter frequency
      {0, 1900000, 1000000000, 16 * kMs, 0},  // 1.9 ms: ms = 1, spin
      {0, 2500000, 1000000000, 16 * kMs, 1},  // 2.5 ms: ms = 2, sleep 1
      {0, 10 * kMs, 1000000000, 16 * kMs, 9},
      {0, 40 * kMs, 1000000000, 16 * kMs, 15},  // capped at one period
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_pacing_sleep_ms(c.now, c.deadline, c.freq, c.period), c.want)
        << c.now << " " << c.deadline << " " << c.freq;
  }
}

TEST(FramePacer, FirstCallStartsTheCadenceWithoutWaiting) {
  ScopedFakeClock fake;
  FramePacer p{0};
  const uint64_t start = fake.clock.now;
  frame_pacer_wait(&p, kNtscMs);
  EXPECT_EQ(p.deadline, start + 16683350u);
  EXPECT_TRUE(fake.clock.sleeps_ns.empty());
}

TEST(FramePacer, StallOfTwelvePeriodsResetsElevenIsAbsorbed) {
  const uint64_t period = 16683350u;
  ScopedFakeClock fake;
  {
    const uint64_t d = fake.clock.now;
    FramePacer p{d};
    fake.clock.now = d + 12 * period;
    frame_pacer_wait(&p, kNtscMs);
    EXPECT_EQ(p.deadline, d + 12 * period + period) << "restarts at now + one period";
  }
  {
    const uint64_t d = fake.clock.now;
    FramePacer p{d};
    fake.clock.now = d + 11 * period;
    frame_pacer_wait(&p, kNtscMs);
    EXPECT_EQ(p.deadline, d + period) << "lateness is absorbed by the following frames";
    // The following frames return at once until the deadline catches up.
    for (int i = 0; i < 10; ++i) frame_pacer_wait(&p, kNtscMs);
    EXPECT_EQ(p.deadline, d + 11 * period);
  }
  EXPECT_TRUE(fake.clock.sleeps_ns.empty());
}

TEST(FramePacer, EarlyWaitSleepsThenSpins) {
  struct Case {
    uint64_t remaining;
    std::vector<uint64_t> sleeps;
  } cases[] = {
      {1900000, {}},                  // 1.9 ms: spun
      {2500000, {1 * kMs}},           // 2.5 ms: 1 ms slept, the rest spun
      {10500000, {9 * kMs}},          // 10.5 ms: 9 ms slept, 1.5 ms spun
  };
  for (const auto& c : cases) {
    ScopedFakeClock fake;
    const uint64_t deadline = fake.clock.now + c.remaining;
    FramePacer p{deadline};
    frame_pacer_wait(&p, kNtscMs);
    EXPECT_EQ(fake.clock.sleeps_ns, c.sleeps) << c.remaining;
    EXPECT_GE(fake.clock.now, deadline) << "never returns before the deadline";
    EXPECT_LT(fake.clock.now, deadline + 10000) << "spins to the deadline, not past it";
    EXPECT_EQ(p.deadline, deadline + 16683350u);
  }
}

TEST(FramePacer, PacedFramesKeepTheGuestPeriodOnAverage) {
  // 300 frames with a little work between them: the cadence stays at the
  // period, whatever the work costs, as long as it is shorter.
  for (double period : {kNtscMs, 20.0, 1000.0 / 60.0}) {
    ScopedFakeClock fake;
    FramePacer p{0};
    frame_pacer_wait(&p, period);
    const uint64_t first = fake.clock.now;
    for (int i = 0; i < 300; ++i) {
      fake.clock.now += 3 * kMs;  // guest work
      frame_pacer_wait(&p, period);
    }
    const double mean_ms = static_cast<double>(fake.clock.now - first) / 300.0 / kMs;
    EXPECT_NEAR(mean_ms, period, period * 0.001) << period;
  }
}

TEST(HostTime, SleepLimitsAndMonotonicMilliseconds) {
  ScopedFakeClock fake;
  psx_host_sleep_ms(0);
  psx_host_sleep_micros(0);
  EXPECT_TRUE(fake.clock.sleeps_ns.empty());
  psx_host_sleep_ms(5000000);
  psx_host_sleep_ms(7);
  psx_host_sleep_micros(250);
  const std::vector<uint64_t> want = {1000000ull * kMs, 7 * kMs, 250000};
  EXPECT_EQ(fake.clock.sleeps_ns, want);

  fake.clock.freq = 10000000;  // 100 ns ticks
  fake.clock.step = 0;
  fake.clock.now = 25000000;
  EXPECT_EQ(psx_host_mono_ms(), 2500u);
  // Large counters do not overflow the conversion.
  fake.clock.now = 0xFFFFFFFFFFFFull * 10000;
  EXPECT_EQ(psx_host_mono_ms(), 0xFFFFFFFFFFFFull);
}

TEST(HostTime, RealClockMovesForward) {
  const uint64_t a = psx_host_mono_ms();
  psx_host_sleep_ms(2);
  const uint64_t b = psx_host_mono_ms();
  EXPECT_GE(b, a + 2);
  EXPECT_GT(psx_host_perf_frequency(), 0u);
}

}  // namespace
