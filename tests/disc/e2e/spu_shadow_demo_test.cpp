// End to end: the SPU float shadow with PSX_AUDIO_SHADOW=1 on the demo's
// sound. The demo's tone alone (its sample moved in by DMA and played the
// way the demo's sound code programs voice 0, no reverb) is confirmed within
// two windows and still sounds at its pitch once the shadow replaces the
// mix. The demo's scene itself adds the effect voice through the reverb and
// the CD audio, which the shadow does not mix; there it never stays active.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "disc/spu.h"
#include "disc/spu_shadow.h"
#include "support/demo_machine.h"
#include "support/demo_tone.h"
#include "support/scoped_env.h"
#include "support/spu_tap.h"

namespace {

using namespace kvtest;

constexpr int kWindowFrames = 65536;

// Turns the shadow on through the environment for one test and forgets the
// decision afterwards.
class SpuShadowDemo : public ::testing::Test {
 protected:
  void SetUp() override { spu_shadow_set_enabled(false); }
  void TearDown() override { spu_shadow_set_enabled(false); }
  ScopedEnv env_{"PSX_AUDIO_SHADOW", "1"};
};

TEST_F(SpuShadowDemo, ToneIsConfirmedWithinTwoWindowsAndKeepsItsPitch) {
  ASSERT_NO_FATAL_FAILURE(play_demo_tone());
  ASSERT_EQ(spu_shadow_enabled(), 1);
  std::vector<int16_t> mix, chunk(2 * 735);
  size_t active_at = 0;
  for (int i = 0; i < 400 && !active_at; ++i) {
    spu_render(chunk.data(), 735);
    mix.insert(mix.end(), chunk.begin(), chunk.end());
    SpuShadowInfo info;
    spu_shadow_get_info(&info);
    if (info.active) active_at = mix.size() / 2;
  }
  ASSERT_GT(active_at, 0u) << "the shadow never became active";
  EXPECT_LE(active_at, size_t(2 * kWindowFrames + 735)) << "within two windows";

  // Two more seconds, now the shadow's output.
  const size_t from = mix.size() / 2;
  for (int i = 0; i < 120; ++i) {
    spu_render(chunk.data(), 735);
    mix.insert(mix.end(), chunk.begin(), chunk.end());
  }
  SpuShadowInfo info;
  spu_shadow_get_info(&info);
  EXPECT_EQ(info.active, 1);
  EXPECT_EQ(info.degrades, 0u);
  const size_t frames = mix.size() / 2;
  size_t crossings = 0;
  for (size_t i = from + 1; i < frames; ++i) crossings += (mix[2 * (i - 1)] < 0) != (mix[2 * i] < 0);
  const double hz = double(crossings) / 2.0 / (double(frames - from - 1) / 44100.0);
  EXPECT_NEAR(hz, 44100.0 / kDemoTonePeriod, 2.0) << "393.75 Hz: a period of 112 samples";
  const double level = tone_level(mix, from, frames, 44100.0 / kDemoTonePeriod);
  EXPECT_GT(level, 1000.0) << "the tone is heard";
  EXPECT_LT(tone_level(mix, from, frames, 374.0), level / 20);
  EXPECT_LT(tone_level(mix, from, frames, 413.0), level / 20);
}

TEST_F(SpuShadowDemo, CdAudioKeepsItInactiveUntilTheTrackEnds) {
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  ASSERT_EQ(spu_shadow_enabled(), 1);
  SpuTap tap;
  bool in_scene = false, active_while_cd = false;
  size_t scene_start = 0, track_end = 0;
  uint32_t scene_frames0 = 0;
  // Six windows of the scene, the effect replayed by Cross every second.
  constexpr uint32_t kRunFrames = 6 * kWindowFrames / 735;
  testing::internal::CaptureStderr();
  const std::string why = m.run(
      [&](DemoMachine& d) {
        tap.pump();
        const demo_status s = d.status();
        if (!in_scene) {
          in_scene = d.skip_title([](bool on) { sio_set_pad_state(on ? uint16_t(~kPadStart) : kPadNone); }, 0);
          if (in_scene) scene_frames0 = s.frames, scene_start = tap.frames();
          return false;
        }
        SpuShadowInfo info;
        spu_shadow_get_info(&info);
        if (!track_end && s.cdda_ends) track_end = tap.frames();
        if (!track_end) active_while_cd |= info.active != 0;
        const uint32_t f = s.frames - scene_frames0;
        sio_set_pad_state(f % 60 < 3 ? uint16_t(~kPadCross) : kPadNone);
        return f >= kRunFrames;
      },
      60 * kVblanksPerSecond);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  ASSERT_GT(track_end, scene_start + kWindowFrames) << "the CD-DA track plays for more than a window";
  EXPECT_GT(tone_level(tap.pcm, scene_start, track_end, 441.0), 2000.0) << "the track is loud";

  // The shadow mixes no CD audio: its level falls far short while the track
  // plays, so it is not confirmed then.
  EXPECT_FALSE(active_while_cd);
  // Afterwards the voices alone remain: the tone and the effect, whose
  // reverb is quiet in the demo, so the shadow is confirmed and stays.
  SpuShadowInfo info;
  spu_shadow_get_info(&info);
  EXPECT_EQ(info.enabled, 1);
  EXPECT_EQ(info.active, 1) << "ratio " << info.last_ratio << " correlation " << info.last_correlation;
  EXPECT_NEAR(info.last_ratio, 1.0f, 0.15f);
  EXPECT_EQ(info.degrades, 0u);
  EXPECT_EQ(err.find("[spu_shadow] DEGRADED"), std::string::npos) << err;
}

// A voice that the reverb carries loudly, keyed again every 16,384 frames:
// the canonical mix rings on between the notes while the shadow (voices
// only) falls silent, so the shadow is never confirmed, or degrades.
TEST_F(SpuShadowDemo, LoudReverbNeverLetsItStayActive) {
  ASSERT_NO_FATAL_FAILURE(play_demo_tone());
  constexpr uint32_t kSpu = 0x1F801C00;
  auto spu16 = [](uint32_t off, uint32_t v) { spu_write(kSpu + off, v); };
  // A long room in the top 128 KiB of sound RAM: strong comb feedback and
  // full output volume.
  static const uint16_t params[32] = {0x00FE, 0x009E, 0x7000, 0x7000, 0x6800, 0x6000, 0x5800, 0x7000,
                                      0x6000, 0x5800, 0x1FF0, 0x1CE0, 0x1DC0, 0x1BC0, 0x1900, 0x1600,
                                      0x1CE4, 0x1A24, 0x1A20, 0x1760, 0x1D80, 0x1AC0, 0x1800, 0x1540,
                                      0x0764, 0x04E4, 0x04E0, 0x03E0, 0x02E0, 0x0240, 0x7FFF, 0x7FFF};
  spu16(0x1A2, 0xC000);
  for (int i = 0; i < 32; ++i) spu16(0x1C0 + 2u * uint32_t(i), params[i]);
  spu16(0x184, 0x7FFF);
  spu16(0x186, 0x7FFF);
  spu16(0x198, 1);
  spu16(0x1AA, 0xC080);
  testing::internal::CaptureStderr();
  std::vector<int16_t> chunk(2 * 735);
  bool ever_active = false;
  const int kCalls = 10 * kWindowFrames / 735;
  for (int i = 0; i < kCalls; ++i) {
    if (i % 22 == 0) spu16(0x188, 1);       // key on
    else if (i % 22 == 6) spu16(0x18C, 1);  // key off after a few frames of video
    spu_render(chunk.data(), 735);
    SpuShadowInfo info;
    spu_shadow_get_info(&info);
    ever_active |= info.active != 0;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  SpuShadowInfo info;
  spu_shadow_get_info(&info);
  EXPECT_EQ(info.active, 0) << "ratio " << info.last_ratio << " correlation " << info.last_correlation;
  if (ever_active) {
    EXPECT_GE(info.degrades, 1u);
    EXPECT_NE(err.find("[spu_shadow] DEGRADED: reverting to canon SPU mix \u2014 shadow/canon correlation "),
              std::string::npos)
        << err;
  }
  std::printf("loud reverb: %s, degrades %llu, last ratio %.2f, correlation %.2f, gain %.2f\n",
              ever_active ? "was active" : "never active", static_cast<unsigned long long>(info.degrades),
              double(info.last_ratio), double(info.last_correlation), double(info.gain));
}

}  // namespace
