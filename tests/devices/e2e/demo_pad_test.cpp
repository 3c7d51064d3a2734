// End to end: pad 1's state, set through the serial port's host interface
// once per vblank, reaches the demo's poll (its status block shows the
// buttons, the pad's ID and the sticks) and moves the demo's ship the way
// it was pressed: two pixels a frame per d-pad direction, the left stick's
// offset from the centre / 32 a frame as an analog pad. A pad pulled out
// answers nothing: the block shows no pad and the ship stays put.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "devices/sio.h"
#include "support/demo_machine.h"

namespace {

using namespace kvtest;

struct PadStep {
  const char* name;
  uint16_t buttons;  // active low
  int analog;
  uint8_t lx, ly;    // left stick (analog only)
  int dx, dy;        // the ship's move per frame
  int connected = 1;
};

const PadStep kSteps[] = {
    {"released", kPadNone, 0, 0x80, 0x80, 0, 0},
    {"right", uint16_t(~kPadRight), 0, 0x80, 0x80, 2, 0},
    {"down_left", uint16_t(~(kPadDown | kPadLeft)), 0, 0x80, 0x80, -2, 2},
    {"up", uint16_t(~kPadUp), 0, 0x80, 0x80, 0, -2},
    {"analog_centred", kPadNone, 1, 0x80, 0x80, 0, 0},
    {"analog_stick_right_up", kPadNone, 1, 0xFF, 0x00, 3, -4},
    {"analog_dpad_right", uint16_t(~kPadRight), 1, 0x80, 0x80, 2, 0},
    {"pulled_out_right_held", uint16_t(~kPadRight), 0, 0x80, 0x80, 0, 0, 0},
    {"plugged_in_again", uint16_t(~kPadLeft), 0, 0x80, 0x80, -2, 0},
};
constexpr uint32_t kStepFrames = 8;

struct StepResult {
  uint32_t xy_before = 0, xy_after = 0;
  uint32_t pad_buttons = 0, pad_sticks = 0;
  uint32_t polls_before = 0, polls_after = 0;
};

int16_t x_of(uint32_t xy) { return int16_t(xy & 0xFFFF); }
int16_t y_of(uint32_t xy) { return int16_t(xy >> 16); }

void set_pad(const PadStep& s) {
  sio_set_pad_connected(0, s.connected);
  sio_set_pad_analog(0, s.analog, s.lx, s.ly, 0x80, 0x80);
  sio_set_pad_state(s.buttons);
}

TEST(DemoPadE2e, PadWordSetByTheHostMovesTheShip) {
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  std::vector<StepResult> results(std::size(kSteps));
  bool in_scene = false;
  size_t step = 0;
  uint32_t step_start = 0;
  const std::string why = m.run(
      [&](DemoMachine& d) {
        if (!in_scene) {
          in_scene = d.skip_title([](bool on) { sio_set_pad_state(on ? uint16_t(~kPadStart) : kPadNone); }, 4);
          if (!in_scene) return false;
          step_start = d.status().frames;
          results[0].xy_before = d.status().sprite_xy;
          results[0].polls_before = d.status().pad_polls;
          set_pad(kSteps[0]);
          return false;
        }
        const demo_status s = d.status();
        if (s.frames - step_start < kStepFrames) return false;
        results[step].xy_after = s.sprite_xy;
        results[step].pad_buttons = s.pad_buttons;
        results[step].pad_sticks = s.pad_sticks;
        results[step].polls_after = s.pad_polls;
        if (++step == std::size(kSteps)) return true;
        results[step].xy_before = s.sprite_xy;
        results[step].polls_before = s.pad_polls;
        step_start = s.frames;
        set_pad(kSteps[step]);
        return false;
      },
      30 * kVblanksPerSecond);
  ASSERT_EQ(why, "stopped") << "step " << step << "\n" << DemoMachine::log_text();
  m.expect_scene_values();
  EXPECT_EQ(x_of(results[0].xy_before), 40) << "the ship starts at (40, 140)";
  EXPECT_EQ(y_of(results[0].xy_before), 140);

  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const PadStep& p = kSteps[i];
    const StepResult& r = results[i];
    SCOPED_TRACE(p.name);
    const uint32_t id = p.analog ? 0x73 : 0x41;
    if (!p.connected) {
      EXPECT_EQ(r.pad_buttons, 0u) << "no pad answered";
      EXPECT_EQ(r.polls_after, r.polls_before);
    } else {
      EXPECT_EQ(r.pad_buttons, uint32_t(p.buttons) | id << 16);
      EXPECT_GE(r.polls_after - r.polls_before, kStepFrames) << "a poll every frame";
    }
    if (p.analog) {
      EXPECT_EQ(r.pad_sticks, 0x8080u | uint32_t(p.lx) << 16 | uint32_t(p.ly) << 24);
    }
    // The pad word is taken at the next poll: the step's frames saw it,
    // give or take the frame in flight when it was set.
    const int dx = x_of(r.xy_after) - x_of(r.xy_before);
    const int dy = y_of(r.xy_after) - y_of(r.xy_before);
    const int n = int(kStepFrames);
    for (const auto& [moved, per_frame] : {std::pair{dx, p.dx}, std::pair{dy, p.dy}}) {
      if (per_frame == 0) {
        EXPECT_EQ(moved, 0);
      } else {
        const int lo = per_frame * (n - 1), hi = per_frame * (n + 1);
        EXPECT_GE(moved, std::min(lo, hi));
        EXPECT_LE(moved, std::max(lo, hi));
      }
    }
  }
}

}  // namespace
