// The launch values the device and window start-up and the guest entry work
// from: the assembled configuration with the resolved BIOS and disc paths.
#pragma once
#include <cstdint>
#include <string>

#include "frontend/config_assembly.h"   // the presentation and audio settings
#include "frontend/frontend_control.h"  // g_video_renderer, g_ws_native_wide

struct StartupLaunch {
  std::string bios_path;
  std::string disc_path;          // the image the drive mounts; empty = no disc
  std::string stock_disc_path;    // the configured disc when a mod derived another
  std::string selected_disc_path; // the disc as the user named it (a cue sheet before it became its .bin)
  bool has_game_config = false;
  std::string game_id;
  uint32_t disc_crc = 0;  // the game's disc CRC, when has_disc_crc
  bool has_disc_crc = false;
  uint32_t entry_pc = 0;
  std::string game_exe;
  uint32_t load_address = 0;
  std::string window_title = "Skarn Duzizodozo";
  std::string memcard_dir = "memcards";
  std::string card_path[2];
  bool card_enabled[2] = {true, true};
  std::string disc_speed;         // "instant", "4x", "2x", else normal
  int32_t instant_rate = 0;       // sectors per frame when >= 1
  std::vector<KestrovanV4::RuntimeConfig::WarmCdRoute> warm_cd_routes;  // game.toml's warm CD routes
  bool bios_hle = true;
  bool bios_hle_keep_intro = false;
  bool fast_boot = false;
  int32_t disc_count = 0;
  int32_t selected_disc = 0;      // 1-based
  std::string device[2] = {"keyboard", "none"};
  int32_t pad_mode[2] = {1, 1};
  int32_t deadzone = -1;          // general; negative = unset
  int32_t player_deadzone[2] = {-1, -1};
  int32_t debug_port = 0;         // --debug-port; 0 = no debug server
};

// The launch values from the assembled configuration, the resolved BIOS and
// the resolved disc; the mod plan's derived disc, when there is one, is the
// image mounted.
void startup_launch_fill(StartupLaunch& launch, const LaunchValues& lv, const std::string& bios_path,
                         const std::string& disc_path);
