#include "host/host_audio_output.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "disc/spu.h"
#include "frontend/psx_sdl_audio.h"
#include "host/host_volume.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using kvtest::ScopedEnv;

namespace {

constexpr uint64_t kFrame = 768;

// Render sources standing in for the SPU.
uint64_t g_rendered = 0;           // frames rendered so far
std::vector<int> g_render_calls;   // frame count of each call
int16_t g_const[2] = {0, 0};

// Frame f of guest time carries (f % 30000, -(f % 30000)).
void counting_render(int16_t* frames, int count) {
  for (int i = 0; i < count; ++i) {
    const int16_t v = static_cast<int16_t>((g_rendered + i) % 30000);
    frames[2 * i] = v;
    frames[2 * i + 1] = static_cast<int16_t>(-v);
  }
  g_rendered += static_cast<uint64_t>(count);
  g_render_calls.push_back(count);
}

void constant_render(int16_t* frames, int count) {
  for (int i = 0; i < count; ++i) {
    frames[2 * i] = g_const[0];
    frames[2 * i + 1] = g_const[1];
  }
  g_rendered += static_cast<uint64_t>(count);
  g_render_calls.push_back(count);
}

uint64_t frames_in() {
  RabStats s;
  rab_get_stats(&s_drc, &s);
  return s.frames_in;
}

// Sample `ch` of absolute ring frame f, back in int16 units.
int ring_sample(uint64_t f, int ch) {
  const float v = s_drc.ring[(f % uint64_t(s_drc.capacity)) * 2 + ch];
  return static_cast<int>(std::lrint(v * 32768.0f));
}

class AudioOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = std::make_unique<ScopedEnv>("SDL_AUDIODRIVER", "dummy");
    legacy_ = std::make_unique<ScopedEnv>("KESTROVAN_AUDIO_LEGACY", nullptr);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    reset();
  }
  void TearDown() override {
    sdl_audio_close_output();
    sdl_audio_set_render_source(nullptr);
    psx_set_midframe_audio_pump(nullptr);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    legacy_.reset();
    audio_legacy_mode_reread();
    host_volume_set(100);
  }
  void reset() {
    sdl_audio_close_output();
    sdl_audio_pump_reset();
    audio_legacy_mode_reread();
    host_volume_set(100);
    sdl_audio_set_render_source(counting_render);
    g_rendered = 0;
    g_render_calls.clear();
    psx_cycle_count = 1000;
  }
  // Opens the device and pauses it, so that only the test pulls. The device
  // plays from its opening, so its thread may pull once before the pause
  // (which waits for a running pull to end): those frames are left out.
  void open_paused(int rate = 44100) {
    ASSERT_NE(sdl_audio_open_output(rate), 0u) << SDL_GetError();
    SDL_PauseAudioDevice(sdl_audio_device, 1);
    RabStats st;
    rab_get_stats(&s_drc, &st);
    frames_out_before_pause_ = st.frames_out;
    g_rendered = 0;
    g_render_calls.clear();
  }
  void pump_after(uint64_t cycles, bool discard = false) {
    psx_cycle_count += cycles;
    sdl_audio_pump(discard);
  }

  std::unique_ptr<ScopedEnv> driver_, legacy_;
  uint64_t frames_out_before_pause_ = 0;
};

TEST_F(AudioOutput, ElapsedCyclesBecomeFramesWithCarry) {
  struct Step {
    int64_t advance;
    uint64_t rendered;
    std::vector<int> calls;
  };
  const Step steps[] = {
      {0, 0, {}},                // the first pump only starts the accounting
      {767, 0, {}},              // carried
      {1, 1, {1}},
      {2000000, 2604, {556, 2048}},  // every elapsed frame rendered, newest last
      {640, 1, {1}},             // 128 carried from the long pump
      {767, 0, {}},
      {-5000, 0, {}},            // the clock went back: restart
      {767, 0, {}},
      {1, 1, {1}},
  };
  int i = 0;
  for (const Step& s : steps) {
    g_rendered = 0;
    g_render_calls.clear();
    pump_after(static_cast<uint64_t>(s.advance));
    EXPECT_EQ(g_rendered, s.rendered) << "step " << i;
    EXPECT_EQ(g_render_calls, s.calls) << "step " << i;
    ++i;
  }
}

