// The blending schedule on synthetic counter values, and the configuration
// rules (no context needed).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "render/frame_interpolation.h"
#include "render/gpu_gl_renderer.h"

namespace {

constexpr uint64_t kFreq = 1200000;  // I = 20000 at 60 Hz, P = 10000 at 120 Hz

// A zeroed schedule has no earlier interval to continue, so it starts at now. The first present
// lies one 10000-tick step in, not at the start, and clock keeps the end, 120000, for the next
// begin.
TEST(FrameInterpSchedule, FirstIntervalResynchronisesAndStepsTheGrid) {
  FrameInterpSchedule s{};
  ASSERT_EQ(frame_interpolation_schedule_begin(&s, 100000, kFreq, 60.0, 120.0), 1);
  EXPECT_DOUBLE_EQ(s.start, 100000);
  EXPECT_DOUBLE_EQ(s.end, 120000);
  EXPECT_DOUBLE_EQ(s.next_present, 110000);
  EXPECT_DOUBLE_EQ(s.clock, 120000);
  uint64_t deadline = 0;
  float alpha = 0;
  ASSERT_EQ(frame_interpolation_schedule_next(&s, 100000, &deadline, &alpha), 1);
  EXPECT_EQ(deadline, 110000u);
  // Alpha is the deadline's place in the interval: (110000 - 100000) / 20000 = 0.5. The present at
  // the interval's end, with alpha 1, still belongs to it.
  EXPECT_FLOAT_EQ(alpha, 0.5f);
  ASSERT_EQ(frame_interpolation_schedule_next(&s, 110000, &deadline, &alpha), 1);
  EXPECT_EQ(deadline, 120000u);
  EXPECT_FLOAT_EQ(alpha, 1.0f);
  EXPECT_EQ(frame_interpolation_schedule_next(&s, 120000, &deadline, &alpha), 0) << "past the interval's end";
  EXPECT_EQ(frame_interpolation_schedule_end(&s), 120000u);
}

// The last end is 120000, so the limit for continuing is 120000 + 4 * 20000 = 200000, inclusive.
// At the other side, 99999 is one tick before the first interval began.
TEST(FrameInterpSchedule, ContinuesWithinFourIntervalsElseResynchronises) {
  const struct {
    uint64_t now;
    double start;
  } cases[] = {
      {121000, 120000},   // on time: continues from the last end
      {200000, 120000},   // 4 intervals after the end: still continues
      {200001, 200001},   // later: restarts at now
      {99999, 99999},     // the interval would lie wholly in the future
  };
  for (const auto& c : cases) {
    // A fresh schedule for each row, so that every second begin starts from the same clock of
    // 120000.
    FrameInterpSchedule s{};
    frame_interpolation_schedule_begin(&s, 100000, kFreq, 60.0, 120.0);
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, c.now, kFreq, 60.0, 120.0), 1);
    EXPECT_DOUBLE_EQ(s.start, c.start) << c.now;
    EXPECT_DOUBLE_EQ(s.end, c.start + 20000) << c.now;
  }
}

TEST(FrameInterpSchedule, LatePresentsAreDroppedOnTheGrid) {
  FrameInterpSchedule s{};
  frame_interpolation_schedule_begin(&s, 100000, kFreq, 60.0, 120.0);
  // Continuing at 135000 (interval 120000..140000): the grid point 110000 +
  // k P that is <= now.
  ASSERT_EQ(frame_interpolation_schedule_begin(&s, 135000, kFreq, 60.0, 120.0), 1);
  // The grid runs 110000, 120000, 130000, 140000. The point at 120000 is dropped, and the latest
  // one not after 135000 is kept.
  EXPECT_DOUBLE_EQ(s.next_present, 130000);
  uint64_t deadline = 0;
  float alpha = 0;
  ASSERT_EQ(frame_interpolation_schedule_next(&s, 135000, &deadline, &alpha), 1);
  EXPECT_EQ(deadline, 135000u) << "a missed grid point is presented now";
  // Alpha follows the moved deadline, not the grid point: (135000 - 120000) / 20000 = 0.75, where
  // 130000 would give 0.5.
  EXPECT_FLOAT_EQ(alpha, 0.75f);
  ASSERT_EQ(frame_interpolation_schedule_next(&s, 135000, &deadline, &alpha), 1);
  // The step is taken from the grid point 130000, not from the late present at 135000, so lateness
  // does not shift later presents.
  EXPECT_EQ(deadline, 140000u);
  EXPECT_EQ(frame_interpolation_schedule_next(&s, 140000, &deadline, &alpha), 0);
  // Later still, the whole interval's grid lies behind: nothing to present.
  ASSERT_EQ(frame_interpolation_schedule_begin(&s, 175000, kFreq, 60.0, 120.0), 1);
  // The interval is 140000 to 160000, but the latest grid point not after 175000 is 170000, past
  // its end. The end still advances to 160000, so the next interval can continue from there.
  EXPECT_EQ(frame_interpolation_schedule_next(&s, 175000, &deadline, &alpha), 0);
  EXPECT_EQ(frame_interpolation_schedule_end(&s), 160000u);
}

