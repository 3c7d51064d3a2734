// The save-state menu's modal loop on SDL's dummy video driver: pushed key
// events, a virtual game controller and fake ticks, with the save-state
// service configured on a temporary folder.
#include "host/savestate_menu.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/startup.h"
#include "host/host_keymap.h"
#include "host/host_loop.h"
#include "host/host_osd.h"
#include "host/osd_toasts.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "host/virtual_pads.h"
#include "state/crash_trace.h"
#include "state/savestate.h"
#include "support/temp_dir.h"

namespace {

struct HostExit {
  int code;
};
// Replaces the process exit: the exception unwinds out of the menu loop, so a test can catch the
// code and go on.
void throwing_exit(int code) { throw HostExit{code}; }

using kvtest::g_toasts;
using kvtest::note_toast;
using kvtest::Toast;

using kvtest::g_ticks;

// Each test gets its own temporary folder, so slots are empty until write_slot fills one. Time
// stands still at 1000 unless a test sets g_ticks, and key events wait in SDL's queue until the
// loop handles them.
class SaveStateMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    // SDL reads the driver name during SDL_Init, so it has to be set first.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // No window has focus here: controller input must still count.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    host_keymap_load(nullptr);
    host_loop_set_exit_hook(throwing_exit);
    host_osd_set_push_observer_for_test(note_toast);
    g_ticks = 1000;
    savestate_menu_set_ticks_source_for_test(kvtest::test_ticks);
    g_toasts.clear();
    savestate_reset();
    savestate_configure(dir_.path().c_str(), 0x1234, 0x80010000, "openbios", 0);
    // Starting from zero lets a test tell that closing the menu armed the guard.
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    savestate_menu_slot = 0;
  }
  // The order counts: the menu closes while the hooks and SDL are still there, the controller is
  // closed before clearing the player drops its pointer, and the joystick is closed before its
  // virtual device goes. SDL_Quit comes last, as earlier calls need SDL.
  void TearDown() override {
    if (savestate_menu_open) savestate_menu_close(false);
    if (g_players[0].controller) SDL_GameControllerClose(g_players[0].controller);
    g_players[0] = PlayerInput{};
    if (joystick_) SDL_JoystickClose(joystick_);
    if (index_ >= 0) SDL_JoystickDetachVirtual(index_);
    savestate_menu_set_ticks_source_for_test(nullptr);
    host_osd_set_push_observer_for_test(nullptr);
    host_loop_set_exit_hook(nullptr);
    savestate_reset();
    SDL_Quit();
  }
  static void key(SDL_Keycode sym, Uint16 mod = KMOD_NONE, bool up = false) {
    SDL_Event ev{};
    ev.type = up ? SDL_KEYUP : SDL_KEYDOWN;
    ev.key.keysym.sym = sym;
    ev.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
    ev.key.keysym.mod = mod;
    SDL_PushEvent(&ev);
  }
  // Opens the menu on `slot`, pushes the keys, then runs the loop (keys
  // that leave it open end with Escape).
  static void run(int slot, const std::vector<SDL_Keycode>& keys, int open_key = 0) {
    savestate_menu_slot = slot;
    savestate_menu_open_with(open_key);
    for (SDL_Keycode k : keys) key(k);
    key(SDLK_ESCAPE);
    savestate_menu_run_loop();
  }
  static std::string status() {
    char buf[160];
    savestate_status_json(buf, sizeof buf);
    return buf;
  }
  void write_slot(int slot) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(savestate_write_slot(slot, bytes, sizeof bytes), 1);
  }
  // Player 1's controller: a virtual one.
  void plug_controller() {
    index_ = kvtest::attach_virtual_controller("menu pad");
    ASSERT_GE(index_, 0) << SDL_GetError();
    joystick_ = SDL_JoystickOpen(index_);
    g_players[0].controller = SDL_GameControllerOpen(index_);
    ASSERT_NE(g_players[0].controller, nullptr) << SDL_GetError();
    // The device-added events would make the loop refresh the players.
    SDL_PumpEvents();
    // Flushing removes only events already queued, so the pump has to come first.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  void press(SDL_GameControllerButton b, bool down) {
    // The button's enum value serves as the joystick button index. The update then brings the new
    // state in, so the next pass sees it.
    SDL_JoystickSetVirtualButton(joystick_, b, down ? 1 : 0);
    SDL_GameControllerUpdate();
  }
  bool has_toast(const std::string& text, int ms) const {
    for (const Toast& t : g_toasts)
      if (t.text == text && t.ms == ms) return true;
    return false;
  }

  kvtest::TempDir dir_;
  int index_ = -1;
  SDL_Joystick* joystick_ = nullptr;
};

