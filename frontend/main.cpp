// Program entry. SDL_main owns the whole start-up, in a fixed order; main
// only calls it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "frontend/config_assembly.h"
#include "frontend/bios_selection.h"
#include "frontend/command_line.h"
#include "frontend/disc_selection.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "frontend/startup_devices.h"
#include "frontend/startup_guest.h"
#include "frontend/startup_hooks.h"
#include "frontend/startup_launch.h"
#include "state/crash_trace.h"
#include "state/psx_netplay.h"

namespace {

// Lines the program printed after the reader of its output left were lost:
// said once at the end, where they could not be.
void report_lost_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    std::fprintf(stderr, "kestrovan: WARNING: writing to standard output failed; some lines were lost\n");
}

}  // namespace

extern "C" int SDL_main(int argc, char* argv[]) {
  // A reader that leaves a pipe the program writes to (its output, a file
  // that is a pipe) costs that write, which fails and is reported, and not
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::atexit(report_lost_output);
  std::setvbuf(stdout, nullptr, _IOLBF, 512);
  std::setvbuf(stderr, nullptr, _IOLBF, 512);
  std::fprintf(stderr, "kestrovan: main() entered\n");
  std::fflush(stderr);

  psx_crash_trace_install_handlers();
  // The console's calls into the services and the host's into the
  // start-up and the debugger, before any of them runs.
  startup_install_core_hooks();
  startup_install_console_hooks();
  startup_install_host_hooks();

  // Lives in this frame for the whole run: later steps keep its pointers.
  CommandLineOptions opts;
  opts.joined_args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  psx_netplay_config_defaults(&opts.netplay);
  psx_netplay_apply_env(&opts.netplay);
  parse_command_line(argc, argv, opts);
  apply_headless_switch();

  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  // The run's configuration, assembled in its fixed order: game.toml,
  // settings.toml, mod-owned features, environment, --memcard-dir, game
  // options and the mod runtime; the mod plan with its plugins follows the
  // BIOS and disc choice, so that the choice (a first run's pickers, a disc's
  // own fault) comes before the packages are checked against the disc.
  LaunchValues launch;
  if (int rc = startup_assemble_configuration(argc, argv, opts, launch)) return rc;
  const std::filesystem::path configured_disc = launch.configured_disc;

  s_bios_text_origin = opts.bios_origin;
  const auto bios = resolve_bios_for_runtime(opts.bios_path, argv0, opts.explicit_bios);
  if (bios.empty()) {
    std::fprintf(stderr, "kestrovan: no BIOS selected; exiting.\n");
    return 1;
  }
  // Without a game configuration, --disc or a configured disc the BIOS shell runs.
  std::filesystem::path disc, chosen;
  if (opts.disc_path || !launch.config_path.empty() || !configured_disc.empty()) {
    disc = resolve_disc_for_runtime(configured_disc, opts.disc_path, launch.game_id, argv0, &chosen);
    if (!launch.config_path.empty() && disc.empty()) {
      std::fprintf(stderr, "kestrovan: no disc image selected; exiting.\n");
      return 1;
    }
  }
  if (int rc = startup_check_disc_image(disc, chosen)) return rc;
  if (int rc = startup_commit_mods(opts, disc, launch)) return rc;

  // Devices, SDL and the window, the netplay start, then the guest.
  StartupLaunch run;
  startup_launch_fill(run, launch, bios.string(), disc.string());
  run.selected_disc_path = chosen.string();
  run.debug_port = opts.debug_port;
  if (int rc = startup_init_devices(run, argv0, opts.netplay)) return rc;
  if (int rc = startup_start_netplay(opts.netplay)) return rc;
  return startup_enter_guest(run, argv0);
}

int main(int argc, char** argv) { return SDL_main(argc, argv); }
