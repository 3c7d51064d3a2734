// End to end: the host loop's speed policies on the demo. The movie skip
// ends the demo's movie through the frame-total table its game.toml names,
// or by holding START on pad 1 without it; fast loading presents one vblank
// in 30 of the DEMO.DAT read once the read has run for four vblanks.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/config_loader.h"
#include "core/memory.h"
#include "frontend/config_assembly.h"
#include "frontend/frontend_control.h"
#include "frontend/startup.h"
#include "host/fake_clock.h"
#include "host/fast_forward.h"
#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "support/demo_machine.h"

namespace {

using kvtest::DemoMachine;

// Drives the demo vblank by vblank and judges the speed policies by what they leave behind: guest
// RAM, pad state, the present ring and the load transition records. The fixture resets the global
// switches, and each test sets the ones it needs before the machine starts. A host_frame callback
// then presents every vblank while a predicate reads the demo's status and decides when to stop.
// Most checks run afterwards on the recorded samples.
uint16_t movie_total() {
  const uint8_t* ram = memory_get_ram_ptr();
  const uint8_t index = ram[DEMO_MOVIE_INDEX_PHYS];
  // Entries are 16-bit, low byte first: index 1 reads bytes 2 and 3, and 0x0C, 0x00 gives 12.
  return uint16_t(ram[DEMO_MOVIE_TOTALS_PHYS + 2 * index] | ram[DEMO_MOVIE_TOTALS_PHYS + 2 * index + 1] << 8);
}

class DemoSpeedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("PSX_FAST_FORWARD_SPEED");
    saved_headless_ = g_headless;
    saved_period_ = g_frame_period_ms;
    g_headless = 1;
    // The pacer is global, so a deadline from an earlier test would be compared with a different
    // fake clock.
    s_frame_pacer.deadline = 0;
    host_fast_forward_reset();
  }
  // Order matters: the machine stops while the window still exists, the presenter lets go of SDL
  // before the window is destroyed, and SDL_Quit comes last. The skip and turbo switches go back
  // to 0, not to saved values.
  void TearDown() override {
    m_.stop();
    present_release_sdl();
    if (sdl_window) SDL_DestroyWindow(sdl_window);
    sdl_window = nullptr;
    if (sdl_started_) SDL_Quit();
    g_auto_skip_fmv = 0;
    g_fmv_skip_total_table = 0;
    g_fmv_skip_movie_id = 0;
    g_turbo_loads_enabled = 0;
    g_turbo_load_wall_multiplier = 0;
    host_fast_forward_reset();
    g_headless = saved_headless_;
    g_frame_period_ms = saved_period_;
  }

  DemoMachine m_;
  // Built before SetUp and destroyed after TearDown, so the fake clock covers both.
  kvtest::ScopedFakeClock fake_;
  bool sdl_started_ = false;
  int saved_headless_ = 0;
  double saved_period_ = 0.0;
};

// The movie from the vblank its first frame was shown to the first vblank of
// the scene.
struct MovieSpan {
  // A start of 0 means that no movie frame has been seen yet.
  uint32_t start = 0, end = 0;
  uint32_t frames = 0;
  uint16_t total_at_end = 0;
  // One sample per vblank of the movie phase, including those before its first frame.
  std::vector<uint16_t> pad_in_movie;
};

MovieSpan run_movie(DemoMachine& m) {
  MovieSpan span;
  m.host_frame = [] { sdl_vblank_present(); };
  const std::string why = m.run(
      [&](DemoMachine& dm) {
        const demo_status s = dm.status();
        const uint32_t v = dm.vblanks_after_entry();
        if (s.phase == DEMO_PHASE_TITLE) {
          // Pad bits are active low, so clearing the START bit presses it. The press waits until
          // the demo has polled the pad once.
          sio_set_pad_state(s.pad_polls >= 1 ? uint16_t(~kvtest::kPadStart) : kvtest::kPadNone);
          return false;
        }
        if (s.phase == DEMO_PHASE_MOVIE) {
          if (!span.start && s.movie_frames > 0) span.start = v;
          span.pad_in_movie.push_back(sio_get_pad_buttons_slot(0));
          return false;
        }
        // A scene reached without a movie frame seen doesn't stop the run, which then goes on to
        // its vblank limit.
        if (s.phase == DEMO_PHASE_SCENE && span.start) {
          span.end = v;
          span.frames = s.movie_frames;
          span.total_at_end = movie_total();
          return true;
        }
        return false;
      },
      60 * kvtest::kVblanksPerSecond);
  // ASSERT_EQ can't be used in a function that returns a value, so callers check span.start
  // themselves.
  EXPECT_EQ(why, "stopped") << DemoMachine::log_text();
  return span;
}

TEST_F(DemoSpeedPaths, MovieSkipThroughTheFrameTotalTableOfGameToml) {
  const KestrovanV4::GameConfig cfg = KestrovanV4::load_game_config(kvtest::kDemoDir + "game.toml");
  // A missing entry would leave the table at 0, which selects the START path tested below.
  ASSERT_EQ(cfg.runtime.fmv_skip_total_table, 0x801F0080u);
  ASSERT_EQ(cfg.runtime.fmv_skip_movie_id, 0x801F0088u);
  g_fmv_skip_total_table = cfg.runtime.fmv_skip_total_table;
  g_fmv_skip_movie_id = cfg.runtime.fmv_skip_movie_id;
  ASSERT_EQ(psx_mod_set_auto_skip_fmv(1), 1);

  ASSERT_NO_FATAL_FAILURE(m_.start());
  const MovieSpan span = run_movie(m_);
  ASSERT_GT(span.start, 0u);
  EXPECT_EQ(span.total_at_end, g_fmv_skip_end_total) << "the skip wrote the end total";
  EXPECT_LE(span.frames, g_fmv_skip_end_total);
  // If the scene never came, end is still 0 and the unsigned difference wraps to a huge value, so
  // this fails too.
  EXPECT_LE(span.end - span.start, 8u) << "the movie ended within a few vblanks of its start";
  for (uint16_t pad : span.pad_in_movie) EXPECT_EQ(pad, kvtest::kPadNone) << "no START with a table";
}