TEST_F(AudioOutput, AccountingStartedAtCycleZeroKeepsTheFirstFrames) {
  psx_cycle_count = 0;
  sdl_audio_pump(false);  // the start-up's pump, before the guest runs
  pump_after(564480);     // the first vblank
  EXPECT_EQ(g_rendered, 735u);
}

TEST_F(AudioOutput, LongPumpDeliversTheNewest2048Frames) {
  open_paused();
  pump_after(2000000);
  EXPECT_EQ(g_rendered, 2604u);
  ASSERT_EQ(frames_in(), 2048u);
  // The ring's frames are guest frames 556..2603.
  EXPECT_EQ(ring_sample(0, 0), 556);
  EXPECT_EQ(ring_sample(2047, 0), 2603);
  EXPECT_EQ(ring_sample(2047, 1), -2603);
}

TEST_F(AudioOutput, GuestTimeWithoutPumpsIsRenderedOnResume) {
  // One second of vblanks in which nothing was pumped (an FMV skip, a held
  // vblank): the SPU still advances through all of it; only the newest
  // 2048 frames reach the device.
  open_paused();
  for (int v = 0; v < 60; ++v) psx_cycle_count += 564480;
  sdl_audio_pump(false);
  EXPECT_EQ(g_rendered, 44100u);
  EXPECT_EQ(frames_in(), 2048u);
  EXPECT_EQ(ring_sample(2047, 0), int((44100 - 1) % 30000));
  // and the next vblank continues from there
  pump_after(564480);
  EXPECT_EQ(g_rendered, 44100u + 735);
  EXPECT_EQ(ring_sample(2048 + 734, 0), int((44100 + 734) % 30000));
}

TEST_F(AudioOutput, HostVolumeScalesWithTruncation) {
  struct Case {
    int volume;
    int16_t in[2];
    int out[2];
  };
  const Case cases[] = {
      {100, {1000, -3}, {1000, -3}},
      {50, {1000, -3}, {500, -1}},
      {50, {3, -32768}, {1, -16384}},
      {33, {32767, -101}, {10813, -33}},
      {0, {32767, -32768}, {0, 0}},
  };
  open_paused();
  sdl_audio_set_render_source(constant_render);
  uint64_t f = 0;
  for (const Case& c : cases) {
    host_volume_set(c.volume);
    g_const[0] = c.in[0];
    g_const[1] = c.in[1];
    pump_after(4 * kFrame);
    ASSERT_EQ(frames_in(), f + 4);
    EXPECT_EQ(ring_sample(f + 3, 0), c.out[0]) << "volume " << c.volume;
    EXPECT_EQ(ring_sample(f + 3, 1), c.out[1]) << "volume " << c.volume;
    f += 4;
  }
}

TEST_F(AudioOutput, FadeInSpansPumps) {
  open_paused();
  sdl_audio_set_render_source(constant_render);
  g_const[0] = 10000;
  g_const[1] = -10000;
  sdl_audio_fadein_left = kAudioFadeFrames;
  const int32_t left_after[] = {1029, 294, 0, 0};
  for (int p = 0; p < 4; ++p) {
    pump_after(735 * kFrame);
    EXPECT_EQ(sdl_audio_fadein_left, left_after[p]) << "pump " << p;
  }
  EXPECT_EQ(ring_sample(0, 0), 0);              // gain 0 at the start
  EXPECT_NEAR(ring_sample(882, 0), 5000, 1);     // half way: 1 - 882 / 1764
  EXPECT_NEAR(ring_sample(882, 1), -5000, 1);
  EXPECT_EQ(ring_sample(2 * 735 + 293, 0), 9994);  // last faded frame: 1 - 1/1764
  EXPECT_EQ(ring_sample(2 * 735 + 294, 0), 10000);
}

