/*
 * Feeds virtual SDL controllers, held keys and a settable tick count through sample_pad_into_sio,
 * then checks what reaches the serial port's state: the button word in pad_buttons, the stick
 * bytes in pad_stick and the presented analog flag. The usual order is to set up g_players,
 * directly or through gamepad_player, then move the inputs, then sample, because the port state
 * changes at the sample and not when an input moves. Other tests call the override word, the stick
 * reader or the Start query directly. Mode policies are observed through PolicySpy, whose static
 * record outlives a test and is therefore cleared before use.
 */
#include "host/pad_sampling.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/sio.h"
#include "frontend/startup_input.h"
#include "host/netplay_admission.h"
#include "host/virtual_pads.h"
#include "support/scoped_env.h"

namespace {

using kvtest::g_keys;
using kvtest::g_ticks;

// Bits of the pad word, in which a cleared bit means pressed: up alone reads 0xFFFF & ~0x0010 =
// 0xFFEF, and 0xFFFF is an idle pad.
constexpr uint16_t kUp = 0x0010, kRight = 0x0020, kDown = 0x0040, kLeft = 0x0080;
constexpr uint16_t kCross = 0x4000, kStart = 0x0008;

struct Stick {
  uint8_t lx, ly, rx, ry;
  bool operator==(const Stick&) const = default;
};
// A uint8_t streams as a character, so the bytes are widened to int to keep a failed comparison
// readable.
std::ostream& operator<<(std::ostream& o, const Stick& s) {
  return o << std::hex << "{" << int(s.lx) << "," << int(s.ly) << "," << int(s.rx) << "," << int(s.ry) << "}";
}
// Copies the slot's current bytes in the order left x, left y, right x, right y; call it again
// after each sample.
Stick sticks(int slot) { return {pad_stick[slot][0], pad_stick[slot][1], pad_stick[slot][2], pad_stick[slot][3]}; }
constexpr Stick kCentred{0x80, 0x80, 0x80, 0x80};

class PadSampling : public kvtest::VirtualPads {};

// The left stick of a default-mapped pad: analog bytes without d-pad bits in
// analog mode, d-pad bits and centred sticks in digital mode.
TEST_F(PadSampling, LeftStickIsAnalogOrADpadByMode) {
  kvtest::VirtualPad& vp = plug("Stick Pad");
  // x and y are raw SDL axis values. The threshold in force is 3277, about a tenth of full travel,
  // and digital mode compares each axis with it separately: {20000, 20000} presses right and down,
  // giving the word 0xFF9F.
  struct Case {
    int16_t x, y;
    uint16_t digital_held;  // d-pad bits pressed in digital mode
    bool analog_moves;      // the analog stick leaves the centre
  } cases[] = {
      {0, 0, 0, false},
      {3277, 0, 0, false},  // at the threshold: strict comparisons
      {3278, 0, kRight, false},  // just beyond: the radial byte is still 0x80
      {-20000, 0, kLeft, true},
      {0, -20000, kUp, true},
      {0, 32767, kDown, true},
      {20000, 20000, kRight | kDown, true},
  };
  for (int mode : {PAD_MODE_ANALOG, PAD_MODE_DIGITAL}) {
    gamepad_player(0, mode);
    for (const Case& c : cases) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " x " + std::to_string(c.x) + " y " + std::to_string(c.y));
      axis(vp, SDL_CONTROLLER_AXIS_LEFTX, c.x);
      axis(vp, SDL_CONTROLLER_AXIS_LEFTY, c.y);
      sample_pad_into_sio();
      EXPECT_EQ(presented_analog(0), mode == PAD_MODE_ANALOG);
      if (mode == PAD_MODE_DIGITAL) {
        EXPECT_EQ(pad_buttons[0], uint16_t(0xFFFF & ~c.digital_held));
        EXPECT_EQ(sticks(0), kCentred);
        continue;
      }
      // In analog mode the same deflections must leave the d-pad bits released, or the game would
      // see every stick movement twice.
      EXPECT_EQ(pad_buttons[0], 0xFFFF);
      uint8_t want_x = 0x80, want_y = 0x80;
      // The expected bytes come from the converter itself, so this checks that its result is
      // routed to the right bytes of the port. The analog_moves comparison below gives an answer
      // that does not depend on the converter.
      psx_stick_to_dualshock(c.x, c.y, 3277, 0, &want_x, &want_y);
      EXPECT_EQ(sticks(0), (Stick{want_x, want_y, 0x80, 0x80}));
      EXPECT_EQ(sticks(0) != kCentred, c.analog_moves);
    }
  }
  // The right stick is analog as well.
  gamepad_player(0, PAD_MODE_ANALOG);
  // The last case left the stick at 20000, 20000; unless it is recentred, the first two bytes
  // below would not be 0x80.
  axis(vp, SDL_CONTROLLER_AXIS_LEFTX, 0);
  axis(vp, SDL_CONTROLLER_AXIS_LEFTY, 0);
  axis(vp, SDL_CONTROLLER_AXIS_RIGHTY, -32768);
  sample_pad_into_sio();
  EXPECT_EQ(sticks(0), (Stick{0x80, 0x80, 0x80, 0x00}));
  axis(vp, SDL_CONTROLLER_AXIS_RIGHTX, 32767);  // radial: the diagonal is scaled down
  sample_pad_into_sio();
  // With both axes at full travel each keeps about 0.707 of it: 127 x 0.707 is roughly 90, or
  // 0x5A, so right x is 0x80 + 0x5A = 0xDA and right y lands as far on the other side at 0x25.
  // Alone, the same y gave 0x00.
  EXPECT_EQ(sticks(0), (Stick{0x80, 0x80, 0xDA, 0x25}));
}

