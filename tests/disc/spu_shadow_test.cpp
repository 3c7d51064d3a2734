// The float shadow's switch, the taps the mixer records for it, the verifier
// that decides when the shadow may replace the canonical mix, and the
// replacement itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/interrupts.h"
#include "disc/audio_shadow.h"
#include "disc/spu.h"
#include "disc/spu_shadow.h"

namespace {

// Renders one looping voice with the float shadow off and on to compare the two outputs, and feeds
// the verifier made-up streams to pin its verdicts. The SPU tests go through play(), which sets
// the voice up with w() and renders it, or through play_calls(), which repeats the render so that
// enough frames are judged. The verifier tests bypass the SPU: Stream hands whole windows to
// shadow_verifier_judge(). The switch and PSX_AUDIO_SHADOW are shared by the whole process, so a
// SpuShadow test sets both before it renders.
void w(uint32_t off, uint32_t v) { spu_write(0x1F801C00 + off, v); }

// Restores PSX_AUDIO_SHADOW and the configured state after a test.
class SpuShadow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv may not survive the setenv calls in the
    // tests.
    if (const char* v = std::getenv("PSX_AUDIO_SHADOW")) saved_ = v, had_ = true;
  }
  void TearDown() override {
    if (had_) setenv("PSX_AUDIO_SHADOW", saved_.c_str(), 1);
    else unsetenv("PSX_AUDIO_SHADOW");
    // After the environment is restored, since this call drops the cached decision: the next query
    // then decides from the restored variable.
    spu_shadow_set_enabled(false);
    spu_init();
  }
  std::string saved_;
  // Tells an unset variable from one set to the empty string, which the table below expects to
  // mean off.
  bool had_ = false;
};

TEST_F(SpuShadow, EnvironmentOverridesTheSetting) {
  struct Case {
    const char* env;  // null: unset
    bool setting;
    int on;
  };
  // Where the variable is set, the setting is the opposite of the expected result, so a row passes
  // only if the variable wins.
  const Case cases[] = {
      {nullptr, true, 1}, {nullptr, false, 0}, {"1", false, 1}, {"yes", false, 1}, {"Y", false, 1},
      {"true", false, 1}, {"T", false, 1},     {"on", false, 1}, {"O", false, 1},  {"n", true, 0},
      {"no", true, 0},    {"0", true, 0},      {"", true, 0},    {"false", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) setenv("PSX_AUDIO_SHADOW", c.env, 1);
    else unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(c.setting);
    EXPECT_EQ(spu_shadow_enabled(), c.on);
    // Decided once: a later change of the environment is not seen.
    setenv("PSX_AUDIO_SHADOW", c.on ? "0" : "1", 1);
    EXPECT_EQ(spu_shadow_enabled(), c.on);
    spu_shadow_reset();
    SpuShadowInfo info;
    spu_shadow_get_info(&info);
    EXPECT_EQ(info.enabled, c.on);
    // Being enabled is not enough to be active: the verifier has to confirm the shadow first.
    EXPECT_EQ(info.active, 0);
    EXPECT_FLOAT_EQ(info.gain, 1.0f);
    // Setting the configured state again forgets the decision.
    setenv("PSX_AUDIO_SHADOW", c.on ? "n" : "y", 1);
    spu_shadow_set_enabled(c.setting);
    // The variable now says the opposite of c.on, so a decision made afresh comes out inverted.
    EXPECT_EQ(spu_shadow_enabled(), c.on ? 0 : 1);
  }
}