// Relies on both table addresses being 0, as TeardDown leaves them.
TEST_F(DemoSpeedPaths, MovieSkipByStartWithoutTheTable) {
  ASSERT_EQ(psx_mod_set_auto_skip_fmv(1), 1);
  ASSERT_NO_FATAL_FAILURE(m_.start());
  const MovieSpan span = run_movie(m_);
  ASSERT_GT(span.start, 0u);
  EXPECT_EQ(span.total_at_end, 12u) << "the table is left alone";
  EXPECT_LT(span.frames, 12u);
  EXPECT_LE(span.end - span.start, 8u);
  bool start_seen = false;
  // One sample with the START bit clear is enough; it need not be held on every vblank.
  for (uint16_t pad : span.pad_in_movie) start_seen |= (pad & kvtest::kPadStart) == 0;
  EXPECT_TRUE(start_seen) << "START held on pad 1";
}

// Fast loading with an uncapped multiplier: the vblanks of the DEMO.DAT read
// from the fourth load frame on present one in 30 (the present ring), the
// first three present every vblank.
TEST_F(DemoSpeedPaths, FastLoadingPresentsOneVblankInThirtyFromTheFourthLoadFrame) {
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
  // Set at once, so that TearDown quits SDL even if a later assertion ends the test.
  sdl_started_ = true;
  sdl_window = SDL_CreateWindow("fast loading", 0, 0, 640, 480, 0);
  ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
  g_headless = 0;
  g_frame_period_ms = 1000.0 / 59.94;
  g_turbo_loads_enabled = 1;
  g_turbo_load_wall_multiplier = 0;

  struct Vblank {
    uint32_t frame;
    int load;
    int turbo;
    bool presented;
  };
  std::vector<Vblank> seen;
  uint32_t stop_at = 0;
  ASSERT_NO_FATAL_FAILURE(m_.start());
  m_.host_frame = [&] {
    // Both totals are taken before the call; a change afterwards shows that this vblank presented
    // or changed the load state.
    const uint64_t before = present_ring_total();
    const uint64_t transitions = load_transition_total();
    sdl_vblank_present();
    Vblank v{uint32_t(s_frame_count), 0, 0, present_ring_total() != before};
    // Records come only with transitions, so the last known state is carried forward. Below, load
    // is only tested for zero or nonzero.
    if (!seen.empty()) {
      v.load = seen.back().load;
      v.turbo = seen.back().turbo;
    }
    LoadTransitionRecord t{};
    if (load_transition_total() != transitions && load_transition_get(load_transition_total() - 1, &t)) {
      v.load = t.load_frame;
      v.turbo = t.turbo;
    }
    seen.push_back(v);
  };
  const std::string why = m_.run(
      [&](DemoMachine& dm) {
        const demo_status s = dm.status();
        // Runs 60 vblanks past the end of the read, so that the release and the normal presents
        // after it are recorded too.
        if (s.cd_result != DEMO_CD_PENDING && !stop_at) stop_at = dm.vblanks_after_entry() + 60;
        return stop_at && dm.vblanks_after_entry() >= stop_at;
      },
      30 * kvtest::kVblanksPerSecond);
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  // The run also stops on a failed read, hence this check.
  ASSERT_EQ(m_.status().cd_result, uint32_t(DEMO_CD_OK));

  // The first run of load frames after the game started: DEMO.DAT's read.
  size_t first = 0;
  while (first < seen.size() && !seen[first].load) ++first;
  ASSERT_LT(first, seen.size()) << "no load frame";
  size_t last = first;
  while (last < seen.size() && seen[last].load) ++last;
  // Also keeps the indices first to first + 3 below inside the vector.
  ASSERT_GE(last - first, 4u) << "the read lasts beyond the third load frame";
  for (size_t i = first; i < first + 3; ++i) {
    EXPECT_EQ(seen[i].turbo, 0) << "load frame " << i - first + 1;
    EXPECT_TRUE(seen[i].presented) << "load frame " << i - first + 1;
  }
  // From the fourth load frame to the end of the release frames after it.
  size_t end = first + 3;
  while (end < seen.size() && seen[end].turbo) ++end;
  // Both ends are exclusive; acceleration may outlast the load frames but not stop before them.
  EXPECT_GE(end, last) << "accelerated through the whole read";
  std::vector<size_t> presents;
  for (size_t i = first + 3; i < end; ++i)
    if (seen[i].presented) presents.push_back(i);
  const size_t accelerated = end - (first + 3);
  EXPECT_GT(accelerated, 10u);
  // Rounds up: 30 vblanks allow one present, 31 allow two (the first and the last). It is an upper
  // bound because the first present may fall later in the span.
  EXPECT_LE(presents.size(), (accelerated + 29) / 30) << accelerated << " accelerated vblanks";
  for (size_t k = 1; k < presents.size(); ++k) EXPECT_EQ(presents[k] - presents[k - 1], 30u) << k;
  // Fails if acceleration was never released, before seen[end] is read.
  ASSERT_LT(end, seen.size());
  EXPECT_TRUE(seen[end].presented) << "every vblank presents again after the release";
}

}  // namespace
