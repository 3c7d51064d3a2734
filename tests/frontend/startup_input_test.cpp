/*
 * Tests two separate parts of the input start-up: turning a host stick position into the two bytes
 * a DualShock reports, and registering a mod's controller policy per player. The first is a pure
 * calculation checked against a table. The second writes to the global g_mod_controller_policy,
 * which is cleared before each row and again at the end.
 */
#include "frontend/startup_input.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StickConversion, RadialDeadzoneAndOuterMagnitude) {
  // The length of the stick vector decides whether it is centred, not each axis alone. The
  // expected bytes fit 128 plus the scaled value divided by 256 and rounded down: 8187 gives 31,
  // so 0x9F, and about -8000 gives -32, so 0x60.
  const struct {
    int16_t x, y;
    int deadzone, min_outer;
    uint8_t want_x, want_y;
  } cases[] = {
      {0, 0, 3277, 0, 0x80, 0x80},
      {3277, 0, 3277, 0, 0x80, 0x80},        // on the deadzone: centred
      {2400, 2400, 3277, 8000, 0x96, 0x96},  // each axis inside, the length (3394) beyond
      {32767, 0, 3277, 0, 0xFF, 0x80},
      {-32768, 0, 3277, 0, 0x00, 0x80},      // length above 32767 is clamped
      {0, -32768, 0, 0, 0x80, 0x00},
      {20000, 20000, 0, 0, 0xCE, 0xCE},      // no deadzone: unchanged
      {3278, 0, 3277, 8000, 0x9F, 0x80},     // first step out reaches the outer minimum
      {3500, 0, 3277, 0, 0x80, 0x80},        // just beyond: v = 248 stays in the centre byte
      {3500, 0, 3277, 8000, 0x9F, 0x80},     // v = 8187
      {32767, -32768, 32767, 8000, 0x80, 0x80},
      {-3278, 0, 3277, 8000, 0x60, 0x80},
      {3278, 0, 3277, 99999, 0xFF, 0x80},    // outer minimum clamped to 32767
      {32767, 32767, 32767, 0, 0x80, 0x80},  // deadzone above 32766: always centred
      {1, 0, -50, 0, 0x80, 0x80},            // a negative deadzone counts as 0
      {30000, 0, -50, 0, 0xF5, 0x80},
  };
  for (const auto& c : cases) {
    uint8_t x = 0, y = 0;
    psx_stick_to_dualshock(c.x, c.y, c.deadzone, c.min_outer, &x, &y);
    EXPECT_EQ(x, c.want_x) << c.x << "," << c.y << " dz " << c.deadzone << " outer " << c.min_outer;
    EXPECT_EQ(y, c.want_y) << c.x << "," << c.y << " dz " << c.deadzone << " outer " << c.min_outer;
  }
  psx_stick_to_dualshock(32767, 0, 0, 0, nullptr, nullptr);  // null outputs are ignored
}

uint32_t analog_policy(const PadPolicyQuery*) { return 1; }

// Valid registrations have player index 0 or 1, a callback and mode 1 or 2. The capable value is
// reduced to 0 or 1, so 7 is stored as 1. A rejected call must leave both players' callbacks null.
TEST(ControllerPolicyRegistration, StoresValidAndRejectsInvalid) {
  const struct {
    uint32_t index;
    PadPolicyCallback cb;
    uint32_t mode, capable;
    int ok;
  } cases[] = {
      {0, analog_policy, 1, 7, 1}, {1, analog_policy, 2, 0, 1}, {2, analog_policy, 1, 1, 0},
      {0, nullptr, 1, 1, 0},       {1, analog_policy, 3, 1, 0}, {1, analog_policy, 0, 1, 0},
  };
  for (const auto& c : cases) {
    for (PadPolicy& p : g_mod_controller_policy) p = PadPolicy{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(c.index, c.cb, c.mode, c.capable), c.ok);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.ok) {
      EXPECT_EQ(err, "kestrovan: mod rejected controller-presentation policy (player " + std::to_string(c.index) +
                         ", initial mode " + std::to_string(c.mode) + ")\n");
      for (const PadPolicy& p : g_mod_controller_policy) EXPECT_EQ(p.callback, nullptr);
      continue;
    }
    EXPECT_EQ(err, "");
    const PadPolicy& p = g_mod_controller_policy[c.index];
    EXPECT_EQ(p.callback, analog_policy);
    EXPECT_EQ(p.initial_mode, int32_t(c.mode));
    EXPECT_EQ(p.config_capable, c.capable ? 1 : 0);
  }
  for (PadPolicy& p : g_mod_controller_policy) p = PadPolicy{};
}

}  // namespace