// Twelve slots, 0 to 11, wrap at both ends. The number row follows the keyboard: 1 is slot 0 and 9
// is slot 8, then 0, minus and equals pick 9, 10 and 11.
TEST_F(SaveStateMenu, KeysPickAndMoveTheSlotWithWrapAround) {
  struct Case {
    int from;
    SDL_Keycode key;
    int to;
  } cases[] = {
      {0, SDLK_LEFT, 11}, {11, SDLK_RIGHT, 0}, {0, SDLK_UP, 11}, {11, SDLK_DOWN, 0}, {3, SDLK_1, 0},
      {3, SDLK_9, 8},     {3, SDLK_0, 9},      {3, SDLK_MINUS, 10}, {3, SDLK_EQUALS, 11},
  };
  for (const Case& c : cases) {
    run(c.from, {c.key});
    EXPECT_EQ(savestate_menu_slot, c.to) << "from " << c.from << " key " << SDL_GetKeyName(c.key);
    EXPECT_EQ(savestate_menu_open, 0);
  }
  EXPECT_TRUE(has_toast("Save states closed", 800));
  EXPECT_NE(g_savestate_input_guard_max_until, 0u) << "the loop's end arms the input guard";
  // Ticks stayed at 1000, so the two limits are 1090 and 1700.
  EXPECT_EQ(g_savestate_input_guard_min_until, 1000u + 90);
  EXPECT_EQ(g_savestate_input_guard_max_until, 1000u + 700);
}

TEST_F(SaveStateMenu, ShiftReturnSavesAndReturnLoads) {
  write_slot(4);
  savestate_menu_slot = 4;
  savestate_menu_open_with(0);
  // No Escape is pushed here, so the loop returns only because the accepted save closed the menu.
  // The save is still pending then, since the menu just stages it.
  key(SDLK_RETURN, KMOD_LSHIFT);
  savestate_menu_run_loop();  // an accepted request closes the menu
  EXPECT_NE(status().find("\"pending\":1,\"last_ok\":"), std::string::npos) << status();
  EXPECT_NE(status().find("\"last_op\":\"save\",\"last_slot\":4"), std::string::npos) << status();
  EXPECT_FALSE(has_toast("Save states closed", 800)) << "closed without a message";

  // Starting the service again on the same folder keeps the save request out of the check for the
  // load, and the slot written above is still there to load.
  savestate_reset();
  savestate_configure(dir_.path().c_str(), 0x1234, 0x80010000, "openbios", 0);
  savestate_menu_open_with(0);
  key(SDLK_RETURN);
  savestate_menu_run_loop();
  EXPECT_NE(status().find("\"last_op\":\"load\",\"last_slot\":4"), std::string::npos) << status();
}

TEST_F(SaveStateMenu, LoadOfAnEmptySlotIsRefused) {
  // Both Return and L ask for a load. Messages number the slots from 1, so slot 2 appears as "Slot
  // 3".
  run(2, {SDLK_RETURN, SDLK_l});
  EXPECT_TRUE(has_toast("Slot 3 is empty", 1200));
  EXPECT_EQ(savestate_pending(), 0) << "no load was staged";
  EXPECT_TRUE(has_toast("Save states closed", 800)) << "the menu stayed open until Escape";
}

