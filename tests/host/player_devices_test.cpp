/*
 * Checks how players get, keep and lose controllers, and how stored settings become player and
 * hotkey values. refresh() matches the entries of g_players with the plugged-in virtual pads,
 * returns the log text and updates the serial port's pad capabilities; close_player gives a
 * controller back so that a later refresh can hand it out again. A player's kind must therefore be
 * set before the refresh that should act on it. The PlayerSettings tests need no devices and call
 * the conversion functions directly.
 */
#include "host/player_devices.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>

#include "devices/sio.h"
#include "frontend/startup_input.h"
#include "host/virtual_pads.h"

namespace {

using kvtest::g_rumble_calls;

class PlayerDevices : public kvtest::VirtualPads {
 protected:
  void SetUp() override {
    VirtualPads::SetUp();
    // Codes above 1000 are 1000 plus a mask of SDL button numbers: 2040 is 1000 + 0x410, back (bit
    // 4) and right shoulder (bit 10); 1272 is 1000 + 0x110, back and right stick (bit 8).
    g_hotkey_pad_save_state_menu = 2040;
    g_hotkey_pad_rewind = 1272;
  }
  // What the host loop does when a player's controller is removed.
  std::string unplug_and_refresh(size_t n) {
    unplug(n);
    // Both players are closed, not just the one that lost its pad, so the refresh deals the
    // remaining controllers out from the start.
    close_player(&g_players[0]);
    close_player(&g_players[1]);
    return refresh();
  }
};

TEST_F(PlayerDevices, AutoPlayersShareControllersInOrder) {
  plug("First Pad");
  g_players[0].kind = g_players[1].kind = PLAYER_KIND_CONTROLLER;
  EXPECT_EQ(refresh(), "kestrovan runtime: opened controller for slot: First Pad\n");
  EXPECT_NE(g_players[0].controller, nullptr);
  EXPECT_EQ(g_players[0].instance_id, pads_[0].instance);
  EXPECT_EQ(std::string(g_players[0].guid), pads_[0].guid) << "the GUID is recorded on open";
  EXPECT_EQ(g_players[1].controller, nullptr) << "player 1 holds the only controller";
  EXPECT_EQ(g_players[1].instance_id, -1);
  // A repeated refresh keeps what is open and stays silent while player 2 goes on waiting.
  EXPECT_EQ(refresh(), "") << "nothing to open";

  plug("Second Pad");
  // One log line means that player 1's controller was left open and not reopened.
  EXPECT_EQ(refresh(), "kestrovan runtime: opened controller for slot: Second Pad\n");
  EXPECT_EQ(g_players[1].instance_id, pads_[1].instance);
}

TEST_F(PlayerDevices, RecordedGuidWinsOverOrderAndAMissingOneFallsBack) {
  plug("Pad A");
  plug("Pad B");
  plug("Pad C");
  g_players[0].kind = g_players[1].kind = PLAYER_KIND_CONTROLLER;
  std::snprintf(g_players[0].guid, sizeof g_players[0].guid, "%s", pads_[2].guid.c_str());
  // No plugged-in pad has this GUID, so player 2 takes the first controller that player 1 has not
  // claimed.
  std::snprintf(g_players[1].guid, sizeof g_players[1].guid, "%s", "0300000000000000000000000000dead");
  refresh();
  EXPECT_EQ(g_players[0].instance_id, pads_[2].instance) << "exact GUID match";
  EXPECT_EQ(g_players[1].instance_id, pads_[0].instance) << "first free controller";
  EXPECT_EQ(std::string(g_players[1].guid), pads_[0].guid) << "overwritten with the opened one's";

  // Removing player 2's controller releases both; the refresh reopens
  // player 1's by its GUID although Pad B now comes first.
  const std::string out = unplug_and_refresh(0);
  EXPECT_EQ(out,
            "kestrovan runtime: opened controller for slot: Pad C\n"
            "kestrovan runtime: opened controller for slot: Pad B\n");
  // Unplugging Pad A shifts the list: Pad B is now pads_[0] and Pad C is pads_[1]. Player 2 had
  // recorded Pad A's GUID, finds no match and falls back to Pad B.
  EXPECT_EQ(g_players[0].instance_id, pads_[1].instance);
  EXPECT_EQ(g_players[1].instance_id, pads_[0].instance);
}

TEST_F(PlayerDevices, PlayersThatAreNoLongerGamepadsAreReleased) {
  plug("Pad");
  g_players[0].kind = PLAYER_KIND_CONTROLLER;
  refresh();
  ASSERT_NE(g_players[0].controller, nullptr);
  // What the rumble forwarding leaves behind while the motors run.
  ASSERT_EQ(SDL_GameControllerRumble(g_players[0].controller, 200 * 257, 0xFFFF, 100), 0);
  // The bytes mirror the rumble call above: a non-zero motor value here is what makes the close
  // send a stop. The strength of 200 was scaled to 16 bits as 200 x 257 = 51400.
  g_players[0].rumble[0] = 1;
  g_players[0].rumble[1] = 200;
  g_players[0].rumble[2] = 1;
  g_players[0].kind = PLAYER_KIND_KEYBOARD;
  refresh();
  EXPECT_EQ(g_players[0].controller, nullptr);
  EXPECT_EQ(g_players[0].instance_id, -1);
  for (uint8_t b : g_players[0].rumble) EXPECT_EQ(b, 0);
  // The first call is the one made by this test; the second is the stop, with both motors at 0.
  ASSERT_EQ(g_rumble_calls.size(), 2u) << "a running rumble is stopped before the close";
  EXPECT_EQ(g_rumble_calls[1].low, 0);
  EXPECT_EQ(g_rumble_calls[1].high, 0);

  // No stop is sent when the motors were off; the rumble flags clear on open.
  g_players[0].kind = PLAYER_KIND_CONTROLLER;
  // Only the two flags are set and the motor bytes stay 0, so the close below has nothing to stop.
  g_players[0].rumble[2] = g_players[0].rumble[3] = 1;
  refresh();
  EXPECT_EQ(g_players[0].rumble[2], 0);
  EXPECT_EQ(g_players[0].rumble[3], 0);
  close_player(&g_players[0]);
  // A null player is accepted and does nothing.
  close_player(nullptr);
  EXPECT_EQ(g_rumble_calls.size(), 2u);
}

TEST_F(PlayerDevices, PadCapabilitiesFollowThePlayers) {
  const struct {
    const char* what;
    uint32_t kind;
    int mode;
    bool policy;
    // These follow the configured kind and mode, not a real device: no controller is plugged in
    // here, yet the gamepad rows count as connected. A slot without a source is disconnected but
    // keeps the analog and config flags.
    int connected, analog, config;
  } cases[] = {
      {"no source", PLAYER_KIND_NONE, PAD_MODE_ANALOG, false, 0, 1, 1},
      {"keyboard", PLAYER_KIND_KEYBOARD, PAD_MODE_ANALOG, false, 1, 0, 0},
      {"analog gamepad", PLAYER_KIND_CONTROLLER, PAD_MODE_ANALOG, false, 1, 1, 1},
      {"digital gamepad", PLAYER_KIND_CONTROLLER, PAD_MODE_DIGITAL, false, 1, 0, 0},
      {"keyboard with a policy", PLAYER_KIND_KEYBOARD, PAD_MODE_ANALOG, true, 1, 1, 1},
  };
  // Captures nothing, so it converts to the plain function pointer that PadPolicy holds. The
  // answer 1 means analog.
  auto policy = [](const PadPolicyQuery*) -> uint32_t { return 1; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int slot = 0; slot < 2; slot++) {
      g_players[slot].kind = c.kind;
      g_players[slot].pad_mode = c.mode;
      // The empty policy matters as much as the set one, since the array is global and keeps its
      // value from row to row.
      g_mod_controller_policy[slot] = c.policy ? PadPolicy{policy, 1, 1} : PadPolicy{};
    }
    refresh();
    for (int slot = 0; slot < 2; slot++) {
      EXPECT_EQ(sio_get_pad_connected(slot), c.connected) << slot;
      EXPECT_EQ(sio_get_pad_analog(slot), c.analog) << slot;
      EXPECT_EQ(pad_supports_config[slot], c.config) << slot;
    }
  }
}

