/*
 * Flattens the assembled configuration into the StartupLaunch record that the later start-up steps
 * read, narrowing unsigned settings to signed fields on the way. Fields it does not assign, such
 * as the general deadzone and the debug port, keep what the caller put there.
 */
#include "frontend/startup_launch.h"

#include <algorithm>
#include <cstdio>

#include "mods/mod_runtime.h"

void startup_launch_fill(StartupLaunch& L, const LaunchValues& lv, const std::string& bios_path,
                         const std::string& disc_path) {
  L.bios_path = bios_path;
  L.disc_path = disc_path;
  // An empty path means that no mod derived a disc; then the configured disc stays mounted and
  // stock_disc_path is left alone.
  const std::string derived = KestrovanV4::mod_runtime_effective_disc_path().string();
  if (!derived.empty()) {
    std::printf("kestrovan: stock disc remains %s; mounting private mod cache %s\n", disc_path.c_str(),
                derived.c_str());
    std::fflush(stdout);
    L.stock_disc_path = disc_path;
    L.disc_path = derived;
  }
  L.has_game_config = !lv.config_path.empty();
  L.game_id = lv.game_id;
  L.disc_crc = lv.disc_crc;
  L.has_disc_crc = lv.has_disc_crc;
  L.entry_pc = lv.entry_pc;
  L.game_exe = lv.game_exe.string();
  L.load_address = lv.load_address;
  L.window_title = lv.window_title;
  // An empty setting keeps the record's default directory.
  if (!lv.memcard_dir.empty()) L.memcard_dir = lv.memcard_dir.string();
  L.card_path[0] = lv.card1.string();
  L.card_path[1] = lv.card2.string();
  L.card_enabled[0] = lv.card1_enabled;
  L.card_enabled[1] = lv.card2_enabled;
  L.disc_speed = lv.disc_speed;
  // Capped while still unsigned, so the cast cannot go negative: 10000 becomes 4096, and 0 stays
  // 0.
  L.instant_rate = int32_t(std::min<uint32_t>(lv.instant_max_per_frame, 4096));
  L.warm_cd_routes = lv.warm_cd_routes;
  L.bios_hle = lv.bios_hle;
  L.bios_hle_keep_intro = lv.bios_hle_keep_intro;
  L.fast_boot = lv.fast_boot;
  L.disc_count = int32_t(lv.discs.size());
  L.selected_disc = lv.selected_disc;
  for (int i = 0; i < 2; ++i) {
    L.device[i] = lv.device[size_t(i)];
    L.pad_mode[i] = lv.pad_mode[size_t(i)];
    // The unsigned cap keeps the result within 0 to 32767. A negative value would be read as unset
    // by init_input, so 40000 must arrive as 32767 and not wrap.
    L.player_deadzone[i] = int32_t(std::min<uint32_t>(lv.deadzone[size_t(i)], 32767));
  }
}
