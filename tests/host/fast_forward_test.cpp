#include "host/fast_forward.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/psx_cycles.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "disc/audio_trace.h"
#include "frontend/config_assembly.h"
#include "frontend/frontend_control.h"
#include "frontend/startup.h"
#include "host/fake_clock.h"
#include "host/frame_pacer.h"
#include "host/host_audio_output.h"
#include "host/host_loop.h"
#include "host/host_present.h"

namespace {

void silent_render(int16_t* frames, int count) {
  for (int i = 0; i < 2 * count; ++i) frames[i] = 1000;
}

uint64_t s_rendered = 0;
void counting_render(int16_t* frames, int count) {
  s_rendered += static_cast<uint64_t>(count);
  silent_render(frames, count);
}

// Drives the body with SDL's dummy video driver (or headless) and a fake
// clock; every test starts from fresh policy counters.
class SpeedPolicies : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    saved_headless_ = g_headless;
    saved_period_ = g_frame_period_ms;
    unsetenv("PSX_FAST_FORWARD_SPEED");
    host_fast_forward_reset();
    sdl_audio_pump_reset();
    s_frame_pacer.deadline = 0;
    g_turbo_loads_enabled = 0;
    g_turbo_load_wall_multiplier = 0;
    g_turbo_load_release_frames = 6;
    g_auto_skip_fmv = 0;
    g_fmv_skip_no_xa = 0;
    g_fmv_skip_total_table = 0;
  }
  void TearDown() override {
    host_fast_forward_reset();
    sdl_audio_set_render_source(nullptr);
    g_headless = saved_headless_;
    g_frame_period_ms = saved_period_;
    g_auto_skip_fmv = 0;
    g_fmv_skip_no_xa = 0;
    g_turbo_loads_enabled = 0;
    unsetenv("PSX_FAST_FORWARD_SPEED");
    if (sdl_started_) SDL_Quit();
  }
  void start_sdl() {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    sdl_started_ = true;
    g_headless = 0;
  }
  // Runs one body call; returns whether the vblank presented.
  int vblank() {
    VblankBodyResult r;
    sdl_vblank_present_body(&r);
    return r.presented;
  }

  kvtest::ScopedFakeClock fake_;
  int saved_headless_ = 0;
  double saved_period_ = 0.0;
  bool sdl_started_ = false;
};

struct SpeedCase {
  const char* env;
  int speed;
  int divisor;
};

TEST_F(SpeedPolicies, FastForwardPacesAtAFractionAndPresentsEveryNth) {
  const SpeedCase cases[] = {{"3", 3, 2}, {"8", 8, 4}, {"1", 4, 2}, {"17", 4, 2}, {"", 4, 2}, {"max", -1, 4}, {"0", -1, 4}};
  start_sdl();
  g_frame_period_ms = 16.683350016683352;
  for (const SpeedCase& c : cases) {
    SCOPED_TRACE(std::string("PSX_FAST_FORWARD_SPEED=") + c.env);
    host_fast_forward_reset();
    setenv("PSX_FAST_FORWARD_SPEED", c.env, 1);
    s_frame_pacer.deadline = 0;
    host_fast_forward_set_turbo_override(1);
    EXPECT_EQ(manual_fast_forward_multiplier(), c.speed);
    vblank();  // starts the pacer's cadence
    const uint64_t first = fake_.clock.now;
    const uint64_t presents = host_present_count();
    constexpr int kFrames = 240;
    for (int i = 0; i < kFrames; ++i) vblank();
    EXPECT_EQ(host_present_count() - presents, static_cast<uint64_t>(kFrames / c.divisor));
    const double mean_ms = static_cast<double>(fake_.clock.now - first) / kFrames / 1e6;
    if (c.speed > 0)
      EXPECT_NEAR(mean_ms, g_frame_period_ms / c.speed, g_frame_period_ms * 0.01);
    else
      EXPECT_LT(mean_ms, 0.5) << "max never paces";
  }
}

