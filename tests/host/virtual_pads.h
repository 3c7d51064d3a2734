// SDL with the dummy video driver and virtual game controllers standing in
// for real ones, plus a keyboard state and a tick count the tests set.
#pragma once
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "devices/sio.h"
#include "host/input_config.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "platform/exe_path.h"
#include "support/temp_dir.h"

namespace kvtest {

inline uint8_t g_keys[512];
inline uint32_t g_ticks = 0;
inline const uint8_t* test_keys() { return g_keys; }
inline uint32_t test_ticks() { return g_ticks; }

// Rumble requests a virtual controller received.
struct RumbleCall {
  int device;
  uint16_t low, high;
};
inline std::vector<RumbleCall> g_rumble_calls;

// Attaches a virtual game controller (SDL gives it a mapping with button n =
// SDL game-controller button n and axis n = axis n); returns its device
// index, or -1 with SDL's error set.
inline int attach_virtual_controller(const char* name, void* userdata = nullptr,
                                     int (*rumble)(void*, Uint16, Uint16) = nullptr) {
  SDL_VirtualJoystickDesc d;
  SDL_zero(d);
  d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  d.naxes = SDL_CONTROLLER_AXIS_MAX;
  d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  d.name = name;
  d.userdata = userdata;
  d.Rumble = rumble;
  return SDL_JoystickAttachVirtualEx(&d);
}

struct VirtualPad {
  int id = 0;            // which attach this was
  SDL_Joystick* joystick = nullptr;  // held open to set values
  SDL_JoystickID instance = -1;
  std::string guid;
};

class VirtualPads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SDL_setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }

  void SetUp() override {
    // Default mapping and keyboard bindings from files written beside a
    // stand-in executable.
    exe_ = dir_.path() / "kestrovan";
    write_text(exe_, "");
    platform::set_executable_path_for_test(exe_);
    ::testing::internal::CaptureStdout();
    load_input_config(exe_.c_str());
    ::testing::internal::GetCapturedStdout();
    controller_deadzone = 3277;
    controller_anti_deadzone = 0;

    std::memset(g_keys, 0, sizeof g_keys);
    g_ticks = 1000;
    g_rumble_calls.clear();
    pad_sampling_set_keyboard_source_for_test(test_keys);
    pad_sampling_set_ticks_source_for_test(test_ticks);
    pad_sampling_reset_dev_input_for_test();
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    g_offline_pad_count = 2;
    for (PadPolicy& p : g_mod_controller_policy) p = PadPolicy{};
    for (PlayerInput& p : g_players) p = PlayerInput{};
    sio_init();
    sio_set_pad_connected(0, 1);
    sio_set_pad_connected(1, 1);
    pads_.reserve(16);  // plug() hands out references into it
  }

  void TearDown() override {
    for (PlayerInput& p : g_players) close_player(&p);
    for (PlayerInput& p : g_players) p = PlayerInput{};
    for (PadPolicy& p : g_mod_controller_policy) p = PadPolicy{};
    while (!pads_.empty()) unplug(0);
    pad_sampling_set_keyboard_source_for_test(nullptr);
    pad_sampling_set_ticks_source_for_test(nullptr);
    pad_sampling_reset_dev_input_for_test();
    platform::reset_executable_path();
  }

  // Attaches a virtual game controller that records its rumble requests.
  VirtualPad& plug(const char* name) {
    static int next_id = 0;
    const int id = next_id++;
    const int index = attach_virtual_controller(name, reinterpret_cast<void*>(intptr_t(id)),
                                                [](void* user, Uint16 low, Uint16 high) {
                                                  g_rumble_calls.push_back({int(intptr_t(user)), low, high});
                                                  return 0;
                                                });
    EXPECT_GE(index, 0) << SDL_GetError();
    VirtualPad p;
    p.id = id;
    p.joystick = SDL_JoystickOpen(index);
    EXPECT_NE(p.joystick, nullptr) << SDL_GetError();
    p.instance = SDL_JoystickInstanceID(p.joystick);
    char g[40] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(p.joystick), g, sizeof g);
    p.guid = g;
    pads_.push_back(p);
    return pads_.back();
  }

  // Detaches the n-th attached pad that is still plugged in.
  void unplug(size_t n) {
    VirtualPad p = pads_[n];
    pads_.erase(pads_.begin() + long(n));
    SDL_JoystickClose(p.joystick);
    for (int i = 0; i < SDL_NumJoysticks(); i++)
      if (SDL_JoystickGetDeviceInstanceID(i) == p.instance) SDL_JoystickDetachVirtual(i);
    SDL_GameControllerUpdate();
  }

  static void button(VirtualPad& p, SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(p.joystick, b, down ? 1 : 0);
    SDL_GameControllerUpdate();
  }
  static void axis(VirtualPad& p, SDL_GameControllerAxis a, int16_t v) {
    SDL_JoystickSetVirtualAxis(p.joystick, a, v);
    SDL_GameControllerUpdate();
  }

  // Runs refresh_player_devices and returns what it printed.
  static std::string refresh() {
    ::testing::internal::CaptureStdout();
    refresh_player_devices();
    return ::testing::internal::GetCapturedStdout();
  }

  // A game-controller player on slot `slot` with the first free controller.
  PlayerInput& gamepad_player(int slot, int mode) {
    g_players[slot].kind = PLAYER_KIND_CONTROLLER;
    g_players[slot].pad_mode = mode;
    refresh();
    return g_players[slot];
  }

  // The pad type the port will present once the request is taken.
  static int presented_analog(int slot) {
    return pad_type_req[slot] < 0 ? pad_analog[slot] : pad_type_req[slot];
  }

  TempDir dir_;
  std::filesystem::path exe_;
  std::vector<VirtualPad> pads_;
};

}  // namespace kvtest