// Starts voice 0 on a fresh SPU and returns interleaved stereo. With 0 frames the render does
// nothing, but the voice is left keyed on and ready for the caller's own renders.
std::vector<int16_t> play(int frames) {
  interrupts_init();
  spu_init();
  // Address registers count in 8-byte units: sound RAM address 0x1000 is written as 0x200.
  w(0x1A6, 0x1000 / 8);
  // One 16-byte ADPCM block. The low byte of 0x0701 is the header (filter 0, shift 1), the high
  // byte the flags 0x07: loop start, end and repeat, so the block loops on itself.
  const uint16_t block[8] = {0x0701, 0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x0F1E, 0x2D3C, 0x4B5A};
  for (uint16_t h : block) w(0x1A8, h);
  w(0x000, 0x3FFF);
  // Half the left volume, so that swapped channels would show in the taps.
  w(0x002, 0x2000);
  // 0x0900 / 0x1000 = 0.5625 samples a frame, so the play position falls between samples.
  w(0x004, 0x0900);
  w(0x006, 0x1000 / 8);
  w(0x008, 0x000F);
  w(0x00A, 0x1FC0);
  w(0x180, 0x3FFF);
  w(0x182, 0x3FFF);
  w(0x1AA, 0x8000);
  w(0x188, 1);
  std::vector<int16_t> out(size_t(frames) * 2);
  spu_render(out.data(), frames);
  return out;
}

TEST_F(SpuShadow, TapsRecordTheFirstFramesAndLeaveTheMixAlone) {
  unsetenv("PSX_AUDIO_SHADOW");
  spu_shadow_set_enabled(false);
  const auto canon = play(3000);
  EXPECT_EQ(spu_shadow_tap_count(), 0);

  spu_shadow_set_enabled(true);
  // 3,000 frames are fewer than the 65,536 of a verifier window, so no verdict can activate the
  // shadow here.
  const auto with_shadow = play(3000);
  EXPECT_EQ(with_shadow, canon) << "an unconfirmed shadow never replaces the output";
  ASSERT_EQ(spu_shadow_tap_count(), kSpuShadowTapFrames) << "the first 2,048 frames of the call";
  const SpuShadowFrameTap* taps = spu_shadow_tap_buffer();
  EXPECT_EQ(taps[0].enabled, 1u);
  // A fixed volume is the register doubled, 0x3FFF to 0x7FFE; the tap holds half of that level.
  EXPECT_EQ(taps[0].main_l, 0x7FFE / 2);
  const SpuShadowVoiceTap& v0 = taps[100].v[0];
  EXPECT_EQ(v0.valid, 1);
  EXPECT_EQ(v0.vol_l, 0x7FFE / 2);
  EXPECT_EQ(v0.vol_r, 0x4000 / 2);
  EXPECT_GT(v0.level, 0);
  EXPECT_GE(v0.phase, 0.0f);
  EXPECT_LT(v0.phase, 1.0f);
  EXPECT_EQ(taps[100].v[1].valid, 0) << "an idle voice carries no samples";

  // A short call records as many taps as frames.
  std::vector<int16_t> out(2 * 10);
  spu_render(out.data(), 10);
  EXPECT_EQ(spu_shadow_tap_count(), 10);
}

TEST(AudioShadowVerifier, StartsCollectingWithUnitGain) {
  static ShadowVerifier v;
  shadow_verifier_init(&v);
  EXPECT_FLOAT_EQ(v.gain, 1.0f);
  EXPECT_EQ(v.required_passes, 1u);
  EXPECT_EQ(v.active, 0);
  EXPECT_EQ(shadow_verifier_judge(&v, 0.5f, 0.5f, 0.5f, 0.5f), 0);
}

// Must equal the verifier's own window: Stream expects 0 on the frames before the last and the
// verdict on the last.
constexpr int kWindow = 65536;

// Feeds one window of a 440 Hz sine whose amplitude swells and fades over
// 20,000 frames, so the level envelope has a shape to correlate. The shadow
// is the same signal times `shadow_scale` and the verifier's gain (as the
// re-mix applies it), or with `other_shape` an unrelated swell of the same
// level. Returns the verdict of the window's last frame.
class Stream {
 public:
  int window(ShadowVerifier& v, float canon_scale, float shadow_scale, bool other_shape = false) {
    int r = 0;
    for (int i = 0; i < kWindow; ++i, ++t_) {
      const double carrier = std::sin(2 * M_PI * 440.0 * double(t_) / 44100.0);
      const double swell = 0.5 + 0.4 * std::sin(2 * M_PI * double(t_) / 20000.0);
      const double other = 0.5 + 0.4 * std::sin(2 * M_PI * double(t_) / 6100.0 + 1.0);
      const float c = float(canon_scale * swell * carrier);
      // The gain is read anew for every frame, so a calibration at the end of one window shapes
      // the next.
      const float sh = float(canon_scale * shadow_scale * (other_shape ? other : swell) * carrier) * v.gain;
      r = shadow_verifier_judge(&v, c, c, sh, sh);
      if (i < kWindow - 1) {
        EXPECT_EQ(r, 0) << "only a full window is judged";
      }
    }
    return r;
  }