TEST_F(PlayerDevices, PadChords) {
  kvtest::VirtualPad& vp = plug("Chord Pad");
  // The pad is plugged in, but no player has opened it.
  EXPECT_EQ(hotkey_pad_binding_down(2040), 0) << "no controller yet";
  gamepad_player(0, PAD_MODE_ANALOG);
  using B = SDL_GameControllerButton;
  // Codes 1 to 21 mean back plus button code - 1, so 20 is button 19, paddle 4. Codes 100 to 111
  // mean back plus an axis half: (code - 100) / 2 is the axis and an odd code its positive side,
  // so 103 is left y downwards. The deflection must exceed 16000. A mask code needs every named
  // button and adds no back of its own.
  const struct {
    int code;
    std::vector<B> held;
    int16_t axis0, axis1, axis5;
    int down;
  } cases[] = {
      {2040, {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}, 0, 0, 0, 1},
      {2040, {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}, 0, 0, 0, 0},
      {1272, {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_RIGHTSTICK}, 0, 0, 0, 1},
      {1000 + 0x400, {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}, 0, 0, 0, 1},  // back not needed
      {1000, {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_A}, 0, 0, 0, 0},
      {1000 + (1 << 21), {SDL_CONTROLLER_BUTTON_BACK}, 0, 0, 0, 0},  // names no button
      {0, {SDL_CONTROLLER_BUTTON_BACK}, 0, 0, 0, 0},
      {5, {SDL_CONTROLLER_BUTTON_BACK}, 0, 0, 0, 1},  // back + back
      {1, {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_A}, 0, 0, 0, 1},
      {1, {SDL_CONTROLLER_BUTTON_A}, 0, 0, 0, 0},
      {20, {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_PADDLE4}, 0, 0, 0, 1},
      {22, {SDL_CONTROLLER_BUTTON_BACK}, 0, 0, 0, 0},
      {101, {SDL_CONTROLLER_BUTTON_BACK}, 16001, 0, 0, 1},
      {101, {SDL_CONTROLLER_BUTTON_BACK}, 16000, 0, 0, 0},
      {101, {}, 32767, 0, 0, 0},
      {100, {SDL_CONTROLLER_BUTTON_BACK}, -16001, 0, 0, 1},
      {100, {SDL_CONTROLLER_BUTTON_BACK}, 16001, 0, 0, 0},
      {102, {SDL_CONTROLLER_BUTTON_BACK}, 0, -20000, 0, 1},
      {103, {SDL_CONTROLLER_BUTTON_BACK}, -20000, 20000, 0, 1},
      {111, {SDL_CONTROLLER_BUTTON_BACK}, 0, 0, 20000, 1},
      {112, {SDL_CONTROLLER_BUTTON_BACK}, 0, 0, 20000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Releases everything first, or buttons from the previous row would complete a chord by
    // accident.
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; b++) button(vp, B(b), false);
    for (B b : c.held) button(vp, b, true);
    axis(vp, SDL_CONTROLLER_AXIS_LEFTX, c.axis0);
    axis(vp, SDL_CONTROLLER_AXIS_LEFTY, c.axis1);
    axis(vp, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, c.axis5);
    EXPECT_EQ(hotkey_pad_binding_down(c.code), c.down);
  }
}