TEST_F(PadSampling, ButtonsAndTriggersPressInBothModes) {
  kvtest::VirtualPad& vp = plug("Button Pad");
  for (int mode : {PAD_MODE_ANALOG, PAD_MODE_DIGITAL}) {
    SCOPED_TRACE(mode);
    gamepad_player(0, mode);
    button(vp, SDL_CONTROLLER_BUTTON_A, true);
    button(vp, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
    axis(vp, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 30000);  // r2
    sample_pad_into_sio();
    // Cross, up and R2 together clear 0x4210, which leaves 0xBDEF in either mode; unlike the
    // stick, these inputs do not depend on the mode.
    EXPECT_EQ(pad_buttons[0], uint16_t(0xFFFF & ~(kCross | kUp | 0x0200)));
    button(vp, SDL_CONTROLLER_BUTTON_A, false);
    button(vp, SDL_CONTROLLER_BUTTON_DPAD_UP, false);
    axis(vp, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);  // the raw axis' rest: trigger 0
    sample_pad_into_sio();
    EXPECT_EQ(pad_buttons[0], 0xFFFF);
  }
}

// A button mapped to a stick half never presses in analog mode, and does in
// digital mode; a larger per-player deadzone raises the threshold.
TEST_F(PadSampling, ButtonOnAStickAxisPressesOnlyInDigitalMode) {
  kvtest::VirtualPad& vp = plug("Axis Pad");
  // Changes the shared controller_map. The left stick keeps its own entries, so pushing it right
  // now stands for both cross and the right direction.
  apply_sources_to_map("cross", "leftx+");
  axis(vp, SDL_CONTROLLER_AXIS_LEFTX, 20000);
  gamepad_player(0, PAD_MODE_ANALOG);
  sample_pad_into_sio();
  // The bit being set means cross is released, although the axis is far beyond the threshold.
  EXPECT_EQ(pad_buttons[0] & kCross, kCross);
  gamepad_player(0, PAD_MODE_DIGITAL);
  sample_pad_into_sio();
  // Zero means both bits are cleared: one deflection presses cross through the new mapping and
  // right through the stick.
  EXPECT_EQ(pad_buttons[0] & (kCross | kRight), 0);
  // 20000 is now inside the deadzone, so both presses disappear without the stick having moved.
  g_players[0].deadzone = 25000;
  sample_pad_into_sio();
  EXPECT_EQ(pad_buttons[0], 0xFFFF);
  g_players[0].deadzone = 0;  // falls back to controller_deadzone
  sample_pad_into_sio();
  EXPECT_EQ(pad_buttons[0] & kCross, 0);
}

// A stick whose entries are not the default axes is synthesised: full
// deflections or the centre.
TEST_F(PadSampling, RemappedStickIsSynthesised) {
  kvtest::VirtualPad& vp = plug("Synth Pad");
  // Only the up entry is changed, yet x is synthesised too: further down 5000, a small deflection,
  // reads as a full 0xFF.
  apply_sources_to_map("ls_up", "lefty-, dpup");
  PlayerInput& p = gamepad_player(0, PAD_MODE_ANALOG);
  uint8_t out[4];
  // pad_sticks_for writes to the caller's buffer, so these checks need no sample and leave the
  // port alone.
  pad_sticks_for(p, out);
  EXPECT_EQ((Stick{out[0], out[1], out[2], out[3]}), kCentred);
  axis(vp, SDL_CONTROLLER_AXIS_LEFTX, 5000);
  button(vp, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  pad_sticks_for(p, out);
  EXPECT_EQ((Stick{out[0], out[1], out[2], out[3]}), (Stick{0xFF, 0x00, 0x80, 0x80}));
  // Down wins over up when both are active.
  axis(vp, SDL_CONTROLLER_AXIS_LEFTY, 9000);
  // The d-pad's up is still held from before, and 9000 on the y axis activates down as well.
  pad_sticks_for(p, out);
  EXPECT_EQ(out[1], 0xFF);
  // Without a controller: centred.
  PlayerInput none;
  pad_sticks_for(none, out);
  EXPECT_EQ((Stick{out[0], out[1], out[2], out[3]}), kCentred);
  // A null controller reads as an idle pad, not as an error.
  EXPECT_EQ(controller_pad_buttons(controller_map, nullptr, false, 0), 0xFFFF);
}

TEST_F(PadSampling, PerDeviceMappingFollowsTheGuid) {
  kvtest::VirtualPad& vp = plug("Mapped Pad");
  // Works on a copy, so the shared map keeps its default cross entry and the change applies to
  // this GUID alone.
  PsxControllerMap m = controller_map;
  for (PsxButtonMap& e : m)
    if (std::string(e.name) == "cross") e.sources = {{INPUT_SOURCE_BUTTON, SDL_CONTROLLER_BUTTON_B}};
  controller_maps_by_guid[vp.guid] = m;
  gamepad_player(0, PAD_MODE_DIGITAL);
  // The map is looked up by the player's recorded GUID, so the rest of the test means nothing
  // unless opening the pad has stored it.
  ASSERT_EQ(std::string(g_players[0].guid), vp.guid);
  button(vp, SDL_CONTROLLER_BUTTON_B, true);
  sample_pad_into_sio();
  // Circle's entry was copied unchanged and still names B as well, so one button clears two bits:
  // 0x4000 and 0x2000 leave 0x9FFF.
  EXPECT_EQ(pad_buttons[0], uint16_t(0xFFFF & ~(kCross | 0x2000))) << "b is cross here and circle by default";
  // The per-GUID maps are global and would otherwise carry over into later tests.
  controller_maps_by_guid.clear();
}

// Keyboard players are digital; a gamepad player's pad answers to its own
// keyboard bindings too.
TEST_F(PadSampling, KeyboardFeedsEveryPlayersPad) {
  g_players[0].kind = PLAYER_KIND_KEYBOARD;
  // The analog setting is stored but has no effect for a keyboard player without a policy, as the
  // analog flag of 0 below shows.
  g_players[0].pad_mode = PAD_MODE_ANALOG;
  g_keys[SDL_SCANCODE_X] = 1;      // cross
  g_keys[SDL_SCANCODE_RIGHT] = 1;  // right and the left stick's right
  sample_pad_into_sio();
  EXPECT_EQ(pad_buttons[0], uint16_t(0xFFFF & ~(kCross | kRight)));
  EXPECT_EQ(presented_analog(0), 0);
  EXPECT_EQ(sticks(0), kCentred);

  kvtest::VirtualPad& vp = plug("Kb Pad");
  gamepad_player(1, PAD_MODE_ANALOG);
  button(vp, SDL_CONTROLLER_BUTTON_START, true);
  sample_pad_into_sio();
  // The X and Right keys are still down from the first half and join the controller's Start:
  // 0x4000, 0x0020 and 0x0008 leave 0xBFD7. The direction key keeps its d-pad bit in analog mode,
  // which a deflected stick does not.
  EXPECT_EQ(pad_buttons[1], uint16_t(0xFFFF & ~(kCross | kRight | kStart)));
  EXPECT_EQ(presented_analog(1), 1);
  EXPECT_EQ(sticks(1), (Stick{0xFF, 0x80, 0x80, 0x80})) << "held keys drive the analog stick";
}

TEST_F(PadSampling, OnlyConfiguredPadsAreWritten) {
  // Counts outside 0 to 2 are covered by 7, which still writes pad 2. A count of 2 is not enough
  // by itself: the player also needs a source.
  const struct {
    int count;
    uint32_t kind2;
    bool pad2_written;
  } cases[] = {{2, PLAYER_KIND_KEYBOARD, true}, {1, PLAYER_KIND_KEYBOARD, false}, {0, PLAYER_KIND_KEYBOARD, false},
               {7, PLAYER_KIND_KEYBOARD, true}, {2, PLAYER_KIND_NONE, false}};
  g_keys[SDL_SCANCODE_X] = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    g_players[0].kind = PLAYER_KIND_NONE;
    g_players[1].kind = c.kind2;
    g_offline_pad_count = c.count;
    // 0x1234 marks a slot as untouched; a sample that wrote an idle pad would leave 0xFFFF
    // instead.
    sio_set_pad_state_slot(0, 0x1234);
    sio_set_pad_state_slot(1, 0x1234);
    sample_pad_into_sio();
    EXPECT_EQ(pad_buttons[0], 0x1234) << "player 1 has no source";
    EXPECT_EQ(pad_buttons[1], c.pad2_written ? uint16_t(0xFFFF & ~kCross) : 0x1234);
  }
}

// After a save-state load: released before the minimum whatever is held,
// then released only while something is held, never past the maximum.
TEST_F(PadSampling, InputGuardAfterALoad) {
  kvtest::VirtualPad& vp = plug("Guard Pad");
  gamepad_player(0, PAD_MODE_ANALOG);
  // The stick stays deflected through all the cases. It does not count as something held, since
  // the guard still ends at tick 1090 when no button or key is down.
  axis(vp, SDL_CONTROLLER_AXIS_LEFTX, 30000);
  const struct {
    const char* what;
    uint32_t t;
    bool cross_held, return_held, keyboard_cross;
    bool released, still_armed;
  } cases[] = {
      {"before the minimum, nothing held", 1050, false, false, false, true, true},
      {"before the minimum, a button held", 1089, true, false, false, true, true},
      {"after the minimum, a button held", 1200, true, false, false, true, true},
      {"after the minimum, Return held", 1200, false, true, false, true, true},
      {"after the minimum, a bound key held", 1200, false, false, true, true, true},
      {"after the minimum, nothing held", 1090, false, false, false, false, false},
      {"at the maximum, a button held", 1700, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Armed again for each case, because a case that ends the guard sets both limits to 0. The
    // window runs from 1090 to 1700, and both limits count as reached at the exact tick.
    g_savestate_input_guard_min_until = 1000 + 90;
    g_savestate_input_guard_max_until = 1000 + 700;
    g_ticks = c.t;
    button(vp, SDL_CONTROLLER_BUTTON_A, c.cross_held);
    g_keys[SDL_SCANCODE_RETURN] = c.return_held;
    g_keys[SDL_SCANCODE_X] = c.keyboard_cross;
    sample_pad_into_sio();
    if (c.released) {
      EXPECT_EQ(pad_buttons[0], 0xFFFF);
      EXPECT_EQ(sticks(0), kCentred);
    } else {
      EXPECT_EQ(pad_buttons[0], c.cross_held ? uint16_t(0xFFFF & ~kCross) : 0xFFFF);
      // Once the guard ends, the same sample already delivers the real input; no idle sample
      // follows.
      EXPECT_NE(sticks(0), kCentred);
    }
    EXPECT_EQ(presented_analog(0), 1) << "the pad keeps its mode";
    EXPECT_EQ(g_savestate_input_guard_max_until != 0, c.still_armed);
    EXPECT_EQ(g_savestate_input_guard_min_until != 0, c.still_armed);
  }
  // Tick values compare by signed difference, across the 32-bit wrap.
  g_savestate_input_guard_min_until = 0x00000010;
  g_savestate_input_guard_max_until = 0x00000200;
  // 0xFFFFFFF0 is 32 ticks before 0x10 when the difference is taken as signed. An unsigned
  // comparison would put it past both limits and end the guard.
  g_ticks = 0xFFFFFFF0u;
  button(vp, SDL_CONTROLLER_BUTTON_A, false);
  sample_pad_into_sio();
  EXPECT_EQ(pad_buttons[0], 0xFFFF);
  // Nothing is held, so the button word would be idle with or without the guard; the limit that is
  // still set shows that it has not expired.
  EXPECT_NE(g_savestate_input_guard_max_until, 0u);
}

// Stands in for a mod's policy. The policy is a plain function pointer and cannot carry state, so
// the record and the answer are static. Each query is copied because the pointer belongs to the
// caller.
struct PolicySpy {
  static inline std::vector<PadPolicyQuery> queries;
  static inline uint32_t answer = 1;
  static uint32_t call(const PadPolicyQuery* q) {
    queries.push_back(*q);
    return answer;
  }
};

TEST_F(PadSampling, PresentationPolicyPicksTheMode) {
  PolicySpy::queries.clear();
  PolicySpy::answer = 1;
  g_mod_controller_policy[0] = {PolicySpy::call, 1, 1};
  g_players[0].kind = PLAYER_KIND_KEYBOARD;
  g_keys[SDL_SCANCODE_UP] = 1;
  g_keys[SDL_SCANCODE_X] = 1;
  sample_pad_into_sio();
  // One sample asks the policy once; a second query here would mean that mods see duplicate calls.
  ASSERT_EQ(PolicySpy::queries.size(), 1u);
  const PadPolicyQuery& q = PolicySpy::queries[0];
  EXPECT_EQ(q.size, 48u);
  // The query numbers players from 1 and slots from 0. Its modes are 1 for analog and 2 for
  // digital, the same values the policy answers with.
  EXPECT_EQ(q.player, 1u);
  EXPECT_EQ(q.slot, 0u);
  EXPECT_EQ(q.configured_mode, 2u) << "keyboard players are digital by default";
  EXPECT_EQ(q.current_mode, 2u);
  // The Up key moves left_y to 0x00 below, yet stick_moved stays 0: keys do not count as stick
  // movement.
  EXPECT_EQ(q.stick_moved, 0u);
  EXPECT_EQ(q.dpad_pressed, 1u);
  EXPECT_EQ(q.buttons, uint32_t(0xFFFF & ~(kUp | kCross)));
  EXPECT_EQ(q.left_y, 0x00u) << "the keyboard's stick bindings are pre-sampled";
  EXPECT_EQ(presented_analog(0), 1) << "the policy made the keyboard pad analog";
  EXPECT_EQ(sticks(0), (Stick{0x80, 0x00, 0x80, 0x80}));

  // An invalid answer is reported on every sample and the base mode stays.
  PolicySpy::answer = 0;
  // Runs twice to show that the message is repeated and not limited to the first bad answer. The
  // earlier analog answer does not linger either: the pad is back to digital.
  for (int i = 0; i < 2; i++) {
    testing::internal::CaptureStderr();
    sample_pad_into_sio();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kestrovan: mod controller policy returned invalid mode 0 (player 1)\n");
    EXPECT_EQ(presented_analog(0), 0);
  }
}

TEST_F(PadSampling, PolicySeesTheControllersStickAndDpad) {
  kvtest::VirtualPad& vp = plug("Policy Pad");
  PolicySpy::queries.clear();
  PolicySpy::answer = 2;
  g_mod_controller_policy[1] = {PolicySpy::call, 2, 0};
  gamepad_player(1, PAD_MODE_ANALOG);
  axis(vp, SDL_CONTROLLER_AXIS_LEFTX, 3000);
  // stick_moved uses the length of the deflection, while the digital d-pad tests each axis alone.
  // That is why the policy hears of movement but the final word holds just the d-pad's left,
  // 0xFF7F.
  axis(vp, SDL_CONTROLLER_AXIS_LEFTY, 3000);  // length 4243 > 3277, each axis below it
  button(vp, SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
  sample_pad_into_sio();
  ASSERT_EQ(PolicySpy::queries.size(), 1u);
  const PadPolicyQuery& q = PolicySpy::queries[0];
  EXPECT_EQ(q.player, 2u);
  EXPECT_EQ(q.slot, 1u);
  EXPECT_EQ(q.configured_mode, 1u);
  EXPECT_EQ(q.stick_moved, 1u);
  EXPECT_EQ(q.dpad_pressed, 1u);
  EXPECT_GT(q.left_x, 0x80u);
  EXPECT_EQ(presented_analog(1), 0) << "the policy answered digital";
  EXPECT_EQ(sticks(1), kCentred);
  EXPECT_EQ(pad_buttons[1], uint16_t(0xFFFF & ~kLeft)) << "digital: the stick stays below the threshold per axis";
}

// A self-check override: pad 1's word, with its d-pad on the left stick in
// analog mode.
TEST_F(PadSampling, OverrideWordDrivesTheLeftStickWhenAnalog) {
  const struct {
    uint32_t kind;
    int mode;
    uint16_t word;
    // Opposite directions resolve as for a synthesised stick: 0xFF0F has all four pressed, and
    // right and down win with 0xFF, 0xFF.
    Stick want;
    int analog;
  } cases[] = {
      {PLAYER_KIND_CONTROLLER, PAD_MODE_ANALOG, 0xFFEF, {0x80, 0x00, 0x80, 0x80}, 1},  // up
      {PLAYER_KIND_CONTROLLER, PAD_MODE_ANALOG, 0xFF0F, {0xFF, 0xFF, 0x80, 0x80}, 1},  // all four: right, down win
      {PLAYER_KIND_CONTROLLER, PAD_MODE_ANALOG, 0xFF7F, {0x00, 0x80, 0x80, 0x80}, 1},  // left
      {PLAYER_KIND_CONTROLLER, PAD_MODE_DIGITAL, 0xFFEF, kCentred, 0},
      {PLAYER_KIND_KEYBOARD, PAD_MODE_ANALOG, 0xFFEF, kCentred, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    g_players[0].kind = c.kind;
    g_players[0].pad_mode = c.mode;
    apply_input_override_to_sio(c.word);
    // The word arrives unchanged in either mode, so in analog mode a direction shows both as a
    // d-pad bit and as a stick byte.
    EXPECT_EQ(pad_buttons[0], c.word);
    EXPECT_EQ(sticks(0), c.want);
    EXPECT_EQ(presented_analog(0), c.analog);
  }
  // A policy is asked with a centred stick and the word's d-pad.
  PolicySpy::queries.clear();
  PolicySpy::answer = 1;
  g_mod_controller_policy[0] = {PolicySpy::call, 1, 1};
  g_players[0].kind = PLAYER_KIND_KEYBOARD;
  apply_input_override_to_sio(0xFFDF);
  ASSERT_EQ(PolicySpy::queries.size(), 1u);
  EXPECT_EQ(PolicySpy::queries[0].configured_mode, 2u);
  EXPECT_EQ(PolicySpy::queries[0].dpad_pressed, 1u);
  // The query still shows the centre although the stick ends at 0xFF: the word's d-pad is put on
  // the stick after the policy has chosen analog.
  EXPECT_EQ(PolicySpy::queries[0].left_x, 0x80u);
  EXPECT_EQ(sticks(0), (Stick{0xFF, 0x80, 0x80, 0x80}));
}

// PSX_DEV_INPUT: every connected controller feeds pad 1, even without a
// configured source.
TEST_F(PadSampling, DeveloperSwitchFeedsPadOneFromEveryController) {
  kvtest::VirtualPad& a = plug("Dev Pad A");
  kvtest::VirtualPad& b = plug("Dev Pad B");
  button(a, SDL_CONTROLLER_BUTTON_A, true);
  button(b, SDL_CONTROLLER_BUTTON_START, true);
  axis(b, SDL_CONTROLLER_AXIS_RIGHTX, 32767);
  for (const char* value : {"0", "", "off", "2"}) {
    kvtest::ScopedEnv env("PSX_DEV_INPUT", value);
    // The reset comes after the variable is set and before the sample, so that each value in the
    // list is judged afresh.
    pad_sampling_reset_dev_input_for_test();
    // Player 1 has no source, so with the switch off the marker must survive.
    sio_set_pad_state_slot(0, 0x1234);
    sample_pad_into_sio();
    EXPECT_FALSE(dev_any_input_enabled()) << value;
    EXPECT_EQ(pad_buttons[0], 0x1234) << value;
  }
  // Case and surrounding blanks are ignored; a number other than 1, such as the 2 above, does not
  // turn the switch on.
  for (const char* value : {"1", " TRUE ", "yes", "On"}) {
    kvtest::ScopedEnv env("PSX_DEV_INPUT", value);
    pad_sampling_reset_dev_input_for_test();
    sample_pad_into_sio();
    EXPECT_TRUE(dev_any_input_enabled()) << value;
    // Cross comes from one controller and Start from the other, merged into a single word: 0xFFFF
    // & ~0x4008 = 0xBFF7.
    EXPECT_EQ(pad_buttons[0], uint16_t(0xFFFF & ~(kCross | kStart))) << value;
    EXPECT_EQ(sticks(0), (Stick{0x80, 0x80, 0xFF, 0x80})) << value;
    EXPECT_EQ(presented_analog(0), 1) << value;
  }
}

}  // namespace

namespace {

// With the developer switch, a policy for pad 1 hears about every
// controller's stick and d-pad even though player 1 has no device.
TEST_F(PadSampling, PolicyAsksEveryControllerUnderTheDeveloperSwitch) {
  kvtest::VirtualPad& a = plug("Dev Policy A");
  kvtest::VirtualPad& b = plug("Dev Policy B");
  kvtest::ScopedEnv env("PSX_DEV_INPUT", "1");
  pad_sampling_reset_dev_input_for_test();
  PolicySpy::queries.clear();
  PolicySpy::answer = 1;
  g_mod_controller_policy[0] = {PolicySpy::call, 1, 1};
  sample_pad_into_sio();
  // This first sample sets the baseline: two idle controllers must not report movement or a
  // direction.
  ASSERT_EQ(PolicySpy::queries.size(), 1u);
  EXPECT_EQ(PolicySpy::queries[0].stick_moved, 0u);
  EXPECT_EQ(PolicySpy::queries[0].dpad_pressed, 0u);

  axis(b, SDL_CONTROLLER_AXIS_LEFTY, -9000);
  button(a, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
  sample_pad_into_sio();
  // The record is not cleared between the samples, so the new query is the second entry.
  ASSERT_EQ(PolicySpy::queries.size(), 2u);
  EXPECT_EQ(PolicySpy::queries[1].stick_moved, 1u);
  EXPECT_EQ(PolicySpy::queries[1].dpad_pressed, 1u);
  EXPECT_EQ(pad_buttons[0], uint16_t(0xFFFF & ~kDown));
  // The byte is 25 steps from the centre, which fits travel counted from the edge of the deadzone:
  // (9000 - 3277) / (32767 - 3277) x 127 is about 25.
  EXPECT_EQ(sticks(0), (Stick{0x80, 0x67, 0x80, 0x80})) << "controller B's stick";
}

// The Start query of the start diagnostics.
TEST_F(PadSampling, StartHeldQuery) {
  kvtest::VirtualPad& vp = plug("Start Pad");
  // The controller is plugged in, but no player has claimed it yet.
  EXPECT_EQ(netplay_sdl_start_held(0), 0) << "no source";
  gamepad_player(0, PAD_MODE_ANALOG);
  EXPECT_EQ(netplay_sdl_start_held(0), 0);
  button(vp, SDL_CONTROLLER_BUTTON_START, true);
  // Reads the controller directly: no sample happens between the press and the query.
  EXPECT_EQ(netplay_sdl_start_held(0), 1);
  EXPECT_EQ(netplay_sdl_start_held(1), 0);
  // Indices outside the two players answer 0 instead of reading past the array.
  EXPECT_EQ(netplay_sdl_start_held(2), 0);
  EXPECT_EQ(netplay_sdl_start_held(-1), 0);
}

}  // namespace