// If the first F7 were taken, the menu would close with the slot still at 5; a result of 6 shows
// that Right was handled after it.
TEST_F(SaveStateMenu, OpeningKeyIsIgnoredUntilReleased) {
  savestate_menu_slot = 5;
  savestate_menu_open_with(SDLK_F7);
  key(SDLK_F7);  // still held from opening
  key(SDLK_RIGHT);
  key(SDLK_F7, KMOD_NONE, true);
  key(SDLK_F7);  // pressed again: the menu hotkey closes
  savestate_menu_run_loop();
  EXPECT_EQ(savestate_menu_slot, 6);
  EXPECT_EQ(savestate_menu_open, 0);
  EXPECT_EQ(savestate_menu_open_key, 0);
  EXPECT_TRUE(has_toast("Save states closed", 800));
}

TEST_F(SaveStateMenu, HeldDpadStepsOnceThenEvery160Ms) {
  plug_controller();
  savestate_menu_slot = 0;
  savestate_menu_open_with(0);
  press(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
  struct Step {
    uint32_t at;
    int slot;
  } steps[] = {{1000, 1}, {1010, 1}, {1159, 1}, {1160, 2}, {1300, 2}, {1320, 3}};
  // The step at 1000 makes the next one due at 1160, so 1159 still shows slot 1, and the step at
  // 1160 makes 1320 the next.
  for (const Step& s : steps) {
    g_ticks = s.at;
    savestate_menu_loop_pass();
    EXPECT_EQ(savestate_menu_slot, s.slot) << "at " << s.at;
  }
  press(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, false);
  g_ticks = 1330;
  savestate_menu_loop_pass();
  EXPECT_EQ(savestate_menu_slot, 3);
  press(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
  // This is only 20 ms after the step at 1320, so the 160 ms wait applies to a held direction and
  // not to a change of direction.
  g_ticks = 1340;
  savestate_menu_loop_pass();
  EXPECT_EQ(savestate_menu_slot, 2) << "a new direction steps at once";
  press(SDL_CONTROLLER_BUTTON_DPAD_LEFT, false);
  press(SDL_CONTROLLER_BUTTON_B, true);
  savestate_menu_loop_pass();
  EXPECT_EQ(savestate_menu_open, 0) << "B cancels";
  EXPECT_TRUE(has_toast("Save states closed", 800));
}

TEST_F(SaveStateMenu, GamepadXSavesAndAOnAnEmptySlotIsRefused) {
  plug_controller();
  savestate_menu_slot = 7;
  savestate_menu_open_with(0);
  press(SDL_CONTROLLER_BUTTON_A, true);
  // Two passes run with A down: the first refuses the load and the second must stay quiet, which
  // the count at the end checks.
  savestate_menu_loop_pass();
  savestate_menu_loop_pass();
  EXPECT_TRUE(has_toast("Slot 8 is empty", 1200));
  EXPECT_EQ(savestate_menu_open, 1);
  press(SDL_CONTROLLER_BUTTON_A, false);
  press(SDL_CONTROLLER_BUTTON_X, true);
  savestate_menu_loop_pass();
  EXPECT_EQ(savestate_menu_open, 0);
  EXPECT_NE(status().find("\"last_op\":\"save\",\"last_slot\":7"), std::string::npos) << status();
  int empty = 0;
  for (const Toast& t : g_toasts) empty += t.text == "Slot 8 is empty";
  EXPECT_EQ(empty, 1) << "a held A fires once";
}

TEST_F(SaveStateMenu, WindowCloseInsideTheMenuExitsAfterShutdown) {
  // The counter is not reset between tests, so the check uses the difference from this value.
  const int shutdowns = shutdown_runtime_calls();
  savestate_menu_open_with(0);
  SDL_Event ev{};
  ev.type = SDL_QUIT;
  SDL_PushEvent(&ev);
  // -1 stays if the loop returns without calling the exit hook, and then the check for 0 fails.
  int code = -1;
  try {
    savestate_menu_run_loop();
  } catch (const HostExit& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 0);
  ASSERT_NE(psx_crash_trace_exit_origin(), nullptr);
  EXPECT_STREQ(psx_crash_trace_exit_origin(), "sdl_window_close");
  EXPECT_EQ(shutdown_runtime_calls() - shutdowns, 1);
}

}  // namespace
