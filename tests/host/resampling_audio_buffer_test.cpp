#include "host/resampling_audio_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

RabConfig config(double in_rate, double out_rate) {
  RabConfig c;
  rab_config_defaults(&c);
  c.input_rate = in_rate;
  c.output_rate = out_rate;
  return c;
}

// An initialised buffer released at the end of the test.
struct Buffer {
  RabState st{};
  explicit Buffer(const RabConfig& c) { EXPECT_EQ(rab_init(&st, &c), 0); }
  ~Buffer() { rab_free(&st); }

  void push_constant(int16_t v, int frames) {
    std::vector<int16_t> buf(static_cast<size_t>(frames) * 2, v);
    rab_push(&st, buf.data(), frames);
  }
  std::vector<int16_t> pull(int frames) {
    std::vector<int16_t> out(static_cast<size_t>(frames) * 2, 0x5555);
    EXPECT_EQ(rab_pull(&st, out.data(), frames), frames);
    return out;
  }
  RabStats stats() const {
    RabStats s;
    rab_get_stats(&st, &s);
    return s;
  }
};

// Frames to push into a fresh buffer so that it holds `ms` of input.
int frames_for_fill(const RabState& st, double ms) {
  return static_cast<int>(std::lround(ms * st.cfg.input_rate / 1000.0)) + st.half - 1;
}

TEST(RabInit, RejectsBadConfigurationsWithoutTouchingTheInstance) {
  struct Case {
    const char* what;
    void (*edit)(RabConfig&);
    int code;
  };
  const Case cases[] = {
      {"3 channels", [](RabConfig& c) { c.channels = 3; }, 2},
      {"0 channels", [](RabConfig& c) { c.channels = 0; }, 2},
      {"31 taps", [](RabConfig& c) { c.taps = 31; }, 3},
      {"2 taps", [](RabConfig& c) { c.taps = 2; }, 3},
      {"8 phases", [](RabConfig& c) { c.phases = 8; }, 4},
      {"output rate 0", [](RabConfig& c) { c.output_rate = 0; }, 5},
      {"input rate negative", [](RabConfig& c) { c.input_rate = -44100; }, 5},
      {"input rate NaN", [](RabConfig& c) { c.input_rate = std::nan(""); }, 5},
  };
  for (const Case& k : cases) {
    RabConfig c = config(44100, 48000);
    k.edit(c);
    RabState st;
    std::memset(&st, 0xA5, sizeof st);
    RabState before = st;
    EXPECT_EQ(rab_init(&st, &c), k.code) << k.what;
    EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0) << k.what;
  }
  RabConfig c = config(44100, 48000);
  RabState st{};
  EXPECT_EQ(rab_init(nullptr, &c), 1);
  EXPECT_EQ(rab_init(&st, nullptr), 1);
  rab_free(nullptr);
}

TEST(RabInit, HostValuesGiveTheRingAndStartPosition) {
  Buffer b(config(44100, 48000));
  EXPECT_EQ(b.st.capacity, 12382);
  EXPECT_EQ(b.st.half, 16);
  EXPECT_EQ(b.st.read_pos, 15.0);
  EXPECT_EQ(b.st.step, 44100.0 / 48000.0);
  EXPECT_EQ(b.st.primed, 0);
  EXPECT_EQ(rab_fill_ms(&b.st), 0.0);
  // Every phase has unit gain.
  for (int p = 0; p < b.st.cfg.phases; ++p) {
    double sum = 0;
    for (int k = 0; k < b.st.cfg.taps; ++k) sum += b.st.coeffs[p * b.st.cfg.taps + k];
    ASSERT_NEAR(sum, 1.0, 1e-5) << "phase " << p;
  }
  rab_free(&b.st);
  EXPECT_EQ(b.st.coeffs, nullptr);
  EXPECT_EQ(b.st.ring, nullptr);
}

TEST(RabPull, PrimesAtTheTargetFill) {
  Buffer b(config(48000, 48000));
  b.push_constant(8000, frames_for_fill(b.st, 179));
  EXPECT_NEAR(rab_fill_ms(&b.st), 179.0, 1e-9);
  for (int16_t s : b.pull(256)) ASSERT_EQ(s, 0);
  EXPECT_EQ(b.stats().underruns, 0u);
  EXPECT_NEAR(rab_fill_ms(&b.st), 179.0, 1e-9);  // the read position stayed

  b.push_constant(8000, frames_for_fill(b.st, 180) - frames_for_fill(b.st, 179));
  const auto out = b.pull(512);
  EXPECT_EQ(b.st.primed, 1);
  EXPECT_EQ(out[0], 56);       // the gain ramps up over 3 ms (144 frames)
  EXPECT_EQ(out[1022], 8000);  // then the constant passes unchanged
  EXPECT_EQ(out[1023], 8000);
  EXPECT_EQ(b.stats().underruns, 0u);
  EXPECT_EQ(b.stats().frames_out, 768u);
}

