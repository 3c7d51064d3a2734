// End to end: a virtual game controller (SDL's virtual joystick, dummy video
// driver) opened for player 1 and sampled into the serial port once per
// vblank, as the host loop does, drives the demo: Start leaves its title,
// the d-pad (digital pad) and the left stick (analog pad) move its ship.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "host/virtual_pads.h"
#include "support/demo_machine.h"

namespace {

using namespace kvtest;

int16_t x_of(uint32_t xy) { return int16_t(xy & 0xFFFF); }
int16_t y_of(uint32_t xy) { return int16_t(xy >> 16); }

struct ControllerCase {
  const char* name;
  int mode;
  SDL_GameControllerButton button;  // held in the scene; INVALID for none
  int16_t left_y;                   // left stick Y held in the scene
  uint32_t id;                      // the pad ID the demo sees
  int dx, dy;                       // the ship's move per frame
};

void PrintTo(const ControllerCase& c, std::ostream* os) { *os << c.name; }

class DemoControllerE2e : public VirtualPads, public ::testing::WithParamInterface<ControllerCase> {};

TEST_P(DemoControllerE2e, ButtonPressMovesTheShip) {
  const ControllerCase& c = GetParam();
  VirtualPad& vp = plug("Demo Pad");
  g_players[0].kind = PLAYER_KIND_CONTROLLER;
  g_players[0].pad_mode = c.mode;
  g_offline_pad_count = 1;
  EXPECT_EQ(refresh(), "kestrovan runtime: opened controller for slot: Demo Pad\n");

  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  constexpr uint32_t kHoldFrames = 10;
  bool in_scene = false, holding = false;
  uint32_t hold_start = 0, xy_before = 0;
  demo_status held{};
  const std::string why = m.run(
      [&](DemoMachine& d) {
        if (!in_scene) {
          in_scene = d.skip_title([&](bool on) { button(vp, SDL_CONTROLLER_BUTTON_START, on); }, 4);
          if (in_scene) {
            // The scene runs with nothing held: press now.
            xy_before = d.status().sprite_xy;
            hold_start = d.status().frames;
            if (c.button != SDL_CONTROLLER_BUTTON_INVALID) button(vp, c.button, true);
            axis(vp, SDL_CONTROLLER_AXIS_LEFTY, c.left_y);
            holding = true;
          }
        } else if (holding && d.status().frames - hold_start >= kHoldFrames) {
          held = d.status();
          return true;
        }
        sample_pad_into_sio();  // once per vblank, after SDL updated the controller
        return false;
      },
      30 * kVblanksPerSecond);
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  m.expect_scene_values();

  EXPECT_EQ(held.pad_buttons >> 16, c.id);
  const int dx = x_of(held.sprite_xy) - x_of(xy_before);
  const int dy = y_of(held.sprite_xy) - y_of(xy_before);
  const int n = int(kHoldFrames);
  for (const auto& [moved, per_frame] : {std::pair{dx, c.dx}, std::pair{dy, c.dy}}) {
    if (per_frame == 0) {
      EXPECT_EQ(moved, 0);
    } else {
      // The press is taken at the next sample and poll: the held frames
      // saw it, give or take the frame in flight.
      const int lo = per_frame * (n - 2), hi = per_frame * (n + 1);
      EXPECT_GE(moved, std::min(lo, hi));
      EXPECT_LE(moved, std::max(lo, hi));
    }
  }
}

const ControllerCase kCases[] = {
    {"digital_dpad_right", PAD_MODE_DIGITAL, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0, 0x41, 2, 0},
    {"digital_dpad_up", PAD_MODE_DIGITAL, SDL_CONTROLLER_BUTTON_DPAD_UP, 0, 0x41, 0, -2},
    {"digital_stick_down_is_dpad", PAD_MODE_DIGITAL, SDL_CONTROLLER_BUTTON_INVALID, 32767, 0x41, 0, 2},
    {"analog_dpad_left", PAD_MODE_ANALOG, SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0, 0x73, -2, 0},
    {"analog_stick_down", PAD_MODE_ANALOG, SDL_CONTROLLER_BUTTON_INVALID, 32767, 0x73, 0, 3},
};
INSTANTIATE_TEST_SUITE_P(Controllers, DemoControllerE2e, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