TEST(PlayerSettings, DeviceStringsChooseTheSource) {
  // Keywords are matched without regard to case or outer blanks, and other text is taken as a
  // GUID. The last row is cut to 39 characters, which leaves room for the terminator.
  const struct {
    const char* device;
    uint32_t kind;
    const char* guid;
  } cases[] = {
      {"", PLAYER_KIND_NONE, ""},
      {"  None ", PLAYER_KIND_NONE, ""},
      {"Keyboard", PLAYER_KIND_KEYBOARD, ""},
      {" auto", PLAYER_KIND_CONTROLLER, ""},
      {"GAMEPAD", PLAYER_KIND_CONTROLLER, ""},
      {"controller", PLAYER_KIND_CONTROLLER, ""},
      {" 030000005E040000EA02000000007801 ", PLAYER_KIND_CONTROLLER, "030000005E040000EA02000000007801"},
      {"0123456789012345678901234567890123456789ABC", PLAYER_KIND_CONTROLLER,
       "012345678901234567890123456789012345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    PlayerInput p;
    // An old GUID must not survive the change, or the player would stay tied to the previous
    // controller.
    std::snprintf(p.guid, sizeof p.guid, "%s", "stale");
    player_input_configure(&p, c.device, PAD_MODE_DIGITAL);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_STREQ(p.guid, c.guid);
    EXPECT_EQ(p.pad_mode, PAD_MODE_DIGITAL);
  }
}

TEST(PlayerSettings, DeadzonesAndChordCodes) {
  // -1 means unset: the player's own value comes first, then the general one, then 3277, with
  // 32767 as the upper limit. An own value of 0 counts as set and is passed on as 0.
  const struct {
    int64_t own, general;
    int32_t want;
  } dz[] = {{-1, -1, 3277}, {-1, 5000, 5000}, {0, 5000, 0}, {100, 5000, 100}, {40000, -1, 32767}, {-1, 99999, 32767}};
  for (const auto& c : dz) EXPECT_EQ(player_deadzone_setting(c.own, c.general), c.want) << c.own << " " << c.general;

  // Codes that cannot name a chord fall back to the given default: 22 and 99 lie between the
  // ranges, 112 is past the last axis and 1000 has an empty mask. 0 is kept, and 0x2003E7 is 1000
  // + 0x1FFFFF, a mask of all 21 buttons.
  const struct {
    int64_t value;
    int32_t want;
  } chords[] = {{0, 0},       {1, 1},       {21, 21},     {22, 2040},   {99, 2040},  {100, 100},  {111, 111},
                {112, 2040},  {1000, 2040}, {1001, 1001}, {2040, 2040}, {-5, 2040},  {0x2003E7, 0x2003E7}};
  for (const auto& c : chords) EXPECT_EQ(pad_chord_setting(c.value, 2040), c.want) << c.value;
}

}  // namespace