TEST(RabPull, ExtremeConstantsPassAtFullScale) {
  for (int16_t v : {int16_t(-32768), int16_t(32767)}) {
    for (double out_rate : {48000.0, 44100.0, 32000.0}) {
      Buffer b(config(44100, out_rate));
      b.push_constant(v, 12000);
      b.pull(600);  // past the fade-in
      for (int16_t s : b.pull(200)) ASSERT_EQ(s, v) << "rate " << out_rate;
    }
  }
}

TEST(RabPull, FilteredOvershootIsLimited) {
  // A full-scale square wave at the Nyquist limit rings above +1.0.
  Buffer b(config(44100, 48000));
  std::vector<int16_t> buf(12000 * 2);
  for (size_t i = 0; i < buf.size() / 2; ++i) buf[2 * i] = buf[2 * i + 1] = (i / 40) % 2 ? 32767 : -32768;
  rab_push(&b.st, buf.data(), 12000);
  int clipped = 0;
  for (int16_t s : b.pull(4000)) clipped += s == 32767 || s == -32768;
  EXPECT_GT(clipped, 0);
}

TEST(RabPush, OverflowKeepsTheNewestFrames) {
  Buffer b(config(44100, 48000));
  const int64_t cap = b.st.capacity;
  const int pushed = static_cast<int>(cap) + 500;
  std::vector<int16_t> buf(static_cast<size_t>(pushed) * 2);
  for (int i = 0; i < pushed; ++i) buf[2 * i] = buf[2 * i + 1] = static_cast<int16_t>(i % 30000);
  rab_push(&b.st, buf.data(), pushed);
  const RabStats s = b.stats();
  EXPECT_EQ(s.frames_in, uint64_t(pushed));
  EXPECT_EQ(s.overflows, uint64_t(pushed - (cap + b.st.half - 2)));
  EXPECT_EQ(b.st.frames_written - b.st.read_pos, double(cap - 1));
  // The newest frame sits in its slot.
  EXPECT_FLOAT_EQ(b.st.ring[((pushed - 1) % cap) * 2], ((pushed - 1) % 30000) / 32768.0f);
}

TEST(RabPull, EqualRatesStepExactlyOneOnPhaseZero) {
  Buffer b(config(48000, 48000));
  // Held at the target (one frame in, one frame out) the error stays in the
  // dead band; an impulse then comes out as phase 0's coefficients.
  const int lead = frames_for_fill(b.st, 180);
  b.push_constant(0, lead);
  std::vector<int16_t> out;
  const int pulls = 9100;
  for (int i = 0; i < pulls; ++i) {
    const int16_t frame[2] = {int16_t(lead + i == 9000 ? 16384 : 0), 0};
    rab_push(&b.st, frame, 1);
    const auto o = b.pull(1);
    out.push_back(o[0]);
  }
  EXPECT_EQ(b.st.step, 1.0);
  EXPECT_EQ(b.st.adjustment, 0.0);
  EXPECT_EQ(b.st.read_pos, 15.0 + pulls);
  // Output frame j filters input frames j..j+31; the impulse at 9000 meets
  // tap k = 9000 - j.
  for (int k = 0; k < b.st.cfg.taps; ++k) {
    const double want = 0.5 * b.st.coeffs[k] * 32768.0;
    ASSERT_NEAR(out[9000 - k], want, 0.51) << "tap " << k;
  }
}

TEST(RabPull, ControllerIsBoundedAndSlewLimited) {
  for (double ki : {0.0, 0.5}) {
    RabConfig c = config(44100, 48000);
    c.ki = ki;
    Buffer b(c);
    b.push_constant(1000, 12000);  // far above the target
    double prev = 0;
    for (int i = 0; i < 400; ++i) {
      b.pull(i % 2 ? 1024 : 1);  // a 1-frame pull counts as 0.1 ms
      const double dt_s = (i % 2 ? 1024 * 1000.0 / 48000.0 : 0.1) / 1000.0;
      const double adj = b.st.adjustment;
      ASSERT_LE(std::fabs(adj), 0.005 + 1e-15);
      ASSERT_LE(std::fabs(adj - prev), 0.0075 * dt_s + 1e-15) << "pull " << i;
      ASSERT_LE(std::fabs(b.st.integral), 0.005);
      if (ki == 0.0) {
        ASSERT_EQ(b.st.integral, 0.0);
      }
      if (b.st.frames_written - b.st.read_pos < 9000) b.push_constant(1000, 1200);
      prev = adj;
    }
    EXPECT_GT(b.st.adjustment, 0.0);  // too full: consume faster
    EXPECT_EQ(b.stats().adjustment, b.st.adjustment);
  }
}