TEST_F(SpeedPolicies, FastForwardToastsOncePerPress) {
  setenv("PSX_FAST_FORWARD_SPEED", "3", 1);
  host_fast_forward_set_turbo_override(1);
  int paced = 0;
  host_fast_forward_step(&paced);
  EXPECT_EQ(host_fast_forward_last_toast(), std::string("Fast forward: 3x"));
}

TEST_F(SpeedPolicies, ShortLoadsAreNotAcceleratedUnlessAReleaseRuns) {
  g_turbo_loads_enabled = 1;
  // Three load frames: not engaged.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host_load_accel_step(1), 0) << i;
  EXPECT_EQ(host_load_accel_step(0), 0);
  // From the fourth consecutive load frame on, engaged.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host_load_accel_step(1), 0);
  EXPECT_EQ(host_load_accel_step(1), 1);
  EXPECT_EQ(release_run, 6u);
  // Six release frames, and a short load inside them stays engaged.
  EXPECT_EQ(host_load_accel_step(0), 1);
  EXPECT_EQ(host_load_accel_step(1), 1) << "the release of the previous load still runs";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(host_load_accel_step(0), 1) << i;
  EXPECT_EQ(host_load_accel_step(0), 0);
  // Disabled: nothing engages and the counters clear.
  g_turbo_loads_enabled = 0;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(host_load_accel_step(1), 0);
  EXPECT_EQ(load_run, 0u);
}

TEST_F(SpeedPolicies, LoadTransitionRecordsTheAccelerationsRun) {
  LoadTransitionRecord t{};
  g_turbo_loads_enabled = 1;
  for (int i = 0; i < 5; ++i) host_load_accel_step(1);
  load_transition_record(1, 1, 1);
  ASSERT_EQ(load_transition_get(load_transition_total() - 1, &t), 1);
  EXPECT_EQ(t.load_run, 5);
  EXPECT_EQ(t.turbo, 1);
  // A run longer than the record's field saturates.
  load_run = 70000;
  load_transition_record(1, 1, 1);
  ASSERT_EQ(load_transition_get(load_transition_total() - 1, &t), 1);
  EXPECT_EQ(t.load_run, 0xFFFF);
  // Not allowed: the run is 0 even on a load frame.
  g_turbo_loads_enabled = 0;
  host_load_accel_step(1);
  load_transition_record(1, 1, 0);
  ASSERT_EQ(load_transition_get(load_transition_total() - 1, &t), 1);
  EXPECT_EQ(t.load_run, 0);
}

TEST_F(SpeedPolicies, AccelerationWithoutAMultiplierRunsUnpacedAndPresentsOneIn30) {
  for (int mult : {0, 1}) {
    SCOPED_TRACE(mult);
    host_fast_forward_reset();
    g_turbo_load_wall_multiplier = mult;
    g_frame_period_ms = 16.683350016683352;
    int skipped = 0;
    int paced_count = 0;
    for (int i = 0; i < 90; ++i) {
      int paced = 0;
      skipped += host_turbo_pacing_step(1, &paced);
      paced_count += paced;
    }
    EXPECT_EQ(90 - skipped, 3);
    EXPECT_EQ(paced_count, 0);
    EXPECT_TRUE(fake_.clock.sleeps_ns.empty());
    EXPECT_EQ(g_turbo_loads_frames, 90u);
  }
  host_fast_forward_reset();
  g_turbo_load_wall_multiplier = 4;
  int paced = 0;
  host_turbo_pacing_step(1, &paced);
  EXPECT_EQ(paced, 1) << "a multiplier above 1 paces at period / multiplier";
  EXPECT_EQ(host_turbo_pacing_step(0, &paced), 0) << "no turbo: nothing happens";
}

std::vector<AudioTraceEvent> mute_events() {
  std::vector<AudioTraceEvent> all(4096);
  all.resize(audio_trace_events_get(all.data(), 4096));
  std::vector<AudioTraceEvent> out;
  for (const auto& e : all)
    if (e.type == 5 || e.type == 6) out.push_back(e);
  return out;
}

