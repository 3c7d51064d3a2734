#include "frontend/startup_launch.h"

int32_t g_video_renderer = 1;
int32_t g_video_texfilter = 0;
int32_t g_video_aa = 0;
int32_t g_video_win_w = 0;
int32_t g_video_screen = 0;
int32_t g_video_geometry_correction = 0;
int32_t g_video_perspective_texturing = 0;
int32_t g_video_pgxp_cpu_mode = 0;
float g_video_pgxp_tolerance = 0.0f;
int32_t g_audio_freq = 44100;
int32_t g_audio_spu_hq = 0;

#include <filesystem>

#include "config/config_loader.h"
#include "frontend/command_line.h"
#include "frontend/runtime_paths.h"

void startup_launch_fill(StartupLaunch& L, const CommandLineOptions& opts, const KestrovanV4::GameConfig* config,
                         const char* argv0) {
  L.has_game_config = config != nullptr;
  if (config) {
    L.game_id = config->id;
    L.entry_pc = config->entry_pc;
    L.has_disc_crc = config->has_disc_crc;
    L.disc_crc = config->disc_crc;
    L.bios_hle = config->runtime.bios_hle;
    L.bios_hle_keep_intro = config->runtime.bios_hle_keep_intro;
    L.fast_boot = config->runtime.fast_boot;
    L.disc_speed = config->runtime.disc_speed;
    if (config->runtime.has_instant_max_per_frame) L.instant_rate = int32_t(config->runtime.instant_max_per_frame);
    L.disc_count = int32_t(config->discs.size());
    if (!config->discs.empty()) {
      L.disc_path = config->discs.front().string();
      L.selected_disc = 1;
    }
    if (config->runtime.has_memcard_dir) L.memcard_dir = config->runtime.memcard_dir.string();
  }
  if (opts.disc_path) L.disc_path = opts.disc_path;
  if (opts.memcard_dir)
    L.memcard_dir = opts.memcard_dir;
  else if (!config || !config->runtime.has_memcard_dir)
    L.memcard_dir = (exe_dir_from_argv(argv0) / "memcards").string();
  if (opts.renderer_override >= 0) g_video_renderer = opts.renderer_override;
}