TEST_F(AudioOutput, MidFrameHookFollowsTheGate) {
  open_paused();
  struct Case {
    int gate;
    uint64_t rendered;  // in this call
    uint64_t pushed;    // in total
    uint64_t sunk;      // in total
  };
  // Each call comes 10 frames of guest time after the previous one; a
  // closed gate leaves its time to the next pump that runs.
  const Case cases[] = {{1, 0, 0, 0}, {2, 20, 0, 20}, {0, 10, 10, 20}, {1, 0, 10, 20}, {0, 20, 30, 20}};
  for (const Case& c : cases) {
    g_rendered = 0;
    s_audio_gate = c.gate;
    psx_cycle_count += 10 * kFrame;
    sdl_audio_pump_midframe();
    EXPECT_EQ(g_rendered, c.rendered) << "gate " << c.gate;
    EXPECT_EQ(frames_in(), c.pushed) << "gate " << c.gate;
    EXPECT_EQ(g_turbo_audio_sink_frames, c.sunk) << "gate " << c.gate;
  }
}

TEST_F(AudioOutput, ResyncRestartsTheAccounting) {
  open_paused();
  pump_after(5 * kFrame + 300);
  EXPECT_EQ(g_rendered, 5u);
  g_audio_cycle_resync = 1;
  pump_after(50 * kFrame);
  EXPECT_EQ(g_rendered, 5u);  // nothing rendered for the time before the resync
  EXPECT_EQ(g_audio_cycle_resync, 0);
  EXPECT_EQ(g_audio_unmute_resync, 1);
  pump_after(kFrame - 1);  // the 300-cycle carry is gone too
  EXPECT_EQ(g_rendered, 5u);
  EXPECT_EQ(g_audio_unmute_resync, 0);
  pump_after(1);
  EXPECT_EQ(g_rendered, 6u);
}

// The sample position a state stores, put back after the clock went back:
// the pump goes on rendering exactly the frames it rendered the first time,
// carry and frames rendered ahead included; a state without one restarts
// the accounting as the resync does.
TEST_F(AudioOutput, RestoredSamplePositionRendersTheSameFramesAgain) {
  for (const uint64_t ahead : {uint64_t(0), uint64_t(3)}) {
    SCOPED_TRACE(ahead);
    reset();
    pump_after(0);
    pump_after(2 * kFrame + 300);
    const uint64_t saved_clock = psx_cycle_count + 100;
    psx_cycle_count = saved_clock;
    if (ahead) sdl_audio_set_sample_position(sdl_audio_sample_position() - int64_t(ahead) * kFrame);
    const int64_t position = sdl_audio_sample_position();
    EXPECT_EQ(position, 400 - int64_t(ahead) * kFrame);
    std::vector<uint64_t> live;
    for (uint64_t step : {uint64_t(kFrame - 1), uint64_t(5 * kFrame), uint64_t(1)}) {
      g_rendered = 0;
      pump_after(step);
      live.push_back(g_rendered);
    }
    psx_cycle_count = saved_clock;  // the state comes back
    sdl_audio_set_sample_position(position);
    sdl_audio_after_state_load();
    EXPECT_EQ(g_audio_cycle_resync, 0);
    std::vector<uint64_t> again;
    for (uint64_t step : {uint64_t(kFrame - 1), uint64_t(5 * kFrame), uint64_t(1)}) {
      g_rendered = 0;
      pump_after(step);
      again.push_back(g_rendered);
    }
    EXPECT_EQ(again, live);
  }
  sdl_audio_after_state_load();  // no position restored
  EXPECT_EQ(g_audio_cycle_resync, 1);
}

// Ten seconds of guest time with the pumps gated (an FMV skip holds them
// for its whole movie) leave that much unrendered; the SPU's section carries
// it, loads again, and the next pump renders all of it.
TEST_F(AudioOutput, ALongStretchWithoutPumpsLoadsBackThroughTheSpuSection) {
  sdl_audio_install_sample_position();
  pump_after(0);
  s_audio_gate = 1;
  for (int v = 0; v < 600; ++v) {
    psx_cycle_count += 564480;
    sdl_audio_pump_midframe();
  }
  s_audio_gate = 0;
  const int64_t position = sdl_audio_sample_position();
  ASSERT_EQ(position, 600 * 564480);
  ASSERT_GT(position, kSpuMaxSamplePosition);
  std::vector<uint8_t> section(spu_snapshot_bytes());
  spu_snapshot_write(section.data());
  sdl_audio_set_sample_position(0);
  EXPECT_EQ(spu_snapshot_read(section.data(), section.size()), 1);
  EXPECT_EQ(sdl_audio_sample_position(), position);
  g_rendered = 0;
  sdl_audio_pump(false);
  EXPECT_EQ(g_rendered, uint64_t(position) / kFrame);
  spu_set_sample_position_hooks(nullptr);
}

