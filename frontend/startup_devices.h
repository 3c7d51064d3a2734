// The start-up between the configuration and the guest entry: BIOS
// activation and the memory bus, the renderer backend and the GPU, every
// device in its fixed order with the disc mounted, then either the headless
// audio pump or SDL, the window and the presenter, and finally the vblank
// callback.
//
// Environment: PSX_GEOMETRY_CORRECTION, PSX_PERSPECTIVE_TEXTURING,
// PSX_PGXP_CPU_MODE, PSX_SCANLINES (set: on unless empty or starting with
// "0"), PSX_SCANLINE_STRENGTH (0.0..1.0).
#pragma once
#include <string>

#include "frontend/startup_launch.h"

struct NetplayConfig;

// Runs the whole sequence. Returns 0, or the exit code 1 after reporting the
// failure (no shutdown runs then). The host's calls into the start-up (audio
// device, sticks, shutdown) are connected first (startup_install_host_hooks),
// so a start-up entered without SDL_main drives the same host.
int startup_init_devices(StartupLaunch& launch, const char* argv0, const NetplayConfig& netplay);

// The players' sources from their device texts, then the two pads'
// connection, analog flag (sticks centred) and configuration capability.
void startup_init_players_and_pads(const StartupLaunch& launch, const NetplayConfig& netplay);

// The PAL switch: region "PAL" sets both frame periods to 20.0 ms and a
// vblank every 677,376 cycles; any other region leaves them unchanged.
void startup_apply_disc_region(const std::string& region);

// The text of the "Disc Could Not Be Mounted" box for the mounted `path`,
// naming `selected` (the path the user chose, when not empty) as the
// selection. Its opening says the image was found and verified only when
// the image was read whole (every file there and of whole sectors, the cue
// sheet whole). Its closing advice names the FILE lines only when the
// selected cue sheet names a missing file, and selecting the .bin only when
// a .bin of it mounts and the sheet describes no CD audio track.
std::string startup_mount_failure_text(const std::string& path, const std::string& selected = {});

// The warning for a disc that did mount, but as a data file in place of the
// cue sheet the user chose (`selected`, else `path`): the resolution's
// message when the drive mounted that fallback, else empty.
std::string startup_disc_fallback_text(const std::string& path, const std::string& selected = {});

// The netplay disc check before the session start: the disc's identity
// against the game's netplay expectation (with the per-disc fingerprint of
// its upper-cased stem). Sets g_session_disc_fp and g_session_netplay_disc_ok;
// returns 0 when eligible, else prints the refusal and returns 1.
int startup_netplay_disc_check(const std::string& disc_path, const std::string& game_id);

// The environment's on rule: set, not empty and not starting with "0".
bool startup_env_on(const char* name);
