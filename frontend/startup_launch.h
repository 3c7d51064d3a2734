// The launch values the start-up hands to the devices and the window: the
// settings the configuration assembly fills from game.toml, settings.toml and
// the command line. Until that assembly is built, the start-up fills the few
// it knows (the BIOS and disc paths, the game configuration's values) and the
// rest keep their defaults.
#pragma once
#include <cstdint>
#include <string>

// Presentation and audio settings with their defaults.
extern int32_t g_video_renderer;       // 0 software, 1 OpenGL (default), 2 Vulkan
extern int32_t g_video_texfilter;      // bilinear texture filter
extern int32_t g_video_aa;             // linear scaling of the presented image
extern int32_t g_video_win_w;          // explicit window width; 0 = from the display
extern int32_t g_video_screen;         // screen-colour model: 0 none, 1 crt, 2 composite, 3 trinitron
extern int32_t g_video_geometry_correction;
extern int32_t g_video_perspective_texturing;
extern int32_t g_video_pgxp_cpu_mode;
extern float g_video_pgxp_tolerance;
extern int32_t g_audio_freq;           // requested device rate, default 44100
extern int32_t g_audio_spu_hq;         // SPU float shadow

struct StartupLaunch {
  std::string bios_path;
  std::string disc_path;          // effective disc image; empty = no disc
  bool has_game_config = false;
  std::string game_id;
  uint32_t entry_pc = 0;
  bool has_disc_crc = false;
  uint32_t disc_crc = 0;
  std::string memcard_dir = "memcards";
  std::string card_path[2];
  bool card_enabled[2] = {true, true};
  std::string disc_speed;         // "instant", "4x", "2x", else normal
  int32_t instant_rate = 0;       // sectors per frame when >= 1
  bool bios_hle = true;
  bool bios_hle_keep_intro = false;
  bool fast_boot = false;
  int32_t disc_count = 0;
  int32_t selected_disc = 0;      // 1-based
  std::string device[2] = {"keyboard", "none"};
  int32_t pad_mode[2] = {1, 1};
  int32_t deadzone = -1;          // general; negative = unset
  int32_t player_deadzone[2] = {-1, -1};
};

struct CommandLineOptions;
namespace KestrovanV4 {
struct GameConfig;
}

// Fills the launch values from the command line and, when one was loaded,
// the game configuration (`config` null: none). The disc is --disc, else the
// configuration's first disc (the start-up then replaces BIOS and disc paths
// by the resolved ones); the memory cards live in --memcard-dir, else the
// configuration's directory, else "memcards" beside the executable.
void startup_launch_fill(StartupLaunch& launch, const CommandLineOptions& opts,
                         const KestrovanV4::GameConfig* config, const char* argv0);