// Rejected are a zero frequency, a source rate of 0.5, a target below the source or at 1001, NaN,
// and a counter too coarse for the rates: 10 ticks a second at 60 Hz is less than one tick per
// frame.
TEST(FrameInterpSchedule, BadRatesClearTheSchedule) {
  const struct {
    uint64_t freq;
    double source, target;
  } cases[] = {{0, 60, 120}, {kFreq, 0.5, 120}, {kFreq, 120, 60}, {kFreq, 60, 1001}, {kFreq, NAN, 120},
               {10, 60, 120}};
  for (const auto& c : cases) {
    // Filled with nonzero values so that the checks below prove begin cleared them, and did not
    // merely leave them alone.
    FrameInterpSchedule s{1, 2, 3, 4, 5};
    EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, c.freq, c.source, c.target), 0);
    EXPECT_EQ(s.present_interval, 0.0);
    EXPECT_EQ(s.clock, 0.0);
    uint64_t d = 0;
    float a = 0;
    EXPECT_EQ(frame_interpolation_schedule_next(&s, 1000, &d, &a), 0);
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 0u);
  }
  EXPECT_EQ(frame_interpolation_schedule_begin(nullptr, 0, kFreq, 60, 120), 0);
  frame_interpolation_schedule_reset(nullptr);
}

TEST(FrameInterpConfig, TargetAndEnableRules) {
  // A target of 0 takes the host rate, 120 on a 144 Hz host is used as given, and 30 is raised to
  // the guest's 59.94. A host rate of 2000 or a guest rate of 0.5 turns blending off and reports a
  // target of 0.
  const struct {
    int req;
    double host, target, guest;
    int mode;
    int enabled;
    double want_target;
    const char* line;
  } cases[] = {
      {1, 60, 0, 59.94, 0, 1, 60, "enabled: 60.0 presents/s from 59.940 guest frames/s on the render thread (linear"},
      {1, 144, 120, 59.94, 1, 1, 120, "(change-adaptive blend"},
      {1, 60, 30, 59.94, 0, 1, 59.94, "enabled: 59.9 presents/s"},
      {1, 2000, 0, 59.94, 0, 0, 0, "disabled (host 2000.0 Hz)"},
      {1, 60, 0, 0.5, 0, 0, 0, "disabled (host 60.0 Hz)"},
      {0, 60, 0, 59.94, 0, 0, 0, "disabled"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(c.req, c.host, c.target, c.guest, c.mode);
    const std::string out = testing::internal::GetCapturedStdout();
    GlInterpState st{};
    gl_renderer_interp_state_for_test(&st);
    EXPECT_EQ(st.enabled, c.enabled) << out;
    EXPECT_DOUBLE_EQ(st.target_hz, c.want_target) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // rfind from position 0 can only match at the very start, so this checks the prefix, while the
    // find above accepts its fragment anywhere.
    EXPECT_EQ(out.rfind("kestrovan: GL temporal frame blending ", 0), 0u) << out;
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0) << "never without a context";
  }
  testing::internal::CaptureStdout();
  // The setting outlives the test, so blending is switched off again; the capture keeps its line
  // out of the test output.
  gl_renderer_set_interpolation(0, 60, 0, 60, 0);
  testing::internal::GetCapturedStdout();
}

}  // namespace