TEST_F(SpeedPolicies, SkippedMovieFadesOutStaysSilentThenFadesIn) {
  g_headless = 1;
  g_auto_skip_fmv = 1;
  g_fmv_skip_no_xa = 1;  // the test drive has no XA stream
  g_fmv_skip_no_xa_hold = 4;
  g_fmv_skip_total_table = 0;
  audio_trace_init();
  s_rendered = 0;
  sdl_audio_set_render_source(counting_render);
  vblank();  // the pump starts counting here
  const uint64_t rendered0 = s_rendered;
  const uint64_t base = psx_cycle_count;
  std::vector<int> skipping;
  uint64_t pumps_during = 0;
  constexpr uint64_t kCyclesPerVblank = 564480;
  for (int i = 0; i < 40; ++i) {
    psx_cycle_count += kCyclesPerVblank;
    if (i < 10) ++g_mdec_decode_count;  // the movie decodes for 10 vblanks
    const uint64_t pumps = sdl_audio_pump_count();
    sio_set_pad_state_slot(0, 0xFFFF);
    vblank();
    const bool pumped = sdl_audio_pump_count() != pumps;
    if (i < 21 && pumped) ++pumps_during;  // vblank 21 unmutes and pumps
    if (i < 10) {
      EXPECT_EQ(sio_get_pad_buttons_slot(0), kPadStartHeld) << "START held on vblank " << i;
    }
  }
  const auto ev = mute_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, 5);
  EXPECT_EQ(ev[0].value, 1764u);
  EXPECT_EQ(ev[0].extra, 0u);
  EXPECT_EQ(ev[1].type, 6);
  EXPECT_EQ(ev[1].value, 1764u);
  EXPECT_EQ(ev[1].extra, 0u);
  // Skipping vblanks: 10 decoding + 3 hold; then 8 silent vblanks.
  EXPECT_EQ(ev[1].frame - ev[0].frame, 13u + 8u);
  EXPECT_EQ(pumps_during, 0u) << "nothing is pumped while muted";
  // The SPU keeps guest time: the fade's frames are not rendered twice.
  const uint64_t expected = (psx_cycle_count - base) / kAudioPumpCyclesPerFrame;
  const uint64_t got = s_rendered - rendered0;
  EXPECT_LE(got > expected ? got - expected : expected - got, 1u);
  EXPECT_EQ(sdl_audio_frames_ahead(), 0u);
}

TEST_F(SpeedPolicies, SkippedMovieWithATableWritesTheEndTotal) {
  g_auto_skip_fmv = 1;
  g_fmv_skip_no_xa = 1;
  g_fmv_skip_total_table = 0x80100000;
  g_fmv_skip_movie_id = 0x80100100;
  g_fmv_skip_end_total = 3;
  psx_write_byte(0x80100100, 2);
  psx_write_half(0x80100004, 0x1234);
  sio_set_pad_state_slot(0, 0xFFFF);
  ++g_mdec_decode_count;
  EXPECT_EQ(host_fmv_skip_step(), 1);
  EXPECT_EQ(psx_read_half(0x80100004), 3u);
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF) << "START is not pressed with a table";
  g_fmv_skip_total_table = 0;
}

TEST_F(SpeedPolicies, MovieWithoutXaIsNotSkippedUnlessAsked) {
  g_auto_skip_fmv = 1;
  g_fmv_skip_no_xa = 0;
  for (int i = 0; i < 10; ++i) {
    ++g_mdec_decode_count;
    EXPECT_EQ(host_fmv_skip_step(), 0);
  }
  g_auto_skip_fmv = 0;
  ++g_mdec_decode_count;
  g_fmv_skip_no_xa = 1;
  EXPECT_EQ(host_fmv_skip_step(), 0) << "auto-skip off";
}

}  // namespace