TEST_F(AudioOutput, CallbackWithoutBufferWritesSilenceOfTheLength) {
  ASSERT_FALSE(s_drc_ready);
  for (int len : {4096, 4098, 4}) {
    std::vector<uint8_t> buf(len + 16, 0xCD);
    sdl_drc_callback(nullptr, buf.data(), len);
    for (int i = 0; i < len; ++i) ASSERT_EQ(buf[i], 0) << len;
    for (int i = len; i < len + 16; ++i) ASSERT_EQ(buf[i], 0xCD) << len;
  }
}

TEST_F(AudioOutput, CallbackPullsFromTheBufferOncePrimed) {
  open_paused();
  sdl_audio_set_render_source(constant_render);
  g_const[0] = 12000;
  g_const[1] = -12000;
  std::vector<int16_t> buf(1024 * 2, 0x1111);
  pump_after(2048 * kFrame);  // 46 ms: not primed yet
  sdl_drc_callback(nullptr, reinterpret_cast<uint8_t*>(buf.data()), 4096);
  for (int16_t s : buf) ASSERT_EQ(s, 0);
  for (int i = 0; i < 3; ++i) pump_after(2048 * kFrame);  // 186 ms
  sdl_drc_callback(nullptr, reinterpret_cast<uint8_t*>(buf.data()), 4096);
  EXPECT_EQ(buf[2 * 1023], 12000);
  EXPECT_EQ(buf[2 * 1023 + 1], -12000);
  RabStats st;
  rab_get_stats(&s_drc, &st);
  EXPECT_EQ(st.frames_out - frames_out_before_pause_, 2048u);
  EXPECT_EQ(st.underruns, 0u);
}

TEST_F(AudioOutput, StatisticsFollowTheMode) {
  double fill = -1, target = -1, adj = -1;
  uint64_t under = 9, over = 9;
  int legacy = -1, rate = -1;
  EXPECT_EQ(psx_audio_out_stats(&fill, &target, &under, &over, &adj, &legacy, &rate), 0);
  EXPECT_EQ(fill, 0.0);
  EXPECT_EQ(legacy, 0);
  EXPECT_EQ(under, 0u);

  open_paused(48000);
  pump_after(2048 * kFrame);
  EXPECT_EQ(psx_audio_out_stats(&fill, &target, &under, &over, &adj, &legacy, &rate), 1);
  EXPECT_EQ(target, 180.0);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(g_audio_host_rate, 48000);
  EXPECT_EQ(s_drc.cfg.input_rate, 44100.0);
  EXPECT_EQ(s_drc.cfg.output_rate, 48000.0);
  EXPECT_EQ(legacy, 0);
  EXPECT_EQ(psx_audio_out_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);

  sdl_audio_close_output();
  EXPECT_FALSE(s_drc_ready);
  EXPECT_EQ(sdl_audio_device, 0u);
  EXPECT_EQ(s_drc.ring, nullptr);
}

TEST_F(AudioOutput, LegacySwitchValues) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0yes", false}, {"1", true}, {"yes", true}};
  for (const Case& c : cases) {
    ScopedEnv env("KESTROVAN_AUDIO_LEGACY", c.value);
    audio_legacy_mode_reread();
    EXPECT_EQ(audio_legacy_mode(), c.on) << (c.value ? c.value : "(unset)");
  }
  ScopedEnv env("KESTROVAN_AUDIO_LEGACY", "1");
  audio_legacy_mode_reread();
  ASSERT_TRUE(audio_legacy_mode());
  ::unsetenv("KESTROVAN_AUDIO_LEGACY");
  EXPECT_TRUE(audio_legacy_mode());  // read once
}

