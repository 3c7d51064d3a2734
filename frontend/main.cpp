// Program entry. SDL_main owns the whole start-up, in a fixed order; main
// only calls it.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "config/config_loader.h"
#include "frontend/bios_selection.h"
#include "frontend/command_line.h"
#include "frontend/disc_selection.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "frontend/startup_devices.h"
#include "frontend/startup_guest.h"
#include "frontend/startup_launch.h"
#include "state/crash_trace.h"
#include "state/psx_netplay.h"

extern "C" int SDL_main(int argc, char* argv[]) {
  std::setvbuf(stdout, nullptr, _IOLBF, 512);
  std::setvbuf(stderr, nullptr, _IOLBF, 512);
  std::fprintf(stderr, "kestrovan: main() entered\n");
  std::fflush(stderr);

  psx_crash_trace_install_handlers();

  // Lives in this frame for the whole run: later steps keep its pointers.
  CommandLineOptions opts;
  opts.joined_args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  psx_netplay_config_defaults(&opts.netplay);
  psx_netplay_apply_env(&opts.netplay);
  parse_command_line(argc, argv, opts);
  apply_headless_switch();

  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  const char* game = opts.game_path ? opts.game_path : "game.toml";
  auto path = resolve_existing_runtime_path(game, argv0);
  // Without --game a missing game.toml only means the BIOS shell runs.
  const bool have_config = !path.empty();
  if (!have_config && opts.game_path) {
    std::fprintf(stderr,
                 "kestrovan: %s not found (searched the current directory, %s and its parents)\n",
                 game, exe_dir_from_argv(argv0).string().c_str());
    return 1;
  }
  KestrovanV4::GameConfig config;
  if (have_config) {
    try {
      config = KestrovanV4::load_game_config(path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kestrovan: failed to load --game %s: %s\n", game, e.what());
      return 1;
    }
    std::printf("kestrovan: game configuration %s\n", config.config_path.string().c_str());
    std::fflush(stdout);
  }
  startup_apply_idle_skip(config.runtime.idle_skip);

  // What the first-run selection needs of the configuration: the game's name
  // and id, the per-disc serials keyed by upper-cased image stem, the first
  // listed disc and whether the shipped BIOS may be used.
  if (!config.name.empty()) s_picker_game_name = config.name;
  s_openbios_allowed = config.runtime.openbios;
  g_disc_serials.clear();
  for (size_t i = 0; i < config.discs.size() && i < config.disc_serials.size(); ++i)
    if (!config.disc_serials[i].empty())
      g_disc_serials[uppercase_ascii(config.discs[i].filename().stem().string())] = config.disc_serials[i];
  const std::filesystem::path configured_disc = config.discs.empty() ? std::filesystem::path() : config.discs.front();

  const auto bios = resolve_bios_for_runtime(opts.bios_path, argv0, opts.explicit_bios);
  if (bios.empty()) {
    std::fprintf(stderr, "kestrovan: no BIOS selected; exiting.\n");
    return 1;
  }
  // Without a game configuration, --disc or a configured disc the BIOS shell runs.
  std::filesystem::path disc;
  if (opts.disc_path || have_config || !configured_disc.empty()) {
    disc = resolve_disc_for_runtime(configured_disc, opts.disc_path, config.id, argv0);
    if (have_config && disc.empty()) {
      std::fprintf(stderr, "kestrovan: no disc image selected; exiting.\n");
      return 1;
    }
  }

  // Devices, SDL and the window, the netplay start, then the guest.
  StartupLaunch launch;
  startup_launch_fill(launch, opts, have_config ? &config : nullptr, argv0);
  launch.bios_path = bios.string();
  launch.disc_path = disc.string();
  if (int rc = startup_init_devices(launch, argv0, opts.netplay)) return rc;
  if (int rc = startup_start_netplay(opts.netplay)) return rc;
  return startup_enter_guest(launch, argv0);
}

int main(int argc, char** argv) { return SDL_main(argc, argv); }
