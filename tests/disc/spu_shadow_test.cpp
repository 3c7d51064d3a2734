// The float shadow's switch and the taps the mixer records for it; while the
// shadow is not confirmed the output stays the canonical mix.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/interrupts.h"
#include "disc/audio_shadow.h"
#include "disc/spu.h"
#include "disc/spu_shadow.h"

namespace {

void w(uint32_t off, uint32_t v) { spu_write(0x1F801C00 + off, v); }

// Restores PSX_AUDIO_SHADOW and the configured state after a test.
class SpuShadow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("PSX_AUDIO_SHADOW")) saved_ = v, had_ = true;
  }
  void TearDown() override {
    if (had_) setenv("PSX_AUDIO_SHADOW", saved_.c_str(), 1);
    else unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(false);
    spu_init();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(SpuShadow, EnvironmentOverridesTheSetting) {
  struct Case {
    const char* env;  // null: unset
    bool setting;
    int on;
  };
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
    EXPECT_EQ(info.active, 0);
    EXPECT_FLOAT_EQ(info.gain, 1.0f);
  }
}

std::vector<int16_t> play(int frames) {
  interrupts_init();
  spu_init();
  w(0x1A6, 0x1000 / 8);
  const uint16_t block[8] = {0x0701, 0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x0F1E, 0x2D3C, 0x4B5A};
  for (uint16_t h : block) w(0x1A8, h);
  w(0x000, 0x3FFF);
  w(0x002, 0x2000);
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
  const auto with_shadow = play(3000);
  EXPECT_EQ(with_shadow, canon) << "an unconfirmed shadow never replaces the output";
  ASSERT_EQ(spu_shadow_tap_count(), kSpuShadowTapFrames) << "the first 2,048 frames of the call";
  const SpuShadowFrameTap* taps = spu_shadow_tap_buffer();
  EXPECT_EQ(taps[0].enabled, 1u);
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

}  // namespace