 private:
  // Runs on across windows, so the signal has no jump where one window ends and the next begins.
  long t_ = 0;
};

TEST(AudioShadowVerifier, WindowVerdicts) {
  static ShadowVerifier v;
  struct Step {
    float canon, shadow;
    bool other_shape;
    // 0 is no verdict, 1 a pass, 2 a fail or an uncertain window.
    int verdict;
    int active;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"identical streams pass and go active after one window", {{0.5f, 1.0f, false, 1, 1}}},
      {"silence is no verdict", {{0.004f, 1.0f, false, 0, 0}, {0.001f, 0.0f, false, 0, 0}}},
      {"silence changes nothing while active", {{0.5f, 1.0f, false, 1, 1}, {0.001f, 0.0f, false, 0, 1}}},
      {"a shadow far too quiet fails", {{0.5f, 0.1f, false, 2, 0}}},
      {"an unrelated shape at the same level is uncertain", {{0.5f, 1.0f, true, 2, 0}}},
      {"a fail resets the passes", {{0.5f, 0.1f, false, 2, 0}, {0.5f, 1.0f, false, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shadow_verifier_init(&v);
    Stream st;
    for (const Step& s : c.steps) {
      const ShadowVerifier before = v;
      EXPECT_EQ(st.window(v, s.canon, s.shadow, s.other_shape), s.verdict);
      EXPECT_EQ(v.active, s.active);
      // Holds for the silent windows in this table. A calibration window also returns 0 but does
      // change the state, so it has a test of its own.
      if (s.verdict == 0) {
        EXPECT_EQ(v.passes, before.passes);
        EXPECT_EQ(v.strikes, before.strikes);
        EXPECT_EQ(v.calibration_count, before.calibration_count);
        EXPECT_EQ(v.last_ratio, before.last_ratio);
        EXPECT_EQ(v.gain, before.gain);
      }
    }
  }
  // The unrelated shape: marked uncertain, with its low correlation kept.
  shadow_verifier_init(&v);
  Stream st;
  st.window(v, 0.5f, 1.0f, true);
  EXPECT_EQ(v.uncertain, 1);
  EXPECT_LT(v.last_correlation, 0.5f);
  EXPECT_NEAR(v.last_ratio, 1.0f, 0.1f);
}

TEST(AudioShadowVerifier, HalfLevelShadowCalibratesThenPasses) {
  static ShadowVerifier v;
  shadow_verifier_init(&v);
  Stream st;
  for (int w = 0; w < 3; ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(st.window(v, 0.5f, 0.5f), 0) << "calibration windows give no verdict";
    EXPECT_NEAR(v.last_ratio, 0.5f, 0.01f);
    EXPECT_EQ(v.calibrated, w == 2 ? 1 : 0);
  }
  // The gain stays 1 while the three windows measure 0.5, then becomes 1 / 0.5 = 2. The fourth
  // window therefore sees 0.5 x 2 = 1.0 and passes.
  EXPECT_NEAR(v.gain, 2.0f, 0.02f) << "three consistent windows";
  EXPECT_EQ(st.window(v, 0.5f, 0.5f), 1);
  EXPECT_EQ(v.active, 1);
  EXPECT_NEAR(v.last_ratio, 1.0f, 0.02f);
}

TEST(AudioShadowVerifier, DegradesOnTheThirdStrikeWithLongerProbation) {
  static ShadowVerifier v;
  shadow_verifier_init(&v);
  Stream st;
  ASSERT_EQ(st.window(v, 0.5f, 1.0f), 1);
  ASSERT_EQ(v.active, 1);
  // The passes needed to return double with each degrade, from 1 up to a cap of 16.
  for (uint32_t required : {2u, 4u, 8u, 16u, 16u}) {
    SCOPED_TRACE(required);
    for (int strike = 1; strike <= 3; ++strike) {
      // Checked before each failing window: the first two strikes leave the shadow active.
      EXPECT_EQ(v.active, 1);
      EXPECT_EQ(st.window(v, 0.5f, 0.1f), 2);
    }
    EXPECT_EQ(v.active, 0) << "the third strike degrades";
    EXPECT_EQ(v.required_passes, required);
    EXPECT_STREQ(v.reason, "shadow/canon correlation 1.00, level ratio 0.10 (driver variant or unsupported feature)");
    for (uint32_t p = 1; p < required; ++p) {
      EXPECT_EQ(st.window(v, 0.5f, 1.0f), 1);
      EXPECT_EQ(v.active, 0) << "pass " << p << " of " << required;
    }
    EXPECT_EQ(st.window(v, 0.5f, 1.0f), 1);
    EXPECT_EQ(v.active, 1);
  }
  EXPECT_EQ(v.degrades, 5u);
  // A pass while active takes a strike back.
  EXPECT_EQ(st.window(v, 0.5f, 0.1f), 2);
  EXPECT_EQ(v.strikes, 1u);
  EXPECT_EQ(st.window(v, 0.5f, 1.0f), 1);
  EXPECT_EQ(v.strikes, 0u);
}

// Renders `calls` calls of `frames` frames each from a fresh SPU playing the
// looping voice of play(); returns every call's output.
std::vector<std::vector<int16_t>> play_calls(int calls, int frames) {
  std::vector<std::vector<int16_t>> out;
  // Renders nothing, so the first chunk begins at the voice's first frame.
  play(0);
  for (int c = 0; c < calls; ++c) {
    std::vector<int16_t> chunk(size_t(frames) * 2);
    spu_render(chunk.data(), frames);
    out.push_back(std::move(chunk));
  }
  return out;
}

TEST_F(SpuShadow, WhileActiveTheFirstFramesOfACallAreTheShadows) {
  unsetenv("PSX_AUDIO_SHADOW");
  // 192 calls x 2,048 tapped frames = 393,216 = 6 x 65,536. Three calibration windows and one pass
  // leave two to spare.
  constexpr int kFrames = 4096, kCalls = 192;  // six windows of judged frames
  spu_shadow_set_enabled(false);
  const auto canon = play_calls(kCalls, kFrames);
  spu_shadow_set_enabled(true);
  const auto mixed = play_calls(kCalls, kFrames);
  SpuShadowInfo info;
  spu_shadow_get_info(&info);
  ASSERT_EQ(info.active, 1) << "ratio " << info.last_ratio << " correlation " << info.last_correlation;
  EXPECT_EQ(info.degrades, 0u);
  EXPECT_GT(info.gain, 0.5f);
  EXPECT_LT(info.gain, 1.0f) << "the cubic re-mix is a little louder on this bright sample";
  // The last call is compared because the shadow is active by then; earlier calls may still be
  // canonical.
  const auto& last_canon = canon.back();
  const auto& last = mixed.back();
  size_t differ = 0;
  for (int f = 0; f < kFrames; ++f) {
    const bool same = last[2 * f] == last_canon[2 * f] && last[2 * f + 1] == last_canon[2 * f + 1];
    if (f >= kSpuShadowTapFrames) ASSERT_TRUE(same) << "frame " << f << " stays canonical";
    else differ += !same;
  }
  // Not all 2,048 frames need to differ, since both mixes can round to the same sample.
  EXPECT_GT(differ, size_t(kSpuShadowTapFrames / 2)) << "the shadow replaced the first 2,048 frames";
  // After the calibration the shadow's level matches the canonical mix.
  double shadow_level = 0, level = 0;
  for (int i = 0; i < 2 * kSpuShadowTapFrames; ++i) {
    shadow_level += std::fabs(double(last[i]));
    level += std::fabs(double(last_canon[i]));
  }
  EXPECT_NEAR(shadow_level / level, 1.0, 0.15);
}

}  // namespace