TEST_F(AudioOutput, LegacyModeQueuesAndSkipsAboveTheLimit) {
  ScopedEnv env("KESTROVAN_AUDIO_LEGACY", "1");
  audio_legacy_mode_reread();
  open_paused(48000);
  EXPECT_EQ(g_audio_host_rate, 44100);  // the queued frames are 44,100 Hz
  EXPECT_FALSE(s_drc_ready);
  const uint32_t dev = sdl_audio_device;

  pump_after(735 * kFrame);
  EXPECT_EQ(psx_sdl_audio_queued_size(dev), 2940u);
  for (int i = 0; i < 11; ++i) pump_after(735 * kFrame);
  EXPECT_EQ(psx_sdl_audio_queued_size(dev), 12u * 2940);  // 35,280: still accepted
  pump_after(735 * kFrame);
  const uint32_t full = psx_sdl_audio_queued_size(dev);
  EXPECT_EQ(full, 13u * 2940);
  g_rendered = 0;
  pump_after(735 * kFrame);  // above the limit: skipped, the SPU still advances
  EXPECT_EQ(psx_sdl_audio_queued_size(dev), full);
  EXPECT_EQ(g_rendered, 735u);

  double fill = 0, target = -1, adj = -1;
  uint64_t under = 9, over = 9;
  int legacy = 0, rate = 0;
  EXPECT_EQ(psx_audio_out_stats(&fill, &target, &under, &over, &adj, &legacy, &rate), 1);
  EXPECT_EQ(legacy, 1);
  EXPECT_DOUBLE_EQ(fill, full / 176400.0 * 1000.0);
  EXPECT_EQ(target, 0.0);

  psx_sdl_audio_clear(dev);  // played out
  pump_after(735 * kFrame);
  EXPECT_EQ(g_legacy_underruns, 1u);
  EXPECT_EQ(psx_sdl_audio_queued_size(dev), 2940u);

  g_audio_cycle_resync = 1;  // a resync drops the queue
  pump_after(kFrame);
  EXPECT_EQ(psx_sdl_audio_queued_size(dev), 0u);
  EXPECT_EQ(g_audio_unmute_resync, 0);
}

TEST_F(AudioOutput, PushWaitsForTheDeviceLock) {
  open_paused();
  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    psx_sdl_audio_lock(sdl_audio_device);  // as SDL does around the callback
    locked = true;
    while (!release) std::this_thread::yield();
    psx_sdl_audio_unlock(sdl_audio_device);
  });
  while (!locked) std::this_thread::yield();
  psx_cycle_count += 100 * kFrame;
  auto pump = std::async(std::launch::async, [] { sdl_audio_pump(false); });
  // While the lock is held elsewhere the push cannot complete.
  EXPECT_EQ(pump.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(frames_in(), 0u);
  release = true;
  pump.get();
  holder.join();
  EXPECT_EQ(frames_in(), 100u);
}

TEST(AudioOutputDevice, DiskDriverWritesTheRenderedSound) {
  kvtest::TempDir dir;
  const std::string out = (dir.path() / "out.raw").string();
  ScopedEnv driver("SDL_AUDIODRIVER", "disk");
  ScopedEnv file("SDL_DISKAUDIOFILE", out.c_str());
  ScopedEnv legacy("KESTROVAN_AUDIO_LEGACY", nullptr);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  audio_legacy_mode_reread();
  sdl_audio_pump_reset();
  g_rendered = 0;
  sdl_audio_set_render_source(counting_render);
  psx_cycle_count = 1000;
  ASSERT_NE(sdl_audio_open_output(44100), 0u) << SDL_GetError();
  // Guest time runs ahead of the device by the target fill, then keeps
  // pace with it.
  for (int i = 0; i < 4; ++i) {
    psx_cycle_count += 2048 * kFrame;
    sdl_audio_pump(false);
  }
  RabStats st{};
  // A hang guard: a device that pulls at all gets there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (st.frames_out < 8192 && std::chrono::steady_clock::now() < deadline) {
    if (rab_fill_ms(&s_drc) < 190.0) {
      psx_cycle_count += 441 * kFrame;
      sdl_audio_pump(false);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    rab_get_stats(&s_drc, &st);
  }
  EXPECT_GE(st.frames_out, 8192u);
  sdl_audio_close_output();
  sdl_audio_set_render_source(nullptr);
  psx_set_midframe_audio_pump(nullptr);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);

  std::ifstream in(out, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 0u);
  size_t loud = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    int16_t s;
    std::memcpy(&s, &bytes[i], 2);
    loud += std::abs(int(s)) > 256;
  }
  EXPECT_GT(loud, 0u);
}

}  // namespace
