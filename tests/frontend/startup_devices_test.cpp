/*
 * Checks how the two device texts and pad modes of a launch become player input sources and then
 * the state of the emulated pads. Each table row fills a StartupLaunch, runs the start-up call and
 * reads the result back from g_players and the sio getters. Both are global, so sio is set up anew
 * before each row and both are reset at the end.
 */
#include "frontend/startup_devices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "devices/sio.h"
#include "host/pad_sampling.h"
#include "state/psx_netplay.h"

namespace {

TEST(StartupPads, SourcesFromDeviceTextsThenConnectionAndAnalogFlag) {
  ASSERT_EQ(std::getenv("PSX_DEV_INPUT"), nullptr);
  // The known words match in any letter case and with blanks around them; other text is taken as a
  // controller GUID, trimmed but with its case kept. A controller is analog with mode 1 and
  // digital with mode 2, while a keyboard stays digital even with mode 1.
  const struct {
    const char* dev0;
    const char* dev1;
    int mode0, mode1;
    uint32_t kind0, kind1;
    const char* guid1;
    int connected0, analog0, connected1, analog1;
  } cases[] = {
      {"keyboard", "none", 1, 1, PLAYER_KIND_KEYBOARD, PLAYER_KIND_NONE, "", 1, 0, 0, 0},
      {" Gamepad ", " 03000000AbCd ", 1, 2, PLAYER_KIND_CONTROLLER, PLAYER_KIND_CONTROLLER, "03000000AbCd", 1, 1, 1,
       0},
      {"", "Keyboard", 1, 1, PLAYER_KIND_NONE, PLAYER_KIND_KEYBOARD, "", 0, 0, 1, 0},
      {"AUTO", "controller", 2, 1, PLAYER_KIND_CONTROLLER, PLAYER_KIND_CONTROLLER, "", 1, 0, 1, 1},
  };
  NetplayConfig netplay{};
  for (const auto& c : cases) {
    sio_init();
    StartupLaunch launch;
    launch.device[0] = c.dev0;
    launch.device[1] = c.dev1;
    launch.pad_mode[0] = c.mode0;
    launch.pad_mode[1] = c.mode1;
    startup_init_players_and_pads(launch, netplay);
    SCOPED_TRACE(std::string(c.dev0) + "|" + c.dev1);
    EXPECT_EQ(g_players[0].kind, c.kind0);
    EXPECT_EQ(g_players[1].kind, c.kind1);
    EXPECT_STREQ(g_players[1].guid, c.guid1);
    EXPECT_EQ(sio_get_pad_connected(0), c.connected0);
    EXPECT_EQ(sio_get_pad_connected(1), c.connected1);
    if (c.connected0) {
      EXPECT_EQ(sio_get_pad_analog(0), c.analog0);
    }
    if (c.connected1) {
      EXPECT_EQ(sio_get_pad_analog(1), c.analog1);
    }
    uint8_t sticks[4] = {};
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[0], 128);
    EXPECT_EQ(sticks[3], 128);
  }
  for (auto& p : g_players) p = PlayerInput{};
  sio_init();
}

}  // namespace