TEST(RabPull, ShortageHoldsAndFadesThenRecovers) {
  RabConfig c = config(48000, 48000);
  c.kp = 0;  // step stays exactly 1, so the frames available are known
  Buffer b(c);
  const int written = frames_for_fill(b.st, 180);
  b.push_constant(10000, written);
  // From read position 15 the window is complete up to frame written - 17.
  b.pull(written - 31);
  EXPECT_EQ(b.stats().underruns, 0u);
  const auto starving = b.pull(400);
  const RabStats s = b.stats();
  EXPECT_EQ(s.underruns, 400u);
  // The last frame is held while the gain falls to 0 over 3 ms (144 frames).
  EXPECT_EQ(starving[0], 9931);
  EXPECT_EQ(starving[2 * 143], 0);
  EXPECT_EQ(starving[2 * 399], 0);
  b.push_constant(10000, 4000);
  const auto back = b.pull(400);
  EXPECT_EQ(back[0], 69);
  EXPECT_EQ(back[2 * 399], 10000);
  EXPECT_EQ(b.stats().underruns, s.underruns);
}

// Producer at 44,100 Hz pushing 735 frames per 60 Hz vblank, consumer
// pulling 1024-frame device buffers at 48,000 Hz, in simulated time.
struct SineRun {
  double fill_mean_last_5s = 0;
  double fill_min_after_settle = 1e9, fill_max_after_settle = 0;
  double max_abs_adjust = 0;
  uint64_t underruns = 0, overflows = 0;
  double measured_hz = 0;
};

SineRun run_sine(double producer_drift, double seconds) {
  RabConfig c = config(44100, 48000);
  Buffer b(c);
  SineRun r;
  std::vector<int16_t> push(735 * 2), pull(1024 * 2);
  const double push_period = 735.0 / (44100.0 * (1.0 + producer_drift));
  const double pull_period = 1024.0 / 48000.0;
  double t_push = 0, t_pull = 0;
  uint64_t produced = 0;
  double fill_sum = 0;
  int fill_n = 0;
  // Zero crossings of the left channel after the settle time.
  int64_t out_frame = 0, first_cross = -1, last_cross = -1, crossings = 0;
  int16_t prev = 0;
  while (t_pull < seconds) {
    if (t_push <= t_pull) {
      for (int i = 0; i < 735; ++i) {
        const double v = 16000.0 * std::sin(2 * kPi * 1000.0 * double(produced + i) / 44100.0);
        push[2 * i] = push[2 * i + 1] = static_cast<int16_t>(std::lrint(v));
      }
      produced += 735;
      rab_push(&b.st, push.data(), 735);
      t_push += push_period;
    } else {
      rab_pull(&b.st, pull.data(), 1024);
      const RabStats s = b.stats();
      const bool settled = t_pull > 10.0;
      if (settled) {
        r.fill_min_after_settle = std::fmin(r.fill_min_after_settle, s.fill_ms);
        r.fill_max_after_settle = std::fmax(r.fill_max_after_settle, s.fill_ms);
        for (int i = 0; i < 1024; ++i) {
          const int16_t v = pull[2 * i];
          if (prev < 0 && v >= 0) {
            if (first_cross < 0) first_cross = out_frame;
            last_cross = out_frame;
            ++crossings;
          }
          prev = v;
          ++out_frame;
        }
      }
      if (t_pull > seconds - 5.0) {
        fill_sum += s.fill_ms;
        ++fill_n;
      }
      r.max_abs_adjust = std::fmax(r.max_abs_adjust, std::fabs(s.adjustment));
      t_pull += pull_period;
    }
  }
  const RabStats s = b.stats();
  r.underruns = s.underruns;
  r.overflows = s.overflows;
  r.fill_mean_last_5s = fill_sum / fill_n;
  if (crossings > 1) r.measured_hz = double(crossings - 1) * 48000.0 / double(last_cross - first_cross);
  return r;
}

TEST(RabPull, SineAt44100To48000SettlesOnTheTarget) {
  const SineRun r = run_sine(0.0, 30.0);
  EXPECT_NEAR(r.fill_mean_last_5s, 180.0, 5.0);
  EXPECT_EQ(r.underruns, 0u);
  EXPECT_EQ(r.overflows, 0u);
  EXPECT_LE(r.max_abs_adjust, 0.005);
  EXPECT_NEAR(r.measured_hz, 1000.0, 1.0);
  // The fill moves only by the push and pull granularity around the target.
  EXPECT_GT(r.fill_min_after_settle, 165.0);
  EXPECT_LT(r.fill_max_after_settle, 195.0);
}

TEST(RabPull, ClockDriftIsAbsorbedWithoutUnderruns) {
  for (double drift : {-0.003, 0.003}) {
    const SineRun r = run_sine(drift, 30.0);
    EXPECT_EQ(r.underruns, 0u) << drift;
    EXPECT_EQ(r.overflows, 0u) << drift;
    EXPECT_LE(r.max_abs_adjust, 0.005) << drift;
    // Proportional control leaves an offset of drift / Kp of the target.
    EXPECT_NEAR(r.fill_mean_last_5s, 180.0 * (1.0 + drift / 0.02), 8.0) << drift;
  }
}

}  // namespace
