// Configuration assembly at start-up: game.toml, then settings.toml, then the
// features owned by mods, the environment, the command line's writable-state
// directory, the game options and finally (after the BIOS and disc choice)
// the mod plan with its plugins. Each value is pushed into the subsystem that
// owns it. Main thread, before SDL.
//
// Environment: PSX_IDLE_SKIP, PSX_GL_FORCE_CPU_PRESENT,
// PSX_OVERLAY_REGION_FLOOR, PSX_LOW_LATENCY_INPUT, PSX_VSYNC,
// PSX_SMOOTH_60FPS, PSX_FRAME_INTERPOLATION, PSX_FRAME_INTERPOLATION_FPS.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config_loader.h"
#include "disc/disc_identity.h"
#include "frontend/command_line.h"
#include "host/fast_forward.h"
#include "host/host_present.h"
#include "host/netplay_admission.h"
#include "host/ws_projection.h"
#include "overlay/overlay_cache.h"

// Host settings the assembly writes that no other module defines yet.
extern int32_t g_video_win_w;
extern int32_t g_video_win_w_explicit;
extern int32_t g_video_texfilter;
extern int32_t g_video_geometry_correction;
extern int32_t g_video_perspective_texturing;
extern int32_t g_video_pgxp_cpu_mode;
extern float g_video_pgxp_tolerance;  // default 0.5
extern int32_t g_video_screen;        // CRT filter kind
extern int32_t g_audio_freq;          // default 44100
extern int32_t g_audio_spu_hq;
extern int32_t g_turbo_audio_sink_config_enabled;

// Per-disc netplay TOC fingerprints keyed by upper-cased image stem, and the
// netplay disc and split-screen requirements of the game configuration.
extern std::unordered_map<std::string, std::string> g_disc_netplay_fps;
extern KestrovanV4::NetplayDiscExpect g_netplay_disc_expect;

// What the assembly hands to device initialisation and the ordered shutdown.
struct LaunchValues {
  std::filesystem::path config_path;  // empty: no game configuration
  std::filesystem::path configured_disc;
  std::vector<std::filesystem::path> discs;
  int32_t selected_disc = 1;  // 1-based; the save-state disc scope
  std::filesystem::path memcard_dir;
  std::filesystem::path card1, card2;
  bool card1_enabled = true, card2_enabled = true;
  std::string language = "en";
  std::string window_title = "Skarn Duzizodozo";
  std::array<std::string, 2> device = {"keyboard", "none"};
  std::array<int32_t, 2> pad_mode = {1, 1};  // 1 analog, 2 digital
  std::array<int32_t, 2> initial_pad_mode = {1, 1};
  std::array<uint32_t, 2> deadzone = {3277, 3277};
  bool pad_mode_lock = false;
  std::filesystem::path game_exe;
  std::string game_id, game_name;
  uint32_t load_address = 0, entry_pc = 0;
  uint32_t disc_crc = 0;  // the game's disc CRC (game.toml), when has_disc_crc
  bool has_disc_crc = false;
  bool fast_boot = false, bios_hle = false, bios_hle_keep_intro = false;
  std::string disc_speed;
  uint32_t instant_max_per_frame = 0;
  std::vector<KestrovanV4::RuntimeConfig::WarmCdRoute> warm_cd_routes;
  bool overlay_bootstrap = false;
  OverlayBootstrapRequest overlay;
  std::filesystem::path options_path;  // the armed game options' values file
  std::string bios_path_text;          // storage for a settings [bios] path
};

// Runs the assembly up to the mod plan: game.toml to the game options, then
// the mod runtime's initialisation and the overlay bootstrap. Returns 0 to go
// on, or the exit code 1 after the failure was reported. `opts` may gain the
// settings' BIOS path.
int startup_assemble_configuration(int argc, char** argv, CommandLineOptions& opts, LaunchValues& lv);

// The chosen disc opened as the drive will open it, before the mod plan reads
// it: a disc the drive cannot mount gets the "Disc Could Not Be Mounted"
// warning (`chosen` is the path the user picked, when one was) and 1; else 0.
int startup_check_disc_image(const std::filesystem::path& disc, const std::filesystem::path& chosen);

// The rest of the assembly, once the BIOS and the disc are chosen: the mod
// plan committed against `disc` (the image resolved for the run, empty when
// none; cleared instead with netplay), the plugins activated and what they
// select applied, then the language and the command line's renderer and
// window title. Committing only now lets a disc's own fault be reported, and
// a first run's disc be picked, before packages are checked against the disc.
// Returns 0, or 1 after the failure was reported.
int startup_commit_mods(const CommandLineOptions& opts, const std::filesystem::path& disc, LaunchValues& lv);

// Step helpers, exposed for tests.

// The game configuration path: --game (absolute as given, else looked up and
// replaced when found), or "game.toml" looked up; empty when none.
std::filesystem::path startup_locate_game_config(const char* game_arg, const char* argv0);

// Moves a settings file with a syntax error to "<path>.bad" and shows the
// "Settings file ignored" warning. An older backup there first moves to
// "<path>.bad.<n>", the first number free; nothing is replaced, and the
// warning names where each file went.
void startup_quarantine_settings(const std::filesystem::path& settings_path);

// The "Settings file ignored" warning for a settings.toml that is not a
// regular file, cannot be read or is too large: `why` follows its path. The
// file stays where it is.
void startup_report_unusable_settings(const std::filesystem::path& settings_path, const std::string& why);

// A hotkey pad value: kept when 0, 1..21, 100..111 or above 1000, else `fallback`.
int32_t startup_hotkey_value(int64_t value, int32_t fallback);

// The disc choice from the settings' [disc] path and selected and --disc.
void startup_choose_disc(const KestrovanV4::UserSettings& settings, bool disc_arg_given, LaunchValues& lv);

// The environment overrides of the presentation settings.
void startup_apply_environment_overrides();

// Hands the front end's aspect, native-wide and frame-interpolation setters
// to the built-in display plugins (done before plugin activation).
void startup_install_display_setters();

// The names of the pushes made by the last assembly, in order (tests compare
// them with the step list).
const std::vector<std::string>& startup_assembly_trace();
